// The JSON form of a decoded property list: a keyed archive decoded with placeholders, or a
// plain property list's value (see docs/json.md for the mapping).
//
// `writeJson` streams the document through an OutputStream with an explicit stack: no input
// decides how deep the C++ stack goes. Each document (the file's, and each nested list's)
// first counts the places of its objects; an array, dictionary, set, URL or data holding a
// property list with two or more places is anchored: written in full with "$id" where the
// walk first meets it and as {"$ref": N} after, unless it is small and flat enough to copy
// (docs/json.md). Placeholders always carry "$id" and are {"$ref": N} after their first
// place. Data that holds a property list is decoded once per data object and walk (to
// kMaxNestedPropertyLists levels); bytes that do not decode stay plain data. Decoding
// recurses as the unarchiver does, so both decoding and writing need the decode stack
// (runOnDecodeStack) for archives that nest deeply.
//
// `jsonSize` walks the same way without writing, so that a caller can refuse a document
// larger than a bound before writing anything of it; long strings are measured once per
// text, so sizing costs a step per value, not per byte.
#pragma once

#include <arcsift/arcsift.h>  // kMaxJsonIndent

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/io/OutputStream.h"
#include "json/JsonText.h"  // writeJsonString
#include "model/DecodedPropertyList.h"

namespace arcsift {

struct JsonOptions {
  // Spaces per level of nesting, with one member or element per line; 0 writes the whole
  // document on one line without spaces.
  int indent = 0;
  // Data that holds a property list also gets "$plist", its decoded document.
  bool decodeNestedPropertyLists = true;
  // Placeholders also get "$classes": the names of their class description's `$classes`.
  bool classChains = false;
};

// Writes `list` as one JSON document, without a line feed after it. Throws what `out`
// throws, and std::bad_alloc.
void writeJson(const DecodedPropertyList& list, foundation::OutputStream& out,
               const JsonOptions& options = {});

// The number of bytes that writeJson writes for `list` with `options`. Decodes nested lists
// as writeJson does. Throws std::bad_alloc.
std::uint64_t jsonSize(const DecodedPropertyList& list, const JsonOptions& options = {});

// A number of bytes that writeJson writes no more than for `list` with `options`, without
// measuring strings or numbers: a caller whose bound it meets need not call jsonSize. It
// comes from the places that the decode counted (which writing needs anyway), and when
// that is more than `within`, from a walk of the graph that bounds each place. Nothing for
// a plain property list, an indented document, one with class chains, or one with data
// that holds a property list. Throws std::bad_alloc.
std::optional<std::uint64_t> jsonSizeBound(const DecodedPropertyList& list,
                                           const JsonOptions& options = {},
                                           std::uint64_t within = UINT64_MAX);

// For tests: whether the places that the decode counted, when it kept a tally that matches
// the graph, are those that a walk of the graph finds for every object that may be
// anchored. True when it kept none.
bool tallyAgreesWithWalk(const DecodedPropertyList& list, bool withData);

// The bound on a document's size unless the caller sets one: 64 times the file's size plus
// 64 MiB.
std::uint64_t defaultMaxJsonOutput(std::uint64_t fileSize);

// The message that refuses a document of `size` bytes, more than `bound`, for the input named
// `name`: "NAME: the JSON would take N bytes, more than --max-output (M)".
std::string jsonTooLargeMessage(std::string_view name, std::uint64_t size, std::uint64_t bound);

}  // namespace arcsift
