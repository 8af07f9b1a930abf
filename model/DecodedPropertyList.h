// The decoded form of one input that the library, the JSON writer and the Python module
// share.
//
// A `DecodedPropertyList` owns what one file decodes to: its bytes, and either the decoded
// archive (every `$top` key, with the unarchiver, which holds the objects and their
// numbers) or the plain list's value as objects of its own zone. Decoding finds every fault
// first, so a writer fails only when its output does or memory runs out. Data that holds a
// property list is decoded on demand (decodeNestedPropertyList), to kMaxNestedPropertyLists
// levels; decoding recurses as the unarchiver does, so it needs the decode stack
// (runOnDecodeStack) for archives that nest deeply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "arcsift/PlaceholderUnarchiver.h"
#include "foundation/archive/ArchiveBytes.h"
#include "foundation/archive/KeyedUnarchiver.h"

namespace arcsift {

// Property lists inside data are decoded this many levels deep; deeper ones stay data.
inline constexpr std::size_t kMaxNestedPropertyLists = 8;

// What the JSON writer counts of a keyed archive's shared objects (json/JsonWalk.cpp).
struct ObjectPlaces;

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
  // What keeps the decoded objects, and the bytes their data views, alive: the zone.
  std::shared_ptr<const void> zoneOwner() const;
  // The bytes decoded (nothing for a default-constructed list).
  const std::shared_ptr<const foundation::ArchiveBytes>& bytes() const { return data_; }
  // The size of the bytes decoded.
  std::size_t byteCount() const { return data_ == nullptr ? 0 : data_->bytes().size(); }

  // A keyed archive's objects that may be anchored, with their places in the document, as
  // the JSON writer counts them (with `withData`, data that may hold a property list among
  // them): counted by `count` on first use and kept, so that sizing and writing count once.
  // Not for a plain list.
  using PlaceCounter = std::shared_ptr<const ObjectPlaces> (*)(const DecodedArchive&,
                                                               bool withData);
  std::shared_ptr<const ObjectPlaces> placesOfObjects(bool withData, PlaceCounter count) const;

 private:
  std::shared_ptr<const foundation::ArchiveBytes> data_;
  DecodedArchive archive_;
  foundation::ObjectRef value_;
  // The places counted so far, behind a lock: threads may write one list at once.
  struct PlacesCache {
    std::mutex mutex;
    bool withData = false;
    std::shared_ptr<const ObjectPlaces> places;
  };
  std::unique_ptr<PlacesCache> places_ = std::make_unique<PlacesCache>();
};

// Whether data's `bytes` may hold a property list (the property-list readers' own rule).
using foundation::mayHoldPropertyList;

// The property list that data's `bytes` hold, decoded as a file is (a copy of the bytes),
// or nullptr when they do not look like one or do not decode: what the writer puts under
// "$plist". Throws std::bad_alloc. Decoding recurses: it needs the decode stack.
std::unique_ptr<DecodedPropertyList> decodeNestedPropertyList(std::span<const std::uint8_t> bytes);
// The same without copying the bytes: `owner` (what keeps them alive, such as the
// enclosing list's zone: see zoneOwner) is kept by the nested list.
std::unique_ptr<DecodedPropertyList> decodeNestedPropertyList(std::span<const std::uint8_t> bytes,
                                                              std::shared_ptr<const void> owner);

}  // namespace arcsift
