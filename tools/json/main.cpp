// arcsift-json [OPTIONS] FILE...: writes the decoded content of keyed archives and property
// lists as JSON.
#include <arcsift/programs.h>
#include <malloc.h>

int main(int argc, char** argv) {
  // All the work happens on the decode thread: one heap arena serves it.
  mallopt(M_ARENA_MAX, 1);
  return arcsift::arcsiftJsonMain(argc, argv);
}
