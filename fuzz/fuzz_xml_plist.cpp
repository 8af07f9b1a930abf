// The XML property-list reader on arbitrary bytes. See FuzzTargets.h for what one input does.
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  fuzz_targets::walkXmlPropertyList(bytes);
  return 0;
}
