// The binary property-list reader: a PropertyListDocument that reads `bplist00` objects in
// place from the caller's bytes, on demand.
//
// Opening checks the header and the trailer, and nothing else, so the cost of a decode pass
// is what it touches. Every accessor then finds its object through the offset table and
// checks all that it reads before using it: the offset, the marker, the count (and the
// integer object that carries an extended count), the bytes the object needs, and every
// reference it answers. An object, marker to last byte, must lie in the object area: from
// the end of the header up to the start of the offset table. Accessors allocate nothing
// and do constant work, except on the error path, which builds its message.
//
// Dictionary keys are answered as they are stored; the reader does not require them to be
// strings (the keyed unarchiver checks the kinds it needs). Containers may contain
// themselves: the reader hands out object numbers, so cycles are the walker's business.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <string>

#include "foundation/plist/PropertyList.h"

namespace foundation {
namespace {

constexpr std::uint64_t kHeaderSize = 8;
constexpr std::uint64_t kTrailerSize = 32;
constexpr std::uint64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// The high nibble of a marker byte.
enum MarkerType : std::uint8_t {
  kSingleton = 0x0,  // null, false, true, fill
  kInteger = 0x1,
  kReal = 0x2,
  kDate = 0x3,
  kData = 0x4,
  kAsciiString = 0x5,
  kUtf16String = 0x6,
  kUid = 0x8,
  kArray = 0xA,
  kOrderedSet = 0xB,
  kSet = 0xC,
  kDictionary = 0xD,
};

constexpr std::uint8_t kNullMarker = 0x00;
constexpr std::uint8_t kFalseMarker = 0x08;
constexpr std::uint8_t kTrueMarker = 0x09;
constexpr std::uint8_t kFloatMarker = 0x22;
constexpr std::uint8_t kDoubleMarker = 0x23;
constexpr std::uint8_t kDateMarker = 0x33;
// A low nibble of 0xF says that the count follows the marker as an integer object.
constexpr std::uint8_t kExtendedCount = 0x0F;

// One object as located through the offset table: its number, where its marker is, and the
// marker itself.
struct Object {
  NodeId node;
  std::uint64_t offset;
  std::uint8_t marker;

  std::uint8_t type() const { return marker >> 4; }
  std::uint8_t low() const { return marker & 0x0F; }
};

// The payload of a data, string or container object: its count (bytes, code units, refs
// or pairs) and the offset of its first byte. Only made once the payload is known to fit.
struct Payload {
  std::uint64_t count;
  std::uint64_t start;
};

// The common widths are read whole; refs and offsets are read this way millions of times.
inline std::uint64_t readBigEndian(const std::uint8_t* bytes, unsigned width) {
  switch (width) {
    case 1:
      return bytes[0];
    case 2:
      return (std::uint64_t{bytes[0]} << 8) | bytes[1];
    case 4: {
      std::uint32_t value;
      std::memcpy(&value, bytes, sizeof value);
      return __builtin_bswap32(value);
    }
    case 8: {
      std::uint64_t value;
      std::memcpy(&value, bytes, sizeof value);
      return __builtin_bswap64(value);
    }
    default: {
      std::uint64_t value = 0;
      for (unsigned i = 0; i < width; ++i) value = (value << 8) | bytes[i];
      return value;
    }
  }
}

// A number of 1 to 8 bytes read as the top bytes of one 8-byte load, `shift` being
// 64 - 8 x width: no branch on the width. Every place before the trailer has 8 readable bytes
// after it (the trailer alone is 32), which is where offsets and refs are read.
inline std::uint64_t readField(const std::uint8_t* bytes, unsigned shift) {
  std::uint64_t value;
  std::memcpy(&value, bytes, sizeof value);
  return __builtin_bswap64(value) >> shift;
}

// ---------------------------------------------------------------------------------------
// Error messages. Every message the reader throws is built here: lower case, no trailing
// period, naming the place (trailer field, or object number and offset) and what was
// expected.

std::string hexByte(std::uint8_t byte) {
  static constexpr char kDigits[] = "0123456789abcdef";
  return std::string{'0', 'x', kDigits[byte >> 4], kDigits[byte & 0x0F]};
}

std::string printableByte(std::uint8_t byte) {
  if (byte >= 0x20 && byte < 0x7F) return std::string(1, static_cast<char>(byte));
  return "\\x" + hexByte(byte).substr(2);
}

const char* kindPhrase(NodeKind kind) {
  switch (kind) {
    case NodeKind::Null:
      return "null";
    case NodeKind::Boolean:
      return "a boolean";
    case NodeKind::Integer:
      return "an integer";
    case NodeKind::Real:
      return "a real";
    case NodeKind::Date:
      return "a date";
    case NodeKind::Data:
      return "data";
    case NodeKind::String:
      return "a string";
    case NodeKind::Uid:
      return "a uid";
    case NodeKind::Array:
      return "an array";
    case NodeKind::Set:
      return "a set";
    case NodeKind::OrderedSet:
      return "an ordered set";
    case NodeKind::Dictionary:
      return "a dictionary";
  }
  return "an unknown kind";
}

// What the payload of a counted object holds, for "<what> of <count> <units>".
std::string payloadPhrase(std::uint8_t type, std::uint64_t count) {
  const std::string n = std::to_string(count);
  switch (type) {
    case kData:
      return "data of " + n + " bytes";
    case kAsciiString:
      return "ascii string of " + n + " bytes";
    case kUtf16String:
      return "utf-16 string of " + n + " code units";
    case kArray:
      return "array of " + n + " refs";
    case kOrderedSet:
      return "ordered set of " + n + " refs";
    case kSet:
      return "set of " + n + " refs";
    case kDictionary:
      return "dictionary of " + n + " pairs";
  }
  return "object of " + n + " items";
}

[[noreturn]] void fail(const std::string& message) {
  throw PropertyListError(message);
}

[[noreturn]] void failObject(const Object& object, const std::string& detail) {
  fail("object " + std::to_string(object.node) + " at offset " + std::to_string(object.offset) +
       ": " + detail);
}

[[noreturn]] void failNotBinary() {
  fail("not a binary property list: expected the header bplist00");
}

[[noreturn]] void failVersion(std::uint8_t first, std::uint8_t second) {
  fail("unsupported property list format bplist" + printableByte(first) + printableByte(second) +
       ", expected bplist00");
}

[[noreturn]] void failTooShort(std::uint64_t size) {
  fail("file of " + std::to_string(size) + " bytes is too short, expected at least " +
       std::to_string(kHeaderSize + kTrailerSize) + " bytes for the header and the trailer");
}

[[noreturn]] void failTrailerSize(const char* field, unsigned size) {
  fail(std::string("trailer: ") + field + " " + std::to_string(size) + ", expected 1 to 8");
}

[[noreturn]] void failNoObjects() {
  fail("trailer: object count 0, expected at least 1");
}

[[noreturn]] void failTopObject(std::uint64_t top, std::uint64_t numObjects) {
  fail("trailer: top object " + std::to_string(top) + ", expected less than the object count " +
       std::to_string(numObjects));
}

[[noreturn]] void failTableOffset(std::uint64_t tableOffset, std::uint64_t trailerStart) {
  fail("trailer: offset table offset " + std::to_string(tableOffset) + ", expected " +
       std::to_string(kHeaderSize) + " to " + std::to_string(trailerStart) +
       " (between the header and the trailer)");
}

[[noreturn]] void failTableSize(std::uint64_t numObjects, unsigned width, std::uint64_t tableOffset,
                                std::uint64_t trailerStart) {
  fail("trailer: offset table at offset " + std::to_string(tableOffset) + " needs " +
       std::to_string(numObjects) + " entries of size " + std::to_string(width) + ", only " +
       std::to_string((trailerStart - tableOffset) / width) + " fit before the trailer at offset " +
       std::to_string(trailerStart));
}

[[noreturn]] void failNoSuchObject(NodeId node, std::uint64_t numObjects) {
  fail("object " + std::to_string(node) + ": no such object, expected less than " +
       std::to_string(numObjects));
}

[[noreturn]] void failObjectOffset(NodeId node, std::uint64_t offset, std::uint64_t areaEnd) {
  fail("object " + std::to_string(node) + ": offset " + std::to_string(offset) +
       " is outside the object area, expected at least " + std::to_string(kHeaderSize) +
       " and below the offset table at " + std::to_string(areaEnd));
}

[[noreturn]] void failUnknownMarker(const Object& object) {
  failObject(object, "unknown marker " + hexByte(object.marker));
}

[[noreturn]] void failUidSize(const Object& object) {
  failObject(object, "uid of " + std::to_string(object.low() + 1u) + " bytes (marker " +
                         hexByte(object.marker) + "), expected 1 to 8 bytes");
}

[[noreturn]] void failWideInteger(const Object& object) {
  failObject(object, "16-byte integer does not fit in 64 bits");
}

[[noreturn]] void failWrongKind(const Object& object, NodeKind found, const char* expected) {
  failObject(object, std::string("expected ") + expected + ", found " + kindPhrase(found));
}

[[noreturn]] void failTruncated(const Object& object, std::uint64_t needed,
                                std::uint64_t remaining) {
  failObject(object, "marker " + hexByte(object.marker) + " needs " + std::to_string(needed) +
                         " bytes after it, " + std::to_string(remaining) +
                         " remain in the object area");
}

[[noreturn]] void failCountMarker(const Object& object, std::uint8_t countMarker) {
  failObject(object, "extended count has marker " + hexByte(countMarker) +
                         ", expected an integer of 1, 2, 4 or 8 bytes");
}

[[noreturn]] void failCountTruncated(const Object& object) {
  failObject(object, "extended count runs past the object area");
}

[[noreturn]] void failNegativeCount(const Object& object) {
  failObject(object, "extended count is negative");
}

[[noreturn]] void failPayload(const Object& object, std::uint64_t count, std::uint64_t remaining) {
  failObject(object, payloadPhrase(object.type(), count) + " runs past the object area (" +
                         std::to_string(remaining) + " bytes remain)");
}

[[noreturn]] void failIndex(const Object& object, std::uint64_t index, std::uint64_t count) {
  failObject(object, "index " + std::to_string(index) + " out of range, expected less than " +
                         std::to_string(count));
}

[[noreturn]] void failRef(const Object& object, const char* role, std::uint64_t index,
                          std::uint64_t ref, std::uint64_t numObjects) {
  failObject(object, std::string(role) + " " + std::to_string(index) + " refers to object " +
                         std::to_string(ref) + ", expected less than " +
                         std::to_string(numObjects));
}

// ---------------------------------------------------------------------------------------

class BinaryPropertyList final : public PropertyListDocument {
 public:
  explicit BinaryPropertyList(std::span<const std::uint8_t> bytes);

  NodeId root() const override { return topObject_; }
  NodeKind kind(NodeId node) const override { return classify(locate(node)); }

  bool boolean(NodeId node) const override;
  IntegerValue integer(NodeId node) const override;
  double real(NodeId node) const override;
  std::span<const std::uint8_t> data(NodeId node) const override;
  StringBytes string(NodeId node) const override;
  std::uint64_t uid(NodeId node) const override;
  std::size_t count(NodeId node) const override;
  NodeId element(NodeId node, std::size_t index) const override;
  NodeId key(NodeId node, std::size_t index) const override;
  NodeId value(NodeId node, std::size_t index) const override;
  void pairs(NodeId node, std::vector<Pair>& pairs) const override;
  NodeKind kindAndPairs(NodeId node, std::vector<Pair>& pairs) const override;
  void pairs(NodeId node, std::size_t first, std::size_t count,
             std::vector<Pair>& pairs) const override;
  NodeKind kindAndPairs(NodeId node, std::vector<Pair>& pairs, std::size_t most) const override;
  NodeKind kindAndUid(NodeId node, std::uint64_t& uid) const override;
  std::size_t offsetOf(NodeId node) const override { return locate(node).offset; }
  NodeId element(NodeId node, std::size_t index, ArrayCursor& cursor) const override;
  // element() for a fresh cursor, or an index or ref out of range.
  [[gnu::noinline]] NodeId elementAfterAll(NodeId node, std::size_t index,
                                           ArrayCursor& cursor) const;
  void prefetchElement(NodeId node, std::size_t index, const ArrayCursor& cursor) const override;

 private:
  // Finds object `node` through the offset table; its marker is inside the object area.
  [[gnu::always_inline]] Object locate(NodeId node) const;
  // The kind that the marker names; throws for markers the format does not list.
  [[gnu::always_inline]] NodeKind classify(const Object& object) const;
  // Checks that `size` bytes follow the marker inside the object area.
  void requireAfterMarker(const Object& object, std::uint64_t size) const;
  // Reads the count of a data, string or container object and checks that `count` units of
  // `unitSize` bytes fit in the object area.
  Payload payload(const Object& object, std::uint64_t unitSize) const;
  // The payload of an array, set or ordered set (`pairs` false) or of a dictionary.
  Payload container(const Object& object, bool pairs) const;
  // The pairs of a dictionary object.
  void readPairs(const Object& object, std::vector<Pair>& pairs) const;
  // Pairs `first` to `first + count` of `refs`, the payload of a dictionary object.
  void readPairs(const Object& object, const Payload& refs, std::uint64_t first,
                 std::uint64_t count, std::vector<Pair>& pairs) const;
  // Reads ref `position` of a container payload and checks it names an object.
  NodeId refAt(const Object& object, const Payload& refs, std::uint64_t position, const char* role,
               std::uint64_t index) const;

  const std::uint8_t* bytes_;
  // Offset of the offset table: the end of the object area.
  std::uint64_t tableOffset_ = 0;
  std::uint64_t numObjects_ = 0;
  std::uint64_t topObject_ = 0;
  unsigned offsetSize_ = 0;
  unsigned refSize_ = 0;
  unsigned offsetShift_ = 0;  // for readField
  unsigned refShift_ = 0;
};

BinaryPropertyList::BinaryPropertyList(std::span<const std::uint8_t> bytes) : bytes_(bytes.data()) {
  const std::uint64_t size = bytes.size();
  if (size < kHeaderSize || std::memcmp(bytes_, "bplist", 6) != 0) failNotBinary();
  if (bytes_[6] != '0' || bytes_[7] != '0') failVersion(bytes_[6], bytes_[7]);
  if (size < kHeaderSize + kTrailerSize) failTooShort(size);

  const std::uint64_t trailerStart = size - kTrailerSize;
  const std::uint8_t* trailer = bytes_ + trailerStart;
  offsetSize_ = trailer[6];
  refSize_ = trailer[7];
  numObjects_ = readBigEndian(trailer + 8, 8);
  topObject_ = readBigEndian(trailer + 16, 8);
  tableOffset_ = readBigEndian(trailer + 24, 8);

  if (offsetSize_ < 1 || offsetSize_ > 8) failTrailerSize("offset size", offsetSize_);
  if (refSize_ < 1 || refSize_ > 8) failTrailerSize("object ref size", refSize_);
  if (numObjects_ == 0) failNoObjects();
  if (topObject_ >= numObjects_) failTopObject(topObject_, numObjects_);
  if (tableOffset_ < kHeaderSize || tableOffset_ > trailerStart) {
    failTableOffset(tableOffset_, trailerStart);
  }
  if (numObjects_ > (trailerStart - tableOffset_) / offsetSize_) {
    failTableSize(numObjects_, offsetSize_, tableOffset_, trailerStart);
  }
  offsetShift_ = 64 - 8 * offsetSize_;
  refShift_ = 64 - 8 * refSize_;
}

inline Object BinaryPropertyList::locate(NodeId node) const {
  if (node >= numObjects_) failNoSuchObject(node, numObjects_);
  // The trailer checks put the whole table inside the file, so the entry can be read.
  const std::uint64_t offset = readField(bytes_ + tableOffset_ + node * offsetSize_, offsetShift_);
  if (offset < kHeaderSize || offset >= tableOffset_) failObjectOffset(node, offset, tableOffset_);
  return Object{node, offset, bytes_[offset]};
}

// The kind of every marker byte, worked out once from the format's table of markers.
constexpr std::uint8_t kUnknownMarker = 0xFF;
constexpr std::uint8_t kWideUid = 0xFE;

constexpr std::uint8_t kindOfMarker(unsigned marker) {
  auto is = [](NodeKind kind) { return static_cast<std::uint8_t>(kind); };
  const unsigned low = marker & 0x0F;
  switch (marker >> 4) {
    case kSingleton:
      if (marker == kNullMarker) return is(NodeKind::Null);
      if (marker == kFalseMarker || marker == kTrueMarker) return is(NodeKind::Boolean);
      return kUnknownMarker;
    case kInteger:
      return low <= 4 ? is(NodeKind::Integer) : kUnknownMarker;
    case kReal:
      return marker == kFloatMarker || marker == kDoubleMarker ? is(NodeKind::Real)
                                                               : kUnknownMarker;
    case kDate:
      return marker == kDateMarker ? is(NodeKind::Date) : kUnknownMarker;
    case kData:
      return is(NodeKind::Data);
    case kAsciiString:
    case kUtf16String:
      return is(NodeKind::String);
    case kUid:
      return low < 8 ? is(NodeKind::Uid) : kWideUid;
    case kArray:
      return is(NodeKind::Array);
    case kOrderedSet:
      return is(NodeKind::OrderedSet);
    case kSet:
      return is(NodeKind::Set);
    case kDictionary:
      return is(NodeKind::Dictionary);
    default:
      return kUnknownMarker;
  }
}

constexpr std::array<std::uint8_t, 256> kKindOfMarker = [] {
  std::array<std::uint8_t, 256> kinds{};
  for (unsigned marker = 0; marker < 256; ++marker) kinds[marker] = kindOfMarker(marker);
  return kinds;
}();

inline NodeKind BinaryPropertyList::classify(const Object& object) const {
  const std::uint8_t kind = kKindOfMarker[object.marker];
  if (kind >= kWideUid) [[unlikely]] {
    if (kind == kWideUid) failUidSize(object);
    failUnknownMarker(object);
  }
  return static_cast<NodeKind>(kind);
}

void BinaryPropertyList::requireAfterMarker(const Object& object, std::uint64_t size) const {
  // locate() guarantees offset < tableOffset_, so this does not wrap.
  const std::uint64_t remaining = tableOffset_ - object.offset - 1;
  if (size > remaining) failTruncated(object, size, remaining);
}

Payload BinaryPropertyList::payload(const Object& object, std::uint64_t unitSize) const {
  std::uint64_t count = object.low();
  std::uint64_t start = object.offset + 1;
  if (count == kExtendedCount) {
    if (start >= tableOffset_) failCountTruncated(object);
    const std::uint8_t countMarker = bytes_[start];
    if ((countMarker >> 4) != kInteger || (countMarker & 0x0F) > 3) {
      failCountMarker(object, countMarker);
    }
    const unsigned width = 1u << (countMarker & 0x0F);
    if (width > tableOffset_ - start - 1) failCountTruncated(object);
    count = readBigEndian(bytes_ + start + 1, width);
    if (width == 8 && count > kInt64Max) failNegativeCount(object);
    start += 1 + width;
  }
  // `start` is at most tableOffset_ here, and the division keeps count * unitSize in range.
  const std::uint64_t remaining = tableOffset_ - start;
  if (count > remaining / unitSize) failPayload(object, count, remaining);
  return Payload{count, start};
}

Payload BinaryPropertyList::container(const Object& object, bool pairs) const {
  return payload(object, pairs ? 2 * refSize_ : refSize_);
}

NodeId BinaryPropertyList::refAt(const Object& object, const Payload& refs, std::uint64_t position,
                                 const char* role, std::uint64_t index) const {
  const NodeId ref = readField(bytes_ + refs.start + position * refSize_, refShift_);
  if (ref >= numObjects_) failRef(object, role, index, ref, numObjects_);
  return ref;
}

bool BinaryPropertyList::boolean(NodeId node) const {
  const Object object = locate(node);
  const NodeKind found = classify(object);
  if (found != NodeKind::Boolean) failWrongKind(object, found, "a boolean");
  return object.marker == kTrueMarker;
}

IntegerValue BinaryPropertyList::integer(NodeId node) const {
  const Object object = locate(node);
  const NodeKind found = classify(object);
  if (found != NodeKind::Integer) failWrongKind(object, found, "an integer");
  const unsigned width = 1u << object.low();
  requireAfterMarker(object, width);
  const std::uint8_t* bytes = bytes_ + object.offset + 1;
  if (width <= 8) {
    // 1, 2 and 4 bytes are unsigned and 8 bytes two's complement; all fit an int64's bits.
    return IntegerValue{readBigEndian(bytes, width), false};
  }
  // 16 bytes: a value of 64 bits or fewer, held as a 128-bit two's complement number.
  const std::uint64_t high = readBigEndian(bytes, 8);
  const std::uint64_t low = readBigEndian(bytes + 8, 8);
  if (high == 0) return IntegerValue{low, low > kInt64Max};
  if (high == ~std::uint64_t{0} && low > kInt64Max) return IntegerValue{low, false};
  failWideInteger(object);
}

double BinaryPropertyList::real(NodeId node) const {
  const Object object = locate(node);
  const NodeKind found = classify(object);
  if (found != NodeKind::Real && found != NodeKind::Date) {
    failWrongKind(object, found, "a real or a date");
  }
  const std::uint8_t* bytes = bytes_ + object.offset + 1;
  if (object.marker == kFloatMarker) {
    requireAfterMarker(object, 4);
    return std::bit_cast<float>(static_cast<std::uint32_t>(readBigEndian(bytes, 4)));
  }
  requireAfterMarker(object, 8);
  return std::bit_cast<double>(readBigEndian(bytes, 8));
}

std::span<const std::uint8_t> BinaryPropertyList::data(NodeId node) const {
  const Object object = locate(node);
  const NodeKind found = classify(object);
  if (found != NodeKind::Data) failWrongKind(object, found, "data");
  const Payload bytes = payload(object, 1);
  return {bytes_ + bytes.start, bytes.count};
}

StringBytes BinaryPropertyList::string(NodeId node) const {
  const Object object = locate(node);
  const NodeKind found = classify(object);
  if (found != NodeKind::String) failWrongKind(object, found, "a string");
  if (object.type() == kAsciiString) {
    const Payload bytes = payload(object, 1);
    return StringBytes{StringBytes::Encoding::Ascii, {bytes_ + bytes.start, bytes.count}};
  }
  const Payload units = payload(object, 2);
  return StringBytes{StringBytes::Encoding::Utf16BigEndian,
                     {bytes_ + units.start, 2 * units.count}};
}

std::uint64_t BinaryPropertyList::uid(NodeId node) const {
  const Object object = locate(node);
  const NodeKind found = classify(object);
  if (found != NodeKind::Uid) failWrongKind(object, found, "a uid");
  const unsigned width = object.low() + 1u;
  requireAfterMarker(object, width);
  // The marker lies before the offset table, so 8 bytes follow it.
  return readField(bytes_ + object.offset + 1, 64 - 8 * width);
}

NodeId BinaryPropertyList::element(NodeId node, std::size_t index, ArrayCursor& cursor) const {
  // The common case, kept free of the work below so that it costs a handful of instructions.
  if (cursor.node == node && index < cursor.count) [[likely]] {
    const NodeId ref = readField(bytes_ + cursor.start + index * refSize_, refShift_);
    if (ref < numObjects_) [[likely]]
      return ref;
  }
  return elementAfterAll(node, index, cursor);
}

NodeId BinaryPropertyList::elementAfterAll(NodeId node, std::size_t index,
                                           ArrayCursor& cursor) const {
  if (cursor.node != node) {
    const Object object = locate(node);
    const NodeKind found = classify(object);
    if (found != NodeKind::Array && found != NodeKind::Set && found != NodeKind::OrderedSet) {
      failWrongKind(object, found, "an array, a set or an ordered set");
    }
    const Payload refs = container(object, false);
    cursor = ArrayCursor{node, refs.count, refs.start};
  }
  if (index >= cursor.count) {
    const Object object = locate(node);
    failIndex(object, index, cursor.count);
  }
  const NodeId ref = readField(bytes_ + cursor.start + index * refSize_, refShift_);
  if (ref >= numObjects_) failRef(locate(node), "element", index, ref, numObjects_);
  return ref;
}

// Two steps ahead of the reader: the offset-table entry of a far element, and the object
// of a nearer one, whose entry the previous hints brought in. Only loads, of bytes known to
// lie inside the file.
void BinaryPropertyList::prefetchElement(NodeId node, std::size_t index,
                                         const ArrayCursor& cursor) const {
  constexpr std::size_t kFar = 32, kNear = 16;
  if (cursor.node != node || index + kFar >= cursor.count) return;
  const NodeId far = readField(bytes_ + cursor.start + (index + kFar) * refSize_, refShift_);
  if (far < numObjects_) __builtin_prefetch(bytes_ + tableOffset_ + far * offsetSize_);
  const NodeId near = readField(bytes_ + cursor.start + (index + kNear) * refSize_, refShift_);
  if (near >= numObjects_) return;
  const std::uint64_t offset = readField(bytes_ + tableOffset_ + near * offsetSize_, offsetShift_);
  if (offset < tableOffset_) __builtin_prefetch(bytes_ + offset);
}

NodeKind BinaryPropertyList::kindAndUid(NodeId node, std::uint64_t& uid) const {
  const Object object = locate(node);
  const NodeKind found = classify(object);
  if (found == NodeKind::Uid) {
    const unsigned width = object.low() + 1u;
    requireAfterMarker(object, width);
    uid = readField(bytes_ + object.offset + 1, 64 - 8 * width);
  }
  return found;
}

std::size_t BinaryPropertyList::count(NodeId node) const {
  const Object object = locate(node);
  const NodeKind found = classify(object);
  switch (found) {
    case NodeKind::Array:
    case NodeKind::Set:
    case NodeKind::OrderedSet:
      return container(object, false).count;
    case NodeKind::Dictionary:
      return container(object, true).count;
    default:
      failWrongKind(object, found, "an array, a set, an ordered set or a dictionary");
  }
}

NodeId BinaryPropertyList::element(NodeId node, std::size_t index) const {
  ArrayCursor cursor;
  return element(node, index, cursor);
}

NodeId BinaryPropertyList::key(NodeId node, std::size_t index) const {
  const Object object = locate(node);
  const NodeKind found = classify(object);
  if (found != NodeKind::Dictionary) failWrongKind(object, found, "a dictionary");
  const Payload pairs = container(object, true);
  if (index >= pairs.count) failIndex(object, index, pairs.count);
  return refAt(object, pairs, index, "key", index);
}

NodeId BinaryPropertyList::value(NodeId node, std::size_t index) const {
  const Object object = locate(node);
  const NodeKind found = classify(object);
  if (found != NodeKind::Dictionary) failWrongKind(object, found, "a dictionary");
  const Payload pairs = container(object, true);
  if (index >= pairs.count) failIndex(object, index, pairs.count);
  return refAt(object, pairs, pairs.count + index, "value", index);
}

void BinaryPropertyList::pairs(NodeId node, std::vector<Pair>& out) const {
  const Object object = locate(node);
  const NodeKind found = classify(object);
  if (found != NodeKind::Dictionary) failWrongKind(object, found, "a dictionary");
  readPairs(object, out);
}

NodeKind BinaryPropertyList::kindAndPairs(NodeId node, std::vector<Pair>& out) const {
  const Object object = locate(node);
  const NodeKind found = classify(object);
  if (found == NodeKind::Dictionary) readPairs(object, out);
  return found;
}

void BinaryPropertyList::pairs(NodeId node, std::size_t first, std::size_t count,
                               std::vector<Pair>& out) const {
  const Object object = locate(node);
  const NodeKind found = classify(object);
  if (found != NodeKind::Dictionary) failWrongKind(object, found, "a dictionary");
  const Payload refs = container(object, true);
  if (first > refs.count || count > refs.count - first) {
    failIndex(object, count == 0 ? first : first + count - 1, refs.count);
  }
  readPairs(object, refs, first, count, out);
}

NodeKind BinaryPropertyList::kindAndPairs(NodeId node, std::vector<Pair>& out,
                                          std::size_t most) const {
  const Object object = locate(node);
  const NodeKind found = classify(object);
  out.clear();
  if (found != NodeKind::Dictionary) return found;
  const Payload refs = container(object, true);
  if (refs.count <= most) readPairs(object, refs, 0, refs.count, out);
  return found;
}

void BinaryPropertyList::readPairs(const Object& object, std::vector<Pair>& out) const {
  const Payload refs = container(object, true);
  readPairs(object, refs, 0, refs.count, out);
}

void BinaryPropertyList::readPairs(const Object& object, const Payload& refs, std::uint64_t first,
                                   std::uint64_t count, std::vector<Pair>& out) const {
  out.resize(count);
  const std::uint8_t* keys = bytes_ + refs.start + first * refSize_;
  const std::uint8_t* values = keys + refs.count * refSize_;
  // One check after the loop for all refs; the message then names the first bad one.
  NodeId largest = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const NodeId key = readField(keys + i * refSize_, refShift_);
    const NodeId value = readField(values + i * refSize_, refShift_);
    out[i] = Pair{key, value};
    largest = std::max({largest, key, value});
  }
  if (largest < numObjects_) return;
  for (std::uint64_t i = first; i < first + count; ++i) {
    refAt(object, refs, i, "key", i);
    refAt(object, refs, refs.count + i, "value", i);
  }
}

}  // namespace

std::unique_ptr<PropertyListDocument> openBinaryPropertyList(std::span<const std::uint8_t> bytes) {
  return std::make_unique<BinaryPropertyList>(bytes);
}

}  // namespace foundation
