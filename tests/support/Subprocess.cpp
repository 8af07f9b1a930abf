/*
 * Runs a program through fork and execve and collects how it ended. The parent first makes the
 * capture files, argument pointers, descriptors and report pipe; the child then runs the caller's
 * preparation, moves the descriptors onto its standard streams, sets the limit and calls execve.
 * The parent reads the pipe before it waits, because the pipe tells whether the program ever
 * started, and only then fills the result from the wait status and the capture files.
 */
#include "tests/support/Subprocess.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "tests/support/TempFile.h"

extern char** environ;

namespace test_support {
namespace {

[[noreturn]] void throwSystemError(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// The setup failure travels from child to parent as one fixed record: nothing arrives when
// exec succeeds.
struct SetupReport {
  // Inline storage, so the record can cross the pipe as raw bytes; a longer step text is cut to
  // 119 characters plus the terminator.
  char step[120];
  int error;
  bool mayBeDenied;
};

// Leaves through _exit, so the child never unwinds into its copy of the parent's
// TemporaryDirectory, whose destructor would delete the capture files.
[[noreturn]] void reportAndExit(int reportFd, const ChildSetupFailure& failure) {
  SetupReport report{};
  std::snprintf(report.step, sizeof report.step, "%s", failure.step.c_str());
  report.error = failure.error;
  report.mayBeDenied = failure.mayBeDenied;
  [[maybe_unused]] ssize_t written = ::write(reportFd, &report, sizeof report);
  ::_exit(127);
}

[[noreturn]] void failStep(int reportFd, const char* step) {
  reportAndExit(reportFd, ChildSetupFailure{step, errno, false});
}

}  // namespace

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& argv,
                         const ProcessOptions& options) {
  TemporaryDirectory captures;
  // Both files must exist beforehand: the opens below do not pass O_CREAT.
  const std::string outPath = captures.writeFile("stdout", "");
  const std::string errPath = captures.writeFile("stderr", "");

  // Everything the child needs is opened and built before fork.
  std::vector<std::string> argvStorage(argv);
  // Points into argvStorage, which must stay unchanged until execve.
  std::vector<char*> arguments;
  for (auto& argument : argvStorage) arguments.push_back(argument.data());
  arguments.push_back(nullptr);
  char* emptyEnvironment[] = {nullptr};
  char** environment = options.inheritEnvironment ? environ : emptyEnvironment;

  const char* outTarget = options.output == StandardOutput::DeviceFull  ? "/dev/full"
                          : options.output == StandardOutput::Discarded ? "/dev/null"
                                                                        : outPath.c_str();
  // Opened before the preparation step, so a changed root does not affect these paths. The dup2
  // copies lack the close-on-exec flag and survive execve; these originals do not.
  int inFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int outFd = ::open(outTarget, O_WRONLY | O_CLOEXEC);
  int errFd = ::open(errPath.c_str(), O_WRONLY | O_CLOEXEC);
  int reportPipe[2];
  if (inFd < 0 || outFd < 0 || errFd < 0 || ::pipe2(reportPipe, O_CLOEXEC) != 0) {
    throwSystemError("prepare child streams");
  }
  std::fflush(nullptr);

  pid_t child = ::fork();
  if (child < 0) throwSystemError("fork");
  if (child == 0) {
    ::close(reportPipe[0]);
    if (options.prepare) {
      if (auto failure = options.prepare()) reportAndExit(reportPipe[1], *failure);
    }
    if (::dup2(inFd, 0) < 0 || ::dup2(errFd, 2) < 0) failStep(reportPipe[1], "dup2");
    if (options.output == StandardOutput::Closed) {
      ::close(1);
    } else if (::dup2(outFd, 1) < 0) {
      failStep(reportPipe[1], "dup2 stdout");
    }
    if (options.addressSpaceLimit) {
      struct rlimit limit {
        *options.addressSpaceLimit, *options.addressSpaceLimit
      };
      if (::setrlimit(RLIMIT_AS, &limit) != 0) failStep(reportPipe[1], "setrlimit");
    }
    ::execve(program.c_str(), arguments.data(), environment);
    failStep(reportPipe[1], "execve");  // no allocation here: another thread may hold a lock
  }

  ::close(reportPipe[1]);
  ::close(inFd);
  ::close(outFd);
  ::close(errFd);

  ProcessResult result;
  SetupReport report{};
  ssize_t got;
  // Blocks until a report arrives or execve closes the child's write end. The parent's own write
  // end must be closed by now, or end of file would never come.
  do {
    got = ::read(reportPipe[0], &report, sizeof report);
  } while (got < 0 && errno == EINTR);
  ::close(reportPipe[0]);

  int waitStatus = 0;
  while (::waitpid(child, &waitStatus, 0) < 0) {
    if (errno != EINTR) throwSystemError("waitpid");
  }
  // A full record means that the program never ran, so the exit status of 127 is not passed on.
  if (got == static_cast<ssize_t>(sizeof report)) {
    result.setupFailure = ChildSetupFailure{report.step, report.error, report.mayBeDenied};
    return result;
  }
  // A child killed by SIGKILL gives exited false, status -1 and signal 9.
  result.exited = WIFEXITED(waitStatus);
  if (result.exited) result.status = WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) result.signal = WTERMSIG(waitStatus);
  if (options.output == StandardOutput::Captured) result.out = readWholeFile(outPath).value_or("");
  result.err = readWholeFile(errPath).value_or("");
  return result;
}

}  // namespace test_support
