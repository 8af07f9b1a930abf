// arcsift-json [OPTIONS] FILE...: writes the decoded content of keyed archives and property
// lists as JSON.
#include <malloc.h>
#include <unistd.h>

#include "arcsift/DelvixMain.h"
#include "arcsift/JsonMain.h"

namespace {

struct Arguments {
  int argc;
  char** argv;
};

int run(void* context) {
  auto* arguments = static_cast<Arguments*>(context);
  foundation::OutputStream out(STDOUT_FILENO);
  foundation::OutputStream errors(STDERR_FILENO, 4096);
  return arcsift::jsonMain(arguments->argc, arguments->argv, out, errors);
}

}  // namespace

int main(int argc, char** argv) {
  // All the work happens on the decode thread: one heap arena serves it.
  mallopt(M_ARENA_MAX, 1);
  Arguments arguments{argc, argv};
  return arcsift::runOnDecodeStack("arcsift-json", run, &arguments);
}
