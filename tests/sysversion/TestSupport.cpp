/*
 * Builds a directory tree that can serve as a root and runs one program inside it. The constructor
 * works on the host side only: it makes directories, symlinks and empty files in a temporary
 * directory and records in a list what is to be bound where. Each run then passes runProcess a
 * preparation step that unshares, mounts from that list and changes root, so the program's path
 * resolves inside the tree.
 */
#include "tests/sysversion/TestSupport.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace sysversion::testing {
namespace {

using test_support::ChildPreparation;
using test_support::ChildSetupFailure;

// Takes errno as it stands, so call it straight after the call that failed.
std::optional<ChildSetupFailure> failedStep(std::string step, bool mayBeDenied = false) {
  return ChildSetupFailure{std::move(step), errno, mayBeDenied};
}

bool writeSmallFile(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // A short write counts as a failure, since the kernel accepts an id map in one write only.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

}  // namespace

PrivateRoot::PrivateRoot(const std::string& program,
                         std::optional<std::string_view> versionFileBytes) {
  // The host's top-level entries that a dynamically linked (and possibly sanitized)
  // program needs: symlinks are copied as symlinks, directories become bind targets.
  for (const char* name :
       {"usr", "bin", "sbin", "lib", "lib32", "lib64", "libx32", "etc", "dev", "proc", "opt"}) {
    std::string hostPath = std::string("/") + name;
    struct stat info {};
    // lstat sees a link such as /lib as a link and does not follow it. Names that the host lacks
    // are left out.
    if (::lstat(hostPath.c_str(), &info) != 0) continue;
    if (S_ISLNK(info.st_mode)) {
      // The link text is copied unchanged, so an absolute target also resolves inside the new root
      // after chroot.
      root_.makeSymlink(name, std::filesystem::read_symlink(hostPath).string());
    } else if (S_ISDIR(info.st_mode)) {
      binds_.push_back({hostPath, root_.makeDirectory(name)});
    }
  }
  // A bind mount needs an existing target of the same kind, hence an empty file for the program.
  binds_.push_back({program, root_.writeFile("sysversion", "")});
  program_ = "/sysversion";

  root_.makeDirectory("System");
  root_.makeDirectory("System/Library");
  root_.makeDirectory("System/Library/CoreServices");
  // No value leaves the directory empty, while an empty view still creates a file of zero bytes.
  if (versionFileBytes)
    root_.writeFile("System/Library/CoreServices/SystemVersion.plist", *versionFileBytes);
}

test_support::ProcessResult PrivateRoot::run(const std::vector<std::string>& arguments,
                                             test_support::StandardOutput output) const {
  // The ids are read before unshare, because in a new user namespace without a map geteuid()
  // returns the overflow id. For uid 1000 the map is "0 1000 1": id 0 inside is 1000 outside, for
  // a range of one.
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
      // The order matters: an unprivileged process may write gid_map only after setgroups is
      // denied.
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
    // The sources are host paths, so the binds must be in place before chroot hides them.
    for (const auto& bind : binds) {
      if (::mount(bind.source.c_str(), bind.target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) !=
          0) {
        // Only a permission error lets the caller skip; another one, such as a missing source, has
        // to fail the test.
        return failedStep("bind " + bind.source, errno == EPERM || errno == EACCES);
      }
    }
    if (::chroot(newRoot.c_str()) != 0) return failedStep("chroot", errno == EPERM);
    // chroot leaves the working directory where it was, outside the new root.
    if (::chdir("/") != 0) return failedStep("chdir /");
    return std::nullopt;
  };
  std::vector<std::string> argv{program_};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  test_support::ProcessOptions options;
  options.output = output;
  options.inheritEnvironment = true;
  options.prepare = enterPrivateRoot;
  return test_support::runProcess(program_, argv, options);
}

}  // namespace sysversion::testing
