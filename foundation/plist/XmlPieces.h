// The parse of a large keyed archive in pieces on several threads, for `openXmlPropertyList`
// (XmlPlist.h). `planCuts` finds where a document may be cut; `parseInPieces` parses the
// pieces on threads of its own, each into tables of its own builder, and joins them in file
// order into the one table that the parse on one thread builds, which the returned document
// owns. Every thread it starts is joined before it returns. Internal to the XML reader.
//
// What it buys: on W2, a 41 MiB XML archive, the whole program takes 0.25 s of wall time
// instead of 0.70 s with the document parsed whole (15 cores; medians of 7 alternating runs of
// `build/release/arcsift/arcsift bench/workloads/W2.xml.plist >/dev/null` after
// `bench/generate.py bench/workloads W2`; parsed whole: the same build with the default
// `XmlParallelism::minimumBytes` raised to SIZE_MAX, the program having no switch for it).
//
// An archive's `$objects` array holds nearly all of it, one element after another at one
// indentation. The array's elements are cut into pieces at start tags of that indentation,
// found as text; each piece is parsed as a fragment on a thread of its own; the calling
// thread parses the document up to the array's first element, joins the fragments' tables
// in file order, and parses on from the last cut.
//
// Why the result is the parse on one thread's, table and faults alike. Call an offset a
// boundary when the parse on one thread is there in the array's content between two items
// (elements, comments, processing instructions, white space), in the middle of no token.
// The calling thread parses up to the first element and checks that the last start tag it
// met is the array's, open in the root dictionary, with only white space after it: the
// first element begins at a boundary. A piece that begins at a boundary is parsed in its
// wrapper from the same state, the wrapper's content grammar being the array's: the same
// tokens, the same events, the same handler checks. If the piece's end, the next cut, is
// not a boundary, it falls inside a comment, CDATA section, processing instruction, tag or
// element begun in the piece, and the wrapper's end tag ends none of these: the piece
// fails. So when every piece parses, every cut is a boundary, and the pieces' events are
// the events of the parse on one thread, in order. Expat carries nothing across a boundary
// that could differ: text before a '<' is reported before it, and the one thing it may hold
// back, a carriage return at the end of the calling thread's part, is white space of the
// array wherever it is reported. Nor can the document's DTD tell the parts apart: every
// declaration is refused in the calling thread's part; the fragments have no DTD, so a
// reference to any entity but the predefined ones fails there (as it fails in the whole
// parse). Scalars decide as their text arrives, but only on the text itself, never on how it
// was split. A part that fails reports nothing: the document is then parsed again whole.
// Faults after the last cut are found by the calling thread, at the offset expat gives plus
// the bytes it did not see (`skipped_`), and node ids are checked against 2^32 when the
// tables are joined.

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "foundation/plist/PropertyList.h"
#include "foundation/plist/XmlPlist.h"

namespace foundation::xml {

// Where a document is cut: the offset of the array's start tag, of its first element, and
// the cuts after that; the last cut starts what the calling thread parses itself.
struct PieceCuts {
  std::size_t arrayStart = 0;
  std::size_t firstChild = 0;
  std::vector<std::size_t> cuts;
};

// The cuts of a document worth parsing in pieces, or nothing: the document is plain UTF-8,
// and its first "<key>$objects</key>" is followed, past white space, by "<array>", a run of
// white space holding a line break (the indentation that cuts look for), and a start tag.
// Cuts are sought only before the last "</array>" at the array's own indentation, most
// likely its end: a piece that ran past the array's end would fail, and the document would
// then be parsed twice.
std::optional<PieceCuts> planCuts(std::span<const std::uint8_t> input,
                                  const XmlParallelism& parallelism, unsigned threads);

// The document parsed in the pieces `plan` cuts it into on up to `threads` threads, the
// calling one among them; nullptr when a piece, the part before the pieces or joining them
// failed, in which case nothing has been thrown and the document must be parsed whole.
std::unique_ptr<PropertyListDocument> parseInPieces(std::span<const std::uint8_t> input,
                                                    const PieceCuts& plan, unsigned threads,
                                                    XmlParseOutcome& outcome);

}  // namespace foundation::xml
