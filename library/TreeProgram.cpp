// `arcsift FILE` as a call: on the decode stack, over standard output and error. A file of
// its own, so that a static link of the tree program leaves the JSON program out.
#include "arcsift/DelvixMain.h"
#include "arcsift/programs.h"

namespace arcsift {

int arcsiftMain(int argc, char** argv) {
  return runProgram("arcsift", delvixMain, argc, argv);
}

}  // namespace arcsift
