// The programs' entries: each runs on the decode stack, over standard output and error.
#include "arcsift/programs.h"

#include <unistd.h>

#include "arcsift/DelvixMain.h"
#include "arcsift/JsonMain.h"

namespace arcsift {
namespace {

// One program call, packed so that it fits through the single void pointer runOnDecodeStack hands
// on. It lives in the frame of the function that starts the program.
struct Arguments {
  int argc;
  char** argv;
  int (*entry)(int, char**, foundation::OutputStream&, foundation::OutputStream&);
};

// Unpacks the call and builds both streams here, so that they exist exactly as long as the entry
// runs. The entry's result becomes the program's result.
int runEntry(void* context) {
  auto* arguments = static_cast<Arguments*>(context);
  foundation::OutputStream out(STDOUT_FILENO);
  foundation::OutputStream errors(STDERR_FILENO, 4096);
  return arguments->entry(arguments->argc, arguments->argv, out, errors);
}

}  // namespace

int arcsiftMain(int argc, char** argv) {
  Arguments arguments{argc, argv, delvixMain};
  return runOnDecodeStack("arcsift", runEntry, &arguments);
}

int arcsiftJsonMain(int argc, char** argv) {
  Arguments arguments{argc, argv, jsonMain};
  return runOnDecodeStack("arcsift-json", runEntry, &arguments);
}

}  // namespace arcsift
