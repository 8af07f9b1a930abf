// sysversion: prints the product version of the running operating system as one line.
// Takes no arguments into account and writes no messages; the exit
// status tells success (0) from failure (1).
#include <cstdio>

#include "sysversion/ProductVersion.h"

int main() {
  return sysversion::reportProductVersion(sysversion::kVersionFilePath, stdout);
}
