// The shipped program as a subprocess. It opens only the fixed path, which a Linux test
// machine does not have: the plain runs check what holds when it is absent (skipped where
// it is present). The runs in a private root give the program its own /System, inside a
// mount namespace of the child alone, and check real output, the arguments ignored and the
// write failures, which only a version file lets the program reach; they skip where
// namespaces are not permitted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sysversion/ProductVersion.h"
#include "tests/sysversion/TestSupport.h"

namespace sysversion {
namespace {

using test_support::ProcessResult;
using test_support::runProcess;
using test_support::StandardOutput;
using testing::PrivateRoot;

const std::string kProgram = SYSVERSION_PROGRAM;

const std::vector<std::vector<std::string>> kArgumentLists = {
    {}, {"--help"}, {"-v", "--version", "-h"}, {"/etc/passwd"}, {"", "two words", "\xC2\xA0", "-"},
};

const char* kPlist =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "\t<key>ProductName</key>\n"
    "\t<string>macOS</string>\n"
    "\t<key>ProductVersion</key>\n"
    "\t<string>11.2.3</string>\n"
    "</dict>\n"
    "</plist>\n";

// The program's argument vector: its path, then `arguments`.
std::vector<std::string> argvOf(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{kProgram};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

// As the program is run from a shell.
test_support::ProcessOptions inheritingEnvironment() {
  test_support::ProcessOptions options;
  options.inheritEnvironment = true;
  return options;
}

bool versionFileExists() {
  return ::access(kVersionFilePath, F_OK) == 0;
}

void expectRan(const ProcessResult& result) {
  ASSERT_FALSE(result.setupFailure)
      << result.setupFailure->step << ": " << result.setupFailure->error;
  ASSERT_TRUE(result.exited) << "ended by a signal";
}

TEST(SysversionProgram, AbsentVersionFileGivesStatusOneAndNoOutput) {
  if (versionFileExists()) GTEST_SKIP() << kVersionFilePath << " exists on this machine";
  for (const auto& arguments : kArgumentLists) {
    ProcessResult result = runProcess(kProgram, argvOf(arguments), inheritingEnvironment());
    expectRan(result);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
  }
}

// Runs in a private root, or skips when this environment forbids it.
#define RUN_IN_PRIVATE_ROOT(result, root, arguments, output)                                       \
  ProcessResult result = (root).run(arguments, output);                                            \
  if (result.setupFailure && result.setupFailure->mayBeDenied) {                                   \
    GTEST_SKIP() << "private mount namespace not permitted: " << result.setupFailure->step << ": " \
                 << result.setupFailure->error;                                                    \
  }                                                                                                \
  expectRan(result)

// The version file's contents (nothing: no file) and what the program answers.
TEST(SysversionProgramInPrivateRoot, VersionFiles) {
  struct Case {
    const char* name;
    std::optional<std::string_view> file;
    int status;
    const char* out;
  };
  const Case cases[] = {
      {"a version", kPlist, 0, "11.2.3\n"},
      {"an empty version line", "<key>ProductVersion</key>\n<string>macOS</string>\n", 0, "\n"},
      {"no version file", std::nullopt, 1, ""},
      {"no ProductVersion key",
       "<dict>\n\t<key>ProductName</key>\n\t<string>macOS</string>\n</dict>\n", 1, ""},
  };
  for (const Case& c : cases) {
    PrivateRoot root(kProgram, c.file);
    RUN_IN_PRIVATE_ROOT(result, root, {}, StandardOutput::Captured);
    EXPECT_EQ(result.status, c.status) << c.name;
    EXPECT_EQ(result.out, c.out) << c.name;
    EXPECT_EQ(result.err, "") << c.name;
  }
}

TEST(SysversionProgramInPrivateRoot, ArgumentsChangeNothing) {
  PrivateRoot root(kProgram, kPlist);
  for (const auto& arguments : kArgumentLists) {
    RUN_IN_PRIVATE_ROOT(result, root, arguments, StandardOutput::Captured);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "11.2.3\n");
    EXPECT_EQ(result.err, "");
  }
}

// With a version to print, only the write can fail: status 1 and no message, whatever the
// arguments.
TEST(SysversionProgramInPrivateRoot, FullOutputDeviceGivesStatusOneWithoutMessage) {
  PrivateRoot root(kProgram, kPlist);
  for (const auto& arguments : kArgumentLists) {
    RUN_IN_PRIVATE_ROOT(result, root, arguments, StandardOutput::DeviceFull);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "");
  }
}

TEST(SysversionProgramInPrivateRoot, ClosedOutputGivesStatusOneWithoutMessage) {
  PrivateRoot root(kProgram, kPlist);
  for (const auto& arguments : kArgumentLists) {
    RUN_IN_PRIVATE_ROOT(result, root, arguments, StandardOutput::Closed);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "");
  }
}

}  // namespace
}  // namespace sysversion
