#include "tests/sysversion/TestSupport.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace sysversion::testing {
namespace {

[[noreturn]] void throwSystemError(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// The setup failure travels from child to parent through a close-on-exec pipe as one
// fixed record: nothing arrives when exec succeeds.
struct SetupReport {
  char step[120];
  int error;
  bool mayBeDenied;
};

void reportAndExit(int reportFd, const ChildSetupFailure& failure) {
  SetupReport report{};
  std::snprintf(report.step, sizeof report.step, "%s", failure.step.c_str());
  report.error = failure.error;
  report.mayBeDenied = failure.mayBeDenied;
  [[maybe_unused]] ssize_t written = ::write(reportFd, &report, sizeof report);
  ::_exit(127);
}

std::optional<ChildSetupFailure> failedStep(std::string step, bool mayBeDenied = false) {
  return ChildSetupFailure{std::move(step), errno, mayBeDenied};
}

bool writeSmallFile(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

}  // namespace

TemporaryDirectory::TemporaryDirectory() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "sysversion-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throwSystemError("mkdtemp " + pattern);
  path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
  for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
    struct stat info {};
    if (::lstat(it->c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      ::rmdir(it->c_str());
    } else {
      ::unlink(it->c_str());
    }
  }
  ::rmdir(path_.c_str());
}

std::string TemporaryDirectory::pathOf(std::string_view relative) const {
  return path_ + "/" + std::string(relative);
}

std::string TemporaryDirectory::makeDirectory(std::string_view relative) {
  std::string full = pathOf(relative);
  if (::mkdir(full.c_str(), 0755) != 0) throwSystemError("mkdir " + full);
  created_.push_back(full);
  return full;
}

std::string TemporaryDirectory::writeFile(std::string_view relative, std::string_view bytes) {
  std::string full = pathOf(relative);
  int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throwSystemError("create " + full);
  created_.push_back(full);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      ::close(fd);
      throwSystemError("write " + full);
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return full;
}

std::string TemporaryDirectory::makeSymlink(std::string_view relative, const std::string& target) {
  std::string full = pathOf(relative);
  if (::symlink(target.c_str(), full.c_str()) != 0) throwSystemError("symlink " + full);
  created_.push_back(full);
  return full;
}

std::string TemporaryDirectory::makeFifo(std::string_view relative) {
  std::string full = pathOf(relative);
  if (::mkfifo(full.c_str(), 0600) != 0) throwSystemError("mkfifo " + full);
  created_.push_back(full);
  return full;
}

std::optional<std::string> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

ProcessResult runProgram(const std::string& executable, const std::vector<std::string>& arguments,
                         StandardOutput output, const ChildPreparation& prepare) {
  TemporaryDirectory captures;
  const std::string outPath = captures.writeFile("stdout", "");
  const std::string errPath = captures.writeFile("stderr", "");

  // Everything the child needs is opened and built before fork.
  std::vector<std::string> argvStorage{executable};
  argvStorage.insert(argvStorage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& argument : argvStorage) argv.push_back(argument.data());
  argv.push_back(nullptr);

  int inFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int outFd = output == StandardOutput::DeviceFull ? ::open("/dev/full", O_WRONLY | O_CLOEXEC)
                                                   : ::open(outPath.c_str(), O_WRONLY | O_CLOEXEC);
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
    if (prepare) {
      if (auto failure = prepare()) reportAndExit(reportPipe[1], *failure);
    }
    if (::dup2(inFd, 0) < 0 || ::dup2(errFd, 2) < 0)
      reportAndExit(reportPipe[1], *failedStep("dup2"));
    if (output == StandardOutput::Closed) {
      ::close(1);
    } else if (::dup2(outFd, 1) < 0) {
      reportAndExit(reportPipe[1], *failedStep("dup2 stdout"));
    }
    ::execv(argv[0], argv.data());
    reportAndExit(reportPipe[1], *failedStep("execv " + executable));
  }

  ::close(reportPipe[1]);
  ::close(inFd);
  ::close(outFd);
  ::close(errFd);

  ProcessResult result;
  SetupReport report{};
  ssize_t got;
  do {
    got = ::read(reportPipe[0], &report, sizeof report);
  } while (got < 0 && errno == EINTR);
  ::close(reportPipe[0]);

  int waitStatus = 0;
  while (::waitpid(child, &waitStatus, 0) < 0) {
    if (errno != EINTR) throwSystemError("waitpid");
  }
  if (got == static_cast<ssize_t>(sizeof report)) {
    result.setupFailure = ChildSetupFailure{report.step, report.error, report.mayBeDenied};
    return result;
  }
  result.exited = WIFEXITED(waitStatus);
  result.status = result.exited ? WEXITSTATUS(waitStatus) : -1;
  if (output == StandardOutput::Captured)
    result.standardOutput = readWholeFile(outPath).value_or("");
  result.standardError = readWholeFile(errPath).value_or("");
  return result;
}

PrivateRoot::PrivateRoot(const std::string& program,
                         std::optional<std::string_view> versionFileBytes) {
  // The host's top-level entries that a dynamically linked (and possibly sanitized)
  // program needs: symlinks are copied as symlinks, directories become bind targets.
  for (const char* name :
       {"usr", "bin", "sbin", "lib", "lib32", "lib64", "libx32", "etc", "dev", "proc", "opt"}) {
    std::string hostPath = std::string("/") + name;
    struct stat info {};
    if (::lstat(hostPath.c_str(), &info) != 0) continue;
    if (S_ISLNK(info.st_mode)) {
      root_.makeSymlink(name, std::filesystem::read_symlink(hostPath).string());
    } else if (S_ISDIR(info.st_mode)) {
      binds_.push_back({hostPath, root_.makeDirectory(name)});
    }
  }
  binds_.push_back({program, root_.writeFile("sysversion", "")});
  program_ = "/sysversion";

  root_.makeDirectory("System");
  root_.makeDirectory("System/Library");
  root_.makeDirectory("System/Library/CoreServices");
  if (versionFileBytes)
    root_.writeFile("System/Library/CoreServices/SystemVersion.plist", *versionFileBytes);
}

ProcessResult PrivateRoot::run(const std::vector<std::string>& arguments,
                               StandardOutput output) const {
  const bool asRoot = ::geteuid() == 0;
  const std::string uidMap = "0 " + std::to_string(::geteuid()) + " 1";
  const std::string gidMap = "0 " + std::to_string(::getegid()) + " 1";
  const std::string& newRoot = root_.path();
  const auto& binds = binds_;

  ChildPreparation enterPrivateRoot = [&]() -> std::optional<ChildSetupFailure> {
    // Root needs no user namespace; anyone else gets one in which they are root.
    if (::unshare(asRoot ? CLONE_NEWNS : (CLONE_NEWUSER | CLONE_NEWNS)) != 0) {
      return failedStep("unshare", true);
    }
    if (!asRoot) {
      if (!writeSmallFile("/proc/self/setgroups", "deny") ||
          !writeSmallFile("/proc/self/uid_map", uidMap) ||
          !writeSmallFile("/proc/self/gid_map", gidMap)) {
        return failedStep("map user namespace ids", true);
      }
    }
    // First of all, cut propagation so that no mount below reaches the host.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return failedStep("make / private", true);
    }
    for (const auto& bind : binds) {
      if (::mount(bind.source.c_str(), bind.target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) !=
          0) {
        return failedStep("bind " + bind.source, errno == EPERM || errno == EACCES);
      }
    }
    if (::chroot(newRoot.c_str()) != 0) return failedStep("chroot", errno == EPERM);
    if (::chdir("/") != 0) return failedStep("chdir /");
    return std::nullopt;
  };
  return runProgram(program_, arguments, output, enterPrivateRoot);
}

}  // namespace sysversion::testing
