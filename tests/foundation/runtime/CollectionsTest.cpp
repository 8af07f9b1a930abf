// Dictionaries decoded from small archives: which keys are one key (equal by value) and
// which stay apart, in small dictionaries (searched in order) and large ones (hashed); and
// which members of a set are one member.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "foundation/archive/KeyedUnarchiver.h"
#include "foundation/runtime/Collections.h"
#include "foundation/runtime/PlatformClasses.h"
#include "foundation/runtime/Text.h"
#include "foundation/runtime/Values.h"
#include "tests/support/BinaryPlistWriter.h"
#include "tests/support/KeyedArchiveXml.h"

namespace {

using foundation::NSDictionary;
using foundation::NSKeyedUnarchiver;
using foundation::NSObject;
using test_support::BinaryPlistWriter;

std::unique_ptr<NSKeyedUnarchiver> open(std::string_view bytes) {
  auto unarchiver =
      std::make_unique<NSKeyedUnarchiver>(foundation::platformClasses().NSKeyedUnarchiver);
  unarchiver->initForReadingWithData(foundation::dataWithBytes(
      {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
  return unarchiver;
}

const NSDictionary& asDictionary(const NSObject* object) {
  EXPECT_NE(object, nullptr);
  EXPECT_EQ(object->family(), foundation::ObjectFamily::Dictionary);
  return static_cast<const NSDictionary&>(*object);
}

// Each entry as "KEY = VALUE", in the dictionary's own order.
std::vector<std::string> entryTexts(const NSDictionary& dictionary) {
  std::vector<std::string> texts;
  for (const auto& [key, value] : dictionary.entries()) {
    texts.push_back(key->description() + " = " + value->description());
  }
  return texts;
}

// Keys that differ only in their UTF-16 code units: lone surrogates and U+FFFD.
TEST(DictionaryKeys, LoneSurrogatesAreKeysOfTheirOwn) {
  for (std::size_t padding : {0, 16}) {
    // $objects: 0 $null, 1 the dictionary, 2 its class, then `padding` ASCII keys, the
    // surrogate keys, the values; a second U+D800 is a distinct object equal to the first.
    BinaryPlistWriter w;
    std::vector<BinaryPlistWriter::Ref> objects{
        w.ascii("$null"), 0, w.dictionary({{w.ascii("$classname"), w.ascii("NSDictionary")}})};
    std::vector<BinaryPlistWriter::Ref> keys, values;
    std::vector<std::u16string> keyTexts;
    for (std::size_t i = 0; i < padding; ++i) keyTexts.push_back(u"k" + std::u16string(i + 1, 'x'));
    for (const char16_t* text : {u"\xD800", u"\xDFFF", u"\xFFFD", u"\xDBFF", u"\xD800"}) {
      keyTexts.push_back(text);
    }
    for (std::size_t i = 0; i < keyTexts.size(); ++i) {
      keys.push_back(w.uid(objects.size()));
      objects.push_back(w.utf16(keyTexts[i]));
      values.push_back(w.integer(static_cast<std::int64_t>(i)));
    }
    objects[1] = w.dictionary({{w.ascii("$class"), w.uid(2)},
                               {w.ascii("NS.keys"), w.array(keys)},
                               {w.ascii("NS.objects"), w.array(values)}});
    BinaryPlistWriter::Ref objectsArray = w.array(objects);
    BinaryPlistWriter::Ref top = w.dictionary({{w.ascii("root"), w.uid(1)}});
    w.dictionary({{w.ascii("$objects"), objectsArray}, {w.ascii("$top"), top}});
    const BinaryPlistWriter::Bytes bytes = w.build();

    auto u = open({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    const NSDictionary& dictionary = asDictionary(u->decodeObjectForKey("root"));
    ASSERT_EQ(dictionary.count(), padding + 4) << padding;
    // The later U+D800 replaced the value of the first and kept its place.
    const std::pair<std::string, std::size_t> expected[] = {
        {"\xED\xA0\x80", padding + 4},
        {"\xED\xBF\xBF", padding + 1},
        {"\xEF\xBF\xBD", padding + 2},
        {"\xED\xAF\xBF", padding + 3},
    };
    for (std::size_t i = 0; i < std::size(expected); ++i) {
      const auto& [key, value] = dictionary.entries()[padding + i];
      EXPECT_EQ(foundation::asString(key)->text(), expected[i].first) << padding << " " << i;
      EXPECT_EQ(value->description(), std::to_string(expected[i].second)) << padding << " " << i;
      // Found by a string of the same code units that is not the stored key.
      foundation::NSString probe(foundation::platformClasses().NSString, expected[i].first);
      EXPECT_EQ(dictionary.objectForKey(&probe), value) << padding << " " << i;
    }
  }
}

TEST(DictionaryKeys, EqualValuesOfEveryValueClassAreOneKey) {
  using namespace test_support;
  const std::string uuid = data("Ctlj\nunWEQM+IlrOHsygMNA=="),
                    zeroUuid = data("AAAAAAAAAAAAAAAAAAAAAA==");
  // Without padding every key is placed by searching the entries in order (the index is
  // built at 16 entries, when only the two looping URLs are left); with 16 padding keys
  // first, every key is placed through the index; with 5,000, through an index that has
  // doubled many times, its probes crossing long runs of occupied slots.
  for (std::size_t padding : {0, 16, 5000}) {
    std::vector<std::string> objects{classDescription("NSDictionary"), classDescription("NSURL")};
    auto add = [&](std::string value) {
      objects.push_back(std::move(value));
      return std::uint64_t{objects.size()};  // its UID: $objects[0] is $null
    };
    const std::uint64_t dateClass = add(classDescription("NSDate"));
    const std::uint64_t nullClass = add(classDescription("NSNull"));
    const std::uint64_t uuidClass = add(classDescription("NSUUID"));
    const std::uint64_t relative = add(string("a"));
    auto url = [&](std::uint64_t base) {
      return object(2, {{"NS.base", uid(base)}, {"NS.relative", uid(relative)}});
    };
    auto absolute = [&](std::string_view text) {
      const std::uint64_t string = add(test_support::string(text));
      return object(2, {{"NS.base", uid(0)}, {"NS.relative", uid(string)}});
    };
    const std::uint64_t baseX = add(absolute("http://x/"));
    const std::uint64_t baseX2 = add(absolute("http://x/"));
    const std::uint64_t baseY = add(absolute("http://y/"));

    // Keys in order; each comment names the earlier key it equals. Values are positions.
    const std::vector<std::string> keyObjects = {
        data("AAEC"),                                     // 0
        data("AAEC"),                                     // 1 = 0
        data("AAED"),                                     // 2
        data(""),                                         // 3
        data(""),                                         // 4 = 3
        date("2001-01-01T00:00:00Z"),                     // 5
        object(dateClass, {{"NS.time", real("-0")}}),     // 6 = 5
        object(dateClass, {{"NS.time", real("0.5")}}),    // 7
        object(dateClass, {{"NS.time", real("nan")}}),    // 8
        object(dateClass, {{"NS.time", real("nan")}}),    // 9 = 8
        object(nullClass),                                // 10
        object(nullClass),                                // 11 = 10
        url(0),                                           // 12
        url(0),                                           // 13 = 12
        url(baseX),                                       // 14
        url(baseX2),                                      // 15 = 14: equal bases
        url(baseY),                                       // 16
        object(uuidClass, {{"NS.uuidbytes", uuid}}),      // 17
        object(uuidClass, {{"NS.uuidbytes", uuid}}),      // 18 = 17
        object(uuidClass, {{"NS.uuidbytes", zeroUuid}}),  // 19
        integer(0),                                       // 20: not the date 0
        string("hi"),                                     // 21
        data("aGk="),                                     // 22: "hi" as data
    };
    std::vector<std::string> keys, values;
    for (std::size_t i = 0; i < padding; ++i) {
      keys.push_back(uid(add(string("pad" + std::to_string(i)))));
      values.push_back(integer(-1));
    }
    std::vector<std::uint64_t> keyUids;
    for (std::size_t i = 0; i < keyObjects.size(); ++i) {
      keyUids.push_back(add(keyObjects[i]));
      keys.push_back(uid(keyUids.back()));
      values.push_back(integer(static_cast<std::int64_t>(i)));
    }
    // Two URLs with alike chains of 70 bases: compared 64 bases deep, then by identity, so
    // each is equal only to itself (a chain that loops cannot be decoded at all).
    for (std::int64_t value : {23, 24}) {
      std::uint64_t base = 0;
      for (int depth = 0; depth < 70; ++depth) base = add(url(base));
      keys.push_back(uid(base));
      values.push_back(integer(value));
    }
    // Probes: objects equal to keys, none of them a key itself.
    std::vector<std::string> probes;
    for (const std::string& probe : {data("AAEC"), date("2001-01-01T00:00:00Z"), object(nullClass),
                                     url(baseX2), object(uuidClass, {{"NS.uuidbytes", uuid}})}) {
      probes.push_back(uid(add(probe)));
    }
    const std::uint64_t root =
        add(object(1, {{"NS.keys", array(keys)}, {"NS.objects", array(values)}}));

    auto u = open(keyedArchive(objects, {{"root", uid(root)},
                                         {"probes", array(probes)},
                                         {"firstData", uid(keyUids[0])},
                                         {"firstDate", uid(keyUids[5])}}));
    const NSDictionary& dictionary = asDictionary(u->decodeObjectForKey("root"));
    std::vector<std::string> texts = entryTexts(dictionary);
    ASSERT_GE(texts.size(), padding) << padding;
    texts.erase(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(padding));
    // One entry per group of equal keys, at the first key's place, with the last value.
    std::vector<std::string> expected = {
        "NSData with: 3 Bytes = 1",
        "NSData with: 3 Bytes = 2",
        "NSData with: 0 Bytes = 4",
        "2001-01-01 00:00:00 +0000 = 6",
        "2001-01-01 00:00:00 +0000 = 7",
        "nan seconds since 2001-01-01 00:00:00 +0000 = 9",
        "<null> = 11",
        "a = 13",
        "a -- http://x/ = 15",
        "a -- http://y/ = 16",
        "0AD963BA-7584-40CF-8896-B387B3280C34 = 18",
        "00000000-0000-0000-0000-000000000000 = 19",
        "0 = 20",
        "hi = 21",
        "NSData with: 2 Bytes = 22",
        "DEEP = 23",
        "DEEP = 24",
    };
    std::string deep = "a";
    for (int depth = 0; depth < 69; ++depth) deep += " -- a";
    for (std::string& line : expected) {
      if (line.starts_with("DEEP")) line.replace(0, 4, deep);
    }
    EXPECT_EQ(texts, expected) << padding;
    // The key kept is the first of its group.
    EXPECT_EQ(dictionary.entries()[padding].first, u->decodeObjectForKey("firstData"));
    EXPECT_EQ(dictionary.entries()[padding + 3].first, u->decodeObjectForKey("firstDate"));

    const auto* probeList = u->decodeObjectForKey("probes");
    ASSERT_NE(probeList, nullptr);
    const char* probeValues[] = {"1", "6", "11", "15", "18"};
    std::span<NSObject* const> found =
        static_cast<const foundation::NSArray&>(*probeList).objects();
    ASSERT_EQ(found.size(), std::size(probeValues));
    for (std::size_t i = 0; i < found.size(); ++i) {
      NSObject* value = dictionary.objectForKey(found[i]);
      ASSERT_NE(value, nullptr) << padding << ": " << found[i]->description();
      EXPECT_EQ(value->description(), probeValues[i]) << padding << ": " << found[i]->description();
    }
    // Every padding key is found by an equal string that is not the key, and a string that
    // is no key is not.
    const foundation::Class* stringClass = foundation::platformClasses().NSString;
    for (std::size_t i = 0; i < padding; ++i) {
      const std::string text = "pad" + std::to_string(i);  // the probe views it
      foundation::NSString probe(stringClass, text);
      const NSObject* value = dictionary.objectForKey(&probe);
      ASSERT_NE(value, nullptr) << padding << " " << i;
      EXPECT_EQ(value->description(), "-1") << padding << " " << i;
    }
    for (const char* absent : {"pad", "hi ", "pad-1", "a"}) {
      foundation::NSString probe(stringClass, absent);
      EXPECT_EQ(dictionary.objectForKey(&probe), nullptr) << padding << " " << absent;
    }
  }
}

// Each element's description, in the list's own order.
std::vector<std::string> elementTexts(const NSObject* list) {
  EXPECT_NE(list, nullptr);
  std::vector<std::string> texts;
  if (list == nullptr) return texts;
  for (const NSObject* element : static_cast<const foundation::ElementList&>(*list).objects()) {
    texts.push_back(element->description());
  }
  return texts;
}

// Members named by the expected lists below: `padding` distinct strings first, so that a
// large list finds its members through the index.
std::vector<std::string> withPadding(std::size_t padding, std::vector<std::string> texts) {
  std::vector<std::string> padded;
  for (std::size_t i = 0; i < padding; ++i) padded.push_back("pad" + std::to_string(i));
  padded.insert(padded.end(), texts.begin(), texts.end());
  return padded;
}

// Encoded sets and ordered sets, in both forms, keep the first of each group of equal
// members at its place; arrays, which share the decoding, keep every element.
TEST(SetMembers, EncodedSetsKeepTheFirstOfEqualMembers) {
  using namespace test_support;
  const struct {
    const char* className;
    bool distinct;
  } classes[] = {{"NSSet", true},        {"NSMutableSet", true},
                 {"NSOrderedSet", true}, {"NSMutableOrderedSet", true},
                 {"NSArray", false},     {"NSMutableArray", false}};
  for (const auto& [className, distinct] : classes) {
    for (std::size_t padding : {0, 40}) {
      for (bool indexed : {false, true}) {
        SCOPED_TRACE(std::string(className) + " " + std::to_string(padding) +
                     (indexed ? " indexed" : " NS.objects"));
        std::vector<std::string> objects{classDescription(className)};
        auto add = [&](std::string value) {
          objects.push_back(std::move(value));
          return std::uint64_t{objects.size()};
        };
        std::vector<std::uint64_t> members;
        for (std::size_t i = 0; i < padding; ++i) {
          members.push_back(add(string("pad" + std::to_string(i))));
        }
        const std::uint64_t firstB = add(string("b"));
        members.push_back(firstB);
        members.push_back(add(string("a")));
        members.push_back(add(string("b")));  // equal to the first "b", another object
        members.push_back(firstB);            // the first "b" itself again
        members.push_back(add(integer(1)));
        members.push_back(add(real("1")));  // equal to the integer 1
        members.push_back(add(data("AAE=")));
        members.push_back(add(data("AAE=")));
        members.push_back(add(string("a")));
        std::vector<std::string> fields;
        std::vector<Field> form;
        for (std::size_t i = 0; i < members.size(); ++i) {
          if (indexed) form.push_back({"NS.object." + std::to_string(i), uid(members[i])});
          fields.push_back(uid(members[i]));
        }
        if (!indexed) form.push_back({"NS.objects", array(fields)});
        const std::uint64_t root = add(object(1, form));

        auto u = open(keyedArchive(objects, {{"root", uid(root)}, {"firstB", uid(firstB)}}));
        const NSObject* list = u->decodeObjectForKey("root");
        const std::vector<std::string> expected =
            distinct ? withPadding(padding, {"b", "a", "1", "NSData with: 2 Bytes"})
                     : withPadding(padding, {"b", "a", "b", "b", "1", "1", "NSData with: 2 Bytes",
                                             "NSData with: 2 Bytes", "a"});
        EXPECT_EQ(elementTexts(list), expected);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(static_cast<const foundation::ElementList&>(*list).objects()[padding],
                  u->decodeObjectForKey("firstB"));
        if (distinct) {
          const std::string description = list->description();
          EXPECT_TRUE(description.ends_with("b, a, 1, NSData with: 2 Bytes)}")) << description;
        }
      }
    }
  }
}

// Inline sets and ordered sets of a binary archive: a node named twice, and equal nodes,
// are one member, at the first place.
TEST(SetMembers, InlineSetsKeepTheFirstOfEqualMembers) {
  for (std::size_t padding : {0, 40}) {
    for (bool ordered : {false, true}) {
      SCOPED_TRACE(std::to_string(padding) + (ordered ? " ordered" : ""));
      BinaryPlistWriter w;
      std::vector<BinaryPlistWriter::Ref> members;
      for (std::size_t i = 0; i < padding; ++i)
        members.push_back(w.ascii("pad" + std::to_string(i)));
      BinaryPlistWriter::Ref x = w.ascii("x");
      for (BinaryPlistWriter::Ref member : {x, w.ascii("y"), x, w.ascii("x"), w.utf16(u"x"),
                                            w.integer(2), w.real(2), w.integer(3), w.ascii("y")}) {
        members.push_back(member);
      }
      BinaryPlistWriter::Ref set = ordered ? w.orderedSet(members) : w.set(members);
      BinaryPlistWriter::Ref array = w.array(members);
      BinaryPlistWriter::Ref objects = w.array({w.ascii("$null")});
      BinaryPlistWriter::Ref top = w.dictionary({{w.ascii("root"), set}, {w.ascii("list"), array}});
      w.dictionary({{w.ascii("$objects"), objects}, {w.ascii("$top"), top}});
      const BinaryPlistWriter::Bytes bytes = w.build();

      auto u = open({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
      const NSObject* root = u->decodeObjectForKey("root");
      EXPECT_EQ(elementTexts(root), withPadding(padding, {"x", "y", "2", "3"}));
      ASSERT_NE(root, nullptr);
      EXPECT_EQ(root->family(), foundation::ObjectFamily::Set);
      EXPECT_EQ(elementTexts(u->decodeObjectForKey("list")),
                withPadding(padding, {"x", "y", "x", "x", "x", "2", "2", "3", "y"}));
    }
  }
}

}  // namespace

namespace {

// Base64 of 66 zero bytes, the three bytes of `middle`, 66 zero bytes: data of one length
// alike at both ends.
std::string sameEndsData(std::uint32_t middle) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text(88, 'A');
  for (int shift = 18; shift >= 0; shift -= 6) text += kDigits[(middle >> shift) & 63];
  return test_support::data(text + std::string(88, 'A'));
}

}  // namespace

// Keys and members that share what a hash of part of their value would see: URLs of one
// relative string with distinct bases, data alike at both ends, integers near 2^64 that
// round to one double. Each stays apart, in dictionaries and sets alike, while keys equal by
// value are still one: URLs whose bases are equal, data of equal bytes, 2^63 as an integer
// and as a real, 1 and 1.0 and true.
TEST(DictionaryKeys, KeysAlikeInPartOfTheirValueStayApart) {
  using namespace test_support;
  constexpr std::size_t kEach = 40;
  std::vector<std::string> objects{classDescription("NSDictionary"), classDescription("NSSet"),
                                   classDescription("NSURL")};
  auto add = [&](std::string value) {
    objects.push_back(std::move(value));
    return std::uint64_t{objects.size()};
  };
  const std::uint64_t relative = add(string("a"));
  auto url = [&](std::string_view baseText) {
    const std::uint64_t base =
        add(object(3, {{"NS.base", uid(0)}, {"NS.relative", uid(add(string(baseText)))}}));
    return object(3, {{"NS.base", uid(base)}, {"NS.relative", uid(relative)}});
  };
  // Keys in order with the position of the earlier key each equals, or -1.
  std::vector<std::pair<std::string, int>> keys;
  for (std::size_t i = 0; i < kEach; ++i) keys.push_back({url("http://h" + std::to_string(i)), -1});
  for (std::size_t i = 0; i < kEach; ++i)
    keys.push_back({sameEndsData(static_cast<std::uint32_t>(i)), -1});
  for (std::size_t i = 0; i < kEach; ++i) {
    keys.push_back({integer(std::to_string(~std::uint64_t{0} - i)), -1});
  }
  const int distinct = static_cast<int>(keys.size());
  keys.push_back({url("http://h3"), 3});  // an equal base, another object
  keys.push_back({sameEndsData(5), static_cast<int>(kEach) + 5});
  keys.push_back({integer("9223372036854775808"), -1});         // 2^63
  keys.push_back({real("9223372036854775808"), distinct + 2});  // 2^63 as a real
  keys.push_back({integer(1), -1});
  keys.push_back({real("1.0"), distinct + 4});
  keys.push_back({boolean(true), distinct + 4});
  keys.push_back({integer(-1), -1});  // not 2^64 - 1

  std::vector<std::string> keyRefs, values;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    keyRefs.push_back(uid(add(keys[i].first)));
    values.push_back(integer(static_cast<std::int64_t>(i)));
  }
  const std::uint64_t dictionaryUid =
      add(object(1, {{"NS.keys", array(keyRefs)}, {"NS.objects", array(values)}}));
  const std::uint64_t setUid = add(object(2, {{"NS.objects", array(keyRefs)}}));
  auto u = open(keyedArchive(objects, {{"dictionary", uid(dictionaryUid)}, {"set", uid(setUid)}}));

  // Each key's entry: its own place, or the place of the key it equals with its value.
  std::vector<std::size_t> placeOf(keys.size());
  std::vector<std::string> expectedValues;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].second < 0) {
      placeOf[i] = expectedValues.size();
      expectedValues.push_back(std::to_string(i));
    } else {
      placeOf[i] = placeOf[static_cast<std::size_t>(keys[i].second)];
      expectedValues[placeOf[i]] = std::to_string(i);
    }
  }
  const NSDictionary& dictionary = asDictionary(u->decodeObjectForKey("dictionary"));
  ASSERT_EQ(dictionary.count(), expectedValues.size());
  for (std::size_t place = 0; place < expectedValues.size(); ++place) {
    EXPECT_EQ(dictionary.entries()[place].second->description(), expectedValues[place]) << place;
  }
  // The set keeps the first of each group, at its place: the dictionary's keys.
  const NSObject* set = u->decodeObjectForKey("set");
  ASSERT_NE(set, nullptr);
  std::span<NSObject* const> members = static_cast<const foundation::ElementList&>(*set).objects();
  ASSERT_EQ(members.size(), expectedValues.size());
  for (std::size_t place = 0; place < members.size(); ++place) {
    EXPECT_EQ(members[place], dictionary.entries()[place].first) << place;
  }
}
