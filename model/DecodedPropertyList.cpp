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

bool mayHoldPropertyList(std::span<const std::uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (text.starts_with("bplist")) return true;
  // UTF-16 text, told by its byte order mark or by a '<' as its first code unit: the XML
  // reader decides.
  if (text.starts_with("\xFE\xFF") || text.starts_with("\xFF\xFE")) return true;
  if (text.starts_with(std::string_view("\0<", 2)) ||
      text.starts_with(std::string_view("<\0", 2))) {
    return true;
  }
  std::size_t at = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  // XML's white space, and nothing else (not form feed, not vertical tab).
  while (at < text.size() &&
         (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
    ++at;
  }
  return at < text.size() && text[at] == '<' && text.find("<plist", at) != std::string_view::npos;
}

std::unique_ptr<DecodedPropertyList> decodeNestedPropertyList(std::span<const std::uint8_t> bytes) {
  return decodeNestedPropertyList(bytes, nullptr);
}

std::unique_ptr<DecodedPropertyList> decodeNestedPropertyList(std::span<const std::uint8_t> bytes,
                                                              std::shared_ptr<const void> owner) {
  if (!mayHoldPropertyList(bytes)) return nullptr;
  std::unique_ptr<DecodedPropertyList> list;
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
  decoded.data_ = data;
  const PropertyListDocument& document = data->document();
  if (arcsift::isKeyedArchive(document)) {
    decoded.archive_ = decodeArchive(std::move(data), TopKeys::all, Nothing::apart);
    return decoded;
  }
  auto zone = std::make_shared<foundation::ObjectZone>();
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
  if (places_->places == nullptr || places_->withData != withData) {
    places_->places = count(archive_, withData);
    places_->withData = withData;
  }
  return places_->places;
}

}  // namespace arcsift
