// The shipped program as a user runs it: its statuses and messages, and the corpus of real
// archives with their exact expected output.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/Corpus.h"
#include "tests/support/KeyedArchiveXml.h"
#include "tests/support/Subprocess.h"
#include "tests/support/TempFile.h"

namespace {

using namespace test_support;
namespace fs = std::filesystem;

// ARCSIFT_PROGRAM is a macro this file uses but does not define. It has to expand to the path of
// the built program, which each test starts as a child process and judges by status, standard
// output and standard error.
const std::string kProgram = ARCSIFT_PROGRAM;

// A file that yields no content reads as empty text. A corpus entry without its .status file
// therefore still fails, because the text compared with it holds at least a digit and a newline.
std::string readFile(const fs::path& path) {
  return readWholeFile(path.string()).value_or("");
}

// The braces hold the whole argument vector, argv[0] included, so {"arcsift"} means no operand.
// Usage goes to standard output, not standard error, and still exits with 64.
TEST(Program, UsageWithoutOperand) {
  ProcessResult plain = runProcess(kProgram, {"arcsift"});
  EXPECT_EQ(plain.status, 64);
  EXPECT_EQ(plain.out, "usage: arcsift <filename>\n");
  EXPECT_EQ(plain.err, "");

  // The usage line repeats argv[0] exactly as given: neither the directory nor the "./" is
  // stripped.
  ProcessResult pathName = runProcess(kProgram, {"/opt/tools/./arcsift"});
  EXPECT_EQ(pathName.out, "usage: /opt/tools/./arcsift <filename>\n");

  // With an empty vector there is no argv[0] to repeat, so the program has to fall back to the
  // fixed name.
  ProcessResult noArguments = runProcess(kProgram, {});
  EXPECT_EQ(noArguments.status, 64);
  EXPECT_EQ(noArguments.out, "usage: arcsift <filename>\n");
}

TEST(Program, OnlyTheFirstOperandCounts) {
  TemporaryDirectory dir;
  std::string archive = dir.writeFile("a.plist", keyedArchive({string("first")}));
  // Opening the second operand or parsing "-x" as an option would show up in the status or on
  // standard error.
  ProcessResult outcome = runProcess(kProgram, {"arcsift", archive, "/no/such/file", "-x"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "first\n");
  EXPECT_EQ(outcome.err, "");
}

TEST(Program, OperandStartingWithDashIsAFileName) {
  TemporaryDirectory dir;
  dir.writeFile("-h", keyedArchive({string("dash")}));
  // Run from inside the directory so that the operand itself starts with a dash.
  std::string script = "cd '" + dir.path() + "' && exec '" + kProgram + "' -h";
  // exec replaces the shell, so the status is the program's own. The cd comes first, so a relative
  // kProgram would no longer resolve here.
  ProcessResult outcome = runProcess("/bin/sh", {"sh", "-c", script});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "dash\n");
}

TEST(Program, ErrorsGetTheirMessageAndStatus) {
  TemporaryDirectory dir;
  struct Case {
    std::string name;
    std::string operand;
    int status;
    // Left empty where the message ends in the parser's own wording; the loop then checks just the
    // fixed beginning.
    std::string err;
  };
  std::string missing = dir.pathOf("missing.plist");
  std::string notPlist = dir.writeFile("text.plist", "hello, world\n");
  std::string empty = dir.writeFile("empty.plist", "");
  // This file has $top but no $objects, and the next has the reverse, so each message is provoked
  // by one missing part alone.
  std::string noObjects = dir.writeFile(
      "noobjects.plist", "<plist version=\"1.0\"><dict><key>$top</key><dict/></dict></plist>");
  std::string noTop = dir.writeFile(
      "notop.plist", "<plist version=\"1.0\"><dict><key>$objects</key><array/></dict></plist>");
  std::string arrayTop = dir.writeFile("array.plist", "<plist version=\"1.0\"><array/></plist>");
  // The helper puts one entry of its own at index 0, so even an empty list gives 1 object and
  // reference 5 lies past it. Listed objects are numbered from 1.
  std::string pastObjects = dir.writeFile("past.plist", keyedArchive({}, {{"root", uid(5)}}));
  // The class name is cut from the exception's reason at the first ")", giving "ProgramOdd".
  // Registering that does not supply "ProgramOdd)Name", so the next pass fails the same way and
  // the crack ends with the full name in its message.
  std::string paren =
      dir.writeFile("paren.plist", keyedArchive({object(2), classDescription("ProgramOdd)Name")}));
  std::string classNotDescription =
      dir.writeFile("class.plist", keyedArchive({object(2), string("NotADescription")}));
  // Object 1 takes object 2 as its class and lists one key, object 3, against no values: 1 and 0
  // in the message.
  std::string countsDiffer = dir.writeFile(
      "counts.plist",
      keyedArchive({object(2, {{"NS.keys", array({uid(3)})}, {"NS.objects", array({})}}),
                    classDescription("NSDictionary"), string("k")}));
  // Three statuses are told apart: 66 when the input cannot be opened or read, 65 when it is read
  // but is no keyed archive, and 1 when decoding the archive fails.
  const Case cases[] = {
      {"missing file", missing, 66, "arcsift: " + missing + ": No such file or directory\n"},
      {"directory", dir.path(), 66, "arcsift: " + dir.path() + ": Is a directory\n"},
      {"not valid UTF-8", "/tmp/\xff\xfe.plist", 66, "arcsift: file name is not valid UTF-8\n"},
      {"empty file", empty, 65, ""},
      {"not a property list", notPlist, 65, ""},
      {"no $objects", noObjects, 65,
       "arcsift: " + noObjects + ": not a keyed archive: the top level has no $objects array\n"},
      {"no $top", noTop, 65,
       "arcsift: " + noTop + ": not a keyed archive: the top level has no $top dictionary\n"},
      {"top level not a dictionary", arrayTop, 65,
       "arcsift: " + arrayTop + ": not a keyed archive: the top level is not a dictionary\n"},
      {"reference past $objects", pastObjects, 1,
       "arcsift: unhandled exception: damaged archive: $top: reference to object 5 past the 1 "
       "objects of $objects\n"},
      {"class name holding )", paren, 1,
       "arcsift: unhandled exception: *** -[CrackedUnarchiver decodeObjectForKey:]: cannot "
       "decode object of class (ProgramOdd)Name) for key (root); the class may be defined in "
       "source code or a library that is not linked\n"},
      {"$class not a class description", classNotDescription, 1,
       "arcsift: unhandled exception: damaged archive: object 1: $class is not a class "
       "description\n"},
      {"key and object counts differ", countsDiffer, 1,
       "arcsift: unhandled exception: damaged archive: object 1: NS.keys holds 1 keys but "
       "NS.objects holds 0 objects\n"},
  };
  for (const Case& c : cases) {
    ProcessResult outcome = runProcess(kProgram, {"arcsift", c.operand});
    EXPECT_EQ(outcome.status, c.status) << c.name;
    EXPECT_EQ(outcome.out, "") << c.name;
    // Searching backwards from position 0 can match only at the very start, which makes rfind a
    // prefix test.
    if (c.err.empty()) {
      // The reader's own words follow the fixed part.
      EXPECT_EQ(outcome.err.rfind("arcsift: " + c.operand + ": not a keyed archive: ", 0), 0u)
          << c.name << ": " << outcome.err;
      EXPECT_EQ(outcome.err.back(), '\n') << c.name;
    } else {
      EXPECT_EQ(outcome.err, c.err) << c.name;
    }
  }
}

TEST(Program, ReadsAnArchiveFromAPipe) {
  // A pipe has no size to read up to: the reader grows its storage as the bytes come.
  TemporaryDirectory dir;
  std::vector<std::string> objects;
  std::string big(200000, 'x');  // more than one read's worth
  objects.push_back(string(big));
  std::string archive = dir.writeFile("a.plist", keyedArchive(objects));
  // A pipeline's status is that of its last command, so a failure of the program is not hidden by
  // cat.
  std::string script = "cat '" + archive + "' | exec '" + kProgram + "' /dev/stdin";
  ProcessResult outcome = runProcess("/bin/sh", {"sh", "-c", script});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, big + "\n");
}

TEST(Program, UnreadableFileIsAnInputError) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TemporaryDirectory dir;
  std::string path = dir.writeFile("secret.plist", keyedArchive({string("x")}));
  // The mode is cleared only after the content is written. The file exists and is a valid archive,
  // so permission is the sole reason to fail.
  chmod(path.c_str(), 0);
  ProcessResult outcome = runProcess(kProgram, {"arcsift", path});
  EXPECT_EQ(outcome.status, 66);
  EXPECT_EQ(outcome.err, "arcsift: " + path + ": Permission denied\n");
}

// A failure while printing: the program writes the tree in blocks of 64 KiB, and what it has
// not written when the failure comes is dropped.
TEST(Program, FailureWhilePrintingLeavesTheWholeBlocksWrittenBeforeIt) {
  TemporaryDirectory dir;
  // A root array: a string whose line fills the first block, then sets nested 1001 deep.
  const std::string text(100'000, 'x');
  constexpr std::uint64_t kDepth = 1001;
  // Numbering for kDepth = 1001: 1 is the root array, 2 the text, 3 to 1003 the sets, 1004 the
  // string "in", 1005 NSArray (kDepth + 4) and 1006 NSSet (kDepth + 5). Changing the order or
  // number of objects means changing these references too.
  std::vector<std::string> objects{object(kDepth + 4, {{"NS.objects", array({uid(2), uid(3)})}}),
                                   string(text)};
  for (std::uint64_t i = 0; i < kDepth; ++i) {
    // Set i is object i + 3 and holds object i + 4, the next set; the last one, i = 1000, holds
    // object 1004, the string.
    objects.push_back(object(kDepth + 5, {{"NS.objects", array({uid(i + 4)})}}));
  }
  objects.push_back(string("in"));
  objects.push_back(classDescription("NSArray"));
  objects.push_back(classDescription("NSSet"));
  std::string archive = dir.writeFile("sets.plist", keyedArchive(objects));
  ProcessResult outcome = runProcess(kProgram, {"arcsift", archive});
  EXPECT_EQ(outcome.status, 1);
  // The first block is two spaces of indent and 65534 of the x's; the other 34466 were still
  // buffered when the depth limit struck. EXPECT_TRUE keeps the long texts out of a failure
  // message, which gives the size instead.
  EXPECT_TRUE(outcome.out == "  " + text.substr(0, 65536 - 2))
      << outcome.out.size() << " bytes written";
  EXPECT_EQ(outcome.err,
            "arcsift: unhandled exception: descriptions nest deeper than 1000 levels\n");
}

// Every archive of the shared corpus, where it is present beside the project.
TEST(Program, CorpusMatchesExpectedOutput) {
  const fs::path corpus = test_support::corpusRoot();
  if (!fs::is_directory(corpus / "expected")) GTEST_SKIP() << "no corpus at " << corpus;
  std::size_t checked = 0;
  for (const auto& file : test_support::corpusFiles()) {
    const std::string name = file.path.filename().string();
    // The folder is part of the name, so equal file names in different folders stay apart:
    // "b.plist" in folder "a" is checked against "a--b.plist.status" and "a--b.plist.out".
    fs::path expected = corpus / "expected" / (file.folder + "--" + name);
    ProcessResult outcome = runProcess(kProgram, {"arcsift", file.path.string()});
    // The status file holds the number and a newline, such as "0\n". Standard error is not
    // compared, just shown when the status differs.
    EXPECT_EQ(std::to_string(outcome.status) + "\n", readFile(expected.string() + ".status"))
        << file.folder << "/" << name << ": " << outcome.err;
    EXPECT_TRUE(outcome.out == readFile(expected.string() + ".out"))
        << file.folder << "/" << name << " differs from its expected output";
    ++checked;
  }
  // Without this, a corpus that has expectations but lists no archives would pass with nothing
  // compared.
  EXPECT_GT(checked, 0u);
}

}  // namespace
