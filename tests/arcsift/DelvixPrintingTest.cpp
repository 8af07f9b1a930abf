// The tree printer: each case is a small archive and the exact bytes printed for it.
#include <gtest/gtest.h>

#include <map>

#include "arcsift/Delvix.h"
#include "arcsift/DelvixPrinting.h"
#include "foundation/runtime/Collections.h"
#include "tests/support/ArcsiftRun.h"
#include "tests/support/BinaryPlistWriter.h"
#include "tests/support/KeyedArchiveXml.h"

namespace {

using namespace test_support;

struct PrintCase {
  const char* name;
  std::string archive;
  std::string expected;
};

// Each case lists its own objects, class descriptions included.
std::vector<PrintCase> printCases() {
  return {
      {"root leaf", keyedArchive({string("hello")}), "hello\n"},
      {"root array of two strings",
       keyedArchive({object(4, {{"NS.objects", array({uid(2), uid(3)})}}), string("a"), string("b"),
                     classDescription("NSArray")}),
       "  a\n  b\n"},
      {"empty array and dictionary print nothing",
       keyedArchive({object(4, {{"NS.objects", array({uid(2), uid(3)})}}),
                     object(4, {{"NS.objects", array({})}}),
                     object(5, {{"NS.keys", array({})}, {"NS.objects", array({})}}),
                     classDescription("NSArray"), classDescription("NSDictionary")}),
       ""},
      {"dictionary keys ascending by code unit",
       keyedArchive({object(6, {{"NS.keys", array({uid(2), uid(3), uid(4)})},
                                {"NS.objects", array({uid(5), uid(5), uid(5)})}}),
                     string("alpha"), string("Zeta"), string("$dollar"), string("v"),
                     classDescription("NSDictionary")}),
       "  $dollar\n      v\n  Zeta\n      v\n  alpha\n      v\n"},
      {"placeholder with empty data prints its name alone",
       keyedArchive({object(2), classDescription("PrintEmpty")}), "PrintEmpty\n"},
      {"placeholder keys at +1, values at +3, nested placeholder",
       keyedArchive({object(3, {{"b", integer(2)}, {"a", uid(2)}}),
                     object(4, {{"z", string("deep")}}), classDescription("PrintOuter"),
                     classDescription("PrintInner")}),
       "PrintOuter\n  a\n      PrintInner\n        z\n            deep\n  b\n      2\n"},
      {"shared placeholder without a cycle prints in full once",
       keyedArchive({object(4, {{"NS.objects", array({uid(2), uid(2)})}}),
                     object(3, {{"k", string("v")}}), classDescription("PrintShared"),
                     classDescription("NSArray")}),
       "  PrintShared\n    k\n        v\n  (recursion)\n"},
      {"string and array reached twice print twice",
       keyedArchive({object(4, {{"NS.objects", array({uid(2), uid(2), uid(3), uid(3)})}}),
                     object(4, {{"NS.objects", array({uid(3)})}}), string("s"),
                     classDescription("NSArray")}),
       "    s\n    s\n  s\n  s\n"},
      {"data of 0 and 1 bytes",
       keyedArchive({object(2, {{"empty", data("")}, {"one", data("AA==")}}),
                     classDescription("PrintData")}),
       "PrintData\n  empty\n      NSData with: 0 Bytes\n  one\n      NSData with: 1 Bytes\n"},
      {"class used as a key prints its name and does not enter the visited set",
       keyedArchive({object(5, {{"NS.objects", array({uid(2), uid(3)})}}),
                     object(6, {{"NS.keys", array({uid(3)})}, {"NS.objects", array({uid(4)})}}),
                     object(7, {{"x", string("y")}}), string("value"), classDescription("NSArray"),
                     classDescription("NSDictionary"), classDescription("PrintKeyThing")}),
       "    PrintKeyThing\n        value\n  PrintKeyThing\n    x\n        y\n"},
      {"text with line breaks continues at column 0",
       keyedArchive({object(2, {{"t", string("one\ntwo")}}), classDescription("PrintText")}),
       "PrintText\n  t\n      one\ntwo\n"},
      {"empty string is a line of spaces",
       keyedArchive({object(2, {{"e", string("")}}), classDescription("PrintBlank")}),
       "PrintBlank\n  e\n      \n"},
      {"array that contains itself",
       keyedArchive({object(2, {{"NS.objects", array({uid(1), uid(3)})}}),
                     classDescription("NSMutableArray", {"NSArray", "NSObject"}), string("z")}),
       "  (recursion)\n  z\n"},
      {"dictionary cycle through an array",
       keyedArchive({object(4, {{"NS.keys", array({uid(2)})}, {"NS.objects", array({uid(3)})}}),
                     string("k"), object(5, {{"NS.objects", array({uid(1)})}}),
                     classDescription("NSDictionary"), classDescription("NSArray")}),
       "  k\n        (recursion)\n"},
      {"nothing in a collection prints nil",
       keyedArchive({object(2, {{"NS.objects", array({uid(0)})}}), classDescription("NSArray")}),
       "  nil\n"},
      {"root that decodes to nothing prints nothing", keyedArchive({}, {{"root", uid(0)}}), ""},
  };
}

TEST(Printer, PrintsEachCaseExactly) {
  for (const PrintCase& c : printCases()) {
    RunResult result = runArcsift(c.archive);
    EXPECT_EQ(result.status, 0) << c.name << ": " << result.err;
    EXPECT_EQ(result.out, c.expected) << c.name;
    EXPECT_EQ(result.err, "") << c.name;
  }
}

TEST(Printer, RecursionIsFoundAtAnyDepth) {
  // Arrays nested 100 deep, past where the walk stops looking through its frames: the
  // innermost holds the root again (a cycle), a string, and one more array twice (shared,
  // not a cycle, so printed twice).
  constexpr std::uint64_t kDepth = 100;
  const std::uint64_t text = kDepth + 1, shared = kDepth + 2, arrayClass = kDepth + 3;
  std::vector<std::string> objects;
  for (std::uint64_t k = 1; k < kDepth; ++k) {
    objects.push_back(object(arrayClass, {{"NS.objects", array({uid(k + 1)})}}));
  }
  objects.push_back(
      object(arrayClass, {{"NS.objects", array({uid(1), uid(text), uid(shared), uid(shared)})}}));
  objects.push_back(string("end"));
  objects.push_back(object(arrayClass, {{"NS.objects", array({uid(text)})}}));
  objects.push_back(classDescription("NSArray"));
  const std::string inner(2 * kDepth, ' '), deeper(2 * kDepth + 2, ' ');
  RunResult result = runArcsift(keyedArchive(objects));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            inner + "(recursion)\n" + inner + "end\n" + deeper + "end\n" + deeper + "end\n");
}

// The texts of leaves, each printed as the root.
struct LeafCase {
  std::string value;              // an XML value stored in $objects[1], or a whole object graph
  std::vector<std::string> more;  // further objects
  std::string expected;
};

TEST(Printer, LeafTexts) {
  const LeafCase cases[] = {
      {integer(-1234567890123), {}, "-1234567890123"},
      {integer("18446744073709551615"), {}, "18446744073709551615"},
      {boolean(true), {}, "1"},
      {boolean(false), {}, "0"},
      {real("0.1"), {}, "0.1"},
      {real("3"), {}, "3"},
      {real("1e15"), {}, "1000000000000000"},
      {real("1e16"), {}, "10000000000000000"},
      {real("1e17"), {}, "1e+17"},
      {real("1.5e17"), {}, "1.5e+17"},
      {real("0.0001"), {}, "0.0001"},
      {real("0.00001"), {}, "1e-05"},
      {real("-2.5e-300"), {}, "-2.5e-300"},
      {real("nan"), {}, "nan"},
      {real("inf"), {}, "inf"},
      {real("-inf"), {}, "-inf"},
      {real("-0"), {}, "-0"},
      {date("2020-01-06T10:40:00Z"), {}, "2020-01-06 10:40:00 +0000"},
      {date("1900-02-28T23:59:59Z"), {}, "1900-02-28 23:59:59 +0000"},
      {object(2, {{"NS.time", real("-0.5")}}),
       {classDescription("NSDate")},
       "2000-12-31 23:59:59 +0000"},
      {object(2, {{"NS.time", real("-63145526400")}}),
       {classDescription("NSDate")},
       "0000-01-01 00:00:00 +0000"},
      {object(2, {{"NS.time", real("-63177062400")}}),
       {classDescription("NSDate")},
       "-0001-01-01 00:00:00 +0000"},
      {object(2, {{"NS.time", real("1e300")}}),
       {classDescription("NSDate")},
       "1e+300 seconds since 2001-01-01 00:00:00 +0000"},
      {object(2, {{"NS.time", integer(60)}}),
       {classDescription("NSDate")},
       "2001-01-01 00:01:00 +0000"},
      {object(2), {classDescription("NSNull")}, "<null>"},
      {object(3, {{"NS.base", uid(0)}, {"NS.relative", uid(2)}}),
       {string("foo.xml"), classDescription("NSURL")},
       "foo.xml"},
      {object(3, {{"NS.base", uid(4)}, {"NS.relative", uid(2)}}),
       {string("foo.xml"), classDescription("NSURL"),
        object(3, {{"NS.base", uid(0)}, {"NS.relative", uid(5)}}), string("https://example.com")},
       "foo.xml -- https://example.com"},
      {object(2, {{"NS.uuidbytes", data("Ctlj\nunWEQM+IlrOHsygMNA==")}}),
       {classDescription("NSUUID")},
       "0AD963BA-7584-40CF-8896-B387B3280C34"},
      {object(2, {{"NS.string", string("mutable")}}),
       {classDescription("NSMutableString", {"NSString", "NSObject"})},
       "mutable"},
      {object(2, {{"NS.bytes", data("aGk=")}}), {classDescription("NSString")}, "hi"},
      {object(2, {{"NS.data", data("AAEC")}}),
       {classDescription("NSMutableData")},
       "NSData with: 3 Bytes"},
      // Sets describe their elements in archive order; containers and placeholders inside.
      {object(2, {{"NS.objects", array({uid(3), uid(4), uid(6), uid(8), integer(5)})}}),
       {classDescription("NSSet"), string("x"),
        object(5, {{"NS.objects", array({uid(3), uid(3)})}}), classDescription("NSArray"),
        object(7, {{"NS.keys", array({uid(3)})}, {"NS.objects", array({uid(3)})}}),
        classDescription("NSDictionary"), object(9), classDescription("LeafSetMember")},
       "{(x, (x, x), {x = x;}, <LeafSetMember>, 5)}"},
      {object(2, {{"NS.objects", array({})}}), {classDescription("NSSet")}, "{()}"},
      {object(2, {{"NS.object.0", integer(1)}, {"NS.object.1", uid(3)}}),
       {classDescription("NSOrderedSet"), string("two")},
       "{(1, two)}"},
      {object(2, {{"NS.objects", array({uid(1)})}}),
       {classDescription("NSMutableSet", {"NSSet", "NSObject"})},
       "{((recursion))}"},
  };
  for (const LeafCase& c : cases) {
    std::vector<std::string> objects{c.value};
    objects.insert(objects.end(), c.more.begin(), c.more.end());
    RunResult result = runArcsift(keyedArchive(objects));
    EXPECT_EQ(result.status, 0) << c.expected << ": " << result.err;
    EXPECT_EQ(result.out, c.expected + "\n");
  }
}

TEST(Printer, DictionaryKeysOfMixedKindsSortNumbersThenStringsThenOthers) {
  // Keys: "b", 10, a placeholder (its class), 2, "a", -1.5.
  std::string archive = keyedArchive({
      object(9, {{"NS.keys", array({uid(2), uid(3), uid(4), uid(5), uid(6), uid(7)})},
                 {"NS.objects", array({uid(8), uid(8), uid(8), uid(8), uid(8), uid(8)})}}),
      string("b"),
      integer(10),
      object(10),
      integer(2),
      string("a"),
      real("-1.5"),
      string("v"),
      classDescription("NSDictionary"),
      classDescription("MixedKeyThing"),
  });
  RunResult result = runArcsift(archive);
  EXPECT_EQ(result.status, 0) << result.err;
  std::string expected;
  for (const char* key : {"-1.5", "2", "10", "a", "b", "MixedKeyThing"}) {
    expected += std::string("  ") + key + "\n      v\n";
  }
  EXPECT_EQ(result.out, expected);
}

TEST(Printer, StringsKeepEveryCharacter) {
  // Binary form: UTF-16 with an unpaired surrogate, a string holding U+0000, and a
  // surrogate pair, which sorts before U+FFxx as UTF-16 code units do.
  BinaryPlistWriter w;
  auto null = w.ascii("$null");
  auto arrayClass = w.dictionary({{w.ascii("$classname"), w.ascii("NSArray")},
                                  {w.ascii("$classes"), w.array({w.ascii("NSArray")})}});
  auto lone = w.utf16(u"a\xD800z");
  auto withNul = w.raw({0x53, 'a', 0x00, 'b'});
  auto dictClass = w.dictionary({{w.ascii("$classname"), w.ascii("NSDictionary")},
                                 {w.ascii("$classes"), w.array({w.ascii("NSDictionary")})}});
  auto pair = w.utf16(u"\U0001F600");
  auto high = w.utf16(u"\xFF21");
  auto one = w.ascii("1");
  auto dict = w.dictionary({{w.ascii("$class"), w.uid(7)},
                            {w.ascii("NS.keys"), w.array({w.uid(8), w.uid(9)})},
                            {w.ascii("NS.objects"), w.array({w.uid(10), w.uid(10)})}});
  auto root = w.dictionary({{w.ascii("$class"), w.uid(2)},
                            {w.ascii("NS.objects"), w.array({w.uid(3), w.uid(4), w.uid(6)})}});
  // $objects: 0 $null, 1 root array, 2 NSArray class, 3 lone, 4 withNul, 5 unused,
  // 6 dictionary, 7 NSDictionary class, 8 high, 9 pair, 10 "1".
  auto objects =
      w.array({null, root, arrayClass, lone, withNul, null, dict, dictClass, high, pair, one});
  auto top = w.dictionary({{w.ascii("root"), w.uid(1)}});
  w.dictionary({{w.ascii("$archiver"), w.ascii("NSKeyedArchiver")},
                {w.ascii("$objects"), objects},
                {w.ascii("$top"), top}});
  auto bytes = w.build();
  RunResult result = runArcsift({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, std::string("  a\xEF\xBF\xBDz\n  a\0b\n", 14) +
                            "    \xF0\x9F\x98\x80\n        1\n    \xEF\xBC\xA1\n        1\n");
}

}  // namespace

namespace {

// `depth` arrays, each holding the next, the last holding a string.
std::string nestedArrays(std::size_t depth) {
  std::vector<std::string> objects;
  std::uint64_t classUid = depth + 2;
  for (std::size_t i = 1; i <= depth; ++i) {
    objects.push_back(test_support::object(
        classUid, {{"NS.objects", test_support::array({test_support::uid(i + 1)})}}));
  }
  objects.push_back(test_support::string("bottom"));
  objects.push_back(test_support::classDescription("NSArray"));
  return test_support::keyedArchive(objects);
}

TEST(Printer, TenThousandLevelsDecodeAndPrint) {
  test_support::RunResult result = test_support::runArcsift(nestedArrays(10000));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, std::string(20000, ' ') + "bottom\n");
}

TEST(Printer, NestingPastTheLimitStopsWithTheLogEntry) {
  test_support::RunResult result = test_support::runArcsift(nestedArrays(20001));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "arcsift: unhandled exception: damaged archive: object 20000: objects nest deeper "
            "than 20000 levels\n");
}

}  // namespace

namespace {

using test_support::BinaryPlistWriter;

// Keys that differ only in their UTF-16 code units stay apart, sort by those units, and
// print with each lone surrogate shown as U+FFFD.
TEST(Printer, KeysThatDifferOnlyInLoneSurrogatesAreEntriesOfTheirOwn) {
  BinaryPlistWriter w;
  using Ref = BinaryPlistWriter::Ref;
  std::vector<Ref> objects{w.ascii("$null")};
  auto add = [&](Ref value) {
    objects.push_back(value);
    return w.uid(objects.size() - 1);
  };
  auto classNamed = [&](std::string_view name) {
    return add(w.dictionary(
        {{w.ascii("$classname"), w.ascii(name)}, {w.ascii("$classes"), w.array({w.ascii(name)})}}));
  };
  const Ref arrayClass = classNamed("NSArray"), dictionaryClass = classNamed("NSDictionary"),
            setClass = classNamed("NSSet"), placeholderClass = classNamed("PrintSurrogateKeys");
  // The placeholder's keys, with their values 1 to 6.
  std::vector<std::pair<Ref, Ref>> fields{{w.ascii("$class"), placeholderClass}};
  std::int64_t value = 0;
  for (const char16_t* key :
       {u"\xD800", u"\xDFFF", u"\xFFFD", u"\xE000", u"\xD800\xDC00", u"\xDBFF"}) {
    fields.push_back({w.utf16(key), w.integer(++value)});
  }
  const Ref placeholder = add(w.dictionary(fields));
  // A dictionary whose keys are "x" and a lone low surrogate, "x" and U+FFFD.
  const Ref dictionary = add(w.dictionary(
      {{w.ascii("$class"), dictionaryClass},
       {w.ascii("NS.keys"), w.array({add(w.utf16(u"x\xFFFD")), add(w.utf16(u"x\xDC00"))})},
       {w.ascii("NS.objects"), w.array({add(w.ascii("p")), add(w.ascii("q"))})}}));
  // A set's description, written as one line.
  const Ref set = add(w.dictionary({{w.ascii("$class"), setClass},
                                    {w.ascii("NS.objects"), w.array({add(w.utf16(u"s\xDBFF"))})}}));
  const Ref root =
      add(w.dictionary({{w.ascii("$class"), arrayClass},
                        {w.ascii("NS.objects"), w.array({placeholder, dictionary, set})}}));
  const Ref objectsArray = w.array(objects);
  const Ref top = w.dictionary({{w.ascii("root"), root}});
  w.dictionary({{w.ascii("$objects"), objectsArray}, {w.ascii("$top"), top}});
  const BinaryPlistWriter::Bytes bytes = w.build();

  RunResult result = runArcsift({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  EXPECT_EQ(result.status, 0) << result.err;
  // U+FFFD is EF BF BD.
  EXPECT_EQ(result.out,
            "  PrintSurrogateKeys\n"
            "    \xEF\xBF\xBD\n"  // U+D800
            "        1\n"
            "    \xF0\x90\x80\x80\n"  // U+10000: D800 DC00
            "        5\n"
            "    \xEF\xBF\xBD\n"  // U+DBFF
            "        6\n"
            "    \xEF\xBF\xBD\n"  // U+DFFF
            "        2\n"
            "    \xEE\x80\x80\n"  // U+E000
            "        4\n"
            "    \xEF\xBF\xBD\n"  // U+FFFD itself
            "        3\n"
            "    x\xEF\xBF\xBD\n"  // x U+DC00
            "        q\n"
            "    x\xEF\xBF\xBD\n"  // x U+FFFD
            "        p\n"
            "  {(s\xEF\xBF\xBD)}\n");
  EXPECT_EQ(result.err, "");
}

// Keys equal by value are one entry: the first key's place, the last value.
TEST(Printer, DictionaryKeysEqualByValuePrintOnce) {
  using namespace test_support;
  std::string archive = keyedArchive({
      object(2, {{"NS.keys", array({uid(3), uid(4), uid(5), uid(6), uid(7), uid(8), uid(3)})},
                 {"NS.objects",
                  array({string("data"), string("date"), string("null"), string("later data"),
                         string("later date"), string("later null"), string("last")})}}),
      classDescription("NSDictionary"),
      data("AAEC"),
      date("2020-01-06T10:40:00Z"),
      object(9),
      data("AAEC"),
      object(10, {{"NS.time", real("600000000")}}),
      object(9),
      classDescription("NSNull"),
      classDescription("NSDate"),
  });
  RunResult result = runArcsift(archive);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "  2020-01-06 10:40:00 +0000\n"
            "      later date\n"
            "  <null>\n"
            "      later null\n"
            "  NSData with: 3 Bytes\n"
            "      last\n");
}

// A root array holding `before` and then `depth` sets, each holding the next, the last
// holding a string: the sets' description nests `depth` levels.
std::string textThenNestedSets(const std::string& before, std::size_t depth) {
  using namespace test_support;
  const std::uint64_t arrayClass = depth + 4, setClass = depth + 5;
  std::vector<std::string> objects{object(arrayClass, {{"NS.objects", array({uid(2), uid(3)})}}),
                                   string(before)};
  for (std::size_t i = 0; i < depth; ++i) {
    objects.push_back(object(setClass, {{"NS.objects", array({uid(i + 4)})}}));
  }
  objects.push_back(string("in"));
  objects.push_back(classDescription("NSArray"));
  objects.push_back(classDescription("NSSet"));
  return keyedArchive(objects);
}

// A failure while printing drops the buffered part of the tree: only whole 64 KiB buffers
// written before it stay, so a short tree leaves nothing and a long one a cut prefix.
TEST(Printer, FailureWhilePrintingLeavesOnlyTheBuffersAlreadyWritten) {
  const std::string kMessage =
      "arcsift: unhandled exception: descriptions nest deeper than 1000 levels\n";
  const std::string shortText = "before";
  test_support::RunResult short_ = test_support::runArcsift(textThenNestedSets(shortText, 1001));
  EXPECT_EQ(short_.status, 1);
  EXPECT_EQ(short_.out, "");
  EXPECT_EQ(short_.err, kMessage);

  const std::string longText(100'000, 'x');  // its line fills one buffer and part of the next
  test_support::RunResult long_ = test_support::runArcsift(textThenNestedSets(longText, 1001));
  EXPECT_EQ(long_.status, 1);
  EXPECT_TRUE(long_.out == "  " + longText.substr(0, 65536 - 2))
      << long_.out.size() << " bytes written";
  EXPECT_EQ(long_.err, kMessage);

  // One level less describes in full.
  test_support::RunResult deepest = test_support::runArcsift(textThenNestedSets(shortText, 1000));
  EXPECT_EQ(deepest.status, 0) << deepest.err;
  std::string description = "in";
  for (int i = 0; i < 1000; ++i) description = "{(" + description + ")}";
  EXPECT_EQ(deepest.out, "  before\n  " + description + "\n");
  EXPECT_EQ(deepest.err, "");
}

}  // namespace

namespace {

// The printer remembers the sorted key order of the last few dictionaries and placeholders
// and reuses it for the next whose keys are the same objects in the same order. These
// objects, printed in one walk, each resemble one printed before them in what such a memory
// could compare: the count, the first key, the set of keys, all keys but a later one. Any
// order reused where it does not apply puts a key or value out of place.
TEST(Printer, RememberedKeyOrdersServeOnlyTheSameKeysInTheSameOrder) {
  using namespace test_support;
  // The root array is $objects[1]; its elements and their keys and values follow.
  std::vector<std::string> objects{""};
  auto add = [&](std::string object) {
    objects.push_back(std::move(object));
    return static_cast<std::uint64_t>(objects.size());
  };
  std::map<std::string, std::uint64_t> keys;  // one key object per text, shared by all
  auto key = [&](const std::string& text) {
    auto found = keys.find(text);
    return found != keys.end() ? found->second : keys[text] = add(string(text));
  };
  const std::uint64_t arrayClass = 1000, dictionaryClass = 1001, placeholderClass = 1002;
  struct Element {
    bool placeholder;
    std::vector<std::string> keys;  // in encoded order
  };
  const std::vector<std::string> many = [] {
    std::vector<std::string> texts;
    for (int i = 170; i > 100; --i) texts.push_back(std::to_string(i).insert(0, 1, 'k'));
    return texts;
  }();
  std::vector<std::string> manyButLast = many;
  manyButLast.back() = "k000";
  const std::vector<Element> elements = {
      {false, {"b", "a", "c"}},
      {false, {"b", "a", "c"}},       // the same keys in the same order: a true repeat
      {false, {"b", "a", "0"}},       // the same count and first keys, another last key
      {false, {"c", "b", "a"}},       // the same keys in another order
      {false, {"b", "c", "a"}},       // the same first key, the others swapped
      {false, {"z", "y", "x"}},       // the same count only
      {false, {"b", "a"}},            // the first keys only
      {false, {"b", "a", "c", "d"}},  // one key more
      {false, {"b", "a", "c"}},       // the first again, after more than a few others
      {true, {"b", "a", "c"}},        // a placeholder of the same key texts
      {true, {"c", "a", "b"}},        // one of the same class, its keys in another order
      {true, {"b", "a", "c"}},
      {false, many},  // too many keys to remember: sorted anew each time
      {false, manyButLast},
      {false, many},
  };
  std::vector<std::string> elementUids;
  std::string expected;
  std::vector<std::pair<std::uint64_t, std::size_t>> pending;  // element object, index
  for (std::size_t e = 0; e < elements.size(); ++e) {
    const Element& element = elements[e];
    std::vector<std::string> keyRefs, valueRefs;
    std::vector<Field> fields;
    std::map<std::string, std::string> sorted;
    for (const std::string& text : element.keys) {
      const std::string value = std::to_string(e) + ":" + text;
      sorted[text] = value;
      if (element.placeholder) {
        fields.push_back({text, string(value)});
      } else {
        keyRefs.push_back(uid(key(text)));
        valueRefs.push_back(uid(add(string(value))));
      }
    }
    const std::uint64_t at = element.placeholder
                                 ? add(object(placeholderClass, fields))
                                 : add(object(dictionaryClass, {{"NS.keys", array(keyRefs)},
                                                                {"NS.objects", array(valueRefs)}}));
    elementUids.push_back(uid(at));
    if (element.placeholder) expected += "  RememberedOrderThing\n";
    for (const auto& [text, value] : sorted) {
      expected.append("    ").append(text).append("\n        ").append(value).append("\n");
    }
  }
  objects[0] = object(arrayClass, {{"NS.objects", array(elementUids)}});
  while (objects.size() < arrayClass - 1) objects.push_back(string("unused"));
  objects.push_back(classDescription("NSArray"));
  objects.push_back(classDescription("NSDictionary"));
  objects.push_back(classDescription("RememberedOrderThing"));
  RunResult result = runArcsift(keyedArchive(objects));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, expected);
  EXPECT_EQ(result.err, "");
}

}  // namespace

namespace {

// The printer's named operations give the very texts the walk prints: a leaf's line and a
// level's indentation.
TEST(Printer, LogStringAndGapForLevelAreTheWalksTexts) {
  using namespace test_support;
  const std::string archive = keyedArchive({
      object(2, {{"NS.objects",
                  array({string("text"), integer(-7), real("2.5"), boolean(true), data("AAECAw=="),
                         date("2020-01-06T10:40:00Z"), uid(3), uid(4)})}}),
      classDescription("NSArray"),
      object(5),
      object(6, {{"NS.objects", array({string("b"), string("a")})}}),
      classDescription("NSNull"),
      classDescription("NSSet"),
  });
  auto delvix = std::make_shared<arcsift::Delvix>();
  foundation::ObjectRef root = delvix->crackData(foundation::dataWithBytes(
      {reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size()}));
  ASSERT_TRUE(root);
  const auto& leaves = static_cast<const foundation::NSArray&>(*root.object);
  const std::vector<std::string> expected = {
      "text",   "-7",      "2.5", "1", "NSData with: 4 Bytes", "2020-01-06 10:40:00 +0000",
      "<null>", "{(b, a)}"};
  ASSERT_EQ(leaves.count(), expected.size());
  std::string printed;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(arcsift::logString(*leaves.objects()[i]), expected[i]) << i;
    printed += arcsift::gapForLevel(1) + arcsift::logString(*leaves.objects()[i]) + "\n";
  }
  EXPECT_EQ(runArcsift(archive).out, printed);
  EXPECT_EQ(arcsift::gapForLevel(0), "");
  EXPECT_EQ(arcsift::gapForLevel(3), "      ");
}

}  // namespace
