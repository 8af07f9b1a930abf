/*
 * Turns bytes into a decoded list by one of two routes: a keyed archive goes to the unarchiver,
 * and anything else becomes plain objects in a zone of its own. Nested data takes the same path
 * after a cheap check of its bytes, but there a failed decode yields nullptr where decode() itself
 * throws. The result keeps its input and its objects alive together, and caches one count of
 * shared objects for writers.
 */
#include "model/DecodedPropertyList.h"

#include <string_view>

#include "arcsift/DecodeStack.h"
#include "foundation/plist/PropertyList.h"
#include "foundation/runtime/Exception.h"
#include "model/PlainPropertyList.h"

namespace arcsift {

using foundation::NSObject;
using foundation::PropertyListDocument;
using foundation::PropertyListError;

std::unique_ptr<DecodedPropertyList> decodeNestedPropertyList(std::span<const std::uint8_t> bytes) {
  return decodeNestedPropertyList(bytes, nullptr);
}

std::unique_ptr<DecodedPropertyList> decodeNestedPropertyList(std::span<const std::uint8_t> bytes,
                                                              std::shared_ptr<const void> owner) {
  if (!mayHoldPropertyList(bytes)) return nullptr;
  std::unique_ptr<DecodedPropertyList> list;
  // The exceptions are caught inside the callback, so a damaged list ends there as an empty
  // `list`. Others, such as std::bad_alloc, are not caught here.
  callOnDecodeStack([&] {
    try {
      list = std::make_unique<DecodedPropertyList>(DecodedPropertyList::decode(
          owner != nullptr ? foundation::dataViewingBytes(std::move(owner), bytes)
                           : foundation::dataWithBytes(bytes)));
    } catch (const PropertyListError&) {
    } catch (const foundation::NSException&) {
    }
  });
  return list;  // nullptr for bytes that do not decode: data, and nothing more
}

DecodedPropertyList DecodedPropertyList::decode(
    std::shared_ptr<const foundation::ArchiveBytes> data) {
  DecodedPropertyList decoded;
  // Kept before `data` is moved below, so the `document` reference stays valid.
  decoded.data_ = data;
  const PropertyListDocument& document = data->document();
  if (arcsift::isKeyedArchive(document)) {
    // The tally of places spares the JSON writer a walk of the graph to count them.
    decoded.archive_ = decodeArchive(std::move(data), TopKeys::all, Nothing::apart, true);
    return decoded;
  }
  auto zone = std::make_shared<foundation::ObjectZone>();
  // Decoded objects may view the input's bytes, so the zone has to hold them for as long as it
  // lives.
  zone->retain(data);
  NSObject* root = objectsOfPropertyList(document, *zone, data->bytes().size());
  decoded.value_ = foundation::ObjectRef{std::move(zone), root};
  return decoded;
}

std::shared_ptr<const void> DecodedPropertyList::zoneOwner() const {
  if (isKeyedArchive()) return archive_.unarchiver->sharedZone();
  return value_.zone;
}

std::shared_ptr<const ObjectPlaces> DecodedPropertyList::placesOfObjects(bool withData,
                                                                         PlaceCounter count) const {
  std::lock_guard lock(places_->mutex);
  // One result is kept. Asking with the other `withData` counts again and replaces it, while
  // earlier callers keep theirs through the shared pointer.
  if (places_->places == nullptr || places_->withData != withData) {
    places_->places = count(archive_, withData);
    places_->withData = withData;
  }
  return places_->places;
}

}  // namespace arcsift
