// arcsift-json as a user runs it: options, statuses, messages, several files, standard input.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "tests/support/KeyedArchiveXml.h"
#include "tests/support/Subprocess.h"
#include "tests/support/TempFile.h"

namespace {

using namespace test_support;

// Runs the arcsift-json executable as a child process and compares its exit status, standard
// output and standard error with the expected values. Most tests write archives into a
// TemporaryDirectory, pass their paths to runProcess after the program name, and check the result
// it returns. runShell wraps the same call where a test needs a working directory, a pipe or a
// redirection.
const std::string kProgram = ARCSIFT_JSON_PROGRAM;
const std::string kUsage =
    "usage: arcsift-json [OPTIONS] FILE...\nTry 'arcsift-json --help' for more information.\n";

// Runs a command line through the shell, with this process's environment (PATH for cat).
ProcessResult runShell(const std::string& command) {
  ProcessOptions options;
  options.inheritEnvironment = true;
  return runProcess("/bin/sh", {"sh", "-c", command}, options);
}

// The operand a is not created here, and standard error is compared whole, so a complaint about
// that file would fail the case. Options are therefore judged before a is opened.
TEST(JsonProgram, UsageErrors) {
  struct Case {
    std::vector<std::string> argv;
    std::string err;
  };
  // The second case passes an empty argv, so the program name in the messages can't depend on
  // argv[0]. 17 is the first value past the range 0 to 16.
  const Case cases[] = {
      {{"arcsift-json"}, "arcsift-json: no file operand\n" + kUsage},
      {{}, "arcsift-json: no file operand\n" + kUsage},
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
  };
  for (const Case& c : cases) {
    ProcessResult outcome = runProcess(kProgram, c.argv);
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
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(help.out.rfind("usage: arcsift-json [OPTIONS] FILE...\n", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("--no-nested"), std::string::npos);
  EXPECT_EQ(help.err, "");
}

TEST(JsonProgram, OneFileIsOneDocument) {
  TemporaryDirectory dir;
  const std::string path = dir.writeFile("a.plist", keyedArchive({string("first")}));
  ProcessResult compact = runProcess(kProgram, {"arcsift-json", path});
  EXPECT_EQ(compact.status, 0) << compact.err;
  EXPECT_EQ(compact.out, "{\"root\":\"first\"}\n");
  ProcessResult pretty = runProcess(kProgram, {"arcsift-json", "--indent", "3", path});
  EXPECT_EQ(pretty.out, "{\n   \"root\": \"first\"\n}\n");
  // -i2 gives the value joined to the option. With -l the indent has no effect: the document stays
  // on one line, wrapped with its file name.
  ProcessResult lines = runProcess(kProgram, {"arcsift-json", "-l", "-i2", path});
  EXPECT_EQ(lines.out, "{\"file\":\"" + path + "\",\"value\":{\"root\":\"first\"}}\n");
  // An operand after -- that begins with a dash is a file.
  dir.writeFile("-i", keyedArchive({string("dash")}));
  // The operand has to be exactly -i, which a full path can't be, so the shell changes into the
  // directory first. A relative path in kProgram would then be looked up from there.
  ProcessResult dash = runShell("cd '" + dir.path() + "' && exec '" + kProgram + "' -- -i");
  EXPECT_EQ(dash.out, "{\"root\":\"dash\"}\n") << dash.err;
}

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
  const std::string paren =
      dir.writeFile("paren.plist", keyedArchive({object(2), classDescription("JsonOdd)Name")}));
  // With no stored objects, $objects holds just $null, so reference 5 lies past a count of 1.
  const std::string past = dir.writeFile("past.plist", keyedArchive({}, {{"root", uid(5)}}));
  // 66 marks an operand that can't be read, 65 bytes that are no property list, and 1 an archive
  // that parses but fails in decoding. The byte 0xFF never occurs in UTF-8, and the message for
  // that name leaves the name out.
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
  const std::string good = dir.writeFile("good.plist", keyedArchive({string("x")}));
  ProcessOptions deviceFull;
  // The archive itself is good, so status 74 comes from the failed write of the result.
  deviceFull.output = StandardOutput::DeviceFull;
  ProcessResult full = runProcess(kProgram, {"arcsift-json", good}, deviceFull);
  EXPECT_EQ(full.status, 74);
  EXPECT_EQ(full.err, "arcsift-json: write error: No space left on device\n");
}

TEST(JsonProgram, SeveralFilesAreJsonLinesAndTheHighestStatusWins) {
  TemporaryDirectory dir;
  const std::string one = dir.writeFile("one.plist", keyedArchive({string("1")}));
  const std::string text = dir.writeFile("text.plist", "hello\n");
  const std::string missing = dir.pathOf("missing");
  // This property list is not an archive, so its value is written as it stands, [2], with no root
  // key around it.
  const std::string plain = dir.writeFile(
      "plain.plist", "<plist version=\"1.0\"><array><integer>2</integer></array></plist>");
  // By file the statuses are 0, 65, 66, 66 and 0, so 66 is the highest but not the last. Several
  // files make one line each even though --indent=4 is given.
  ProcessResult outcome =
      runProcess(kProgram, {"arcsift-json", "--indent=4", one, text, missing, "/tmp/\xff", plain});
  EXPECT_EQ(outcome.status, 66);
  const std::string textMessage = text + ": not a property list: line 1, column 1: syntax error";
  const std::string missingMessage = missing + ": No such file or directory";
  // The lines follow the order of the operands, failures included. The byte 0xFF becomes EF BF BD,
  // the UTF-8 form of U+FFFD, which keeps the output valid UTF-8.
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

TEST(JsonProgram, ReadsStandardInput) {
  TemporaryDirectory dir;
  const std::string archive =
      dir.writeFile("a.plist", keyedArchive({string(std::string(100000, 'y'))}));
  // 100,000 characters are more than the 64 KiB a Linux pipe holds by default, so the program has
  // to keep reading until the end of input.
  ProcessResult piped = runShell("cat '" + archive + "' | exec '" + kProgram + "' -");
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, "{\"root\":\"" + std::string(100000, 'y') + "\"}\n");
  // Here standard input is a regular file and a second operand follows, so the output switches to
  // lines and names the first document -.
  ProcessResult redirected =
      runShell("exec '" + kProgram + "' - '" + archive + "' < '" + archive + "'");
  EXPECT_EQ(redirected.status, 0) << redirected.err;
  EXPECT_EQ(redirected.out.rfind("{\"file\":\"-\",\"value\":{\"root\":\"yyy", 0), 0u);
  ProcessResult empty = runProcess(kProgram, {"arcsift-json", "-"});  // /dev/null
  EXPECT_EQ(empty.status, 65);
  EXPECT_EQ(empty.err,
            "arcsift-json: -: not a property list: line 1, column 1: no "
            "element found\n");
}

}  // namespace
