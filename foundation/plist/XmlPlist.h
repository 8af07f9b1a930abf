// The XML reader's own entry point, for the tests that drive its parallel parse on small
// documents, and for `openPropertyList`. Every other caller opens documents through
// PropertyList.h, whose `openXmlPropertyList` is this entry point with the default
// `XmlParallelism`.
//
// A large keyed archive in plain UTF-8 is parsed on several threads: the elements of its
// `$objects` array are cut into pieces at start tags of the array's own indentation, each
// piece is parsed on its own thread into tables of its own, and the tables are joined in
// file order into the very table that a parse on one thread builds. When any piece fails,
// the document is parsed again on the calling thread, so results and messages are always
// those of the parse on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "foundation/plist/PropertyList.h"

namespace foundation {

struct XmlParallelism {
  std::size_t minimumBytes = std::size_t{4} << 20;  // smaller documents are parsed whole
  unsigned threads = 0;                             // 0: the hardware's threads, at most 8
  std::size_t pieceBytes = 0;                       // 0: one piece per thread
  // At least this much of the array's end is parsed by the calling thread, after the pieces.
  std::size_t tailBytes = std::size_t{64} << 10;
};

// What one open did with the document.
struct XmlParseOutcome {
  std::size_t piecesJoined = 0;  // pieces parsed apart and joined; 0: parsed whole
  bool reparsed = false;         // pieces were tried, then the document was parsed whole
};

// As `openXmlPropertyList(bytes)`; `outcome`, when given, is filled before the document's
// own faults are thrown. A document parsed whole calls `consumed` as openPropertyList says,
// after each piece it gives expat.
std::unique_ptr<PropertyListDocument> openXmlPropertyList(
    std::span<const std::uint8_t> bytes, const XmlParallelism& parallelism,
    XmlParseOutcome* outcome = nullptr, const std::function<void(std::size_t)>& consumed = {});

}  // namespace foundation
