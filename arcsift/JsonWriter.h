// The JSON form of a decoded property list: a keyed archive decoded with placeholders, or a
// plain property list's value (see docs/json.md for the mapping).
//
// A `DecodedPropertyList` owns what one file decodes to: its bytes, and either the decoded
// archive (every `$top` key, with the unarchiver, which holds the objects and their
// numbers) or the plain list's value as objects of its own zone. Decoding finds every fault
// first, so writing fails only when the output does or memory runs out.
//
// `writeJson` streams the document through an OutputStream with an explicit stack: no input
// decides how deep the C++ stack goes. Placeholders are written in full where the walk first
// meets them and as {"$ref": N} after; an array, dictionary, set or URL met again inside
// itself with no placeholder between is {"$ref": N} too. Data that holds a property list is
// decoded while it is written (to kMaxNestedPropertyLists levels); bytes that do not decode
// stay plain data. Decoding recurses as the unarchiver does, so both decoding and writing
// need the decode stack (runOnDecodeStack) for archives that nest deeply.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "arcsift/PlaceholderUnarchiver.h"
#include "foundation/archive/ArchiveBytes.h"
#include "foundation/archive/KeyedUnarchiver.h"
#include "foundation/io/OutputStream.h"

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

// The largest indent that options accept.
inline constexpr int kMaxJsonIndent = 16;
// Property lists inside data are decoded this many levels deep; deeper ones stay data.
inline constexpr std::size_t kMaxNestedPropertyLists = 8;

class DecodedPropertyList {
 public:
  // Decodes `data`: a keyed archive (a top-level dictionary with a `$objects` array and a
  // `$top` dictionary) in one pass with placeholder classes of its own (decodeArchive),
  // every `$top` key; anything else that reads as a property list as its value
  // (objectsOfPropertyList). Throws foundation::PropertyListError when the bytes are not a
  // property list or are damaged, and foundation::NSException when a keyed archive fails
  // to decode.
  static DecodedPropertyList decode(std::shared_ptr<const foundation::ArchiveBytes> data);

  bool isKeyedArchive() const { return archive_.unarchiver != nullptr; }
  // A keyed archive's keys and objects (empty for a plain list).
  const DecodedArchive& archive() const { return archive_; }
  // A plain list's value (nothing for a keyed archive).
  const foundation::NSObject* value() const { return value_.object; }

 private:
  std::shared_ptr<const foundation::ArchiveBytes> data_;
  DecodedArchive archive_;
  foundation::ObjectRef value_;
};

// Writes `list` as one JSON document, without a line feed after it. Throws what `out`
// throws, and std::bad_alloc.
void writeJson(const DecodedPropertyList& list, foundation::OutputStream& out,
               const JsonOptions& options = {});

// The property list that data's `bytes` hold, decoded as a file is (a copy of the bytes),
// or nullptr when they do not look like one or do not decode: what the writer puts under
// "$plist". Throws std::bad_alloc. Decoding recurses: it needs the decode stack.
std::unique_ptr<DecodedPropertyList> decodeNestedPropertyList(std::span<const std::uint8_t> bytes);

// Writes one JSON string for `text` (generalized UTF-8: an unpaired surrogate stands as its
// own 3-byte sequence and is written as its \u escape; bytes that are not UTF-8 at all as
// \ufffd). With `asKey`, a text that begins with '$' gets one more '$' in front, so that no
// key from the data reads as one of the mapping's own keys.
void writeJsonString(foundation::OutputStream& out, std::string_view text, bool asKey = false);

}  // namespace arcsift
