// A private root for the sysversion program, which reads one fixed path: the child gets
// its own /System in a mount namespace of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/Subprocess.h"
#include "tests/support/TempFile.h"

namespace sysversion::testing {

// A private root for one child: a directory tree whose /usr, /etc, /dev, /proc, ... are
// bind mounts of the host's, made inside a private mount namespace of the child only,
// plus an own /System/Library/CoreServices that holds the given version file (or none).
// The program is bind-mounted at /sysversion. Nothing is mounted in the test's own
// namespace, and the real /System is never touched.
class PrivateRoot {
 public:
  PrivateRoot(const std::string& program, std::optional<std::string_view> versionFileBytes);
  // Runs the program inside the private root, with argv = {program, arguments...}. A setup
  // failure that `mayBeDenied` means this environment forbids namespaces.
  test_support::ProcessResult run(const std::vector<std::string>& arguments,
                                  test_support::StandardOutput output) const;

 private:
  struct Bind {
    std::string source;
    std::string target;
  };
  test_support::TemporaryDirectory root_;
  std::vector<Bind> binds_;
  std::string program_;
};

}  // namespace sysversion::testing
