// Helpers for the sysversion tests: a temporary directory that removes exactly what it
// created, and a runner that starts a program as a child process with its standard
// output captured, sent to /dev/full or closed, and its standard error captured.
//
// TemporaryDirectory never removes recursively: it unlinks the files and symlinks and
// removes the directories it made, newest first, and leaves alone anything it did not
// make. A directory that is still a mount point (or holds anything foreign) therefore
// stays, instead of having someone else's files deleted through it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sysversion::testing {

class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  const std::string& path() const { return path_; }
  // `relative` is below path(); parents must exist (or be made first).
  std::string pathOf(std::string_view relative) const;
  std::string makeDirectory(std::string_view relative);
  std::string writeFile(std::string_view relative, std::string_view bytes);
  std::string makeSymlink(std::string_view relative, const std::string& target);
  // Makes a FIFO; the caller opens it.
  std::string makeFifo(std::string_view relative);

 private:
  std::string path_;
  std::vector<std::string> created_;  // in order of creation
};

// Reads a whole file; std::nullopt when it cannot be opened.
std::optional<std::string> readWholeFile(const std::string& path);

enum class StandardOutput { Captured, DeviceFull, Closed };

// What a setup step in the child reported when it failed before exec.
struct ChildSetupFailure {
  std::string step;
  int error = 0;             // errno of the failed step
  bool mayBeDenied = false;  // the environment forbids namespaces: skip, do not fail
};

struct ProcessResult {
  std::optional<ChildSetupFailure> setupFailure;  // set when exec was never reached
  bool exited = false;                            // ended by exit (not a signal)
  int status = -1;                                // exit status when exited
  std::string standardOutput;                     // empty unless Captured
  std::string standardError;
};

// Runs in the child after fork, before exec: answers std::nullopt on success.
using ChildPreparation = std::function<std::optional<ChildSetupFailure>()>;

// Starts `executable` with argv = {executable, arguments...}, standard input from
// /dev/null, and waits for it. `prepare`, when given, runs in the child first (it may
// change the child's root, so `executable` is resolved after it).
ProcessResult runProgram(const std::string& executable, const std::vector<std::string>& arguments,
                         StandardOutput output, const ChildPreparation& prepare = {});

// A private root for one child: a directory tree whose /usr, /etc, /dev, /proc, ... are
// bind mounts of the host's, made inside a private mount namespace of the child only,
// plus an own /System/Library/CoreServices that holds the given version file (or none).
// The program is bind-mounted at /sysversion. Nothing is mounted in the test's own
// namespace, and the real /System is never touched.
class PrivateRoot {
 public:
  PrivateRoot(const std::string& program, std::optional<std::string_view> versionFileBytes);
  // Runs the program inside the private root.
  ProcessResult run(const std::vector<std::string>& arguments, StandardOutput output) const;

 private:
  struct Bind {
    std::string source;
    std::string target;
  };
  TemporaryDirectory root_;
  std::vector<Bind> binds_;
  std::string program_;
};

}  // namespace sysversion::testing
