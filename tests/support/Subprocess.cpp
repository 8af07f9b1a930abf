#include "tests/support/Subprocess.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace test_support {
namespace {

std::string readAndRemove(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::remove(path.c_str());
  return text.str();
}

std::string temporaryFile() {
  char name[] = "/tmp/arcsift-test-XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) std::abort();
  close(fd);
  return name;
}

}  // namespace

ProcessOutcome runProcess(const std::string& program, const std::vector<std::string>& argv,
                          std::optional<std::string> stdoutPath) {
  std::string outPath = stdoutPath ? *stdoutPath : temporaryFile();
  std::string errPath = temporaryFile();
  std::vector<char*> arguments;
  for (const auto& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);

  pid_t child = fork();
  if (child == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_TRUNC);
    int err = open(errPath.c_str(), O_WRONLY | O_TRUNC);
    if (in < 0 || out < 0 || err < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    char* environment[] = {nullptr};
    execve(program.c_str(), arguments.data(), environment);
    _exit(127);
  }
  ProcessOutcome outcome;
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  if (!stdoutPath) outcome.out = readAndRemove(outPath);
  outcome.err = readAndRemove(errPath);
  return outcome;
}

}  // namespace test_support
