// arcsift-json [OPTIONS] FILE...: writes the decoded content of keyed archives and property
// lists as JSON (see JsonMain.h).
#include <malloc.h>

#include "tools/json/JsonMain.h"

int main(int argc, char** argv) {
  // An archive too deep for this thread's stack is decoded on a thread of the library's own:
  // one heap arena serves both.
  mallopt(M_ARENA_MAX, 1);
  return arcsift::tools::jsonMain(argc, argv);
}
