// `arcsift-json [OPTIONS] FILE...` as a call: on the decode stack, over standard output and
// error.
#include <unistd.h>

#include "arcsift/DelvixMain.h"
#include "arcsift/JsonMain.h"
#include "arcsift/programs.h"

namespace arcsift {

int arcsiftJsonMain(int argc, char** argv) {
  struct Arguments {
    int argc;
    char** argv;
  } arguments{argc, argv};
  return runOnDecodeStack(
      "arcsift-json",
      [](void* context) {
        auto* call = static_cast<Arguments*>(context);
        foundation::OutputStream out(STDOUT_FILENO);
        foundation::OutputStream errors(STDERR_FILENO, 4096);
        return jsonMain(call->argc, call->argv, out, errors);
      },
      &arguments);
}

}  // namespace arcsift
