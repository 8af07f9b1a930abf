/*
 * Picks the property-list reader from the leading bytes: `bplist` selects the binary one, anything
 * else, empty input included, the XML one.
 */
#include "foundation/PropertyList.h"

#include <algorithm>

namespace foundation {

std::unique_ptr<PropertyListDocument> openPropertyList(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t kBinaryMagic[] = {'b', 'p', 'l', 'i', 's', 't'};
  // The size test comes first so that the comparison cannot run past short input.
  if (bytes.size() >= sizeof kBinaryMagic &&
      std::equal(std::begin(kBinaryMagic), std::end(kBinaryMagic), bytes.begin())) {
    return openBinaryPropertyList(bytes);
  }
  return openXmlPropertyList(bytes);
}

}  // namespace foundation
