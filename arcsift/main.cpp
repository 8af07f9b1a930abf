// arcsift FILE: prints the object graph stored in a keyed archive.
#include <malloc.h>
#include <unistd.h>

#include "arcsift/DelvixMain.h"

namespace {

struct Arguments {
  int argc;
  char** argv;
};

int run(void* context) {
  auto* arguments = static_cast<Arguments*>(context);
  foundation::OutputStream out(STDOUT_FILENO);
  foundation::OutputStream errors(STDERR_FILENO, 4096);
  return arcsift::delvixMain(arguments->argc, arguments->argv, out, errors);
}

}  // namespace

int main(int argc, char** argv) {
  // All the work happens on one thread (the decode thread): one heap arena serves it,
  // instead of a second one made for that thread.
  mallopt(M_ARENA_MAX, 1);
  Arguments arguments{argc, argv};
  return arcsift::runOnDecodeStack(run, &arguments);
}
