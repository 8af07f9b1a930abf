// arcsift-json as a user runs it: options, statuses, messages, several files, standard input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/BinaryPlistWriter.h"
#include "tests/support/KeyedArchiveXml.h"
#include "tests/support/Subprocess.h"
#include "tests/support/TempFile.h"

namespace {

using namespace test_support;

// Path of the program under test, given by the build as a macro. The tests run this binary as a
// separate process, so they see only its exit status and its two output streams.
const std::string kProgram = ARCSIFT_JSON_PROGRAM;
// The two lines expected after each usage error. In UsageErrors every expected message is one
// specific line followed by this text.
const std::string kUsage =
    "usage: arcsift-json [OPTIONS] FILE...\nTry 'arcsift-json --help' for more information.\n";

// Runs a command line through the shell, with this process's environment (PATH for cat).
ProcessResult runShell(const std::string& command) {
  // The command is one string that the shell parses, so callers put paths in single quotes; a path
  // holding a single quote would break the command. Callers start the program with exec or as the
  // last command of a pipeline, which makes its exit status the shell's own.
  ProcessOptions options;
  options.inheritEnvironment = true;
  return runProcess("/bin/sh", {"sh", "-c", command}, options);
}

// The operand "a" is never created. Since the expected text is compared whole and says nothing of
// a missing file, each mistake has to be reported before any file is opened, even where the file
// comes first on the command line.
TEST(JsonProgram, UsageErrors) {
  struct Case {
    std::vector<std::string> argv;
    std::string err;
  };
  // The values sit at the edges: 17 is one past the largest indent, and 99999999999999999999 is
  // above 18446744073709551615, the largest 64-bit number, so it must be refused and not wrap
  // round to a usable size. An option in last place has no value to take.
  const Case cases[] = {
      {{"arcsift-json", "--frob", "a"}, "arcsift-json: unknown option: --frob\n" + kUsage},
      {{"arcsift-json", "-x", "a"}, "arcsift-json: unknown option: -x\n" + kUsage},
      {{"arcsift-json", "a", "--indent"},
       "arcsift-json: option needs a value: --indent\n" + kUsage},
      {{"arcsift-json", "a", "-i"}, "arcsift-json: option needs a value: -i\n" + kUsage},
      {{"arcsift-json", "--lines=yes", "a"},
       "arcsift-json: option takes no value: --lines\n" + kUsage},
      {{"arcsift-json", "--indent=17", "a"},
       "arcsift-json: --indent takes a number from 0 to 16, not '17'\n" + kUsage},
      {{"arcsift-json", "-i", "two", "a"},
       "arcsift-json: --indent takes a number from 0 to 16, not 'two'\n" + kUsage},
      {{"arcsift-json", "--max-output=lots", "a"},
       "arcsift-json: --max-output takes a size in bytes (K, M or G after it for 1024s), not "
       "'lots'\n" +
           kUsage},
      {{"arcsift-json", "--max-output", "99999999999999999999", "a"},
       "arcsift-json: --max-output takes a size in bytes (K, M or G after it for 1024s), not "
       "'99999999999999999999'\n" +
           kUsage},
  };
  for (const Case& c : cases) {
    ProcessResult outcome = runProcess(kProgram, c.argv);
    // 64 is EX_USAGE of sysexits.h; 65 (EX_DATAERR) and 66 (EX_NOINPUT) in the later tests come
    // from the same list.
    EXPECT_EQ(outcome.status, 64) << c.err;
    EXPECT_EQ(outcome.out, "") << c.err;
    EXPECT_EQ(outcome.err, c.err);
  }
}

TEST(JsonProgram, HelpAndVersion) {
  ProcessResult version = runProcess(kProgram, {"arcsift-json", "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("arcsift-json ") + ARCSIFT_VERSION + "\n");
  ProcessResult help = runProcess(kProgram, {"arcsift-json", "-h"});
  EXPECT_EQ(help.status, 0);
  // rfind with start position 0 can match only at the beginning, so the result is 0 for a prefix
  // and npos otherwise, without searching the rest of the text.
  EXPECT_EQ(help.out.rfind("usage: arcsift-json [OPTIONS] FILE...\n", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("--no-nested"), std::string::npos);
  EXPECT_EQ(help.err, "");
}

TEST(JsonProgram, OneFileIsOneDocument) {
  TemporaryDirectory dir;
  // Objects passed to keyedArchive are numbered from 1, as number 0 is the stored nil. The string
  // here is object 1, and it comes out under "root".
  const std::string path = dir.writeFile("a.plist", keyedArchive({string("first")}));
  ProcessResult compact = runProcess(kProgram, {"arcsift-json", path});
  EXPECT_EQ(compact.status, 0) << compact.err;
  EXPECT_EQ(compact.out, "{\"root\":\"first\"}\n");
  ProcessResult pretty = runProcess(kProgram, {"arcsift-json", "--indent", "3", path});
  EXPECT_EQ(pretty.out, "{\n   \"root\": \"first\"\n}\n");
  // Covers the short forms, with the value joined to -i. With -l even a single file gets the file
  // and value wrapper, and the indent of 2 has no effect because each record must stay on one
  // line.
  ProcessResult lines = runProcess(kProgram, {"arcsift-json", "-l", "-i2", path});
  EXPECT_EQ(lines.out, "{\"file\":\"" + path + "\",\"value\":{\"root\":\"first\"}}\n");
  // An operand after -- that begins with a dash is a file.
  dir.writeFile("-i", keyedArchive({string("dash")}));
  // The shell changes into the directory first so that the operand is exactly "-i"; with a
  // directory in front, it would not begin with a dash and would prove nothing about the "--".
  ProcessResult dash = runShell("cd '" + dir.path() + "' && exec '" + kProgram + "' -- -i");
  EXPECT_EQ(dash.out, "{\"root\":\"dash\"}\n") << dash.err;
}

// With a single operand an error goes to standard error alone. Standard output must stay empty, so
// a reader never gets part of a document or an error record there.
TEST(JsonProgram, ErrorsGetArcsiftsStatusesAndMessages) {
  TemporaryDirectory dir;
  struct Case {
    std::string name;
    std::string operand;
    int status;
    std::string err;
  };
  const std::string missing = dir.pathOf("missing.plist");
  const std::string notPlist = dir.writeFile("text.plist", "hello, world\n");
  // Object 1 names object 2 as its class, and that class description carries a closing parenthesis
  // in its name. The "$id":1 expected below is the object's own number.
  const std::string paren =
      dir.writeFile("paren.plist", keyedArchive({object(2), classDescription("JsonOdd)Name")}));
  // The object list is empty, yet the message expected below counts 1 object: the nil at number 0.
  // Reference 5 is therefore past the end.
  const std::string past = dir.writeFile("past.plist", keyedArchive({}, {{"root", uid(5)}}));
  const Case cases[] = {
      {"missing file", missing, 66, "arcsift-json: " + missing + ": No such file or directory\n"},
      {"directory", dir.path(), 66, "arcsift-json: " + dir.path() + ": Is a directory\n"},
      {"not valid UTF-8", "/tmp/\xff.plist", 66, "arcsift-json: file name is not valid UTF-8\n"},
      {"not a property list", notPlist, 65,
       "arcsift-json: " + notPlist + ": not a property list: line 1, column 1: syntax error\n"},
      {"reference past $objects", past, 1,
       "arcsift-json: unhandled exception: damaged archive: $top: reference to object 5 past "
       "the 1 objects of $objects\n"},
  };
  for (const Case& c : cases) {
    ProcessResult outcome = runProcess(kProgram, {"arcsift-json", c.operand});
    EXPECT_EQ(outcome.status, c.status) << c.name;
    EXPECT_EQ(outcome.out, "") << c.name;
    EXPECT_EQ(outcome.err, c.err) << c.name;
  }
  // A name that arcsift's restart cannot read back out of its failure is a placeholder here.
  ProcessResult odd = runProcess(kProgram, {"arcsift-json", paren});
  EXPECT_EQ(odd.status, 0);
  EXPECT_EQ(odd.out, "{\"root\":{\"$class\":\"JsonOdd)Name\",\"$id\":1}}\n");
}

TEST(JsonProgram, SeveralFilesAreJsonLinesAndTheHighestStatusWins) {
  TemporaryDirectory dir;
  const std::string one = dir.writeFile("one.plist", keyedArchive({string("1")}));
  const std::string text = dir.writeFile("text.plist", "hello\n");
  const std::string missing = dir.pathOf("missing");
  const std::string plain = dir.writeFile(
      "plain.plist", "<plist version=\"1.0\"><array><integer>2</integer></array></plist>");
  // Five operands must give five records in the same order, failures included. Having more than
  // one file selects JSON Lines without --lines, and --indent=4 then changes nothing.
  ProcessResult outcome =
      runProcess(kProgram, {"arcsift-json", "--indent=4", one, text, missing, "/tmp/\xff", plain});
  // The statuses in order are 0, 65, 66, 66 and 0. Neither the first failure (65) nor the last
  // file (0) gives 66, so only the highest can pass.
  EXPECT_EQ(outcome.status, 66);
  const std::string textMessage = text + ": not a property list: line 1, column 1: syntax error";
  const std::string missingMessage = missing + ": No such file or directory";
  // Each failure appears both here and on standard error, where it also has the program's name in
  // front. The byte 0xFF cannot stand in a JSON string, so the name is shown with U+FFFD, the
  // replacement character, in its place. The last file is a plain property list, so its value is
  // the array itself, with no "root" around it.
  EXPECT_EQ(
      outcome.out,
      "{\"file\":\"" + one +
          "\",\"value\":{\"root\":\"1\"}}\n"
          "{\"file\":\"" +
          text + "\",\"error\":{\"status\":65,\"message\":\"" + textMessage +
          "\"}}\n"
          "{\"file\":\"" +
          missing + "\",\"error\":{\"status\":66,\"message\":\"" + missingMessage +
          "\"}}\n"
          "{\"file\":\"/tmp/\xEF\xBF\xBD\",\"error\":{\"status\":66,\"message\":\"file name is "
          "not valid UTF-8\"}}\n"
          "{\"file\":\"" +
          plain + "\",\"value\":[2]}\n");
  EXPECT_EQ(outcome.err, "arcsift-json: " + textMessage + "\narcsift-json: " + missingMessage +
                             "\narcsift-json: file name is not valid UTF-8\n");
}

// JSON Lines, a file truncated while its record is written: the program maps it and reads
// the data in place as it writes, so the record comes out whole with zeros where the file
// was lost, and the error record of that file follows it; the next file's record follows.
// The file is truncated once the first output has arrived, while the program waits for the
// pipe to take the rest of a record of 11 MB.
TEST(JsonProgram, ARecordOfAFileTruncatedWhileWrittenIsFollowedByItsErrorRecord) {
  TemporaryDirectory dir;
  BinaryPlistWriter writer;
  // 8 MiB is 8,388,608 bytes, which base64 turns into 11,184,812 characters, far more than a pipe
  // holds. The program must therefore still be writing when the first bytes are read here.
  writer.data(std::vector<std::uint8_t>(std::size_t{8} << 20, 0xAB));
  const BinaryPlistWriter::Bytes bytes = writer.build();
  const std::string path = dir.writeFile(
      "data.plist", std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  const std::string other = dir.writeFile(
      "other.plist", "<plist version=\"1.0\"><array><integer>2</integer></array></plist>");

  // The test runs its own pipe and fork because it has to act between two reads, while the child
  // is still running.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child only redirects its output and starts the program. If that fails it leaves through
  // _exit, which runs no exit handlers or destructors of the copied test process, and 127 then
  // fails the status check below.
  if (child == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 2);
    ::execl(kProgram.c_str(), "arcsift-json", "--lines", path.c_str(), other.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[1 << 16];
  // read returns 0 only when no write end of the pipe is open. That is why the parent closed its
  // own copy first; otherwise this loop would wait forever.
  for (;;) {
    const ssize_t got = ::read(out[0], buffer, sizeof buffer);
    if (got <= 0) break;
    // True on the first pass only, since every pass that gets this far appends at least one byte.
    // The file is thus cut once, and not before the record has been started.
    if (text.empty()) {
      ASSERT_EQ(::truncate(path.c_str(), 0), 0);
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  int status = 0;
  // The wait comes after the pipe is drained. In the other order the child would block on a full
  // pipe and the parent on the child.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Touching a mapped page past the new end of the file raises SIGBUS. A program killed by that
  // signal has not exited normally and fails here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 66);

  std::vector<std::string> lines;
  // Splits the output at line feeds: for "a\nb\n" the lines are "a" and "b". Text after the last
  // line feed fails the assertion, so a record cut short cannot pass as a line.
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "a line without its end";
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 3u);
  // Three bytes of 0xAB encode to "q6ur", so this start shows that the data was read before the
  // file was cut.
  const std::string head = "{\"file\":\"" + path + "\",\"value\":{\"$data\":\"q6ur";
  EXPECT_EQ(lines[0].substr(0, head.size()), head);
  // Data of 0xAB alone gives no "A" in base64, while three zero bytes give "AAAA". Finding a run
  // of them proves that the truncation came in time to matter.
  EXPECT_NE(lines[0].find("AAAAAAAA"), std::string::npos);  // the lost pages, as zeros
  // The closing quote and both braces must be there, so the record is still valid JSON despite the
  // lost data.
  EXPECT_EQ(lines[0].substr(lines[0].size() - 3), "\"}}");
  EXPECT_EQ(lines[1], "{\"file\":\"" + path + "\",\"error\":{\"status\":66,\"message\":\"" + path +
                          ": the file changed while it was being read\"}}");
  EXPECT_EQ(lines[2], "{\"file\":\"" + other + "\",\"value\":[2]}");
}

TEST(JsonProgram, RefusesADocumentLargerThanTheBound) {
  TemporaryDirectory dir;
  // One 200 KB string named 1,000 times: 200 MB of JSON from a file of about 250 KB, more
  // than the default bound of 64 times the file plus 64 MiB.
  std::vector<std::string> names(1000, uid(2));
  // Object 1 is the array, object 2 the long string and object 3 the class. All 1,000 elements
  // refer to object 2, so the file stores the string once while the JSON repeats it.
  const std::string shared =
      keyedArchive({object(3, {{"NS.objects", array(names)}}), string(std::string(200000, 'y')),
                    classDescription("NSArray")});
  const std::string large = dir.writeFile("large.plist", shared);
  // {"root":[ is 9 bytes, each string is 200,000 characters and 2 quotes, 999 commas separate
  // them, and ]} is 2: 200,003,010 bytes in all.
  const std::uint64_t size = 9 + 1000 * 200002 + 999 + 2;
  // The message is compared exactly, so this has to match the program's default to the byte. For a
  // file of 250,000 bytes it comes to 83,108,864.
  const std::uint64_t bound = 64 * shared.size() + (64 << 20);
  ProcessResult refused = runProcess(kProgram, {"arcsift-json", large});
  EXPECT_EQ(refused.status, 1);
  // The refusal names the full size and leaves standard output empty, so the size must be known
  // before anything is written.
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "arcsift-json: " + large + ": the JSON would take " +
                             std::to_string(size) + " bytes, more than --max-output (" +
                             std::to_string(bound) + ")\n");

  const std::string small = dir.writeFile("small.plist", keyedArchive({string("first")}));
  // {"root":"first"} is 16 bytes: the bound is on the document, without its line feed.
  ProcessResult exact = runProcess(kProgram, {"arcsift-json", "--max-output", "16", small});
  EXPECT_EQ(exact.status, 0) << exact.err;
  EXPECT_EQ(exact.out, "{\"root\":\"first\"}\n");
  ProcessResult over = runProcess(kProgram, {"arcsift-json", "--max-output=15", small});
  EXPECT_EQ(over.status, 1);
  EXPECT_EQ(over.out, "");
  const std::string message = small + ": the JSON would take 16 bytes, more than --max-output (15)";
  EXPECT_EQ(over.err, "arcsift-json: " + message + "\n");
  // Indentation counts; JSON Lines are compact, and a refused file is an error record.
  ProcessResult indented =
      runProcess(kProgram, {"arcsift-json", "--max-output=16", "--indent=2", small});
  // With an indent of 2 the same document takes 21 bytes: 2 for the brace and line feed, 17 for
  // the indented member and 2 for the end.
  EXPECT_EQ(indented.status, 1);
  ProcessResult lines =
      runProcess(kProgram, {"arcsift-json", "--max-output=15", "--indent=2", small, small});
  EXPECT_EQ(lines.status, 1);
  const std::string record =
      "{\"file\":\"" + small + "\",\"error\":{\"status\":1,\"message\":\"" + message + "\"}}\n";
  // The bound applies to each file's document and not to the record around it: the message still
  // says 16 bytes, the compact size, despite --indent=2. Naming a file twice gives two records.
  EXPECT_EQ(lines.out, record + record);
  // 0 is no bound; suffixes count in 1024s.
  for (const char* none : {"--max-output=0", "--max-output=1K"}) {
    // If 0 were taken as a real limit, this document of 16 bytes would be refused; 1K is 1,024
    // bytes and leaves ample room.
    ProcessResult unbounded = runProcess(kProgram, {"arcsift-json", none, small});
    EXPECT_EQ(unbounded.status, 0) << none << unbounded.err;
    EXPECT_EQ(unbounded.out, "{\"root\":\"first\"}\n") << none;
  }
}

TEST(JsonProgram, NoOperandReadsStandardInputUnlessATerminal) {
  TemporaryDirectory dir;
  const std::string archive = dir.writeFile("a.plist", keyedArchive({string("piped")}));
  ProcessResult piped = runShell("exec '" + kProgram + "' < '" + archive + "'");
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, "{\"root\":\"piped\"}\n");
  // The second argument list is empty, without even a program name. The program must cope with
  // that, and its messages must still begin with "arcsift-json".
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"arcsift-json"}, std::vector<std::string>{}}) {
    ProcessResult empty = runProcess(kProgram, argv);  // /dev/null
    EXPECT_EQ(empty.status, 65);
    EXPECT_EQ(empty.err,
              "arcsift-json: -: not a property list: line 1, column 1: no element found\n");
  }
  // A terminal (script(1) gives the program one) gets the usage message.
  ProcessResult terminal = runShell("command -v script >/dev/null || exit 77; script -qec '" +
                                    kProgram + "; echo status $?' /dev/null");
  // The command itself returns 77 when script is absent, so that case is skipped and not counted
  // as a failure.
  if (terminal.status == 77) GTEST_SKIP() << "no script(1) to give the program a terminal";
  // Both checks look at standard output because script copies there whatever reaches its terminal,
  // error messages included. The program's status is echoed as text into the same stream.
  EXPECT_NE(terminal.out.find("arcsift-json: no file operand"), std::string::npos) << terminal.out;
  EXPECT_NE(terminal.out.find("status 64"), std::string::npos) << terminal.out;
}

TEST(JsonProgram, StandardInputIsReadOnceFromWhereItStands) {
  TemporaryDirectory dir;
  const std::string body = keyedArchive({string("after")});
  // "skipped " is exactly the 8 bytes that dd takes. The file position is shared between dd and
  // the program, so a program that went back to the start would meet this text and fail to parse
  // it.
  const std::string archive = dir.writeFile("offset.plist", "skipped " + body);
  // The shell's read leaves the descriptor 8 bytes in: the rest is the archive.
  ProcessResult offset = runShell("{ dd bs=8 count=1 of=/dev/null 2>/dev/null; exec '" + kProgram +
                                  "' -; } < '" + archive + "'");
  EXPECT_EQ(offset.status, 0) << offset.err;
  EXPECT_EQ(offset.out, "{\"root\":\"after\"}\n");
  // Read once: a second - finds it at its end.
  ProcessResult twice =
      runShell("exec '" + kProgram + "' - - < '" + dir.writeFile("b.plist", body) + "'");
  // The first - succeeds and the second finds no bytes left, which is the same error as empty
  // input. Two operands also mean JSON Lines.
  EXPECT_EQ(twice.status, 65);
  EXPECT_EQ(twice.out,
            "{\"file\":\"-\",\"value\":{\"root\":\"after\"}}\n"
            "{\"file\":\"-\",\"error\":{\"status\":65,\"message\":\"-: not a "
            "property list: line 1, column 1: no element found\"}}\n");
  // Bytes that cannot begin a property list end the reading at once: /dev/zero ends.
  ProcessResult zeros = runShell("exec '" + kProgram + "' - < /dev/zero");
  // The input has no end, so a program that read everything before parsing would never return.
  EXPECT_EQ(zeros.status, 65);
  EXPECT_EQ(zeros.err,
            "arcsift-json: -: not a property list: line 1, column 1: not well-formed (invalid "
            "token)\n");
  // So does white space past 1 MiB before anything else.
  ProcessResult spaces = runShell("yes ' ' | tr -d '\\n' | exec '" + kProgram + "' -");
  // A pipeline's status is that of its last command, here the program. Once it exits, tr and yes
  // are stopped by writing to a closed pipe.
  EXPECT_EQ(spaces.status, 65) << spaces.err;
  // A socket, as Node's child_process.spawn gives a child, is read as it is.
  ProcessResult socket = runShell(
      "command -v python3 >/dev/null || exit 77; python3 -c \""
      "import socket,subprocess,sys\n"
      "a,b=socket.socketpair()\n"
      "p=subprocess.Popen(['" +
      kProgram +
      "','-'],stdin=b)\n"
      "b.close();a.sendall(open('" +
      archive +
      "','rb').read()[8:])\n"
      "a.shutdown(socket.SHUT_WR);sys.exit(p.wait())\"");
  // 77 means that there is no python3, and only this part is then passed over. The script drops
  // the first 8 bytes itself, shuts down its sending side so that the program sees an end, and
  // passes the program's status on.
  if (socket.status != 77) {
    EXPECT_EQ(socket.status, 0) << socket.err;
    EXPECT_EQ(socket.out, "{\"root\":\"after\"}\n");
  }
}

TEST(JsonProgram, TheTreeStillMergesNothingWithAStoredNil) {
  TemporaryDirectory dir;
  // The first key is object 0, the stored nil, and the second is object 2, a string that reads
  // "nil". Anything that turned keys into text before comparing them would confuse the two.
  const std::string path = dir.writeFile(
      "nil.plist",
      keyedArchive({object(3, {{"NS.keys", array({uid(0), uid(2)})},
                               {"NS.objects", array({string("for-nothing"), string("last")})}}),
                    string("nil"), classDescription("NSDictionary")}));
  ProcessResult json = runProcess(kProgram, {"arcsift-json", path});
  // A JSON member name must be a string, so a null key cannot be one; the dictionary is expected
  // as a list of pairs, which keeps both entries and their order.
  EXPECT_EQ(json.out, "{\"root\":{\"$pairs\":[[null,\"for-nothing\"],[\"nil\",\"last\"]]}}\n");
  // arcsift's tree keeps its own rule: the two keys are one, with the later value.
  ProcessResult tree =
      runProcess(std::string(ARCSIFT_BINARY_DIR) + "/arcsift/arcsift", {"arcsift", path});
  EXPECT_EQ(tree.status, 0) << tree.err;
  EXPECT_EQ(tree.out.find("for-nothing"), std::string::npos) << tree.out;
  EXPECT_NE(tree.out.find("last"), std::string::npos) << tree.out;
}

TEST(JsonProgram, ReadsStandardInput) {
  TemporaryDirectory dir;
  // 100,000 characters are more than a Linux pipe holds by default (65,536 bytes), so the input
  // arrives in several pieces that must be joined.
  const std::string archive =
      dir.writeFile("a.plist", keyedArchive({string(std::string(100000, 'y'))}));
  ProcessResult piped = runShell("cat '" + archive + "' | exec '" + kProgram + "' -");
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, "{\"root\":\"" + std::string(100000, 'y') + "\"}\n");
  ProcessResult redirected =
      runShell("exec '" + kProgram + "' - '" + archive + "' < '" + archive + "'");
  EXPECT_EQ(redirected.status, 0) << redirected.err;
  // Standard input can be mixed with named files and keeps its place among the operands, so its
  // record comes first under the name "-".
  EXPECT_EQ(redirected.out.rfind("{\"file\":\"-\",\"value\":{\"root\":\"yyy", 0), 0u);
  ProcessResult empty = runProcess(kProgram, {"arcsift-json", "-"});  // /dev/null
  EXPECT_EQ(empty.status, 65);
  EXPECT_EQ(empty.err,
            "arcsift-json: -: not a property list: line 1, column 1: no "
            "element found\n");
}

}  // namespace
