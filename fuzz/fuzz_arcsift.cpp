// The whole explorer on arbitrary bytes: the program's decode thread, cracker and printer,
// with output and messages discarded. See FuzzTargets.h for what one input does.
#include <cstddef>
#include <cstdint>

#include "foundation/io/OutputStream.h"
#include "fuzz/FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  foundation::OutputStream out(foundation::OutputStream::kDiscard);
  foundation::OutputStream errors(foundation::OutputStream::kDiscard);
  fuzz_targets::crackArchive({data, size}, out, errors);
  return 0;
}
