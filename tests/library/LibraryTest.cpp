// The public API of libarcsift as a program outside the project uses it: every kind of value,
// identity and cycles, placeholders, nested lists, the text forms against the programs, the
// failures with their statuses and messages, and decoding on several threads at once.
#include <arcsift/arcsift.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/BinaryPlistWriter.h"
#include "tests/support/Corpus.h"
#include "tests/support/KeyedArchiveXml.h"
#include "tests/support/Subprocess.h"
#include "tests/support/TempFile.h"

namespace {

namespace fs = std::filesystem;
namespace ka = test_support;
using arcsift::Document;
using arcsift::Kind;
using arcsift::Value;
using test_support::BinaryPlistWriter;

// The tests compare the library with these two programs of the build tree, so both must be built
// before this test binary runs.
const std::string kArcsift = ARCSIFT_BINARY_DIR "/arcsift/arcsift";
const std::string kArcsiftJson = ARCSIFT_BINARY_DIR "/tools/json/arcsift-json";
const std::string kExample = ARCSIFT_SOURCE_DIR "/examples/contact.bplist";
const std::string kExampleXml = ARCSIFT_SOURCE_DIR "/examples/contact.xml.plist";

// This is a view of the text's own storage. The text must stay alive for as long as the span is in
// use.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Several tests pass a temporary string and go on using the Document after it is gone, so they
// rely on fromBytes keeping no view of the caller's bytes.
Document fromText(std::string_view text, const arcsift::Options& options = {}) {
  return Document::fromBytes(bytesOf(text), options);
}

// The entry of a dictionary or placeholder under `key`.
Value member(const Value& value, std::string_view key) {
  // The scan takes the first match in stored order. The kind is tested first because string()
  // throws on a key of another kind, such as the class object that keys one dictionary below. A
  // missing key is recorded as a failure and gives a nil Value, on which a typed accessor then
  // throws.
  for (std::size_t i = 0; i < value.count(); ++i) {
    if (value.key(i).kind() == Kind::string && value.key(i).string() == key) return value.value(i);
  }
  ADD_FAILURE() << "no key " << key;
  return {};
}

std::vector<std::string> keysOf(const Value& value) {
  // The keys come back in stored order, so a comparison also checks the order. A key that is not a
  // string makes string() throw std::logic_error.
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < value.count(); ++i) keys.emplace_back(value.key(i).string());
  return keys;
}

// ---- Values ----

// A plain binary property list holding one value of every kind a plain list can hold.
std::vector<std::uint8_t> everyPlainKind() {
  BinaryPlistWriter w;
  std::vector<std::pair<BinaryPlistWriter::Ref, BinaryPlistWriter::Ref>> pairs;
  // The value is an argument, so it is written to the file before its key. The order of the
  // dictionary comes from pairs alone, not from the order of writing.
  auto add = [&](std::string_view key, BinaryPlistWriter::Ref value) {
    pairs.emplace_back(w.ascii(key), value);
  };
  add("string", w.string("caf\xC3\xA9"));
  // 0xD800 opens a surrogate pair that nothing completes, so this is no valid UTF-16. It goes in
  // through utf16(), which takes the code units as they are.
  add("lone", w.utf16(std::u16string(u"a") + static_cast<char16_t>(0xD800)));
  add("negative", w.integer(-5));
  // This value is above the largest std::int64_t, so only the unsigned accessor can give it
  // exactly.
  add("largest", w.unsignedInteger(std::numeric_limits<std::uint64_t>::max()));
  add("real", w.real(1.5));
  add("true", w.boolean(true));
  add("null", w.null());
  const std::vector<std::uint8_t> bytes{0, 1, 2, 0xFF};
  add("data", w.data(bytes));
  // Dates count seconds from 2001-01-01T00:00:00Z. This one is 6,142 days before that plus 23,400
  // seconds, which is 1984-03-09T06:30:00Z.
  add("date", w.date(-530645400.0));
  add("uid", w.uid(42));
  // The two integers are written once and shared by the three containers below, which name them by
  // reference.
  const auto one = w.integer(1);
  const auto two = w.integer(2);
  add("array", w.array({one, two}));
  add("set", w.set({two}));
  add("orderedSet", w.orderedSet({one, two}));
  // The dictionary is written last and its Ref is dropped: build() without a trailer is relied on
  // to make the last object the root.
  w.dictionary(pairs);
  return w.build();
}

TEST(LibraryValues, EveryKindOfAPlainListWithItsExactValue) {
  const std::vector<std::uint8_t> file = everyPlainKind();
  const Document document = Document::fromBytes(file);
  // A plain list has no $top, so its content is reached through root(). In a keyed archive it is
  // the other way round: root() is nil and the values are under topValue().
  EXPECT_FALSE(document.isKeyedArchive());
  EXPECT_EQ(document.topCount(), 0u);
  const Value root = document.root();
  ASSERT_EQ(root.kind(), Kind::dictionary);
  EXPECT_EQ(keysOf(root), (std::vector<std::string>{"string", "lone", "negative", "largest", "real",
                                                    "true", "null", "data", "date", "uid", "array",
                                                    "set", "orderedSet"}));
  struct Case {
    const char* key;
    Kind kind;
  };
  for (const Case& c : std::vector<Case>{{"string", Kind::string},
                                         {"lone", Kind::string},
                                         {"negative", Kind::integer},
                                         {"largest", Kind::integer},
                                         {"real", Kind::real},
                                         {"true", Kind::boolean},
                                         {"null", Kind::null},
                                         {"data", Kind::data},
                                         {"date", Kind::date},
                                         {"uid", Kind::uid},
                                         {"array", Kind::array},
                                         {"set", Kind::set},
                                         {"orderedSet", Kind::orderedSet}}) {
    EXPECT_EQ(member(root, c.key).kind(), c.kind) << c.key;
    EXPECT_STREQ(arcsift::kindName(member(root, c.key).kind()), arcsift::kindName(c.kind));
  }
  EXPECT_EQ(member(root, "string").string(), "caf\xC3\xA9");
  // The code unit 0xD800 is encoded as three bytes by the usual UTF-8 scheme: bits 1101, 100000
  // and 000000 become ED, A0 and 80. Strict UTF-8 forbids this, so a caller must be ready for such
  // strings.
  EXPECT_EQ(member(root, "lone").string(), "a\xED\xA0\x80");  // WTF-8: the surrogate kept
  // isUnsigned() tells a caller which accessor to use: -5 is read with int64(), and the largest
  // 64-bit value with uint64().
  EXPECT_FALSE(member(root, "negative").isUnsigned());
  EXPECT_EQ(member(root, "negative").int64(), -5);
  EXPECT_TRUE(member(root, "largest").isUnsigned());
  EXPECT_EQ(member(root, "largest").uint64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(member(root, "real").real(), 1.5);
  EXPECT_TRUE(member(root, "true").boolean());
  const auto data = member(root, "data").bytes();
  EXPECT_EQ(std::vector<std::uint8_t>(data.begin(), data.end()),
            (std::vector<std::uint8_t>{0, 1, 2, 0xFF}));
  EXPECT_EQ(member(root, "date").date(), -530645400.0);
  EXPECT_EQ(member(root, "uid").uid(), 42u);
  const Value array = member(root, "array");
  ASSERT_EQ(array.count(), 2u);
  EXPECT_EQ(array.element(0).int64(), 1);
  EXPECT_EQ(array.element(1).int64(), 2);
  EXPECT_EQ(member(root, "set").element(0).int64(), 2);
  EXPECT_EQ(member(root, "orderedSet").count(), 2u);
  EXPECT_FALSE(array.objectNumber().has_value());  // plain lists have no $objects
}

TEST(LibraryValues, AccessorsOfAnotherKindAndIndicesOutOfRangeThrow) {
  const std::vector<std::uint8_t> file = everyPlainKind();
  const Document document = Document::fromBytes(file);
  const Value root = document.root();
  EXPECT_THROW(root.string(), std::logic_error);
  EXPECT_THROW(member(root, "string").int64(), std::logic_error);
  // Kinds are not converted into one another: a real is not read as a boolean, whatever its value.
  EXPECT_THROW(member(root, "real").boolean(), std::logic_error);
  // The array has elements 0 and 1, so 2 is the first index past its end. The two lines below test
  // the same boundary for keys, the last with a list that has no top keys at all.
  EXPECT_THROW(member(root, "array").element(2), std::out_of_range);
  EXPECT_THROW(root.key(root.count()), std::out_of_range);
  EXPECT_THROW(document.topKey(0), std::out_of_range);
  // Asking a value without children for its count is no error and gives 0, so a loop over count()
  // may be run on a value of whatever kind.
  EXPECT_EQ(member(root, "string").count(), 0u);
  // A default-made Value is nil and has identity 0, so two nil values cannot be told apart by
  // identity.
  const Value nil;
  EXPECT_EQ(nil.kind(), Kind::nil);
  EXPECT_EQ(nil.identity(), 0u);
}

// $objects: 1 Holder (missing), 2 its class, 3 a URL with a base, 4 NSURL, 5 a UUID,
// 6 NSUUID, 7 Shared (missing), 8 an array of Shared and the root, 9 the base URL, 10 Shared's
// class, 11 NSArray, 12 a dictionary keyed by Shared (stored as its class), 13 NSDictionary.
std::string holderArchive() {
  // keyedArchive puts $null at index 0 itself, so the entries here count from 1, and the first
  // argument of object() is the number of its class. An entry added in the middle shifts the later
  // ones, and the UIDs and the numbers expected in the tests must follow.
  return ka::keyedArchive({
      ka::object(2, {{"url", ka::uid(3)},
                     {"uuid", ka::uid(5)},
                     {"shared", ka::uid(7)},
                     {"again", ka::uid(7)},
                     {"self", ka::uid(1)},
                     {"list", ka::uid(8)},
                     {"nothing", ka::uid(0)},
                     {"byClass", ka::uid(12)}}),
      ka::classDescription("LibraryHolder"),
      ka::object(4, {{"NS.base", ka::uid(9)}, {"NS.relative", ka::string("page.html")}}),
      ka::classDescription("NSURL"),
      ka::object(6, {{"NS.uuidbytes", ka::data("AAECAwQFBgcICQoLDA0ODw==")}}),
      ka::classDescription("NSUUID"),
      ka::object(10, {{"name", ka::string("s")}}),
      ka::object(11, {{"NS.objects", ka::array({ka::uid(7), ka::uid(1)})}}),
      ka::object(4, {{"NS.relative", ka::string("https://example.com/")}}),
      ka::classDescription("LibraryShared"),
      ka::classDescription("NSArray"),
      ka::object(13, {{"NS.keys", ka::array({ka::uid(7)})},
                      {"NS.objects", ka::array({ka::string("value")})}}),
      ka::classDescription("NSDictionary"),
  });
}

TEST(LibraryValues, PlaceholdersKeepClassNamesNumbersKeyOrderAndIdentity) {
  const Document document = fromText(holderArchive());
  ASSERT_TRUE(document.isKeyedArchive());
  ASSERT_EQ(document.topCount(), 1u);
  EXPECT_EQ(document.topKey(0), "root");
  // The decoded value hangs under a key of $top, so root() stays nil for an archive.
  EXPECT_TRUE(document.root().isNil());
  const Value root = document.topValue(0);
  ASSERT_EQ(root.kind(), Kind::object);
  EXPECT_EQ(root.className(), "LibraryHolder");
  EXPECT_EQ(root.objectNumber(), 1u);
  EXPECT_EQ(keysOf(root), (std::vector<std::string>{"url", "uuid", "shared", "again", "self",
                                                    "list", "nothing", "byClass"}));

  const Value url = member(root, "url");
  ASSERT_EQ(url.kind(), Kind::url);
  // The URL is kept as its two parts and not joined into one address: the relative text here, and
  // the base as a URL value whose own base is nil.
  EXPECT_EQ(url.relative().string(), "page.html");
  EXPECT_EQ(url.base().relative().string(), "https://example.com/");
  EXPECT_TRUE(url.base().base().isNil());
  EXPECT_EQ(url.objectNumber(), 3u);
  const auto uuid = member(root, "uuid").uuid();
  // The sixteen bytes run from 0 to 15, so each must equal its index, and a swapped group of bytes
  // would show.
  for (std::size_t i = 0; i < uuid.size(); ++i) EXPECT_EQ(uuid[i], i);

  const Value shared = member(root, "shared");
  EXPECT_EQ(shared.className(), "LibraryShared");
  EXPECT_EQ(shared.objectNumber(), 7u);
  EXPECT_EQ(member(shared, "name").string(), "s");
  // Both keys name UID 7. Equal identities show that the object was decoded once and is shared,
  // not copied for the second key.
  EXPECT_EQ(member(root, "again").identity(), shared.identity());
  EXPECT_TRUE(member(root, "again") == shared);
  EXPECT_EQ(member(root, "self").identity(), root.identity());  // a cycle stays a cycle
  const Value list = member(root, "list");
  EXPECT_EQ(list.objectNumber(), 8u);
  EXPECT_EQ(list.element(0).identity(), shared.identity());
  EXPECT_EQ(list.element(1).identity(), root.identity());
  EXPECT_NE(shared.identity(), root.identity());
  // UID 0 leads to $null, which comes out as Kind::nil. That is a different kind from Kind::null,
  // the null object that a plain list can hold.
  EXPECT_EQ(member(root, "nothing").kind(), Kind::nil);
  const Value byClass = member(root, "byClass");
  ASSERT_EQ(byClass.kind(), Kind::dictionary);
  ASSERT_EQ(byClass.count(), 1u);
  // Entry 12 names the Shared object as its key, yet the key that comes out is a class object. It
  // still answers className(), although it is no placeholder.
  EXPECT_EQ(byClass.key(0).kind(), Kind::classObject);
  EXPECT_EQ(byClass.key(0).className(), "LibraryShared");
  EXPECT_EQ(byClass.value(0).string(), "value");
  // A URL is decoded to a kind of its own and no longer carries a class name, so asking for one is
  // an error of kind.
  EXPECT_THROW(url.className(), std::logic_error);
}

// Placeholders decoded inside one another, each stored after the one that names it, and
// one named from two places: each keeps its own place in $objects, not its parent's.
TEST(LibraryValues, PlaceholdersKnowTheirOwnObjectNumbers) {
  // $objects: 1 Outer (missing) naming 6 and 4, 2 Outer's class, 3 Leaf's class, 4 a Leaf,
  // 5 Middle's class, 6 a Middle naming 4 and 8, 7 a string, 8 another Leaf.
  const Document document = fromText(ka::keyedArchive({
      ka::object(2, {{"middle", ka::uid(6)}, {"leaf", ka::uid(4)}}),
      ka::classDescription("NumberedOuter"),
      ka::classDescription("NumberedLeaf"),
      ka::object(3, {{"text", ka::uid(7)}}),
      ka::classDescription("NumberedMiddle"),
      ka::object(5, {{"first", ka::uid(4)}, {"second", ka::uid(8)}}),
      ka::string("leaf text"),
      ka::object(3, {{"text", ka::string("inline")}}),
  }));
  // Only outer is reached from the top. The others are found by walking the references, so leaf,
  // which is entry 4, is met both here and inside middle, which is entry 6.
  const Value outer = document.topValue(0);
  const Value middle = member(outer, "middle");
  const Value leaf = member(outer, "leaf");
  const Value second = member(middle, "second");
  // Asked in an order unlike that of $objects, a placeholder deep inside first.
  EXPECT_EQ(second.className(), "NumberedLeaf");
  EXPECT_EQ(second.objectNumber(), 8u);
  EXPECT_EQ(middle.className(), "NumberedMiddle");
  EXPECT_EQ(middle.objectNumber(), 6u);
  EXPECT_EQ(leaf.objectNumber(), 4u);
  // This is the same entry 4 as leaf, reached through middle. Its number must not depend on the
  // path taken to it.
  EXPECT_EQ(member(middle, "first").objectNumber(), 4u);
  EXPECT_EQ(outer.objectNumber(), 1u);
  EXPECT_EQ(member(leaf, "text").objectNumber(), 7u);               // other objects have theirs too
  EXPECT_FALSE(member(second, "text").objectNumber().has_value());  // inline
  // The JSON writer gives them the same numbers.
  const std::string json = document.json();
  // The search strings include the separator and the order of the two keys, so each ties a number
  // to its own class name and a swap of two numbers would fail.
  EXPECT_NE(json.find("\"$class\":\"NumberedMiddle\",\"$id\":6"), std::string::npos) << json;
  EXPECT_NE(json.find("\"$class\":\"NumberedLeaf\",\"$id\":8"), std::string::npos) << json;
  EXPECT_NE(json.find("\"$class\":\"NumberedLeaf\",\"$id\":4"), std::string::npos) << json;
  EXPECT_NE(json.find("\"$class\":\"NumberedOuter\",\"$id\":1"), std::string::npos) << json;
}

// Value::children hands each container's children with their kinds, exactly as element(),
// key() and value() do, and answers the total whatever room it is given.
TEST(LibraryValues, APlaceholdersClassChainIsItsDescriptionsClasses) {
  // root: [View, View, Bare, Odd]; the Views share one description; Bare's has no $classes;
  // Odd's holds a number among its names.
  const Document document = fromText(ka::keyedArchive({
      ka::object(5, {{"NS.objects", ka::array({ka::uid(2), ka::uid(2), ka::uid(3), ka::uid(4)})}}),
      ka::object(6),
      ka::object(7),
      ka::object(8),
      ka::classDescription("NSArray"),
      ka::classDescription("MyView", {"NSView", "NSResponder", "NSObject"}),
      ka::dict({{"$classname", ka::string("Bare")}}),
      ka::dict({{"$classname", ka::string("Odd")},
                {"$classes", ka::array({ka::string("Odd"), ka::integer(7), ka::string("Base")})}}),
  }));
  const Value root = document.topValue(0);
  using Chain = std::vector<std::string_view>;
  // The chain begins with the class itself and goes on with its ancestors, nearest first, as the
  // description lists them.
  EXPECT_EQ(root.element(0).classChain(), (Chain{"MyView", "NSView", "NSResponder", "NSObject"}));
  EXPECT_EQ(root.element(1).classChain(), root.element(0).classChain());
  // A description without $classes gives an empty chain. The class name is not put in its place,
  // so a caller has to ask className() for it.
  EXPECT_EQ(root.element(2).classChain(), Chain{});
  // The number 7 between the names is left out, and the names around it keep their order.
  EXPECT_EQ(root.element(3).classChain(), (Chain{"Odd", "Base"}));
  // The root was decoded as an array, not as a placeholder, so it has no chain to give.
  EXPECT_THROW(root.classChain(), std::logic_error);
}

TEST(LibraryValues, ChildrenOfEveryContainerAtOnce) {
  using arcsift::Child;
  const std::vector<std::uint8_t> file = everyPlainKind();
  const Document document = Document::fromBytes(file);
  const Value root = document.root();

  const Value array = member(root, "array");
  // With no room given, the call only counts. A caller can ask this way first, size its buffer
  // from the answer and call again.
  EXPECT_EQ(array.children({}), 2u);
  std::vector<Child> two(2);
  ASSERT_EQ(array.children(two), 2u);
  EXPECT_EQ(two[0].kind, Kind::integer);
  EXPECT_EQ(two[0].value.int64(), 1);
  EXPECT_EQ(two[1].kind, Kind::integer);
  EXPECT_EQ(two[1].value.int64(), 2);
  EXPECT_TRUE(two[0].value == array.element(0));
  // The answer may exceed the room: 2 for a buffer of one. A caller must therefore not take it for
  // the number of entries written.
  std::vector<Child> one(1);
  EXPECT_EQ(array.children(one), 2u);  // only the first written
  EXPECT_EQ(one[0].value.int64(), 1);

  const Value set = member(root, "set");
  std::vector<Child> members(1);
  ASSERT_EQ(set.children(members), 1u);
  EXPECT_EQ(members[0].kind, Kind::integer);
  EXPECT_EQ(members[0].value.int64(), 2);
  const Value orderedSet = member(root, "orderedSet");
  std::vector<Child> ordered(2);
  ASSERT_EQ(orderedSet.children(ordered), 2u);
  EXPECT_EQ(ordered[0].value.int64(), 1);
  EXPECT_EQ(ordered[1].value.int64(), 2);

  // A dictionary: key 0, value 0, key 1, value 1, ... in stored order.
  std::vector<Child> entries(root.count() * 2);
  // A dictionary answers its keys and its values together: 13 pairs make 26 children.
  ASSERT_EQ(root.children(entries), 26u);
  for (std::size_t i = 0; i < root.count(); ++i) {
    EXPECT_EQ(entries[2 * i].kind, Kind::string) << i;
    EXPECT_TRUE(entries[2 * i].value == root.key(i)) << i;
    EXPECT_EQ(entries[2 * i].value.string(), root.key(i).string()) << i;
    EXPECT_EQ(entries[2 * i + 1].kind, root.value(i).kind()) << i;
    EXPECT_TRUE(entries[2 * i + 1].value == root.value(i)) << i;
  }
  EXPECT_EQ(entries[0].value.string(), "string");
  EXPECT_EQ(entries[1].value.string(), "caf\xC3\xA9");
  // Pair i has its key at 2i and its value at 2i + 1. Entry 5 is thus the value of pair 2,
  // "negative"; entry 13 is that of pair 6, "null"; entry 25 is that of pair 12, "orderedSet".
  EXPECT_EQ(entries[5].kind, Kind::integer);
  EXPECT_EQ(entries[5].value.int64(), -5);
  EXPECT_EQ(entries[13].kind, Kind::null);
  EXPECT_EQ(entries[25].kind, Kind::orderedSet);

  // Values without children answer 0 and write nothing.
  std::vector<Child> untouched(1);
  EXPECT_EQ(member(root, "string").children(untouched), 0u);
  EXPECT_EQ(member(root, "uid").children(untouched), 0u);
  EXPECT_EQ(Value().children(untouched), 0u);
  EXPECT_EQ(untouched[0].kind, Kind::nil);
  EXPECT_TRUE(untouched[0].value.isNil());
  EXPECT_EQ(document.objectCount(), 0u);  // a plain list has no $objects
}

TEST(LibraryValues, ChildrenOfAPlaceholderAndOfEmptyContainers) {
  using arcsift::Child;
  const Document document = fromText(holderArchive());
  EXPECT_EQ(document.objectCount(), 14u);  // $null and the 13 above
  const Value root = document.topValue(0);
  std::vector<Child> entries(16);
  // The placeholder has eight keys, so it fills all sixteen entries, in the same layout of key and
  // value as a dictionary.
  ASSERT_EQ(root.children(entries), 16u);
  const std::vector<std::string> keys{"url",  "uuid", "shared",  "again",
                                      "self", "list", "nothing", "byClass"};
  const std::vector<Kind> kinds{Kind::url,    Kind::uuid,  Kind::object, Kind::object,
                                Kind::object, Kind::array, Kind::nil,    Kind::dictionary};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(entries[2 * i].kind, Kind::string) << i;
    EXPECT_EQ(entries[2 * i].value.string(), keys[i]) << i;
    EXPECT_EQ(entries[2 * i + 1].kind, kinds[i]) << i;
    EXPECT_TRUE(entries[2 * i + 1].value == root.value(i)) << i;
  }
  // Entry 9 is the value of pair 4, "self". Entries 5 and 7 below are the values of "shared" and
  // "again".
  EXPECT_EQ(entries[9].value.identity(), root.identity());              // "self": the cycle kept
  EXPECT_EQ(entries[5].value.identity(), entries[7].value.identity());  // one Shared

  // The dictionary keyed by a class object.
  std::vector<Child> byClass(2);
  // Entry 15 is the value of the last pair, "byClass". The Value in a Child can itself be asked
  // for its children, with no detour through the parent.
  ASSERT_EQ(entries[15].value.children(byClass), 2u);
  EXPECT_EQ(byClass[0].kind, Kind::classObject);
  EXPECT_EQ(byClass[0].value.className(), "LibraryShared");
  EXPECT_EQ(byClass[1].kind, Kind::string);
  EXPECT_EQ(byClass[1].value.string(), "value");

  BinaryPlistWriter w;
  // Three containers, each empty, sit inside a list that is not, so the test covers both the kinds
  // reported for empty children and what they answer themselves.
  w.array({w.array({}), w.dictionary({}), w.set({})});
  const std::vector<std::uint8_t> file = w.build();
  const Document empty = Document::fromBytes(file);
  std::vector<Child> three(3);
  ASSERT_EQ(empty.root().children(three), 3u);
  EXPECT_EQ(three[0].kind, Kind::array);
  EXPECT_EQ(three[1].kind, Kind::dictionary);
  EXPECT_EQ(three[2].kind, Kind::set);
  std::vector<Child> none(2);
  // The buffer has room for two entries, yet an empty container must leave it alone. The nil
  // checks after the loop would notice a write by one of the three.
  for (const Child& child : three) {
    EXPECT_EQ(child.value.children(none), 0u) << arcsift::kindName(child.kind);
    EXPECT_EQ(child.value.children({}), 0u);
  }
  EXPECT_TRUE(none[0].value.isNil());
  EXPECT_TRUE(none[1].value.isNil());
}

TEST(LibraryValues, TheExampleArchive) {
  const Document document = Document::fromFile(kExample);
  const Value contact = document.topValue(0);
  EXPECT_EQ(contact.className(), "Contact");
  EXPECT_EQ(keysOf(contact), (std::vector<std::string>{"name", "birthday", "photo", "tags",
                                                       "phones", "notes", "rating", "favourite"}));
  EXPECT_EQ(member(contact, "birthday").date(), -530645400.0);
  const Value phones = member(contact, "phones");
  ASSERT_EQ(phones.count(), 2u);
  // These numbers are positions in the $objects of the example file. If the file is made anew,
  // they may change and the test with them.
  EXPECT_EQ(phones.element(0).objectNumber(), 10u);
  EXPECT_EQ(phones.element(1).objectNumber(), 13u);
  // The phone refers back to the contact that holds it, so a walk over this archive has to watch
  // for cycles.
  EXPECT_EQ(member(phones.element(1), "owner").identity(), contact.identity());
  EXPECT_EQ(member(member(contact, "notes"), "Allergies").string(), "none");
}

// ---- Nested property lists ----

TEST(LibraryNested, DataHoldingAPropertyListDecodesToItsDepth) {
  // Each level is data holding the level below; the innermost holds a string.
  std::vector<std::uint8_t> inner;
  {
    BinaryPlistWriter w;
    w.string("deepest");
    inner = w.build();
  }
  // Call the string's list L0. The ten turns build L1 to L10, each holding the one before as data,
  // and L10 is the input.
  for (int level = 0; level < 10; ++level) {
    BinaryPlistWriter w;
    w.data(inner);
    inner = w.build();
  }
  const Document document = Document::fromBytes(inner);
  std::optional<Document> current;
  Value value = document.root();
  int levels = 0;
  while (value.kind() == Kind::data) {
    // The inner document is taken from value before current is replaced, because value still
    // belongs to the previous one. Moving it into current keeps it alive after this local ends
    // with the turn.
    std::optional<Document> nested = value.nested();
    if (!nested) break;
    current = std::move(nested);
    value = current->root();
    ++levels;
  }
  // The first nested document is L9 and the eighth is L2. The data in L2 still holds L1, but
  // nested() gives nothing there, so the loop ends with value being data.
  EXPECT_EQ(levels, 8);  // as the JSON writer: 8 levels below the input, then plain data
  EXPECT_EQ(value.kind(), Kind::data);

  arcsift::Options plain;
  // With the option off, even data that does hold a property list is left as plain data.
  plain.nestedPropertyLists = false;
  EXPECT_FALSE(Document::fromBytes(inner, plain).root().nested().has_value());
  // The bytes begin like a binary property list but stop after one more byte. nested() answers
  // such data with no document, and not with an exception.
  const std::vector<std::uint8_t> notAList{'b', 'p', 'l', 'i', 's', 't', '0', '0', 1};
  BinaryPlistWriter w;
  w.data(notAList);
  EXPECT_FALSE(Document::fromBytes(w.build()).root().nested().has_value());
}

TEST(LibraryValues, NestedAnswersTheSameDocumentEachTime) {
  std::vector<std::uint8_t> inner;
  {
    BinaryPlistWriter w;
    w.array({w.string("a"), w.string("b")});
    inner = w.build();
  }
  BinaryPlistWriter w;
  w.data(inner);
  const Document document = Document::fromBytes(w.build());
  std::optional<Document> first = document.root().nested();
  std::optional<Document> second = document.root().nested();
  ASSERT_TRUE(first && second);
  // Two separate decodes would give equal content but different objects. Equal Values show that
  // both calls lead to the same decoded document.
  EXPECT_EQ(first->root(), second->root());
  EXPECT_EQ(first->root().element(1), second->root().element(1));
  // A nested document outlives the Document that holds its data.
  std::optional<Document> kept;
  {
    const Document shortLived = Document::fromBytes(w.build());
    // Only the nested Document leaves the block. It must keep alive what its values need once
    // shortLived is destroyed.
    kept = shortLived.root().nested();
  }
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->root().element(0).string(), "a");
}

TEST(LibraryText, JsonIsRefusedPastItsBound) {
  BinaryPlistWriter w;
  w.array({w.string("abc")});
  const std::vector<std::uint8_t> bytes = w.build();
  arcsift::Options options;
  // The name stands in front of the message in the error checked below, in the place where a
  // file's path would be.
  options.name = "list";
  options.maxOutput = 6;  // ["abc"] is 7 bytes
  try {
    Document::fromBytes(bytes, options).json();
    ADD_FAILURE() << "a document past its bound was written";
  } catch (const arcsift::Error& error) {
    EXPECT_EQ(error.status(), 1);
    EXPECT_EQ(error.message(), "list: the JSON would take 7 bytes, more than --max-output (6)");
  }
  // The bound does not count the closing newline: the text written is 8 bytes long, yet a bound of
  // 7 lets it through.
  options.maxOutput = 7;
  EXPECT_EQ(Document::fromBytes(bytes, options).json(), "[\"abc\"]\n");
  // Zero does not mean that nothing may be written: the indented text, 11 bytes before its
  // newline, goes out although it is longer than both bounds above.
  options.maxOutput = 0;
  EXPECT_EQ(Document::fromBytes(bytes, options).json(2), "[\n  \"abc\"\n]\n");
  // The default follows the input's size: 64 times it plus 64 MiB.
  EXPECT_EQ(Document::fromBytes(bytes).json(), "[\"abc\"]\n");
}

// ---- Text forms ----

TEST(LibraryText, TreeAndJsonAreWhatTheProgramsWrite) {
  // The example exists as a binary and as an XML file, and both must match the programs byte for
  // byte.
  for (const std::string& path : {kExample, kExampleXml}) {
    const Document document = Document::fromFile(path);
    // The argument list begins with the program's own name, as argv does, and the path follows.
    auto tree = test_support::runProcess(kArcsift, {"arcsift", path});
    ASSERT_EQ(tree.status, 0) << path;
    EXPECT_EQ(document.tree(), tree.out) << path;
    EXPECT_EQ(arcsift::treeOfFile(path), tree.out) << path;
    // These are no indent, a common one and the widest that is accepted. An indent of 17 is
    // refused at the end of the test.
    for (int indent : {0, 2, 16}) {
      auto json = test_support::runProcess(
          kArcsiftJson, {"arcsift-json", "--indent", std::to_string(indent), path});
      ASSERT_EQ(json.status, 0) << path;
      EXPECT_EQ(document.json(indent), json.out) << path << " indent " << indent;
    }
  }
  const std::vector<std::uint8_t> plain = everyPlainKind();
  // The programs need a file to open, so the bytes go to a temporary one, while the library
  // decodes them from memory.
  test_support::TemporaryFile file(plain);
  auto json = test_support::runProcess(kArcsiftJson, {"arcsift-json", file.path()});
  EXPECT_EQ(Document::fromBytes(plain).json(), json.out);
  EXPECT_THROW(Document::fromFile(kExample).json(17), std::invalid_argument);
}

TEST(LibraryText, BytesAndFileGiveTheSameDocument) {
  const std::string text = *test_support::readWholeFile(kExample);
  const Document fromFile = Document::fromFile(kExample);
  const Document fromBytes = fromText(text);
  EXPECT_EQ(fromBytes.tree(), fromFile.tree());
  EXPECT_EQ(fromBytes.json(2), fromFile.json(2));
  EXPECT_EQ(arcsift::treeOfBytes(bytesOf(text)), fromFile.tree());
  EXPECT_EQ(fromFile.name(), kExample);
  // Bytes have no path, so without a name in the options the document gets this default, while one
  // read from a file is named by the path it was given.
  EXPECT_EQ(fromBytes.name(), "<bytes>");
}

// Each piece is appended before write() returns, so nothing relies on the view afterwards.
// Counting the pieces lets a test tell streamed output from a single large write.
struct CollectingSink : arcsift::Sink {
  std::string text;
  std::size_t pieces = 0;
  void write(std::string_view piece) override {
    text += piece;
    ++pieces;
  }
};

TEST(LibraryText, SinksAndDescriptorsStreamTheSameText) {
  // Enough placeholders that the tree takes several 64 KiB pieces.
  std::vector<std::string> objects{ka::object(2, {{"items", ka::uid(3)}}),
                                   ka::classDescription("LibraryBig")};
  std::vector<std::string> refs;
  // Entries 1 to 4 are the holder, its class, the array and the array's class. String i is
  // therefore entry 5 + i, and the last is 3,004.
  for (int i = 0; i < 3000; ++i) refs.push_back(ka::uid(5 + static_cast<std::uint64_t>(i)));
  objects.push_back(ka::object(4, {{"NS.objects", ka::array(refs)}}));
  objects.push_back(ka::classDescription("NSArray"));
  for (int i = 0; i < 3000; ++i) {
    objects.push_back(ka::string("an element with a long text, number " + std::to_string(i)));
  }
  const Document document = fromText(ka::keyedArchive(objects));
  const std::string tree = document.tree();
  // 2 << 16 is 131,072 bytes, two full pieces of 64 KiB. A longer tree needs a third piece, which
  // is what the check on sink.pieces relies on.
  ASSERT_GT(tree.size(), 2u << 16);
  CollectingSink sink;
  document.writeTree(sink);
  EXPECT_EQ(sink.text, tree);
  EXPECT_GT(sink.pieces, 2u);
  CollectingSink jsonSink;
  document.writeJson(jsonSink, 1);
  EXPECT_EQ(jsonSink.text, document.json(1));

  test_support::TemporaryDirectory directory;
  const std::string path = directory.pathOf("tree.txt");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // The descriptor stays the caller's: the test opens it, hands it over for writing and closes it,
  // and only then reads the file back.
  document.writeTree(fd);
  ::close(fd);
  EXPECT_EQ(test_support::readWholeFile(path), tree);
}

TEST(LibraryText, ASinkThatThrowsStopsTheWritingWithItsOwnException) {
  struct Refusing : arcsift::Sink {
    int calls = 0;
    void write(std::string_view) override {
      ++calls;
      throw std::runtime_error("sink refused");
    }
  } sink;
  const Document document = Document::fromFile(kExample);
  try {
    document.writeJson(sink);
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "sink refused");
  }
  // After the throw the writer must not turn to the sink again, for instance to hand over text
  // still in its buffer.
  EXPECT_EQ(sink.calls, 1);
}

TEST(LibraryText, JsonLinesAreWhatArcsiftJsonWritesForSeveralFiles) {
  const Document document = fromText(ka::keyedArchive({ka::string("first")}));
  CollectingSink sink;
  document.writeJsonLine(sink, "a\"b.plist");
  arcsift::writeJsonErrorLine(sink, "bad\xff.plist",
                              arcsift::Error(arcsift::ErrorKind::unreadable, "it \"failed\""));
  // Each record ends with a newline, so the two can be read one by one. Quotes in names and
  // messages are escaped. The byte FF cannot occur in UTF-8, so it is replaced by U+FFFD, which is
  // EF BF BD. The status 66 follows from ErrorKind::unreadable.
  EXPECT_EQ(sink.text,
            "{\"file\":\"a\\\"b.plist\",\"value\":{\"root\":\"first\"}}\n"
            "{\"file\":\"bad\xEF\xBF\xBD.plist\",\"error\":{\"status\":66,\"message\":"
            "\"it \\\"failed\\\"\"}}\n");
  // A line is refused for its size before anything of it is written.
  arcsift::Options small;
  // The value alone, {"root":"first"}, takes 16 bytes, so a bound of 5 refuses it. The empty sink
  // shows that the size is worked out before the first write, which spares the reader of the lines
  // half a record.
  small.maxOutput = 5;
  CollectingSink refused;
  EXPECT_THROW(fromText(ka::keyedArchive({ka::string("first")}), small).writeJsonLine(refused, "x"),
               arcsift::Error);
  EXPECT_EQ(refused.text, "");
}

TEST(LibraryText, ClassChainsAreAnOptionOfTheJson) {
  const std::string archive =
      ka::keyedArchive({ka::object(2), ka::classDescription("MyView", {"NSView", "NSObject"})});
  arcsift::Options options;
  options.classChains = true;
  // Chains are left out unless asked for. With the option on, $classes stands between $class and
  // $id, and the rest of the text is the same.
  EXPECT_EQ(fromText(archive).json(), "{\"root\":{\"$class\":\"MyView\",\"$id\":1}}\n");
  EXPECT_EQ(fromText(archive, options).json(),
            "{\"root\":{\"$class\":\"MyView\",\"$classes\":[\"MyView\",\"NSView\","
            "\"NSObject\"],\"$id\":1}}\n");
}

// Class chains count against the bound: placeholders of one description name its chain
// each, however few bytes the archive spends on it.
TEST(LibraryText, ClassChainsCountAgainstTheBound) {
  // The first entry is only reserved here, since the array's references are collected in the loop.
  // It is replaced afterwards, which keeps it at number 1.
  std::vector<std::string> objects{ka::array({})};
  std::vector<std::string> members;
  constexpr std::size_t kPlaceholders = 50;
  for (std::size_t i = 0; i < kPlaceholders; ++i) {
    // The array is entry 1 and the placeholders are 2 to 51, so their shared class description is
    // entry 52, which is kPlaceholders + 2.
    objects.push_back(ka::object(kPlaceholders + 2));
    members.push_back(ka::uid(i + 2));
  }
  objects.front() = ka::array(members);
  // The description stores 20 names of 100 letters once, but the JSON repeats them for each of the
  // 50 placeholders: 100,000 letters of output from 2,000 in the archive.
  objects.push_back(
      ka::classDescription("MyView", std::vector<std::string>(20, std::string(100, 'S'))));
  const std::string archive = ka::keyedArchive(objects);
  arcsift::Options options;
  options.classChains = true;
  // The newline is taken off because the bound does not count it. One byte less than this size is
  // refused and exactly this size passes, so a count that left out the chains would fail the first
  // of the two checks.
  const std::size_t size = fromText(archive, options).json().size() - 1;
  options.maxOutput = size - 1;
  EXPECT_THROW(fromText(archive, options).json(), arcsift::Error);
  options.maxOutput = size;
  EXPECT_EQ(fromText(archive, options).json().size(), size + 1);
}

TEST(LibraryText, ADescriptorIsReadOnceFromWhereItStands) {
  const std::string archive = ka::keyedArchive({ka::string("piped")});
  test_support::TemporaryFile file("skip" + archive);
  const int fd = ::open(file.path().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The offset is set past the four bytes of "skip". Reading from the start of the file would meet
  // them first and find no property list.
  ASSERT_EQ(::lseek(fd, 4, SEEK_SET), 4);
  arcsift::Options options;
  options.name = "-";
  EXPECT_EQ(Document::fromDescriptor(fd, options).json(), "{\"root\":\"piped\"}\n");
  // At its end now: nothing more to read, which is no property list.
  try {
    // The first call read up to the end and did not put the offset back, so this one gets no
    // bytes. That is reported as no property list, not as a file that cannot be read.
    Document::fromDescriptor(fd, options);
    ADD_FAILURE() << "read the descriptor twice";
  } catch (const arcsift::Error& error) {
    EXPECT_EQ(error.kind(), arcsift::ErrorKind::notPropertyList);
    EXPECT_EQ(error.message().rfind("-: not a property list: ", 0), 0u) << error.message();
  }
  ::close(fd);
  // Bytes that cannot begin a property list end an endless stream.
  const int zeros = ::open("/dev/zero", O_RDONLY);
  ASSERT_GE(zeros, 0);
  EXPECT_THROW(Document::fromDescriptor(zeros, options), arcsift::Error);
  ::close(zeros);
  try {
    Document::fromDescriptor(-1, options);
    ADD_FAILURE() << "read a negative descriptor";
  } catch (const arcsift::Error& error) {
    EXPECT_EQ(error.status(), 66);
  }
}

TEST(LibraryText, ADescriptorSinkReportsWhatTheProgramsReport) {
  struct Case {
    int fd;
    std::string message;
  };
  const int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  // The two messages carry the system's texts for EBADF and ENOSPC. The full device opens normally
  // and fails only once something is written.
  const Case cases[] = {{-1, "write error: Bad file descriptor"},
                        {full, "write error: No space left on device"}};
  for (const Case& c : cases) {
    arcsift::DescriptorSink sink(c.fd);
    try {
      Document::fromFile(kExample).writeJson(sink);
      ADD_FAILURE() << c.message;
    } catch (const arcsift::Error& error) {
      EXPECT_EQ(error.kind(), arcsift::ErrorKind::writeFailed);
      EXPECT_EQ(error.message(), c.message);
    }
  }
  ::close(full);
  test_support::TemporaryDirectory directory;
  const std::string path = directory.pathOf("out.json");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // The file is read back while this sink still exists, so the text must have been written when
  // writeJson returns and may not wait for the sink's destructor.
  arcsift::DescriptorSink sink(fd);
  Document::fromFile(kExample).writeJson(sink, 2);
  ::close(fd);
  EXPECT_EQ(test_support::readWholeFile(path), Document::fromFile(kExample).json(2));
}

// A file mapped at the caller's asking is the program's: a truncation under its writing is
// the change it reports, after the text written. A file read is a copy that nothing changes.
TEST(LibraryFiles, AMappedFileTruncatedWhileWrittenIsAChangeAndAReadOneIsNot) {
  // A string of 6 MiB in a binary archive: the file is mapped, and the decoded string is a
  // view of the mapping, which the JSON reads.
  BinaryPlistWriter w;
  // $null is entry 0 and the string entry 1, the one that $top names. The text is ASCII, one byte
  // a letter, so the stored bytes can serve as the decoded string without conversion.
  const auto objects = w.array({w.ascii("$null"), w.ascii(std::string(6u << 20, 'y'))});
  const auto top = w.dictionary({{w.ascii("root"), w.uid(1)}});
  w.dictionary({{w.ascii("$archiver"), w.ascii("NSKeyedArchiver")},
                {w.ascii("$version"), w.integer(100000)},
                {w.ascii("$objects"), objects},
                {w.ascii("$top"), top}});
  const auto list = w.build();
  for (const bool mapped : {true, false}) {
    test_support::TemporaryFile file(std::span<const std::uint8_t>(list.data(), list.size()));
    arcsift::Options options;
    options.mapLargeFiles = mapped;
    const Document document = Document::fromFile(file.path(), options);
    // The document is already decoded, so only the writing can still notice the truncation.
    // Touching mapped pages past the new end of the file raises SIGBUS, which would end the
    // process if the library did not deal with it.
    file.truncate(0);
    CollectingSink sink;
    try {
      document.writeJsonLine(sink, "f");
      // This line is reached only when nothing was thrown, which is right for the copy alone. The
      // handler below makes the opposite check for the mapping.
      EXPECT_FALSE(mapped) << "a truncated mapping wrote as if whole";
      EXPECT_EQ(sink.text,
                "{\"file\":\"f\",\"value\":{\"root\":\"" + std::string(6u << 20, 'y') + "\"}}\n");
    } catch (const arcsift::Error& error) {
      EXPECT_TRUE(mapped) << error.message();
      EXPECT_EQ(error.kind(), arcsift::ErrorKind::changedWhileRead);
      EXPECT_EQ(error.message(), file.path() + ": the file changed while it was being read");
      // The line went out whole, the lost pages as zeros: the error record follows it.
      ASSERT_FALSE(sink.text.empty());
      EXPECT_EQ(sink.text.back(), '\n');
      // A single newline, at the very end, means that the line is complete and that an error
      // record written next starts on a line of its own.
      EXPECT_EQ(std::count(sink.text.begin(), sink.text.end(), '\n'), 1);
    }
  }
}

// The date rule that the JSON writes, for callers that make date values of their own.
TEST(LibraryDates, TextAndCivilDateAreTheJsonsOwn) {
  struct Case {
    double seconds;
    std::optional<std::string> text;
  };
  // Seconds count from the start of 2001. A quarter second before it belongs to the previous day,
  // with the fraction counted upwards, hence .75. Year 1 begins 730,485 days earlier, which times
  // 86,400 gives 63,113,904,000. A date past year 9999 and a value that is not a number have no
  // text.
  const Case cases[] = {
      {0, "2001-01-01T00:00:00Z"},
      {-0.25, "2000-12-31T23:59:59.75Z"},
      {0.1, "2001-01-01T00:00:00.1Z"},
      {-63113904000.0, "0001-01-01T00:00:00Z"},
      {4.0e11, std::nullopt},  // past year 9999
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(arcsift::dateText(c.seconds), c.text) << c.seconds;
    if (!c.text) continue;
    // Exactly what a document holding the date writes.
    char digits[32];
    // to_chars writes the shortest digits that read back as the same double, so the archive holds
    // exactly c.seconds. It adds no terminating zero, which is why the view below takes its length
    // from end.
    const auto end = std::to_chars(digits, digits + sizeof digits, c.seconds).ptr;
    const Document document = fromText(ka::keyedArchive(
        {ka::object(2, {{"NS.time", ka::real(std::string_view(digits, end - digits))}}),
         ka::classDescription("NSDate")}));
    EXPECT_EQ(document.json(), "{\"root\":{\"$date\":\"" + *c.text + "\"}}\n");
  }
  struct Day {
    std::int64_t days;
    std::int64_t year;
    unsigned month, day;
  };
  // These days count from 1970-01-01, not from 2001 as the seconds above do; 11,323 is the
  // distance between the two. The others cover the day before the start, the leap day of 2000 and
  // both ends of the years 1 to 9999.
  const Day days[] = {{0, 1970, 1, 1},      {11323, 2001, 1, 1}, {-1, 1969, 12, 31},
                      {11016, 2000, 2, 29}, {-719162, 1, 1, 1},  {2932896, 9999, 12, 31}};
  for (const Day& d : days) {
    const arcsift::CivilDate date = arcsift::civilDateOfDays(d.days);
    EXPECT_EQ(date.year, d.year) << d.days;
    EXPECT_EQ(date.month, d.month) << d.days;
    EXPECT_EQ(date.day, d.day) << d.days;
  }
  // A day count too large to give a date is refused with an exception, so a caller that passes
  // unchecked input has to expect one.
  EXPECT_THROW(arcsift::civilDateOfDays(std::numeric_limits<std::int64_t>::max()),
               std::out_of_range);
}

// Both programs say one thing of an output that cannot be written, as the library does.
TEST(Programs, AFullOutputDeviceIsAWriteError) {
  test_support::TemporaryDirectory dir;
  const std::string archive = dir.writeFile("a.plist", ka::keyedArchive({ka::string("x")}));
  test_support::ProcessOptions toFullDevice;
  // Only the child's standard output goes to the full device. Its error stream is still collected,
  // which is where the message is looked for.
  toFullDevice.output = test_support::StandardOutput::DeviceFull;
  for (const auto& [program, name] :
       {std::pair{kArcsift, "arcsift"}, {kArcsiftJson, "arcsift-json"}}) {
    const test_support::ProcessResult outcome =
        test_support::runProcess(program, {name, archive}, toFullDevice);
    EXPECT_EQ(outcome.status, 74) << name;
    EXPECT_EQ(outcome.err, std::string(name) + ": write error: No space left on device\n");
  }
}

// True when arcsift's message is its restart failing on a class name that it cannot
// register: the one failure that the library's one-pass decode does not share.
bool failsOnClassName(const test_support::ProcessResult& run) {
  // Both conditions are needed: status 1 also belongs to other unhandled exceptions, and the text
  // tells this one apart.
  return run.status == 1 && run.err.find("cannot decode object of class (") != std::string::npos;
}

// Every archive of the corpus: the tree and the JSON equal what the programs write, or the
// failure is theirs, status and message; where arcsift fails only on a class name, the
// library prints a tree.
TEST(LibraryText, CorpusMatchesThePrograms) {
  const auto files = test_support::corpusFiles();
  if (files.empty()) GTEST_SKIP() << "no corpus at " << test_support::corpusRoot();
  for (const auto& file : files) {
    const std::string path = file.path.string();
    // The program runs first, so its result is at hand whichever way the library's call ends.
    // Should one side fail and the other not, the status checks below report it.
    auto tree = test_support::runProcess(kArcsift, {"arcsift", path});
    try {
      const std::string text = arcsift::treeOfFile(path);
      if (failsOnClassName(tree)) {
        // The program stopped before it had a tree, so there is no text to compare with, and the
        // check is only that the library gave one.
        EXPECT_NE(text, "") << path;
      } else {
        EXPECT_EQ(text, tree.out) << path;
        EXPECT_EQ(tree.status, 0) << path;
      }
    } catch (const arcsift::Error& error) {
      EXPECT_EQ(error.status(), tree.status) << path;
      // The programs print their own name, the library's message and a newline, so the message can
      // be compared in full.
      EXPECT_EQ("arcsift: " + error.message() + "\n", tree.err) << path;
    }
    auto json = test_support::runProcess(kArcsiftJson, {"arcsift-json", path});
    try {
      const Document document = Document::fromFile(path);
      EXPECT_EQ(document.json(), json.out) << path;
      // A plain list has JSON but no tree, so the tree is compared only where arcsift printed one.
      // Where it failed on a class name, the two ways of getting a tree from the library are
      // compared with each other.
      if (tree.status == 0) {
        EXPECT_EQ(document.tree(), tree.out) << path;
      } else if (document.isKeyedArchive() && failsOnClassName(tree)) {
        EXPECT_EQ(document.tree(), arcsift::treeOfFile(path)) << path;
      }
    } catch (const arcsift::Error& error) {
      EXPECT_EQ(error.status(), json.status) << path;
      EXPECT_EQ("arcsift-json: " + error.message() + "\n", json.err) << path;
    }
  }
}

// ---- Failures ----

std::string errorOf(const std::function<void()>& call, int& status) {
  // Message and status are left for the caller to judge, so a call that throws nothing is no
  // failure here: it gives status 0 and a text that no case expects. Exceptions of other types
  // pass through.
  try {
    call();
  } catch (const arcsift::Error& error) {
    status = error.status();
    EXPECT_STREQ(error.what(), error.message().c_str());
    return error.message();
  }
  status = 0;
  return "(no error)";
}

TEST(LibraryErrors, EveryStatusWithItsMessage) {
  test_support::TemporaryDirectory directory;
  const std::string missing = directory.pathOf("missing.plist");
  const std::string folder = directory.makeDirectory("folder");
  const std::string notPlist = directory.writeFile("text.plist", "hello");
  // $class refers to a string, not to a class description.
  const std::string damaged = ka::keyedArchive({ka::object(2), ka::string("not a class")});
  BinaryPlistWriter plainWriter;
  plainWriter.integer(7);
  const std::vector<std::uint8_t> plain = plainWriter.build();
  // The name replaces the default for bytes and must appear at the head of the message in the case
  // that uses it.
  arcsift::Options named;
  named.name = "memory";

  struct Case {
    const char* what;
    std::function<void()> call;
    int status;
    std::string message;
  };
  // The same text file gives two messages: a Document may be a plain list, so it is called no
  // property list, while treeOfFile needs an archive and says that instead. The damaged archive
  // has status 1, not 65, because its list can be read and only the decoding of its objects fails.
  const std::vector<Case> cases{
      {"missing file", [&] { Document::fromFile(missing); }, 66,
       missing + ": No such file or directory"},
      {"missing file, tree", [&] { arcsift::treeOfFile(missing); }, 66,
       missing + ": No such file or directory"},
      {"directory", [&] { Document::fromFile(folder); }, 66, folder + ": Is a directory"},
      {"name not UTF-8", [&] { Document::fromFile("bad\xFF.plist"); }, 66,
       "file name is not valid UTF-8"},
      {"name not UTF-8, tree", [&] { arcsift::treeOfFile("bad\xFF.plist"); }, 66,
       "file name is not valid UTF-8"},
      {"not a property list", [&] { Document::fromFile(notPlist); }, 65,
       notPlist + ": not a property list: line 1, column 1: syntax error"},
      {"not a keyed archive, tree", [&] { arcsift::treeOfFile(notPlist); }, 65,
       notPlist + ": not a keyed archive: line 1, column 1: syntax error"},
      {"plain list, tree", [&] { Document::fromBytes(plain, named).tree(); }, 65,
       "memory: not a keyed archive: the top level is not a dictionary"},
      {"damaged archive", [&] { fromText(damaged); }, 1,
       "unhandled exception: damaged archive: object 1: $class is not a class description"},
      {"write error",
       [&] {
         const int fd = ::open("/dev/full", O_WRONLY);
         ASSERT_GE(fd, 0);
         // The descriptor is closed on both ways out. The handler rethrows, since errorOf needs to
         // see the original exception.
         try {
           Document::fromFile(kExample).writeJson(fd);
         } catch (...) {
           ::close(fd);
           throw;
         }
         ::close(fd);
       },
       74, "write error: No space left on device"},
  };
  for (const Case& c : cases) {
    // No case expects -1, and errorOf uses 0 for a call without an error, so a status that was
    // left unset could not pass.
    int status = -1;
    EXPECT_EQ(errorOf(c.call, status), c.message) << c.what;
    EXPECT_EQ(status, c.status) << c.what;
  }
}

// ---- Threads ----

// Archives whose placeholder classes are new to the process, decoded on several threads at
// once (all meeting the same missing classes in the same round), each printed and written
// as JSON, against texts known in advance and against each other.
TEST(LibraryThreads, DifferentDocumentsOnSeveralThreadsAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 6;
  // The expected texts of the example are made on this thread before the others start. The threads
  // then only read these strings, which needs no lock.
  const std::string example = *test_support::readWholeFile(kExample);
  const std::string exampleTree = Document::fromFile(kExample).tree();
  const std::string exampleJson = Document::fromFile(kExample).json(2);
  // The barrier releases the threads together once all eight have arrived, so that their decodes
  // of one round overlap.
  std::barrier start(kThreads);
  // Each thread writes to a string of its own and the vector is not resized meanwhile, so no lock
  // is needed. The strings are read after the joins.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The number t is copied, because the loop changes its variable while the thread runs; the
    // rest is shared by reference.
    threads.emplace_back([&, t] {
      std::string& failure = failures[static_cast<std::size_t>(t)];
      for (int round = 0; round < kRounds; ++round) {
        // The class names depend on the round alone, so all the threads meet the same two new
        // classes together. The label depends on the thread, so data that strayed from one
        // document into another would show in the text.
        const std::string outer = "LibraryRacer" + std::to_string(round);
        const std::string inner = "LibraryInner" + std::to_string(round);
        const std::string label = "thread " + std::to_string(t);
        const std::string archive =
            ka::keyedArchive({ka::object(2, {{"label", ka::string(label)}, {"part", ka::uid(3)}}),
                              ka::classDescription(outer), ka::object(4, {{"back", ka::uid(1)}}),
                              ka::classDescription(inner)});
        start.arrive_and_wait();
        // An exception that left the thread's function would end the process. Catching it here
        // also keeps the thread in the loop, so that the others are not left waiting at the
        // barrier in the next round.
        try {
          const Document document = fromText(archive);
          const std::string tree = document.tree();
          // The inner object points back to entry 1, the outer one. The tree marks this as
          // recursion, and the JSON below writes it as a $ref to the $id given before.
          const std::string expectedTree = outer + "\n  label\n      " + label +
                                           "\n  part\n      " + inner +
                                           "\n        back\n            (recursion)\n";
          if (tree != expectedTree) failure += "tree: " + tree + "\n";
          const std::string json = document.json();
          const std::string expectedJson =
              "{\"root\":{\"$class\":\"" + outer + "\",\"$id\":1,\"label\":\"" + label +
              "\",\"part\":{\"$class\":\"" + inner + "\",\"$id\":3,\"back\":{\"$ref\":1}}}}\n";
          if (json != expectedJson) failure += "json: " + json + "\n";
          if (arcsift::treeOfBytes(bytesOf(archive)) != expectedTree) failure += "treeOfBytes\n";
          // Each thread decodes the example afresh in each round, so known classes are also
          // decoded while other threads bring in new ones.
          const Document shared = fromText(example);
          if (shared.tree() != exampleTree) failure += "example tree\n";
          if (shared.json(2) != exampleJson) failure += "example json\n";
        } catch (const std::exception& error) {
          failure += std::string("exception: ") + error.what() + "\n";
        }
      }
    });
  }
  // The joins come before the checks: they make the threads' writes to failures visible here.
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[static_cast<std::size_t>(t)], "") << "thread " << t;
  }
}

}  // namespace
