// Starts a program as a child process with a chosen argument vector (possibly empty) and
// captures its standard output and error; standard input is /dev/null.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct ProcessOutcome {
  int status = -1;  // exit status; -1 when the child was killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// `argv` is passed as is: argv[0] is whatever the vector starts with (nothing for an empty
// vector). With `stdoutPath`, standard output goes to that file (e.g. "/dev/full") and
// `out` stays empty.
ProcessOutcome runProcess(const std::string& program, const std::vector<std::string>& argv,
                          std::optional<std::string> stdoutPath = std::nullopt);

}  // namespace test_support
