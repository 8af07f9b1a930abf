// `arcsift FILE` as a call: on the decode stack, over standard output and error. A file of
// its own, so that a static link of the tree program leaves the JSON program out.
#include <unistd.h>

#include "arcsift/DelvixMain.h"
#include "arcsift/programs.h"

namespace arcsift {

int arcsiftMain(int argc, char** argv) {
  struct Arguments {
    int argc;
    char** argv;
  } arguments{argc, argv};
  return runOnDecodeStack(
      "arcsift",
      [](void* context) {
        auto* call = static_cast<Arguments*>(context);
        foundation::OutputStream out(STDOUT_FILENO);
        foundation::OutputStream errors(STDERR_FILENO, 4096);
        return delvixMain(call->argc, call->argv, out, errors);
      },
      &arguments);
}

}  // namespace arcsift
