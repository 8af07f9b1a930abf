// arcsift-json on arbitrary bytes: the program's decode thread, cracker and JSON writer, the
// output checked by a real JSON reader. See FuzzTargets.h for what one input does.
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_targets::exportJson({data, size});
  return 0;
}
