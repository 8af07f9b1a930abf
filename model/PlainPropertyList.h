// A plain property list (one that is not a keyed archive) as objects, for the JSON writer.
//
// The value is built with an explicit stack into a zone that the caller owns: strings and
// data view the document's memory, which the caller keeps alive for the zone's life. Every
// node is read while building, so damage shows before anything is written. A node that
// binary references reach from several places becomes one object per place, so the nesting
// and the number of values are bounded as the unarchiver bounds a keyed archive's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/plist/PropertyList.h"
#include "foundation/runtime/Object.h"
#include "foundation/runtime/ObjectZone.h"

namespace arcsift {

// A UID of a plain property list (keyed archives resolve theirs into objects).
class PlistUid final : public foundation::NSObject {
 public:
  // Owns nothing outside its zone.
  static constexpr bool kZoneSkipsDestructor = true;
  // A class of its own, registered nowhere: no archive can name it.
  static const foundation::Class& uidClass();

  explicit PlistUid(std::uint64_t value) : NSObject(&uidClass()), value_(value) {}
  std::uint64_t value() const { return value_; }

 private:
  std::uint64_t value_;
};

// The value of `document` (the bytes of a file of `byteCount` bytes) as objects of `zone`:
// arrays, dictionaries (keys unique by isEqual, the last value kept at the first place),
// sets, strings (generalized UTF-8: an unpaired surrogate keeps its own 3-byte form),
// numbers, dates, data, NSNull for null and PlistUid for UIDs. Throws
// foundation::PropertyListError on damage, and when the value nests deeper than
// NSKeyedUnarchiver::kMaxNestingDepth or holds more values than a keyed archive of its size
// may read in one pass.
foundation::NSObject* objectsOfPropertyList(const foundation::PropertyListDocument& document,
                                            foundation::ObjectZone& zone, std::size_t byteCount);

// True when `document` is a keyed archive: its top level a dictionary with a `$objects`
// array and a `$top` dictionary (the first string key of each name, as the unarchiver
// reads them).
bool isKeyedArchive(const foundation::PropertyListDocument& document);

}  // namespace arcsift
