// arcsift-view [OPTIONS] FILE... [-o PAGE.html]: writes a self-contained HTML page to look
// through decoded keyed archives and property lists in a browser.
#include "tools/view/ViewMain.h"

int main(int argc, char** argv) {
  return arcsift::view::viewMain(argc, argv);
}
