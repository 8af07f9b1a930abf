// A small builder of `bplist00` bytes for tests: objects are appended one at a time and
// numbered in order, containers name their members by those numbers, and build() lays out
// the header, the objects, the offset table and the trailer.
//
// The writer owns the objects appended to it and returns a fresh byte vector from each
// build(), which the caller owns. It writes well-formed files by default and broken ones on
// request: raw() appends any bytes as an object, setOffset() puts any value in an offset
// table entry, and every trailer field can be overridden at build time (refs and offsets are
// then written in the overridden widths, keeping their low bytes). Numbers are known before
// an object exists (next()), so a container can name itself or a later object.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

class BinaryPlistWriter {
 public:
  using Ref = std::uint64_t;
  using Bytes = std::vector<std::uint8_t>;

  // Marker high nibbles, for raw objects and counted().
  static constexpr std::uint8_t kData = 0x4;
  static constexpr std::uint8_t kAscii = 0x5;
  static constexpr std::uint8_t kUtf16 = 0x6;
  static constexpr std::uint8_t kArray = 0xA;
  static constexpr std::uint8_t kOrderedSet = 0xB;
  static constexpr std::uint8_t kSet = 0xC;
  static constexpr std::uint8_t kDictionary = 0xD;

  // Trailer fields; an empty one gets the value that describes the file correctly: the
  // smallest widths that hold every offset and ref, the number of objects appended, the
  // last object appended as the top, and the real position of the offset table.
  struct Trailer {
    std::optional<std::uint8_t> offsetIntSize = std::nullopt;
    std::optional<std::uint8_t> objectRefSize = std::nullopt;
    std::optional<std::uint64_t> numObjects = std::nullopt;
    std::optional<std::uint64_t> topObject = std::nullopt;
    std::optional<std::uint64_t> offsetTableOffset = std::nullopt;
  };

  // The number that the next appended object gets.
  Ref next() const { return objects_.size(); }

  Ref null() { return raw({0x00}); }
  Ref boolean(bool value) { return raw({value ? std::uint8_t{0x09} : std::uint8_t{0x08}}); }
  // The smallest form: 1, 2 or 4 bytes for values that fit unsigned, else 8 bytes.
  Ref integer(std::int64_t value) { return raw(integerBytes(value)); }
  // Values above INT64_MAX take the 16-byte form, others as integer().
  Ref unsignedInteger(std::uint64_t value) {
    if (value <= static_cast<std::uint64_t>(INT64_MAX)) {
      return integer(static_cast<std::int64_t>(value));
    }
    Bytes bytes{0x14};
    appendBigEndian(bytes, 0, 8);
    appendBigEndian(bytes, value, 8);
    return raw(std::move(bytes));
  }
  Ref real(double value) { return raw(withBits(0x23, std::bit_cast<std::uint64_t>(value), 8)); }
  Ref real32(float value) { return raw(withBits(0x22, std::bit_cast<std::uint32_t>(value), 4)); }
  Ref date(double secondsSince2001) {
    return raw(withBits(0x33, std::bit_cast<std::uint64_t>(secondsSince2001), 8));
  }
  Ref data(std::span<const std::uint8_t> bytes) {
    Bytes object = counted(kData, bytes.size());
    object.insert(object.end(), bytes.begin(), bytes.end());
    return raw(std::move(object));
  }
  Ref ascii(std::string_view text) {
    Bytes object = counted(kAscii, text.size());
    object.insert(object.end(), text.begin(), text.end());
    return raw(std::move(object));
  }
  Ref utf16(std::u16string_view units) {
    Bytes object = counted(kUtf16, units.size());
    for (char16_t unit : units) appendBigEndian(object, unit, 2);
    return raw(std::move(object));
  }
  // ASCII when every byte is below 0x80, else UTF-16. `utf8` must be valid UTF-8.
  Ref string(std::string_view utf8) {
    std::u16string units;
    bool isAscii = true;
    for (std::size_t i = 0; i < utf8.size();) {
      const auto lead = static_cast<std::uint8_t>(utf8[i]);
      const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      char32_t point = length == 1   ? lead
                       : length == 2 ? lead & 0x1F
                       : length == 3 ? lead & 0x0F
                                     : lead & 0x07;
      for (std::size_t k = 1; k < length; ++k) {
        point = (point << 6) | (static_cast<std::uint8_t>(utf8[i + k]) & 0x3F);
      }
      i += length;
      isAscii = isAscii && length == 1;
      if (point >= 0x10000) {
        point -= 0x10000;
        units.push_back(static_cast<char16_t>(0xD800 + (point >> 10)));
        units.push_back(static_cast<char16_t>(0xDC00 + (point & 0x3FF)));
      } else {
        units.push_back(static_cast<char16_t>(point));
      }
    }
    return isAscii ? ascii(utf8) : utf16(units);
  }
  // The smallest of the 1, 2, 4 and 8 byte forms that holds `value`.
  Ref uid(std::uint64_t value) {
    const unsigned width = smallestWidth(value);
    return raw(withBits(static_cast<std::uint8_t>(0x80 | (width - 1)), value, width));
  }
  Ref array(std::vector<Ref> elements) { return container(kArray, std::move(elements)); }
  Ref orderedSet(std::vector<Ref> elements) { return container(kOrderedSet, std::move(elements)); }
  Ref set(std::vector<Ref> elements) { return container(kSet, std::move(elements)); }
  Ref dictionary(const std::vector<std::pair<Ref, Ref>>& pairs) {
    std::vector<Ref> refs;
    for (const auto& pair : pairs) refs.push_back(pair.first);
    for (const auto& pair : pairs) refs.push_back(pair.second);
    Object object{counted(kDictionary, pairs.size()), std::move(refs), std::nullopt};
    objects_.push_back(std::move(object));
    return objects_.size() - 1;
  }
  // Appends `bytes` as one object, exactly as given.
  Ref raw(Bytes bytes) {
    objects_.push_back(Object{std::move(bytes), {}, std::nullopt});
    return objects_.size() - 1;
  }

  // Writes `offset` into the offset table entry of `object` instead of its real offset.
  void setOffset(Ref object, std::uint64_t offset) { objects_.at(object).offset = offset; }

  Bytes build() const { return build(Trailer{}); }
  Bytes build(const Trailer& trailer) const {
    const std::uint64_t count = objects_.size();
    const std::uint8_t refSize = trailer.objectRefSize.value_or(
        static_cast<std::uint8_t>(smallestWidth(count == 0 ? 0 : count - 1)));
    Bytes file{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<std::uint64_t> offsets;
    for (const Object& object : objects_) {
      offsets.push_back(object.offset.value_or(file.size()));
      file.insert(file.end(), object.bytes.begin(), object.bytes.end());
      for (Ref ref : object.refs) appendBigEndian(file, ref, refSize);
    }
    const std::uint64_t tableOffset = file.size();
    std::uint64_t largest = 0;
    for (std::uint64_t offset : offsets) largest = offset > largest ? offset : largest;
    const std::uint8_t offsetSize =
        trailer.offsetIntSize.value_or(static_cast<std::uint8_t>(smallestWidth(largest)));
    for (std::uint64_t offset : offsets) appendBigEndian(file, offset, offsetSize);
    file.insert(file.end(), 6, 0);
    file.push_back(offsetSize);
    file.push_back(refSize);
    appendBigEndian(file, trailer.numObjects.value_or(count), 8);
    appendBigEndian(file, trailer.topObject.value_or(count == 0 ? 0 : count - 1), 8);
    appendBigEndian(file, trailer.offsetTableOffset.value_or(tableOffset), 8);
    return file;
  }

  // A marker of type `type` (high nibble) for `count` items, with the count in the low
  // nibble or, from 15 on, as a following integer object.
  static Bytes counted(std::uint8_t type, std::uint64_t count) {
    if (count < 15) return Bytes{static_cast<std::uint8_t>((type << 4) | count)};
    Bytes bytes{static_cast<std::uint8_t>((type << 4) | 0x0F)};
    const Bytes number = integerBytes(static_cast<std::int64_t>(count));
    bytes.insert(bytes.end(), number.begin(), number.end());
    return bytes;
  }

  // An integer object in its smallest form (see integer()).
  static Bytes integerBytes(std::int64_t value) {
    const auto bits = static_cast<std::uint64_t>(value);
    const unsigned width = value < 0 ? 8 : smallestWidth(bits);
    const std::uint8_t sizeCode = width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3;
    return withBits(static_cast<std::uint8_t>(0x10 | sizeCode), bits, width);
  }

  // Appends the low `width` bytes of `value`, most significant first.
  static void appendBigEndian(Bytes& bytes, std::uint64_t value, unsigned width) {
    for (unsigned i = width; i-- > 0;) {
      bytes.push_back(static_cast<std::uint8_t>(i >= 8 ? 0 : value >> (8 * i)));
    }
  }

 private:
  struct Object {
    Bytes bytes;            // marker, count and any inline payload
    std::vector<Ref> refs;  // written after `bytes` in the build's ref width
    std::optional<std::uint64_t> offset;
  };

  // The smallest of 1, 2, 4 and 8 bytes that holds `value`.
  static unsigned smallestWidth(std::uint64_t value) {
    return value <= 0xFF ? 1 : value <= 0xFFFF ? 2 : value <= 0xFFFFFFFF ? 4 : 8;
  }

  static Bytes withBits(std::uint8_t marker, std::uint64_t bits, unsigned width) {
    Bytes bytes{marker};
    appendBigEndian(bytes, bits, width);
    return bytes;
  }

  Ref container(std::uint8_t type, std::vector<Ref> refs) {
    objects_.push_back(Object{counted(type, refs.size()), std::move(refs), std::nullopt});
    return objects_.size() - 1;
  }

  std::vector<Object> objects_;
};

}  // namespace test_support
