// Starts a program as a child process and waits for it: the argument vector as given
// (possibly empty), standard input from /dev/null, standard output captured, sent to
// /dev/full or /dev/null, or closed, standard error captured.
//
// A step that fails in the child before exec (including exec itself) is reported back
// through a close-on-exec pipe, so that it reads as a setup failure and not as a status of
// the program.
#pragma once

#include <sys/resource.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

enum class StandardOutput { Captured, DeviceFull, Discarded, Closed };

// What a setup step in the child reported when it failed before exec.
struct ChildSetupFailure {
  std::string step;
  int error = 0;             // errno of the failed step
  bool mayBeDenied = false;  // the environment forbids what the step needs: skip, do not fail
};

// Runs in the child after fork, before its streams are set up and before exec: answers
// std::nullopt on success. It may change the child's root, so the program is resolved
// after it.
using ChildPreparation = std::function<std::optional<ChildSetupFailure>()>;

struct ProcessOptions {
  StandardOutput output = StandardOutput::Captured;
  // The child gets this process's environment; otherwise an empty one.
  bool inheritEnvironment = false;
  // A limit on the child's address space (RLIMIT_AS), set just before exec.
  std::optional<rlim_t> addressSpaceLimit;
  ChildPreparation prepare;
};

struct ProcessResult {
  std::optional<ChildSetupFailure> setupFailure;  // set when exec was never reached
  bool exited = false;                            // ended by exit (not a signal)
  int status = -1;                                // exit status when exited, else -1
  int signal = 0;                                 // the signal that ended it, else 0
  std::string out;                                // empty unless Captured
  std::string err;
};

// `argv` is passed as is: argv[0] is whatever the vector starts with (nothing for an empty
// vector).
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& argv,
                         const ProcessOptions& options = {});

}  // namespace test_support
