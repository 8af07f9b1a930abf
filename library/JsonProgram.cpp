// `arcsift-json [OPTIONS] FILE...` as a call: on the decode stack, over standard output and
// error.
#include "arcsift/DelvixMain.h"
#include "arcsift/programs.h"
#include "tools/json/JsonMain.h"

namespace arcsift {

int arcsiftJsonMain(int argc, char** argv) {
  return runProgram("arcsift-json", jsonMain, argc, argv);
}

}  // namespace arcsift
