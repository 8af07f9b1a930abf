// arcsift FILE: prints the object graph stored in a keyed archive.
#include <malloc.h>

#include "arcsift/DelvixMain.h"

int main(int argc, char** argv) {
  // All the work happens on one thread (the decode thread): one heap arena serves it,
  // instead of a second one made for that thread.
  mallopt(M_ARENA_MAX, 1);
  return arcsift::runProgram("arcsift", arcsift::delvixMain, argc, argv);
}
