/*
 * Checks the binary property list reader against files built in memory and against a fixture
 * corpus. Files are assembled as bytes, either by hand or through the writer, then opened, and
 * their objects are read by number through accessors such as kind, element and string. Opening
 * checks the header and trailer, while faults in single objects surface when an accessor reaches
 * them, so the damage tests have an optional second step after opening. Documents hand out views
 * into the file's bytes, so each test keeps those bytes alive while it reads. The last tests walk
 * whole graphs, including cyclic ones and archives nested in data.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "foundation/plist/PropertyList.h"
#include "tests/support/BinaryPlistWriter.h"
#include "tests/support/Corpus.h"

namespace foundation {
namespace {

using test_support::BinaryPlistWriter;
using Bytes = BinaryPlistWriter::Bytes;
using Encoding = StringBytes::Encoding;

// Serves in two roles: as the largest offset, count or index, to provoke overflow, and as the bit
// pattern of -1 when an 8-byte integer is read as signed.
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// Joins the parts in order. Each part may be a braced byte list or another helper's result: {0x13}
// becomes a one-byte vector holding 0x13, not a vector of 19 zeros, because a braced list prefers
// the element constructor.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The parentheses select the fill constructor, which takes the count first. Braces would ask for a
// list of two elements instead.
Bytes repeat(std::uint8_t byte, std::size_t count) {
  return Bytes(count, byte);
}

// The length comes from the view, so a literal loses its terminator: text("bplist00") is exactly
// eight bytes.
Bytes text(std::string_view characters) {
  return Bytes(characters.begin(), characters.end());
}

// A file whose only object is `object`, exactly as given.
Bytes singleObject(const Bytes& object) {
  // The writer adds the header, offset table and trailer but leaves the object's bytes alone, so a
  // malformed object stays malformed. The object directly follows the eight-byte header, which is
  // why the messages expected below say "object 0 at offset 8".
  BinaryPlistWriter writer;
  writer.raw(object);
  return writer.build();
}

// Copies the stored bytes without looking at the encoding, so the result is readable text only for
// ASCII strings. A UTF-16 "ab" would come back as four bytes, 00 61 00 62, and compare unequal to
// "ab".
std::string stringOf(const PropertyListDocument& document, NodeId node) {
  const StringBytes value = document.string(node);
  return std::string(value.bytes.begin(), value.bytes.end());
}

// ---------------------------------------------------------------------------------------
// Scalars: one object per file, written byte for byte, read back through its accessor.

struct StringValue {
  Encoding encoding;
  // The bytes as they stand in the file. UTF-16 stays big-endian and is not transcoded, so a
  // string of 2 code units has 4 bytes here.
  Bytes bytes;
};
// A wrapper of its own lets the variant tell data from the other alternatives by type, which is
// how the test picks the accessor.
struct DataValue {
  Bytes bytes;
};
// Kept apart from IntegerValue because a uid is read through its own accessor and has no sign.
struct UidValue {
  std::uint64_t value;
};
using Expected =
    std::variant<std::monostate, bool, IntegerValue, double, DataValue, StringValue, UidValue>;

// One object and what reading it must give. For null the expected value is std::monostate, which
// leaves only the kind to compare.
struct ScalarCase {
  const char* name;
  // The marker byte followed by its payload, without header or table.
  Bytes object;
  NodeKind kind;
  Expected expected;
};

// The marker's high half gives the type and its low half the size. For integers and reals the size
// is a power of two: 0x13 is 2^3 = 8 bytes. For uids it is one less than the byte count: 0x82 has
// 3 bytes. For data and strings it is the count itself, and 0xF means that an integer object with
// the count follows. The flag in IntegerValue is set only for values above the signed 64-bit
// range, so even the 1-byte 255 expects false.
std::vector<ScalarCase> scalarCases() {
  // Fifteen is the smallest count that needs the extended form, since a low half of 0xF is taken
  // as the sign for it. The data case therefore starts 4F 10 0F: data, a 1-byte integer, 15.
  const Bytes fifteen{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  return {
      {"null", {0x00}, NodeKind::Null, std::monostate{}},
      {"false", {0x08}, NodeKind::Boolean, false},
      {"true", {0x09}, NodeKind::Boolean, true},
      {"1-byte integer is unsigned", {0x10, 0xFF}, NodeKind::Integer, IntegerValue{255, false}},
      {"2-byte integer is unsigned",
       {0x11, 0xFF, 0xFE},
       NodeKind::Integer,
       IntegerValue{65534, false}},
      {"4-byte integer is unsigned",
       {0x12, 0xFF, 0xFF, 0xFF, 0xFF},
       NodeKind::Integer,
       IntegerValue{0xFFFFFFFF, false}},
      {"8-byte integer is signed", concat({{0x13}, repeat(0xFF, 8)}), NodeKind::Integer,
       IntegerValue{kMax64, false}},
      {"8-byte integer minimum", concat({{0x13, 0x80}, repeat(0, 7)}), NodeKind::Integer,
       IntegerValue{std::uint64_t{1} << 63, false}},
      {"16-byte integer small", concat({{0x14}, repeat(0, 15), {0x05}}), NodeKind::Integer,
       IntegerValue{5, false}},
      {"16-byte integer 2^63 is unsigned", concat({{0x14}, repeat(0, 8), {0x80}, repeat(0, 7)}),
       NodeKind::Integer, IntegerValue{std::uint64_t{1} << 63, true}},
      {"16-byte integer 2^64-1 is unsigned", concat({{0x14}, repeat(0, 8), repeat(0xFF, 8)}),
       NodeKind::Integer, IntegerValue{kMax64, true}},
      {"16-byte integer negative", concat({{0x14}, repeat(0xFF, 15), {0xFB}}), NodeKind::Integer,
       IntegerValue{static_cast<std::uint64_t>(-5), false}},
      {"16-byte integer int64 minimum", concat({{0x14}, repeat(0xFF, 8), {0x80}, repeat(0, 7)}),
       NodeKind::Integer, IntegerValue{std::uint64_t{1} << 63, false}},
      {"float", {0x22, 0x3F, 0xC0, 0x00, 0x00}, NodeKind::Real, 1.5},
      {"double",
       {0x23, 0xC0, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18},
       NodeKind::Real,
       -3.141592653589793},
      {"date", {0x33, 0x41, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, NodeKind::Date, 536870912.0},
      {"empty data", {0x40}, NodeKind::Data, DataValue{{}}},
      {"short data", {0x43, 0x01, 0x00, 0xFF}, NodeKind::Data, DataValue{{0x01, 0x00, 0xFF}}},
      {"data with extended count", concat({{0x4F, 0x10, 0x0F}, fifteen}), NodeKind::Data,
       DataValue{fifteen}},
      {"data with 8-byte extended count", concat({{0x4F, 0x13}, repeat(0, 7), {0x02, 0xAA, 0xBB}}),
       NodeKind::Data, DataValue{{0xAA, 0xBB}}},
      {"ascii string",
       {0x53, 'a', 'b', 'c'},
       NodeKind::String,
       StringValue{Encoding::Ascii, text("abc")}},
      {"empty ascii string", {0x50}, NodeKind::String, StringValue{Encoding::Ascii, {}}},
      {"ascii string keeps high bytes",
       {0x52, 0xE9, 0x00},
       NodeKind::String,
       StringValue{Encoding::Ascii, {0xE9, 0x00}}},
      {"ascii string with extended count",
       concat({{0x5F, 0x11, 0x00, 0x10}, text("0123456789abcdef")}), NodeKind::String,
       StringValue{Encoding::Ascii, text("0123456789abcdef")}},
      {"utf-16 string counts code units",
       {0x62, 0x00, 0xE9, 0x20, 0xAC},
       NodeKind::String,
       StringValue{Encoding::Utf16BigEndian, {0x00, 0xE9, 0x20, 0xAC}}},
      {"utf-16 surrogate pair",
       {0x62, 0xD8, 0x3D, 0xDE, 0x00},
       NodeKind::String,
       StringValue{Encoding::Utf16BigEndian, {0xD8, 0x3D, 0xDE, 0x00}}},
      {"utf-16 unpaired surrogates returned as bytes",
       {0x62, 0xDC, 0x00, 0xD8, 0x00},
       NodeKind::String,
       StringValue{Encoding::Utf16BigEndian, {0xDC, 0x00, 0xD8, 0x00}}},
      {"utf-16 string with extended count", concat({{0x6F, 0x10, 0x0F}, repeat(0x41, 30)}),
       NodeKind::String, StringValue{Encoding::Utf16BigEndian, repeat(0x41, 30)}},
      {"1-byte uid", {0x80, 0x07}, NodeKind::Uid, UidValue{7}},
      {"2-byte uid", {0x81, 0x01, 0x02}, NodeKind::Uid, UidValue{258}},
      {"3-byte uid", {0x82, 0x01, 0x02, 0x03}, NodeKind::Uid, UidValue{0x010203}},
      {"4-byte uid", {0x83, 0x01, 0x02, 0x03, 0x04}, NodeKind::Uid, UidValue{0x01020304}},
      {"8-byte uid", concat({{0x87}, repeat(0xFF, 8)}), NodeKind::Uid, UidValue{kMax64}},
  };
}

// The type held in the expected value selects the accessor. A null case matches none of the
// branches and ends after the check of its kind.
TEST(BinaryPlistTest, ReadsEachScalarKind) {
  for (const ScalarCase& test : scalarCases()) {
    SCOPED_TRACE(test.name);
    // Must outlive the document, because the data read from it points into this buffer.
    const Bytes file = singleObject(test.object);
    const auto document = openBinaryPropertyList(file);
    ASSERT_EQ(document->root(), 0u);
    // Stops the test on a mismatch, as the accessors below throw when called on an object of
    // another kind.
    ASSERT_EQ(document->kind(0), test.kind);
    if (const bool* value = std::get_if<bool>(&test.expected)) {
      EXPECT_EQ(document->boolean(0), *value);
    } else if (const IntegerValue* value = std::get_if<IntegerValue>(&test.expected)) {
      const IntegerValue read = document->integer(0);
      EXPECT_EQ(read.bits, value->bits);
      // The bits alone are ambiguous: eight bytes of 0xFF in an 8-byte integer mean -1, while the
      // same low half under a zero high half in a 16-byte integer means 2^64-1. Only this flag
      // separates them.
      EXPECT_EQ(read.isUnsigned, value->isUnsigned);
    } else if (const double* value = std::get_if<double>(&test.expected)) {
      // Exact comparison is right here, since the reader should reproduce the stored bit pattern:
      // 3F C0 00 00 is exactly 1.5, and widening a float to a double loses nothing.
      EXPECT_EQ(document->real(0), *value);
    } else if (const DataValue* value = std::get_if<DataValue>(&test.expected)) {
      const auto read = document->data(0);
      EXPECT_EQ(Bytes(read.begin(), read.end()), value->bytes);
      // The data is a view of the file, not a copy.
      if (!read.empty()) {
        // The lower bound is strict because the header and the object's marker come before any
        // payload. Empty data is left out, having no byte whose position could be checked.
        EXPECT_TRUE(read.data() > file.data() && read.data() < file.data() + file.size());
      }
    } else if (const StringValue* value = std::get_if<StringValue>(&test.expected)) {
      const StringBytes read = document->string(0);
      EXPECT_EQ(read.encoding, value->encoding);
      EXPECT_EQ(Bytes(read.bytes.begin(), read.bytes.end()), value->bytes);
    } else if (const UidValue* value = std::get_if<UidValue>(&test.expected)) {
      EXPECT_EQ(document->uid(0), value->value);
    }
  }
}

// A whole file written by hand, with 3-byte offsets and 2-byte refs: [ "ab", 7 ].
TEST(BinaryPlistTest, ReadsThreeByteOffsetsAndTwoByteRefs) {
  // The sizes must add up by hand: 8 header bytes, then objects of 5, 3 and 2 bytes, put the table
  // at 18. Its entries are three bytes each: 00 00 08, 00 00 0D and 00 00 10 for offsets 8, 13 and
  // 16. The 32-byte trailer then holds six zeros, the offset and ref sizes 3 and 2, the object
  // count 3, the top object 0 and the table offset 18. Changing an object's length means changing
  // the later offsets and the last number too.
  const Bytes file = concat({
      text("bplist00"),
      {0xA2, 0x00, 0x01, 0x00, 0x02},  // object 0 at 8: array of objects 1 and 2
      {0x52, 'a', 'b'},                // object 1 at 13
      {0x10, 0x07},                    // object 2 at 16
      {0x00, 0x00, 0x08, 0x00, 0x00, 0x0D, 0x00, 0x00, 0x10},  // offset table at 18
      repeat(0, 6),
      {0x03, 0x02},
      {0, 0, 0, 0, 0, 0, 0, 3},
      {0, 0, 0, 0, 0, 0, 0, 0},
      {0, 0, 0, 0, 0, 0, 0, 18},
  });
  const auto document = openBinaryPropertyList(file);
  ASSERT_EQ(document->kind(0), NodeKind::Array);
  // Checked before the elements are read, since an index at or past the count throws.
  ASSERT_EQ(document->count(0), 2u);
  EXPECT_EQ(stringOf(*document, document->element(0, 0)), "ab");
  EXPECT_EQ(document->integer(document->element(0, 1)).bits, 7u);
}

// ---------------------------------------------------------------------------------------
// Containers, built with the writer.

TEST(BinaryPlistTest, ReadsContainersInFileOrder) {
  // The refs returned by the writer are compared directly with the node numbers the reader
  // answers, so the test also pins that both number objects in the order they were written.
  BinaryPlistWriter writer;
  const auto one = writer.integer(1);
  const auto half = writer.real(2.5);
  const auto yes = writer.boolean(true);
  const auto items = writer.array({one, half, yes});
  const auto set = writer.set({one, yes});
  // Lists its members against the order of their creation, so a reader that sorted by object
  // number would answer the wrong first element.
  const auto ordered = writer.orderedSet({yes, one});
  const auto empty = writer.dictionary({});
  // UTF-8 for text outside ASCII, which the writer stores as UTF-16. The first escape is U+00E9,
  // one code unit, and the last is U+1F600, the surrogate pair D83D DE00, so the 7 characters
  // become 8 units and 16 bytes.
  const auto greeting = writer.string("h\xC3\xA9llo \xF0\x9F\x98\x80");
  std::vector<std::pair<BinaryPlistWriter::Ref, BinaryPlistWriter::Ref>> pairs;
  const char* names[] = {"items", "set", "ordered", "empty", "greeting"};
  const BinaryPlistWriter::Ref values[] = {items, set, ordered, empty, greeting};
  for (std::size_t i = 0; i < std::size(names); ++i)
    pairs.emplace_back(writer.ascii(names[i]), values[i]);
  // Written last, after its keys and values exist, and expected to be the root below.
  const auto top = writer.dictionary(pairs);
  const Bytes file = writer.build();

  const auto document = openBinaryPropertyList(file);
  ASSERT_EQ(document->root(), top);
  ASSERT_EQ(document->kind(top), NodeKind::Dictionary);
  ASSERT_EQ(document->count(top), std::size(names));
  for (std::size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(stringOf(*document, document->key(top, i)), names[i]);
    EXPECT_EQ(document->value(top, i), values[i]);
  }
  EXPECT_EQ(document->kind(items), NodeKind::Array);
  EXPECT_EQ(document->kind(set), NodeKind::Set);
  EXPECT_EQ(document->kind(ordered), NodeKind::OrderedSet);
  EXPECT_EQ(document->count(empty), 0u);
  // The extra parentheses keep the commas inside the braces from being taken as separators of
  // macro arguments.
  EXPECT_EQ((std::vector<NodeId>{document->element(items, 0), document->element(items, 1),
                                 document->element(items, 2)}),
            (std::vector<NodeId>{one, half, yes}));
  EXPECT_EQ(document->element(set, 1), yes);
  EXPECT_EQ(document->element(ordered, 0), yes);
  EXPECT_EQ(document->real(half), 2.5);

  const StringBytes hello = document->string(greeting);
  EXPECT_EQ(hello.encoding, Encoding::Utf16BigEndian);
  EXPECT_EQ(Bytes(hello.bytes.begin(), hello.bytes.end()),
            (Bytes{0, 'h', 0, 0xE9, 0, 'l', 0, 'l', 0, 'o', 0, ' ', 0xD8, 0x3D, 0xDE, 0x00}));
}

TEST(BinaryPlistTest, ReadsExtendedCountsAndWideRefs) {
  // 300 objects need 2-byte refs; 20 elements and 16 pairs need extended counts.
  BinaryPlistWriter writer;
  std::vector<BinaryPlistWriter::Ref> numbers;
  // With the array and the dictionary these make 300 objects. Number i holds i * 1000, so a value
  // read back shows which ref was followed.
  for (int i = 0; i < 298; ++i) numbers.push_back(writer.integer(i * 1000));
  // The last twenty numbers, refs 278 to 297. Refs above 255 need their high byte, so a reader
  // that dropped it would land on another number.
  std::vector<BinaryPlistWriter::Ref> elements(numbers.end() - 20, numbers.end());
  const auto array = writer.array(elements);
  std::vector<std::pair<BinaryPlistWriter::Ref, BinaryPlistWriter::Ref>> pairs;
  // Pair i joins number i with number 100 + i. Keys and values thus differ in every pair, and
  // mixing up the two runs of refs would show: pair 15 is 15000 and 115000.
  for (int i = 0; i < 16; ++i) pairs.emplace_back(numbers[i], numbers[100 + i]);
  const auto dictionary = writer.dictionary(pairs);

  // Width 0 leaves the writer's own choice of sizes in place. Width 3 is not a power of two, so it
  // cannot be read as a plain machine integer, and 8 is the largest size the format checks below
  // accept.
  for (std::uint8_t width : {0, 3, 8}) {
    // Converted to int so that the trace prints a number, not the character with that code.
    SCOPED_TRACE(int{width});
    BinaryPlistWriter::Trailer trailer;
    if (width != 0) trailer.offsetIntSize = trailer.objectRefSize = width;
    const Bytes file = writer.build(trailer);
    const auto document = openBinaryPropertyList(file);
    ASSERT_EQ(document->count(array), 20u);
    // Element 19 is the last of refs 278 to 297, hence number 297.
    EXPECT_EQ(document->integer(document->element(array, 19)).bits, 297u * 1000);
    ASSERT_EQ(document->count(dictionary), 16u);
    EXPECT_EQ(document->integer(document->key(dictionary, 15)).bits, 15u * 1000);
    EXPECT_EQ(document->integer(document->value(dictionary, 15)).bits, 115u * 1000);
    // Pieces of the pairs agree with the pairs one by one.
    std::vector<PropertyListDocument::Pair> piece;
    // The whole, an empty piece at the start, a middle piece, the last pair alone, and an empty
    // piece at the end. Starting at 16 is allowed because nothing is asked for there.
    for (auto [first, count] :
         {std::pair<std::size_t, std::size_t>{0, 16}, {0, 0}, {5, 7}, {15, 1}, {16, 0}}) {
      SCOPED_TRACE(std::to_string(first) + " " + std::to_string(count));
      piece.assign(3, {});  // replaced, not appended to
      document->pairs(dictionary, first, count, piece);
      ASSERT_EQ(piece.size(), count);
      for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ(piece[i].key, document->key(dictionary, first + i));
        EXPECT_EQ(piece[i].value, document->value(dictionary, first + i));
      }
    }
    // 10 + 7 reaches 17, one past the 16 pairs.
    EXPECT_ANY_THROW(document->pairs(dictionary, 10, 7, piece));
    // Even an empty piece may not start beyond the end: 16 is the last valid start, 17 is refused.
    EXPECT_ANY_THROW(document->pairs(dictionary, 17, 0, piece));
    // A dictionary of more pairs than asked for answers its kind and no pairs.
    piece.assign(3, {});
    // The third argument is the most pairs wanted. With 16 stored, 15 gives the kind alone and 16
    // gives all of them. The output is emptied even when no pairs are answered, so entries from an
    // earlier call cannot be mistaken for the new result.
    EXPECT_EQ(document->kindAndPairs(dictionary, piece, 15), NodeKind::Dictionary);
    EXPECT_TRUE(piece.empty());
    EXPECT_EQ(document->kindAndPairs(dictionary, piece, 16), NodeKind::Dictionary);
    EXPECT_EQ(piece.size(), 16u);
    // An array has no pairs, and the 16 left from the call above must be gone.
    EXPECT_EQ(document->kindAndPairs(array, piece, 16), NodeKind::Array);
    EXPECT_TRUE(piece.empty());
  }
}

TEST(BinaryPlistTest, ContainerMayContainItself) {
  BinaryPlistWriter writer;
  // Asks for the number the next object will get, so that the array can name itself before it is
  // written. No other object may be written in between.
  const auto self = writer.next();
  writer.array({self, self});
  const Bytes file = writer.build();
  const auto document = openBinaryPropertyList(file);
  // An accessor answers the number of the child and does not descend into it, so a cycle costs
  // nothing here. Walking such a graph needs its own record of visited nodes.
  EXPECT_EQ(document->element(self, 0), self);
  EXPECT_EQ(document->element(self, 1), self);
}

// Keys are answered as stored; checking that they are strings is the caller's business.
TEST(BinaryPlistTest, AnswersDictionaryKeysOfAnyKind) {
  BinaryPlistWriter writer;
  const auto number = writer.integer(42);
  // One integer object serves as both key and value, as refs may be shared.
  const auto top = writer.dictionary({{number, number}});
  const Bytes file = writer.build();
  const auto document = openBinaryPropertyList(file);
  EXPECT_EQ(document->kind(document->key(top, 0)), NodeKind::Integer);
}

// ---------------------------------------------------------------------------------------
// Damage: each file must fail with exactly this message, at open or when `touch` runs.

using Touch = std::function<void(const PropertyListDocument&)>;

// A file, an optional access and the text of the error. Cases with an access describe files that
// open normally and fail only when the object in question is read.
struct DamageCase {
  std::string name;
  Bytes file;
  Touch touch;  // empty: opening must fail
  // The complete text of the error, including object number, offset and marker, so a change of
  // wording in the reader must be made here as well.
  std::string message;
};

// Asking for the kind is the smallest access that looks up the object's offset and examines its
// marker. The answer is dropped because only the exception matters.
Touch kindOf(NodeId node) {
  return [node](const PropertyListDocument& document) { document.kind(node); };
}

// Replaces the two characters after "bplist", at indexes 6 and 7, and keeps the rest of a valid
// file. The argument must have two characters, and they need not be printable.
Bytes withVersion(const char* version) {
  Bytes file = singleObject({0x00});
  file[6] = static_cast<std::uint8_t>(version[0]);
  file[7] = static_cast<std::uint8_t>(version[1]);
  return file;
}

// Fields named in the trailer replace the writer's own values, and the others stay correct, so
// each case has one fault. With an empty trailer the result is an intact file. Normally the null
// is at 8, the table at 9 and the trailer at 10. An offset size of 4 makes the table four bytes
// long and moves the trailer to 13.
Bytes nullWith(const BinaryPlistWriter::Trailer& trailer) {
  BinaryPlistWriter writer;
  writer.null();
  return writer.build(trailer);
}

// Only the entry in the offset table is changed. The null itself stays at offset 8, and the table
// still begins at 9.
Bytes nullAtOffset(std::uint64_t offset) {
  BinaryPlistWriter writer;
  writer.setOffset(writer.null(), offset);
  return writer.build();
}

// Object 0 is null, object 1 the container made by `make`.
Bytes afterNull(const std::function<void(BinaryPlistWriter&)>& make,
                const BinaryPlistWriter::Trailer& trailer = BinaryPlistWriter::Trailer{}) {
  // The null fills offset 8, so the container is object 1 at offset 9. With two objects in all,
  // refs 0 and 1 are valid and 2 is the first that is not.
  BinaryPlistWriter writer;
  writer.null();
  make(writer);
  return writer.build(trailer);
}

// Many cases sit right at a limit: a file of 39 bytes where 40 are needed, a top object equal to
// the count, an offset equal to the table's. Others use sizes whose product wraps: 2^62 table
// entries of 4 bytes are 2^64 bytes, which is 0 in 64 bits and would pass a check that multiplies
// first. The reader must report how many entries fit instead. In the case with the table moved to
// offset 8, the null's own byte 0x00 is read as the entry, giving offset 0.
std::vector<DamageCase> damageCases() {
  // Shared by the files that lack the full "bplist" prefix or end before the version. A file with
  // another version gets its own message.
  const std::string notBinary = "not a binary property list: expected the header bplist00";
  // A lone null at offset 8: the offset table is at 9 and the trailer at 10.
  std::vector<DamageCase> cases = {
      {"empty file", {}, {}, notBinary},
      {"xml", text("<?xml version=\"1.0\"?><plist/>"), {}, notBinary},
      {"short prefix", text("bplist"), {}, notBinary},
      {"header alone",
       text("bplist00"),
       {},
       "file of 8 bytes is too short, expected at least 40 bytes for the header and the trailer"},
      {"short trailer",
       concat({text("bplist00"), repeat(0, 31)}),
       {},
       "file of 39 bytes is too short, expected at least 40 bytes for the header and the trailer"},
      {"bplist15",
       withVersion("15"),
       {},
       "unsupported property list format bplist15, expected bplist00"},
      {"bplist16",
       withVersion("16"),
       {},
       "unsupported property list format bplist16, expected bplist00"},
      {"unprintable version",
       withVersion("\x01\xFF"),
       {},
       "unsupported property list format bplist\\x01\\xff, expected bplist00"},
      {"offset size 0",
       nullWith({.offsetIntSize = 0}),
       {},
       "trailer: offset size 0, expected 1 to 8"},
      {"offset size 9",
       nullWith({.offsetIntSize = 9}),
       {},
       "trailer: offset size 9, expected 1 to 8"},
      {"ref size 0",
       nullWith({.objectRefSize = 0}),
       {},
       "trailer: object ref size 0, expected 1 to 8"},
      {"ref size 255",
       nullWith({.objectRefSize = 255}),
       {},
       "trailer: object ref size 255, expected 1 to 8"},
      {"no objects",
       nullWith({.numObjects = 0}),
       {},
       "trailer: object count 0, expected at least 1"},
      {"top object at the count",
       nullWith({.topObject = 1}),
       {},
       "trailer: top object 1, expected less than the object count 1"},
      {"top object huge",
       nullWith({.topObject = kMax64}),
       {},
       "trailer: top object 18446744073709551615, expected less than the object count 1"},
      {"one object too many",
       nullWith({.numObjects = 2, .topObject = 0}),
       {},
       "trailer: offset table at offset 9 needs 2 entries of size 1, only 1 fit before the "
       "trailer at offset 10"},
      {"object count huge",
       nullWith({.numObjects = kMax64, .topObject = 0}),
       {},
       "trailer: offset table at offset 9 needs 18446744073709551615 entries of size 1, only 1 "
       "fit before the trailer at offset 10"},
      {"table size wraps around",
       nullWith({.offsetIntSize = 4, .numObjects = std::uint64_t{1} << 62, .topObject = 0}),
       {},
       "trailer: offset table at offset 9 needs 4611686018427387904 entries of size 4, only 1 "
       "fit before the trailer at offset 13"},
      {"table offset 0",
       nullWith({.offsetTableOffset = 0}),
       {},
       "trailer: offset table offset 0, expected 8 to 10 (between the header and the trailer)"},
      {"table offset in the header",
       nullWith({.offsetTableOffset = 7}),
       {},
       "trailer: offset table offset 7, expected 8 to 10 (between the header and the trailer)"},
      {"table offset in the trailer",
       nullWith({.offsetTableOffset = 11}),
       {},
       "trailer: offset table offset 11, expected 8 to 10 (between the header and the trailer)"},
      {"table offset huge",
       nullWith({.offsetTableOffset = kMax64}),
       {},
       "trailer: offset table offset 18446744073709551615, expected 8 to 10 (between the "
       "header and the trailer)"},
      {"table at the trailer",
       nullWith({.offsetTableOffset = 10}),
       {},
       "trailer: offset table at offset 10 needs 1 entries of size 1, only 0 fit before the "
       "trailer at offset 10"},

      {"object number at the count", nullWith({}), kindOf(1),
       "object 1: no such object, expected less than 1"},
      {"object number huge", nullWith({}), kindOf(kMax64),
       "object 18446744073709551615: no such object, expected less than 1"},
      {"offset in the header", nullAtOffset(3), kindOf(0),
       "object 0: offset 3 is outside the object area, expected at least 8 and below the "
       "offset table at 9"},
      {"offset at the table", nullAtOffset(9), kindOf(0),
       "object 0: offset 9 is outside the object area, expected at least 8 and below the "
       "offset table at 9"},
      {"offset huge", nullAtOffset(kMax64), kindOf(0),
       "object 0: offset 18446744073709551615 is outside the object area, expected at least 8 "
       "and below the offset table at 9"},
      {"table offset moved onto an object", nullWith({.offsetTableOffset = 8}), kindOf(0),
       "object 0: offset 0 is outside the object area, expected at least 8 and below the "
       "offset table at 8"},

      {"uid of 9 bytes", singleObject(concat({{0x88}, repeat(1, 9)})), kindOf(0),
       "object 0 at offset 8: uid of 9 bytes (marker 0x88), expected 1 to 8 bytes"},
      {"uid of 16 bytes", singleObject(concat({{0x8F}, repeat(1, 16)})),
       [](const PropertyListDocument& d) { d.uid(0); },
       "object 0 at offset 8: uid of 16 bytes (marker 0x8f), expected 1 to 8 bytes"},
      {"16-byte integer above 64 bits",
       singleObject(concat({{0x14}, repeat(0, 7), {1}, repeat(0, 8)})),
       [](const PropertyListDocument& d) { d.integer(0); },
       "object 0 at offset 8: 16-byte integer does not fit in 64 bits"},
      {"16-byte negative integer below int64",
       singleObject(concat({{0x14}, repeat(0xFF, 8), {0x7F}, repeat(0xFF, 7)})),
       [](const PropertyListDocument& d) { d.integer(0); },
       "object 0 at offset 8: 16-byte integer does not fit in 64 bits"},
      {"16-byte integer with a positive high half",
       singleObject(concat({{0x14, 0x7F}, repeat(0xFF, 15)})),
       [](const PropertyListDocument& d) { d.integer(0); },
       "object 0 at offset 8: 16-byte integer does not fit in 64 bits"},

      {"truncated 8-byte integer", singleObject({0x13, 1, 2, 3}),
       [](const PropertyListDocument& d) { d.integer(0); },
       "object 0 at offset 8: marker 0x13 needs 8 bytes after it, 3 remain in the object area"},
      {"truncated 16-byte integer", singleObject(concat({{0x14}, repeat(0, 8)})),
       [](const PropertyListDocument& d) { d.integer(0); },
       "object 0 at offset 8: marker 0x14 needs 16 bytes after it, 8 remain in the object area"},
      {"truncated float", singleObject({0x22}), [](const PropertyListDocument& d) { d.real(0); },
       "object 0 at offset 8: marker 0x22 needs 4 bytes after it, 0 remain in the object area"},
      {"truncated date", singleObject({0x33, 0, 0}),
       [](const PropertyListDocument& d) { d.real(0); },
       "object 0 at offset 8: marker 0x33 needs 8 bytes after it, 2 remain in the object area"},
      {"truncated uid", singleObject({0x81, 0x01}), [](const PropertyListDocument& d) { d.uid(0); },
       "object 0 at offset 8: marker 0x81 needs 2 bytes after it, 1 remain in the object area"},

      {"data longer than the file", singleObject({0x45, 1, 2}),
       [](const PropertyListDocument& d) { d.data(0); },
       "object 0 at offset 8: data of 5 bytes runs past the object area (2 bytes remain)"},
      {"ascii string of 2^63-1 bytes", singleObject(concat({{0x5F, 0x13, 0x7F}, repeat(0xFF, 7)})),
       [](const PropertyListDocument& d) { d.string(0); },
       "object 0 at offset 8: ascii string of 9223372036854775807 bytes runs past the object "
       "area (0 bytes remain)"},
      {"utf-16 string one unit short", singleObject({0x63, 0, 'a', 0, 'b'}),
       [](const PropertyListDocument& d) { d.string(0); },
       "object 0 at offset 8: utf-16 string of 3 code units runs past the object area (4 bytes "
       "remain)"},
      {"utf-16 string whose byte size wraps",
       singleObject(concat({{0x6F, 0x13, 0x7F}, repeat(0xFF, 7)})),
       [](const PropertyListDocument& d) { d.string(0); },
       "object 0 at offset 8: utf-16 string of 9223372036854775807 code units runs past the "
       "object area (0 bytes remain)"},
      {"array one ref short", singleObject({0xA3, 0, 0}),
       [](const PropertyListDocument& d) { d.count(0); },
       "object 0 at offset 8: array of 3 refs runs past the object area (2 bytes remain)"},
      {"array whose byte size wraps",
       [] {
         BinaryPlistWriter writer;
         // 0xAF announces an extended count, 0x13 an 8-byte integer, and 0x40 with seven zeros is
         // 2^62. No refs follow the count, so zero bytes remain.
         writer.raw(concat({{0xAF, 0x13, 0x40}, repeat(0, 7)}));
         // The ref size of 4 is what makes the product wrap: 2^62 * 4 is 2^64, or 0. With refs of
         // one byte the size would be merely huge.
         return writer.build({.objectRefSize = 4});
       }(),
       [](const PropertyListDocument& d) { d.element(0, 0); },
       "object 0 at offset 8: array of 4611686018427387904 refs runs past the object area (0 "
       "bytes remain)"},
      {"dictionary whose byte size wraps",
       [] {
         BinaryPlistWriter writer;
         // The count here is 2^61. A pair has two refs, so the size is 2^61 * 2 * 4 = 2^64, which
         // wraps to 0 as well. The count is half that of the array above because of the second
         // ref.
         writer.raw(concat({{0xDF, 0x13, 0x20}, repeat(0, 7)}));
         return writer.build({.objectRefSize = 4});
       }(),
       [](const PropertyListDocument& d) { d.value(0, 0); },
       "object 0 at offset 8: dictionary of 2305843009213693952 pairs runs past the object "
       "area (0 bytes remain)"},
      {"set longer than the file", singleObject({0xC2, 0}),
       [](const PropertyListDocument& d) { d.element(0, 0); },
       "object 0 at offset 8: set of 2 refs runs past the object area (1 bytes remain)"},
      {"dictionary missing its values", singleObject({0xD1, 0}),
       [](const PropertyListDocument& d) { d.key(0, 0); },
       "object 0 at offset 8: dictionary of 1 pairs runs past the object area (1 bytes remain)"},

      {"extended count missing", singleObject({0x4F}),
       [](const PropertyListDocument& d) { d.data(0); },
       "object 0 at offset 8: extended count runs past the object area"},
      {"extended count truncated", singleObject({0xAF, 0x12, 0, 0}),
       [](const PropertyListDocument& d) { d.count(0); },
       "object 0 at offset 8: extended count runs past the object area"},
      {"extended count not an integer", singleObject({0x5F, 0x51, 'a'}),
       [](const PropertyListDocument& d) { d.string(0); },
       "object 0 at offset 8: extended count has marker 0x51, expected an integer of 1, 2, 4 or 8 "
       "bytes"},
      {"extended count of 16 bytes", singleObject(concat({{0x4F, 0x14}, repeat(0, 16)})),
       [](const PropertyListDocument& d) { d.data(0); },
       "object 0 at offset 8: extended count has marker 0x14, expected an integer of 1, 2, 4 or 8 "
       "bytes"},
      {"extended count negative", singleObject(concat({{0xAF, 0x13}, repeat(0xFF, 8)})),
       [](const PropertyListDocument& d) { d.count(0); },
       "object 0 at offset 8: extended count is negative"},

      {"element ref at the count", afterNull([](BinaryPlistWriter& w) {
         // Element 0 is valid and element 1 names object 2, equal to the object count. The error
         // must carry the index of the bad ref, not just its value.
         w.array({0, 2});
       }),
       [](const PropertyListDocument& d) { d.element(1, 1); },
       "object 1 at offset 9: element 1 refers to object 2, expected less than 2"},
      {"element ref huge",
       afterNull([](BinaryPlistWriter& w) { w.orderedSet({kMax64}); }, {.objectRefSize = 8}),
       [](const PropertyListDocument& d) { d.element(1, 0); },
       "object 1 at offset 9: element 0 refers to object 18446744073709551615, expected less "
       "than 2"},
      {"key ref past the end", afterNull([](BinaryPlistWriter& w) {
         // The key is bad and the value is good, so the message has to say "key".
         w.dictionary({{7, 0}});
       }),
       [](const PropertyListDocument& d) { d.key(1, 0); },
       "object 1 at offset 9: key 0 refers to object 7, expected less than 2"},
      {"value ref past the end", afterNull([](BinaryPlistWriter& w) {
         // The first pair is sound, so the fault is found only by reading the second value. Values
         // are stored after all the keys, which this index also exercises.
         w.dictionary({{0, 0}, {0, 9}});
       }),
       [](const PropertyListDocument& d) { d.value(1, 1); },
       "object 1 at offset 9: value 1 refers to object 9, expected less than 2"},
      {"element index at the count", afterNull([](BinaryPlistWriter& w) { w.array({0}); }),
       [](const PropertyListDocument& d) { d.element(1, 1); },
       "object 1 at offset 9: index 1 out of range, expected less than 1"},
      {"element index huge", afterNull([](BinaryPlistWriter& w) { w.set({0}); }),
       [](const PropertyListDocument& d) { d.element(1, kMax64); },
       "object 1 at offset 9: index 18446744073709551615 out of range, expected less than 1"},
      {"key index in an empty dictionary",
       afterNull([](BinaryPlistWriter& w) { w.dictionary({}); }),
       [](const PropertyListDocument& d) { d.key(1, 0); },
       "object 1 at offset 9: index 0 out of range, expected less than 0"},

      {"string of an integer", singleObject({0x10, 1}),
       [](const PropertyListDocument& d) { d.string(0); },
       "object 0 at offset 8: expected a string, found an integer"},
      {"boolean of null", singleObject({0x00}), [](const PropertyListDocument& d) { d.boolean(0); },
       "object 0 at offset 8: expected a boolean, found null"},
      {"integer of a uid", singleObject({0x80, 1}),
       [](const PropertyListDocument& d) { d.integer(0); },
       "object 0 at offset 8: expected an integer, found a uid"},
      {"real of an integer", singleObject({0x10, 1}),
       [](const PropertyListDocument& d) { d.real(0); },
       "object 0 at offset 8: expected a real or a date, found an integer"},
      {"data of a string", singleObject({0x50}), [](const PropertyListDocument& d) { d.data(0); },
       "object 0 at offset 8: expected data, found a string"},
      {"uid of an integer", singleObject({0x10, 1}),
       [](const PropertyListDocument& d) { d.uid(0); },
       "object 0 at offset 8: expected a uid, found an integer"},
      {"count of a string", singleObject({0x50}), [](const PropertyListDocument& d) { d.count(0); },
       "object 0 at offset 8: expected an array, a set, an ordered set or a dictionary, found a "
       "string"},
      {"element of a dictionary", singleObject({0xD0}),
       [](const PropertyListDocument& d) { d.element(0, 0); },
       "object 0 at offset 8: expected an array, a set or an ordered set, found a dictionary"},
      {"key of an array", singleObject({0xA0}), [](const PropertyListDocument& d) { d.key(0, 0); },
       "object 0 at offset 8: expected a dictionary, found an array"},
      {"value of a set", singleObject({0xC0}), [](const PropertyListDocument& d) { d.value(0, 0); },
       "object 0 at offset 8: expected a dictionary, found a set"},
      {"data of an unknown marker", singleObject({0x70}),
       [](const PropertyListDocument& d) { d.data(0); },
       "object 0 at offset 8: unknown marker 0x70"},
  };
  // Markers the format does not list, including fill and reals and integers of odd sizes.
  for (std::uint8_t marker : {0x01, 0x0F, 0x15, 0x1F, 0x20, 0x21, 0x24, 0x2F, 0x30, 0x32, 0x34,
                              0x70, 0x7F, 0x90, 0x9F, 0xE0, 0xEF, 0xF0, 0xFF}) {
    static constexpr char kDigits[] = "0123456789abcdef";
    // Two lowercase digits, padded, as in the reader's messages: 0x0F gives '0' from the high half
    // and 'f' from the low half.
    const std::string hex = {'0', 'x', kDigits[marker >> 4], kDigits[marker & 0x0F]};
    // Sixteen zero bytes follow the marker so that a reader mistaking it for a known type would
    // not stumble over missing payload. The marker itself has to be what is refused.
    cases.push_back({"marker " + hex, singleObject(concat({{marker}, repeat(0, 16)})), kindOf(0),
                     "object 0 at offset 8: unknown marker " + hex});
  }
  return cases;
}

TEST(BinaryPlistTest, RejectsDamageWithExactMessages) {
  for (const DamageCase& test : damageCases()) {
    SCOPED_TRACE(test.name);
    // Remains in place when the access returns normally, so damage that goes unnoticed shows up as
    // a mismatch of messages.
    std::string message = "no error";
    try {
      const auto document = openBinaryPropertyList(test.file);
      if (test.touch) {
        test.touch(*document);
      } else {
        // Reached when a file that should have been refused opens after all. The text matches none
        // of the expected messages.
        message = "opened";
      }
    } catch (const PropertyListError& error) {
      message = error.what();
      if (test.touch) message = "after open: " + message;
    }
    EXPECT_EQ(message, test.touch ? "after open: " + test.message : test.message);
  }
}

// ---------------------------------------------------------------------------------------
// Whole-graph walks.

// Walks every node reachable from the root with an explicit stack, touching the accessor of
// each kind. Data that is itself a binary property list is appended to `nested`.
std::size_t walkDocument(const PropertyListDocument& document,
                         std::vector<std::span<const std::uint8_t>>& nested) {
  // Keeps the walk finite on cycles and counts shared objects once.
  std::unordered_set<NodeId> visited;
  // Held on the heap, so a deeply nested document cannot exhaust the call stack.
  std::vector<NodeId> pending{document.root()};
  while (!pending.empty()) {
    const NodeId node = pending.back();
    pending.pop_back();
    // A node may be pushed several times before it is first taken off, since it is marked here and
    // not when pushed. Later copies are dropped at this point.
    if (!visited.insert(node).second) continue;
    switch (document.kind(node)) {
      case NodeKind::Null:
        break;
      case NodeKind::Boolean:
        document.boolean(node);
        break;
      case NodeKind::Integer:
        document.integer(node);
        break;
      case NodeKind::Real:
      case NodeKind::Date:
        document.real(node);
        break;
      case NodeKind::Data: {
        const auto bytes = document.data(node);
        // The length is tested first so that the comparison does not read past short data.
        if (bytes.size() >= 8 && std::memcmp(bytes.data(), "bplist00", 8) == 0) {
          // Stores a view, not a copy: the bytes belong to the file, which must stay alive while
          // the caller uses the list.
          nested.push_back(bytes);
        }
        break;
      }
      case NodeKind::String: {
        const StringBytes value = document.string(node);
        if (value.encoding == Encoding::Utf16BigEndian) {
          // Each code unit takes two bytes, so an odd length would mean a unit cut in half.
          EXPECT_EQ(value.bytes.size() % 2, 0u);
        }
        break;
      }
      case NodeKind::Uid:
        document.uid(node);
        break;
      case NodeKind::Array:
      case NodeKind::Set:
      case NodeKind::OrderedSet:
        for (std::size_t i = 0, n = document.count(node); i < n; ++i) {
          // Fetching the element also checks its ref against the object count, so a bad ref throws
          // here, before it can be followed.
          pending.push_back(document.element(node, i));
        }
        break;
      case NodeKind::Dictionary:
        for (std::size_t i = 0, n = document.count(node); i < n; ++i) {
          pending.push_back(document.key(node, i));
          pending.push_back(document.value(node, i));
        }
        break;
    }
  }
  // The number of distinct nodes reached from the root. Objects that nothing refers to are not
  // counted.
  return visited.size();
}

bool hasArchiverKey(const PropertyListDocument& document) {
  const NodeId top = document.root();
  // Must come first, because asking for a key of any other kind throws.
  if (document.kind(top) != NodeKind::Dictionary) return false;
  for (std::size_t i = 0; i < document.count(top); ++i) {
    const NodeId key = document.key(top, i);
    const NodeId value = document.value(top, i);
    // The kind is tested before the string is read, since keys may be of any kind and reading a
    // non-string as one throws.
    if (document.kind(key) == NodeKind::String && stringOf(document, key) == "$archiver") {
      // The first "$archiver" key decides. If its value is something else the answer is false, and
      // later keys are not looked at.
      return document.kind(value) == NodeKind::String &&
             stringOf(document, value) == "NSKeyedArchiver";
    }
  }
  return false;
}

TEST(BinaryPlistTest, WalksEveryBinaryFixture) {
  const std::filesystem::path root = test_support::corpusRoot();
  // A checkout without the corpus skips the test and does not fail it.
  if (!std::filesystem::is_directory(root)) GTEST_SKIP() << "no fixture corpus at " << root;
  std::size_t files = 0;
  for (const auto& corpusFile : test_support::corpusFiles()) {
    const Bytes file = test_support::readBytes(corpusFile.path);
    // The corpus may hold other files too. Only those with the full eight-byte header are opened,
    // and the length check guards the comparison.
    if (file.size() < 8 || std::memcmp(file.data(), "bplist00", 8) != 0) continue;
    SCOPED_TRACE(corpusFile.path.string());
    ++files;
    try {
      const auto document = openBinaryPropertyList(file);
      EXPECT_TRUE(hasArchiverKey(*document));
      std::vector<std::span<const std::uint8_t>> nested;
      // An archive's root dictionary must lead to at least one more node, so a count of 1 would
      // mean that the walk did not get past the root.
      EXPECT_GT(walkDocument(*document, nested), 1u);
      // Archives inside data values; each walk may add more.
      for (std::size_t i = 0; i < nested.size(); ++i) {
        // The loop goes by index because the walk below may append to the list and move its
        // storage, which would invalidate iterators. The views themselves stay valid, as they
        // point into the file's bytes. Archives inside archives are reached this way without
        // recursion.
        const auto inner = openBinaryPropertyList(nested[i]);
        walkDocument(*inner, nested);
      }
    } catch (const PropertyListError& error) {
      // Caught for each file, so one unreadable fixture is reported under its path and the
      // remaining ones are still tried.
      ADD_FAILURE() << error.what();
    }
  }
  // Without this, a corpus directory with no binary property list in it would pass with nothing
  // checked.
  EXPECT_GT(files, 0u);
}

// Every single-byte change to a small document either still reads or fails with a
// PropertyListError; nothing else escapes, and nothing is read outside the file.
TEST(BinaryPlistTest, SurvivesEverySingleByteChange) {
  // The document packs many shapes into few bytes: a list that contains itself, a negative
  // integer, a uid of 300 that needs two bytes, an unpaired surrogate, and a dictionary with a
  // data object as a key. It has to stay small, because each added byte costs 256 more runs.
  BinaryPlistWriter writer;
  const auto name = writer.ascii("name");
  const auto number = writer.integer(-2);
  const auto uid = writer.uid(300);
  const auto real = writer.real32(1);
  const auto self = writer.next();
  const auto list = writer.array({self, number, uid, real});
  const auto text16 = writer.utf16(u"\xD800x");
  const auto bytes = writer.data(Bytes{1, 2, 3});
  writer.dictionary({{name, list}, {bytes, text16}});
  const Bytes original = writer.build();

  std::size_t failures = 0;
  for (std::size_t at = 0; at < original.size(); ++at) {
    // An int, because a byte-sized counter would wrap from 255 to 0 and never end the loop. One of
    // the 256 values equals the original byte, so the unchanged file is read as well.
    for (int value = 0; value < 256; ++value) {
      // A fresh copy each time, so that changes do not pile up and each run differs from the
      // original in at most one byte.
      Bytes file = original;
      file[at] = static_cast<std::uint8_t>(value);
      // Exact-size copy so a sanitizer sees any read past the end.
      const auto copy = std::make_unique<std::uint8_t[]>(file.size());
      std::copy(file.begin(), file.end(), copy.get());
      try {
        const auto document = openBinaryPropertyList({copy.get(), file.size()});
        std::vector<std::span<const std::uint8_t>> nested;
        // Changed refs can form new cycles, and the walk still ends because it visits each node
        // once. Nested archives are collected here but not opened.
        walkDocument(*document, nested);
      } catch (const PropertyListError&) {
        // Only the reader's own error counts as a proper refusal. An exception of another type is
        // not caught and fails the test.
        ++failures;
      }
    }
  }
  // The header, trailer and offset table bytes make many of the changes fatal.
  EXPECT_GT(failures, 0u);
}

}  // namespace
}  // namespace foundation
