// The JSON mapping, value by value: small archives and property lists, each with the exact
// JSON that it must give.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "foundation/archive/ArchiveBytes.h"
#include "foundation/io/OutputStream.h"
#include "foundation/runtime/ClassRegistry.h"
#include "foundation/runtime/PlatformClasses.h"
#include "foundation/runtime/Values.h"
#include "json/JsonText.h"
#include "json/JsonWriter.h"
#include "tests/support/BinaryPlistWriter.h"
#include "tests/support/KeyedArchiveXml.h"

namespace {

using namespace test_support;
using Bytes = std::vector<std::uint8_t>;

// Decodes `bytes` and returns the JSON written for them. Decoding or writing can throw, and
// nothing is caught here: tables that must go on after a bad row catch it themselves, and the
// refusal tests rely on the exception reaching them.
std::string jsonOf(std::string_view bytes, arcsift::JsonOptions options = {}) {
  // The cast only changes the view from char to uint8_t, with the length passed along, so archives
  // with zero bytes inside them go through whole.
  arcsift::DecodedPropertyList list =
      arcsift::DecodedPropertyList::decode(foundation::dataWithBytes(
          {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
  std::string text;
  {
    // The inner block ends the stream's life before `return text`. In one shared scope the
    // returned string would be taken first and the stream destroyed after it, so anything the
    // stream wrote on destruction could be lost.
    foundation::OutputStream out(text);
    arcsift::writeJson(list, out, options);
  }
  return text;
}

// Binary lists take the same path as XML text through this overload. It passes no options, so they
// are written with the defaults: compact, and with nested lists decoded.
std::string jsonOf(const Bytes& bytes) {
  return jsonOf(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// An archive whose $top holds one key, root, with `value` stored inline.
std::string inlineRoot(const std::string& value) {
  return keyedArchive({}, {{"root", value}});
}

// The value sits directly under the plist element, with no $objects or $top around it, so the
// decoder meets an ordinary property list instead of a keyed archive.
std::string plainXml(const std::string& value) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + value +
         "</plist>\n";
}

// A binary property list whose top object is the last one `build` appends.
template <typename Build>
Bytes binary(Build build) {
  // `build` must append children before the containers that name them, because each append returns
  // the reference its parent needs and the last append becomes the top object. Whatever `build`
  // itself returns is ignored.
  BinaryPlistWriter writer;
  build(writer);
  return writer.build();
}

// One row of a table: the archive is decoded and written, and the result must equal `json` byte
// for byte, key order and spacing included. `name` appears only in failure messages, so it should
// tell the rows apart.
struct Case {
  const char* name;
  std::string archive;
  std::string json;
};

// Besides the plain values, the rows pin the edges of each mapping. A date has text from year 1
// through year 9999: -63113904000 seconds is the first second of year 1 and gives text, while one
// second less gives a bare number, as does 252423993600 at the start of year 10000. A dictionary
// becomes an object only when its keys are all strings; one other key turns the whole of it into
// $pairs.
TEST(JsonWriter, ValuesMapToTheirJson) {
  // A complete archive that one row stores as data inside another archive, so that the writer has
  // a nested list to decode. Its root is 7, which is what must show under $plist.
  const std::string nested = inlineRoot(integer(7));
  std::string nestedBase64;
  {
    // This encoder is separate from arcsift::writeBase64, so a mistake there cannot slip into the
    // expected text as well.
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::size_t i = 0;
    // Testing i + 3 against the size, rather than i against size - 3, keeps the unsigned
    // arithmetic from wrapping when the input is shorter than three bytes.
    for (; i + 3 <= nested.size(); i += 3) {
      // Each char passes through unsigned char first: where char is signed, a byte of 0x80 or more
      // would be sign-extended and set bits that belong to its neighbours.
      const unsigned bits = (static_cast<unsigned char>(nested[i]) << 16) |
                            (static_cast<unsigned char>(nested[i + 1]) << 8) |
                            static_cast<unsigned char>(nested[i + 2]);
      // The 24 bits leave as four groups of six, highest first. Bytes 01 02 03 make 0x010203,
      // whose groups are 0, 16, 8 and 3, giving "AQID".
      for (int shift : {18, 12, 6, 0}) nestedBase64 += kAlphabet[(bits >> shift) & 0x3F];
    }
    // Here `left` is 0, 1 or 2. A multiple of three needs no padding, so nothing more is added for
    // it.
    const std::size_t left = nested.size() - i;
    if (left > 0) {
      // The missing bytes count as zero bits, which keeps the same shifts valid for one or two
      // leftover bytes.
      const unsigned bits = (static_cast<unsigned char>(nested[i]) << 16) |
                            (left == 2 ? static_cast<unsigned char>(nested[i + 1]) << 8 : 0);
      // No mask is needed for the top group: `bits` has at most 24 bits, so the shift by 18 leaves
      // a value of 63 or less.
      nestedBase64 += kAlphabet[bits >> 18];
      nestedBase64 += kAlphabet[(bits >> 12) & 0x3F];
      // Two leftover bytes fill three characters and one fills two, so the third place is a digit
      // or padding, and the fourth is padding in both cases.
      nestedBase64 += left == 2 ? kAlphabet[(bits >> 6) & 0x3F] : '=';
      nestedBase64 += '=';
    }
  }
  // Objects passed to keyedArchive take UIDs from 1 up, as uid(0) is nothing, and the root is UID
  // 1 when no top keys are given. In {object(2), classDescription("NSNull")} the object's class is
  // therefore the entry right after it. Adding or removing an object in a row means renumbering
  // its references. $id and $ref show the same UIDs: in the JsonLoop row the array is 1 and the
  // placeholder 2, so the cycle reads {"$ref":2}.
  const Case cases[] = {
      {"string", inlineRoot(string("hello")), R"({"root":"hello"})"},
      {"string with escapes", inlineRoot(string("a\"b\\c\n\t/\x7f")),
       "{\"root\":\"a\\\"b\\\\c\\n\\t/\x7f\"}"},
      {"string beyond ASCII", inlineRoot(string("caf\xC3\xA9 \xF0\x9F\x98\x80")),
       "{\"root\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\"}"},
      {"a string that begins with $ is a value, unescaped", inlineRoot(string("$x")),
       R"({"root":"$x"})"},
      {"largest integer", inlineRoot(integer("9223372036854775807")),
       R"({"root":9223372036854775807})"},
      {"smallest integer", inlineRoot(integer("-9223372036854775808")),
       R"({"root":-9223372036854775808})"},
      {"unsigned integer", inlineRoot(integer("18446744073709551615")),
       R"({"root":18446744073709551615})"},
      {"real", inlineRoot(real("0.1")), R"({"root":0.1})"},
      {"whole real keeps a fraction", inlineRoot(real("3")), R"({"root":3.0})"},
      {"large real", inlineRoot(real("1e300")), R"({"root":1e+300})"},
      {"negative zero", inlineRoot(real("-0")), R"({"root":-0.0})"},
      {"true", inlineRoot(boolean(true)), R"({"root":true})"},
      {"false", inlineRoot(boolean(false)), R"({"root":false})"},
      {"nothing", inlineRoot(uid(0)), R"({"root":null})"},
      {"NSNull", keyedArchive({object(2), classDescription("NSNull")}), R"({"root":null})"},
      {"date at the reference date", inlineRoot(date("2001-01-01T00:00:00Z")),
       R"({"root":{"$date":"2001-01-01T00:00:00Z"}})"},
      {"date with a fraction",
       keyedArchive({object(2, {{"NS.time", real("0.5")}}), classDescription("NSDate")}),
       R"({"root":{"$date":"2001-01-01T00:00:00.5Z"}})"},
      {"date before the reference date, with a fraction",
       keyedArchive({object(2, {{"NS.time", real("-0.25")}}), classDescription("NSDate")}),
       R"({"root":{"$date":"2000-12-31T23:59:59.75Z"}})"},
      {"date in year 1",
       keyedArchive({object(2, {{"NS.time", real("-63113904000")}}), classDescription("NSDate")}),
       R"({"root":{"$date":"0001-01-01T00:00:00Z"}})"},
      {"date before year 1 is seconds",
       keyedArchive({object(2, {{"NS.time", real("-63113904001")}}), classDescription("NSDate")}),
       R"({"root":{"$date":-63113904001.0}})"},
      {"date after year 9999 is seconds",
       keyedArchive({object(2, {{"NS.time", real("252423993600")}}), classDescription("NSDate")}),
       R"({"root":{"$date":252423993600.0}})"},
      {"data", inlineRoot(data("AQID")), R"({"root":{"$data":"AQID"}})"},
      {"empty data", inlineRoot(data("")), R"({"root":{"$data":""}})"},
      {"data that looks like a property list but is not", inlineRoot(data("PHBsaXN0Pg==")),
       R"({"root":{"$data":"PHBsaXN0Pg=="}})"},
      {"data holding a keyed archive", inlineRoot(test_support::data(nestedBase64)),
       R"({"root":{"$data":")" + nestedBase64 + R"(","$plist":{"root":7}}})"},
      {"array", inlineRoot(array({integer(1), string("two"), uid(0)})),
       R"({"root":[1,"two",null]})"},
      {"dictionary with string keys, in archive order",
       inlineRoot(dict({{"b", integer(1)}, {"a", integer(2)}})), R"({"root":{"b":1,"a":2}})"},
      {"NSDictionary",
       keyedArchive({object(4, {{"NS.keys", array({uid(2), uid(3)})},
                                {"NS.objects", array({integer(1), string("v")})}}),
                     string("zeta"), string("$alpha"), classDescription("NSDictionary")}),
       R"({"root":{"zeta":1,"$$alpha":"v"}})"},
      {"NSDictionary with a key that is not a string",
       keyedArchive({object(3, {{"NS.keys", array({integer(5), uid(2)})},
                                {"NS.objects", array({string("five"), uid(0)})}}),
                     string("k"), classDescription("NSDictionary")}),
       R"({"root":{"$pairs":[[5,"five"],["k",null]]}})"},
      {"a placeholder used as a dictionary key is its class",
       keyedArchive({object(4, {{"NS.keys", array({uid(2)})}, {"NS.objects", array({integer(1)})}}),
                     object(3), classDescription("JsonKeyClass"),
                     classDescription("NSDictionary")}),
       R"({"root":{"$pairs":[[{"$classObject":"JsonKeyClass"},1]]}})"},
      {"NSSet",
       keyedArchive({object(2, {{"NS.objects", array({integer(1), string("x")})}}),
                     classDescription("NSSet")}),
       R"({"root":{"$set":[1,"x"]}})"},
      {"NSOrderedSet",
       keyedArchive({object(2, {{"NS.object.0", string("a")}, {"NS.object.1", string("b")}}),
                     classDescription("NSOrderedSet")}),
       R"({"root":{"$orderedSet":["a","b"]}})"},
      {"NSUUID",
       keyedArchive({object(2, {{"NS.uuidbytes", data("ABEiM0RVZneImaq7zN3u/w==")}}),
                     classDescription("NSUUID")}),
       R"({"root":{"$uuid":"00112233-4455-6677-8899-AABBCCDDEEFF"}})"},
      {"NSURL with a base",
       keyedArchive({object(4, {{"NS.base", uid(2)}, {"NS.relative", string("page")}}),
                     object(4, {{"NS.base", uid(0)}, {"NS.relative", string("http://h/")}}),
                     string("unused"), classDescription("NSURL")}),
       R"({"root":{"$url":"page","$base":{"$url":"http://h/"}}})"},
      {"placeholder, keys in file order, a nothing and a real nil string",
       keyedArchive({object(2, {{"zed", string("nil")}, {"gone", uid(0)}, {"$key", integer(1)}}),
                     classDescription("JsonWidget")}),
       R"({"root":{"$class":"JsonWidget","$id":1,"zed":"nil","gone":null,"$$key":1}})"},
      {"placeholder met again, and in a cycle",
       keyedArchive(
           {array({uid(2), uid(2)}), object(3, {{"self", uid(2)}}), classDescription("JsonLoop")},
           {{"root", uid(1)}}),
       R"({"root":[{"$class":"JsonLoop","$id":2,"self":{"$ref":2}},{"$ref":2}]})"},
      {"array met again inside itself",
       keyedArchive(
           {object(2, {{"NS.objects", array({uid(1), integer(3)})}}), classDescription("NSArray")}),
       R"({"root":{"$id":1,"$array":[{"$ref":1},3]}})"},
      {"a small array met again under a placeholder inside it is copied",
       keyedArchive({object(3, {{"NS.objects", array({uid(2)})}}), object(4, {{"back", uid(1)}}),
                     classDescription("NSArray"), classDescription("JsonBack")}),
       R"({"root":[{"$class":"JsonBack","$id":2,"back":[{"$ref":2}]}]})"},
      {"array shared by two parents is written under each",
       keyedArchive({array({uid(2), uid(2)}), object(3, {{"NS.objects", array({integer(1)})}}),
                     classDescription("NSArray")},
                    {{"root", uid(1)}}),
       R"({"root":[[1],[1]]})"},
      {"every top key in file order, $ escaped, a key written twice once",
       keyedArchive({string("one")}, {{"$0", uid(1)}, {"b", integer(2)}, {"$0", integer(3)}}),
       R"({"$$0":3,"b":2})"},
      {"no top keys", keyedArchive({}, {}), R"({})"},
      {"plain property list", plainXml(dict({{"a", integer(1)}, {"$b", array({boolean(true)})}})),
       R"({"a":1,"$$b":[true]})"},
      {"plain dictionary with a key written twice: its first place, its last value",
       plainXml(dict({{"a", integer(1)}, {"b", integer(2)}, {"a", integer(3)}})),
       R"({"a":3,"b":2})"},
      {"plain property list holding what looks like a keyed archive's parts",
       plainXml(dict({{"$objects", array({})}})), R"({"$$objects":[]})"},
      {"plain property list with data holding a plain one",
       plainXml(data("PHBsaXN0PjxzdHJpbmc+aGk8L3N0cmluZz48L3BsaXN0Pg==")),
       R"({"$data":"PHBsaXN0PjxzdHJpbmc+aGk8L3N0cmluZz48L3BsaXN0Pg==","$plist":"hi"})"},
  };
  for (const Case& c : cases) {
    // The try is inside the loop, so a row whose archive is refused is reported under its name and
    // the rows after it still run.
    try {
      EXPECT_EQ(jsonOf(c.archive), c.json) << c.name;
    } catch (const std::exception& error) {
      // ADD_FAILURE does not leave the test, unlike a fatal assertion, so the loop carries on.
      ADD_FAILURE() << c.name << ": " << error.what();
    }
  }
}

// These rows go through BinaryPlistWriter, which can store values such as lone UTF-16 surrogates,
// raw control characters and exact doubles without passing them through XML text. The top object
// is the value itself, so the expected JSON has no "root" around it.
TEST(JsonWriter, BinaryOnlyValuesMapToTheirJson) {
  // Like Case, but holding the bytes that the binary writer returns, which pick the jsonOf
  // overload for Bytes.
  struct BinaryCase {
    const char* name;
    Bytes bytes;
    std::string json;
  };
  // The tiny dates show that the fraction is worked out on decimal digits. 5e-324 puts its 5 in
  // the 324th place, after 323 zeros. Taking 1e-20 from a second leaves twenty nines, where a
  // double would have rounded the difference to a whole second. The control-character row gives
  // its length, 5, because the text holds a zero byte that would otherwise end it.
  const BinaryCase cases[] = {
      {"NaN", binary([](BinaryPlistWriter& w) { w.real(std::nan("")); }), R"({"$real":"nan"})"},
      {"infinity", binary([](BinaryPlistWriter& w) { w.real(HUGE_VAL); }), R"({"$real":"inf"})"},
      {"negative infinity", binary([](BinaryPlistWriter& w) { w.real(-HUGE_VAL); }),
       R"({"$real":"-inf"})"},
      {"date a tiny fraction after the reference date",
       binary([](BinaryPlistWriter& w) { w.date(5e-324); }),
       R"({"$date":"2001-01-01T00:00:00.)" + std::string(323, '0') + R"(5Z"})"},
      {"date a tiny fraction before the reference date",
       binary([](BinaryPlistWriter& w) { w.date(-1e-20); }),
       R"({"$date":"2000-12-31T23:59:59.)" + std::string(19, '9') + R"(9Z"})"},
      {"NaN date", binary([](BinaryPlistWriter& w) { w.date(std::nan("")); }),
       R"({"$date":{"$real":"nan"}})"},
      {"UID", binary([](BinaryPlistWriter& w) { w.uid(5); }), R"({"$uid":5})"},
      {"lone surrogates in UTF-16",
       binary([](BinaryPlistWriter& w) { w.utf16(u"a\xD800z\xDFFF"); }), R"("a\ud800z\udfff")"},
      {"a surrogate pair in UTF-16", binary([](BinaryPlistWriter& w) { w.utf16(u"\xD83D\xDE00"); }),
       "\"\xF0\x9F\x98\x80\""},
      {"Latin-1 in an ASCII string", binary([](BinaryPlistWriter& w) { w.ascii("caf\xE9"); }),
       "\"caf\xC3\xA9\""},
      {"set and ordered set", binary([](BinaryPlistWriter& w) {
         // One integer object is named by both containers, so the row also shows that sharing a
         // number adds no $id or $ref.
         const auto one = w.integer(1);
         const auto set = w.set({one});
         const auto ordered = w.orderedSet({one});
         // The array is appended last to be the top object; moved above the set or the ordered
         // set, it would have no references to name.
         w.array({set, ordered});
       }),
       R"([{"$set":[1]},{"$orderedSet":[1]}])"},
      {"dictionary with a non-string key", binary([](BinaryPlistWriter& w) {
         // The key is the integer 1, which cannot be a JSON object's key without changing its
         // type, so the dictionary must come out as a list of pairs.
         const auto key = w.integer(1);
         const auto value = w.boolean(false);
         w.dictionary({{key, value}});
       }),
       R"({"$pairs":[[1,false]]})"},
      {"null", binary([](BinaryPlistWriter& w) { w.null(); }), "null"},
      {"control characters",
       binary([](BinaryPlistWriter& w) { w.ascii(std::string("\x01\x1f\b\f\0", 5)); }),
       R"("\u0001\u001f\b\f\u0000")"},
      {"a node shared by two parents is written under each", binary([](BinaryPlistWriter& w) {
         // The inner call runs first, so the string is appended before the array that holds it.
         // The array is then named twice and written in full twice: plain lists have no archive
         // UIDs to refer back to.
         const auto inner = w.array({w.ascii("x")});
         w.array({inner, inner});
       }),
       R"([["x"],["x"]])"},
  };
  for (const BinaryCase& c : cases) {
    // There is no catch in this loop, so an exception from any row ends the test instead of being
    // reported under the row's name.
    EXPECT_EQ(jsonOf(c.bytes), c.json) << c.name;
  }
}

// A date's fraction has the fewest digits that read back as its seconds, whichever way the
// digits are found: the same digits as the general conversion gives, over times of whole
// seconds, quarters, milliseconds, and arbitrary doubles, before and after the reference date.
TEST(JsonWriter, DateFractionsAreTheShortestDigits) {
  // A fixed seed makes the engine give the same sequence on each run, so with the same standard
  // library a failing time comes up again.
  std::mt19937_64 random(20261221);
  // Hand-picked times come first: 8589934591.5 and 8589934592.25 lie on either side of 2^33, and
  // 1234567.0078125 has a fraction of exactly 1/128, which needs seven digits.
  std::vector<double> times = {
      0.5, 0.001,        0.999,         1e-3 * 3,        59.75,          1.1,
      0.3, 8589934591.5, 8589934592.25, 63113903999.999, 1234567.0078125};
  // The top of this range, 2^36 or about 6.87e10, is above the limit that the loop below applies,
  // so some of the drawn whole seconds are skipped there.
  std::uniform_int_distribution<std::int64_t> whole(0, std::int64_t{1} << 36);
  std::uniform_real_distribution<double> any(0, 6.3e10);
  for (int i = 0; i < 20000; ++i) {
    const auto seconds = static_cast<double>(whole(random));
    times.push_back(seconds);
    // i % 4 runs through 0, 1, 2 and 3, adding 0, 0.25, 0.5 or 0.75. Those are exact in binary, so
    // their fractions are short at any of these magnitudes.
    times.push_back(seconds + static_cast<double>(i % 4) / 4);
    times.push_back(seconds / 1000);
    // Most decimal fractions have no exact double, so here the shortest digits depend on rounding:
    // how many are needed changes with the size of the whole part.
    times.push_back(seconds / 100 + 0.001);
    times.push_back(any(random));
  }
  // Returns the digits after the point, without the point, or an empty string if there is none. It
  // reads both forms compared below: "0.5" and "2001-01-01T00:00:00.5Z" both give "5". In a bare
  // number no other character follows the digits, so the search returns npos and substr cuts the
  // resulting huge count to what is there.
  auto fractionOf = [](std::string_view text) {
    const std::size_t point = text.find('.');
    if (point == std::string_view::npos) return std::string();
    return std::string(
        text.substr(point + 1, text.find_first_not_of("0123456789", point + 1) - point - 1));
  };
  for (const double magnitude : times) {
    // Each magnitude is used on both sides of the reference date, and the earlier side is the
    // tighter one: year 1 starts 63113904000 seconds before it. Beyond that a date is written as a
    // number and has no fraction to compare.
    if (magnitude >= 6.3e10) continue;  // past year 9999 before the reference date
    // Fixed notation can need over 300 characters for a very small double, so the buffer is far
    // larger than the times here call for.
    char digits[1100];
    // Without a precision argument, std::to_chars gives the fewest digits that read back as the
    // same double, which is the property that dateText must match.
    const auto end =
        std::to_chars(digits, digits + sizeof digits, magnitude, std::chars_format::fixed).ptr;
    const std::string expected = fractionOf(std::string_view(digits, end - digits));
    // The same buffer serves both calls to dateText. That works because fractionOf copies the
    // digits into a string of its own before the second call can overwrite them.
    arcsift::DateText buffer;
    EXPECT_EQ(fractionOf(arcsift::dateText(magnitude, buffer)), expected) << magnitude;
    // Before the reference date the fraction counts up from the second before: the two
    // fractions add up to one.
    const std::string before = fractionOf(arcsift::dateText(-magnitude, buffer));
    // This has to be fatal, because the loop below indexes both strings with one index. Equal
    // lengths are expected: one less a fraction of n digits, the last not zero, has n digits as
    // well, as 0.25 and 0.75 show.
    ASSERT_EQ(before.size(), expected.size()) << -magnitude;
    // A whole second has no fraction on either side. Adding two empty strings would leave the
    // carry at 0 and fail the last check.
    if (expected.empty()) continue;
    unsigned carry = 0;
    // Adds the fractions by hand from the last digit to the first. For 25 and 75: 5 + 5 is 10,
    // digit 0 and carry 1; then 2 + 7 + 1 is 10 again. Digits are used because a sum of doubles
    // could round to one when the texts are wrong. The test i-- > 0 lets the unsigned index reach
    // 0 and stop.
    for (std::size_t i = expected.size(); i-- > 0;) {
      const unsigned sum = unsigned(expected[i] - '0') + unsigned(before[i] - '0') + carry;
      EXPECT_EQ(sum % 10, 0u) << -magnitude;
      carry = sum / 10;
    }
    // With every digit of the sum 0, a final carry of 1 means that the two fractions make exactly
    // one second.
    EXPECT_EQ(carry, 1u) << -magnitude;
  }
}

// The string body's fast path (whole words of bytes that need no escape) and the base64
// lookups against the plain byte-by-byte forms: every byte value at every place of texts
// longer and shorter than a word, and every length of data around a group of three.
TEST(JsonWriter, LeavesAgreeWithTheirByteByByteForms) {
  // Runs `write` on a new stream and returns its text once the stream is gone, so both sides of
  // each comparison are complete before they are compared.
  auto written = [](auto write) {
    std::string text;
    {
      foundation::OutputStream out(text);
      write(out);
    }
    return text;
  };
  // Lengths 1 and 7 fall short of eight bytes, 8 and 16 are whole multiples of it, and 9 and 21
  // leave a tail of 1 and 5. The changed byte therefore lands at every place in a word and in a
  // tail: 62 places by 256 values, or 15872 texts.
  for (std::size_t length : {1u, 7u, 8u, 9u, 16u, 21u}) {
    for (std::size_t at = 0; at < length; ++at) {
      // The counter is an int because an 8-bit one would wrap from 255 to 0 and never reach 256.
      for (int byte = 0; byte < 256; ++byte) {
        // Every other byte is 'a', which needs no escape, so the one at `at` alone decides whether
        // the fast path may copy its word.
        std::string text(length, 'a');
        text[at] = static_cast<char>(byte);
        // Bytes from 0x80 up stand alone here and are not valid UTF-8, so the two forms must also
        // agree on how malformed input is replaced.
        const std::string fast =
            written([&](foundation::OutputStream& out) { arcsift::writeStringBody(out, text); });
        // Starting at 0 makes the byte-by-byte form handle the whole text, with no part of it
        // already copied by words.
        const std::string plain = written(
            [&](foundation::OutputStream& out) { arcsift::writeStringBodyFrom(out, text, 0); });
        // A fatal check stops at the first difference; a broken fast path would otherwise repeat
        // nearly the same message thousands of times.
        ASSERT_EQ(fast, plain) << "byte " << byte << " at " << at << " of " << length;
      }
    }
  }
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 random(7);
  // Starts from empty data, which must give empty text, and goes past 255 groups of three, so each
  // remainder of the length by three is met many times.
  for (std::size_t length = 0; length < 800; ++length) {
    std::vector<std::uint8_t> bytes(length);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    std::string expected;
    for (std::size_t i = 0; i < length; i += 3) {
      // Between 1 and 3: the loop condition leaves at least one byte for each group.
      const std::size_t left = std::min<std::size_t>(3, length - i);
      std::uint32_t bits = 0;
      // Always shifts in three bytes, with zeros for absent ones, so the group is 24 bits wide
      // whatever its length. The shift binds tighter than the bitwise or, so `bits` moves up
      // before the new byte joins it.
      for (std::size_t k = 0; k < 3; ++k) bits = bits << 8 | (k < left ? bytes[i + k] : 0);
      for (std::size_t k = 0; k < 4; ++k) {
        // A group of n bytes has n + 1 digits and then padding. With one byte, k = 0 and 1 give
        // digits and k = 2 and 3 give '='; with three bytes, k never exceeds `left` and there is
        // no padding.
        expected += k <= left ? kAlphabet[(bits >> (18 - 6 * k)) & 0x3F] : '=';
      }
    }
    EXPECT_EQ(written([&](foundation::OutputStream& out) { arcsift::writeBase64(out, bytes); }),
              expected)
        << length;
  }
}

TEST(JsonWriter, StringsInGeneralizedUtf8) {
  // `text` holds raw bytes that may be malformed, and `json` the quoted string expected for them.
  struct StringCase {
    const char* name;
    std::string text;
    std::string json;
  };
  // ED 9F BF, U+D7FF, is the last sequence before the surrogates begin at ED A0 80, so these rows
  // hold the boundary from both sides. The two surrogates in a row stay two escapes and are not
  // joined into one character, unlike a pair that comes from a UTF-16 string. The row with U+0000
  // passes its length, since the zero byte would cut the literal short.
  const StringCase cases[] = {
      {"lone high surrogate", "a\xED\xA0\x80z", R"("a\ud800z")"},
      {"lone low surrogate at the end", "\xED\xBF\xBF", R"("\udfff")"},
      {"two lone surrogates in a row", "\xED\xA0\xBD\xED\xB8\x80", R"("\ud83d\ude00")"},
      {"U+D7FF is a character", "\xED\x9F\xBF", "\"\xED\x9F\xBF\""},
      {"a byte that starts nothing", "a\xFFz", R"("a\ufffdz")"},
      {"a sequence cut short", "a\xE2\x82", R"("a\ufffd\ufffd")"},
      {"an overlong form", "\xC0\xAF", R"("\ufffd\ufffd")"},
      {"U+0000", std::string("a\0b", 3), R"("a\u0000b")"},
  };
  const auto& classes = foundation::platformClasses();
  for (const StringCase& c : cases) {
    // The text goes through an NSString and is read back with text(), so the row would also fail
    // if the string object altered malformed bytes.
    foundation::NSString string(classes.NSString, c.text);
    std::string text;
    {
      foundation::OutputStream out(text);
      arcsift::writeJsonString(out, string.text());
    }
    EXPECT_EQ(text, c.json) << c.name;
  }
}

// The writer's own keys, such as $class and $ref, begin with $. One more $ on stored keys keeps
// the two kinds apart, and a reader can undo it by removing one. It looks only at the first
// character, so "x$" and the empty key stay as they are.
TEST(JsonWriter, KeysThatBeginWithDollarGetOneMore) {
  std::string text;
  {
    foundation::OutputStream out(text);
    // The third argument marks the text as a key. Nothing is written between the calls, so the
    // expected text is four quoted strings run together.
    for (const char* key : {"$", "$$x", "x$", ""}) arcsift::writeJsonString(out, key, true);
  }
  EXPECT_EQ(text, R"("$$""$$$x""x$""")");
}

// An NSArray of `members`, its class at `classUid`.
std::string nsArray(std::uint64_t classUid, const std::vector<std::string>& members) {
  // Members may be uid() references or inline values. `classUid` must be the place where the same
  // archive lists classDescription("NSArray"), counted from 1.
  return object(classUid, {{"NS.objects", array(members)}});
}

// An NSDictionary of `keys` and `values` (UIDs or inline values), its class at `classUid`.
std::string nsDictionary(std::uint64_t classUid, const std::vector<std::string>& keys,
                         const std::vector<std::string>& values) {
  // Keys and values are two parallel lists matched by position, so they should have the same
  // length. Repeating a key is allowed, and the later value replaces the earlier one.
  return object(classUid, {{"NS.keys", array(keys)}, {"NS.objects", array(values)}});
}

// `count` inline integers.
std::vector<std::string> integers(std::size_t count) {
  // Gives 0 to count - 1. integerList gives the JSON for the same numbers, so a change to one
  // needs the same change in the other.
  std::vector<std::string> values;
  for (std::size_t i = 0; i < count; ++i) values.push_back(integer(static_cast<std::int64_t>(i)));
  return values;
}

// The members only, without brackets, so that the rows can place them in a plain array or in an
// anchored $array. A count of 3 gives 0,1,2.
std::string integerList(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) text += ',';
    text += std::to_string(i);
  }
  return text;
}

// An object with one place is written plainly. With several places it is copied at each if it is
// small and flat, and otherwise written once with its $id and named by $ref after that.
// Placeholders carry their $id even with one place. An anchored dictionary takes $id among its own
// keys, while an array needs a wrapping object: {"$id":2,"$array":[...]}.
TEST(JsonWriter, SharedObjectsAreWrittenOnceThenReferenced) {
  // Array 1 names array 2 twice and array 2 names array 1, so the nested list has both a shared
  // object and a cycle. Its UIDs overlap with those of the archive around it, which shows that
  // each list keeps its own numbering.
  const std::string nested = keyedArchive(
      {nsArray(3, {uid(2), uid(2)}), nsArray(3, {uid(1)}), classDescription("NSArray")});
  const std::string nestedBase64 = [&] {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Reads a byte as unsigned, so that the shifts below never see a negative char.
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(nested[k]); };
    for (; i + 3 <= nested.size(); i += 3) {
      const unsigned bits = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
      for (int shift : {18, 12, 6, 0}) out += kAlphabet[(bits >> shift) & 0x3F];
    }
    // One leftover byte gives two digits: its top six bits, then its low two moved to the top of
    // the next six. 0x4D gives 19 and 16, which is "TQ==".
    if (nested.size() - i == 1) {
      out += kAlphabet[at(i) >> 2];
      out += kAlphabet[(at(i) & 3) << 4];
      out += "==";
    } else if (nested.size() - i == 2) {
      // Two leftover bytes are 16 bits, spread over three digits whose last two bits are zero, and
      // then one '='.
      const unsigned bits = (at(i) << 16) | (at(i + 1) << 8);
      for (int shift : {18, 12, 6}) out += kAlphabet[(bits >> shift) & 0x3F];
      out += '=';
    }
    return out;
  }();
  // One more than the 16 members that may still be copied, so this array is anchored whenever it
  // has two places.
  std::vector<std::string> seventeen = integers(17);
  // Whether a container is flat depends on what it holds: an array with only an empty array inside
  // is anchored, though the empty array itself is copied. In the last row, array 3 is named from
  // inside z, from a and from a second top key. z is stored before a, so the full form stands
  // inside z and both later places are {"$ref":3}.
  const Case cases[] = {
      {"a shared empty array stays [] everywhere",
       keyedArchive({object(3, {{"a", uid(2)}, {"b", uid(2)}}), nsArray(4, {}),
                     classDescription("Foo"), classDescription("NSArray")}),
       R"({"root":{"$class":"Foo","$id":1,"a":[],"b":[]}})"},
      {"a shared dictionary that holds an array is anchored; objects with one place are not",
       keyedArchive({nsArray(5, {uid(2), uid(2)}), nsDictionary(6, {uid(3)}, {uid(4)}), string("k"),
                     nsArray(5, {string("v")}), classDescription("NSArray"),
                     classDescription("NSDictionary")}),
       R"({"root":[{"$id":2,"k":["v"]},{"$ref":2}]})"},
      {"a cycle through containers: the top key is the first place",
       keyedArchive({nsDictionary(4, {uid(2)}, {uid(3)}), string("items"), nsArray(5, {uid(1)}),
                     classDescription("NSDictionary"), classDescription("NSArray")}),
       R"({"root":{"$id":1,"items":[{"$ref":1}]}})"},
      {"a small flat dictionary is copied at each place",
       keyedArchive({nsArray(5, {uid(2), uid(2)}), nsDictionary(6, {uid(3)}, {uid(4)}),
                     string("font"), string("Helvetica"), classDescription("NSArray"),
                     classDescription("NSDictionary")}),
       R"({"root":[{"font":"Helvetica"},{"font":"Helvetica"}]})"},
      {"a shared placeholder carries its $id and is a reference after",
       keyedArchive({nsArray(3, {uid(2), uid(2)}), object(4, {{"x", integer(1)}}),
                     classDescription("NSArray"), classDescription("Foo")}),
       R"({"root":[{"$class":"Foo","$id":2,"x":1},{"$ref":2}]})"},
      {"a flat array of 16 members is copied",
       keyedArchive(
           {nsArray(3, {uid(2), uid(2)}), nsArray(3, integers(16)), classDescription("NSArray")}),
       R"({"root":[[)" + integerList(16) + "],[" + integerList(16) + "]]}"},
      {"a flat array of 17 members is anchored",
       keyedArchive(
           {nsArray(3, {uid(2), uid(2)}), nsArray(3, seventeen), classDescription("NSArray")}),
       R"({"root":[{"$id":2,"$array":[)" + integerList(17) + R"(]},{"$ref":2}]})"},
      {"a shared dictionary with a key that is not a string, holding a container",
       keyedArchive({nsArray(4, {uid(2), uid(2)}), nsDictionary(5, {integer(5)}, {uid(3)}),
                     nsArray(4, {integer(1)}), classDescription("NSArray"),
                     classDescription("NSDictionary")}),
       R"({"root":[{"$id":2,"$pairs":[[5,[1]]]},{"$ref":2}]})"},
      {"a shared set and ordered set holding containers",
       keyedArchive({nsArray(5, {uid(2), uid(3), uid(2), uid(3)}),
                     object(6, {{"NS.objects", array({uid(4)})}}),
                     object(7, {{"NS.object.0", uid(4)}}), nsArray(5, {uid(8)}),
                     classDescription("NSArray"), classDescription("NSSet"),
                     classDescription("NSOrderedSet"), nsArray(5, {})}),
       R"({"root":[{"$id":2,"$set":[{"$id":4,"$array":[[]]}]},)"
       R"({"$id":3,"$orderedSet":[{"$ref":4}]},{"$ref":2},{"$ref":3}]})"},
      {"a shared URL with a base is anchored; its base, copied, has one place",
       keyedArchive({nsArray(5, {uid(2), uid(2)}),
                     object(6, {{"NS.base", uid(3)}, {"NS.relative", string("page")}}),
                     object(6, {{"NS.base", uid(0)}, {"NS.relative", string("http://h/")}}),
                     string("unused"), classDescription("NSArray"), classDescription("NSURL")}),
       R"({"root":[{"$id":2,"$url":"page","$base":{"$url":"http://h/"}},{"$ref":2}]})"},
      {"a shared URL without a base is copied",
       keyedArchive({nsArray(4, {uid(2), uid(2)}),
                     object(5, {{"NS.base", uid(0)}, {"NS.relative", string("http://h/")}}),
                     string("unused"), classDescription("NSArray"), classDescription("NSURL")}),
       R"({"root":[{"$url":"http://h/"},{"$url":"http://h/"}]})"},
      {"shared data holding a property list is anchored, its list numbering its own objects",
       keyedArchive({nsArray(3, {uid(2), uid(2)}), test_support::data(nestedBase64),
                     classDescription("NSArray")}),
       R"({"root":[{"$id":2,"$data":")" + nestedBase64 +
           R"(","$plist":{"root":{"$id":1,"$array":[{"$id":2,"$array":[{"$ref":1}]},{"$ref":2}]}}},)"
           R"({"$ref":2}]})"},
      {"a small array holding data with a property list is not flat",
       keyedArchive({nsArray(4, {uid(2), uid(2)}), nsArray(4, {uid(3)}),
                     test_support::data("PHBsaXN0PjxzdHJpbmc+aGk8L3N0cmluZz48L3BsaXN0Pg=="),
                     classDescription("NSArray")}),
       R"({"root":[{"$id":2,"$array":[{"$data":"PHBsaXN0PjxzdHJpbmc+aGk8L3N0cmluZz48L3BsaXN0Pg==",)"
       R"("$plist":"hi"}]},{"$ref":2}]})"},
      {"shared data that only looks like a property list is copied",
       keyedArchive({nsArray(3, {uid(2), uid(2)}), test_support::data("PHBsaXN0Pg=="),
                     classDescription("NSArray")}),
       R"({"root":[{"$data":"PHBsaXN0Pg=="},{"$data":"PHBsaXN0Pg=="}]})"},
      {"the walk's order: a placeholder's entries in stored order decide the first place",
       keyedArchive({object(4, {{"z", uid(2)}, {"a", uid(3)}}), nsArray(5, {uid(3)}),
                     nsArray(5, seventeen), classDescription("Foo"), classDescription("NSArray")},
                    {{"root", uid(1)}, {"again", uid(3)}}),
       R"({"root":{"$class":"Foo","$id":1,"z":[{"$id":3,"$array":[)" + integerList(17) +
           R"(]}],"a":{"$ref":3}},"again":{"$ref":3}})"},
  };
  for (const Case& c : cases) {
    // An archive that cannot be decoded costs only its own row, and the table goes on.
    try {
      EXPECT_EQ(jsonOf(c.archive), c.json) << c.name;
    } catch (const std::exception& error) {
      ADD_FAILURE() << c.name << ": " << error.what();
    }
  }
}

// A reference that the decoder resolves and then lets go of (a key merged with an equal
// one, a member equal to another) is no place of the object it named: the array named from
// the second top key has one place, and stays a plain array.
TEST(JsonWriter, ReferencesMergedAwayAreNoPlaces) {
  // Both rows use an array that holds another array, so it is not flat and would be anchored if it
  // counted as having two places. In the first, key "k" has array 3 and then "v"; the later value
  // stays, which leaves "other" as the one place of array 3. In the second, the set names array 2
  // twice and keeps it once. An $id in either result would mean that a dropped reference had been
  // counted.
  const Case cases[] = {
      {"a dictionary's value replaced by the later value of its key",
       keyedArchive({nsDictionary(6, {uid(2), uid(2)}, {uid(3), uid(4)}), string("k"),
                     nsArray(7, {uid(5)}), string("v"), nsArray(7, {uid(8)}),
                     classDescription("NSDictionary"), classDescription("NSArray"), string("x")},
                    {{"root", uid(1)}, {"other", uid(3)}}),
       R"({"root":{"k":"v"},"other":[["x"]]})"},
      {"a set's member named twice",
       keyedArchive({object(5, {{"NS.objects", array({uid(2), uid(2)})}}), nsArray(6, {uid(3)}),
                     nsArray(6, {uid(4)}), string("x"), classDescription("NSSet"),
                     classDescription("NSArray")}),
       R"({"root":{"$set":[[["x"]]]}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(jsonOf(c.archive), c.json) << c.name;
}

// Both could pass for one value if nothing were represented by the text "nil". They must stay
// separate where equal values merge, as keys and as set members.
TEST(JsonWriter, NothingAndAStoredNilStringStayApart) {
  // The null key is no string, so the whole dictionary becomes $pairs, its "nil" key included. The
  // sets name the two members in both orders, since a faulty comparison might merge them in only
  // one of them.
  const Case cases[] = {
      {"nothing and a stored \"nil\" are two keys",
       keyedArchive(
           {nsDictionary(3, {uid(0), uid(2)}, {string("for-nothing"), string("for-the-string")}),
            string("nil"), classDescription("NSDictionary")}),
       R"({"root":{"$pairs":[[null,"for-nothing"],["nil","for-the-string"]]}})"},
      {"nothing and a stored \"nil\" are two set members, in either order",
       keyedArchive({nsArray(5, {uid(2), uid(3)}),
                     object(6, {{"NS.objects", array({uid(0), uid(4)})}}),
                     object(6, {{"NS.objects", array({uid(4), uid(0)})}}), string("nil"),
                     classDescription("NSArray"), classDescription("NSSet")}),
       R"({"root":[{"$set":[null,"nil"]},{"$set":["nil",null]}]})"},
  };
  for (const Case& c : cases) {
    // A row that throws is reported by name, and the other row still runs.
    try {
      EXPECT_EQ(jsonOf(c.archive), c.json) << c.name;
    } catch (const std::exception& error) {
      ADD_FAILURE() << c.name << ": " << error.what();
    }
  }
}

TEST(JsonWriter, WithoutNestedListsDataIsNeverAnchored) {
  // The same shared data holds a list that decodes to "hi" in other tests, and there it would be
  // anchored on account of its $plist.
  const std::string archive =
      keyedArchive({nsArray(3, {uid(2), uid(2)}),
                    test_support::data("PHBsaXN0PjxzdHJpbmc+aGk8L3N0cmluZz48L3BsaXN0Pg=="),
                    classDescription("NSArray")});
  arcsift::JsonOptions options;
  // With decoding off the data is a plain leaf, so it is copied at both places and has neither $id
  // nor $ref.
  options.decodeNestedPropertyLists = false;
  EXPECT_EQ(jsonOf(archive, options),
            R"({"root":[{"$data":"PHBsaXN0PjxzdHJpbmc+aGk8L3N0cmluZz48L3BsaXN0Pg=="},)"
            R"({"$data":"PHBsaXN0PjxzdHJpbmc+aGk8L3N0cmluZz48L3BsaXN0Pg=="}]})");
}

// Levels 1 to `levels` of arrays, each holding the next twice; the last holds 17 integers.
std::string doublingArchive(std::size_t levels) {
  // Level n is the object with UID n, so the order of the pushes is what makes uid(level + 1) name
  // the next level. `levels` must be at least 1.
  std::vector<std::string> objects;
  // The class description follows the last level. For three levels, UIDs 1 and 2 are the doubling
  // arrays, 3 holds the integers, and 4 is the class.
  const std::uint64_t arrayClass = levels + 1;
  for (std::uint64_t level = 1; level < levels; ++level) {
    objects.push_back(nsArray(arrayClass, {uid(level + 1), uid(level + 1)}));
  }
  // Seventeen members are too many to be copied, so the last level is anchored like the ones above
  // it.
  objects.push_back(nsArray(arrayClass, integers(17)));
  objects.push_back(classDescription("NSArray"));
  return keyedArchive(objects);
}

TEST(JsonWriter, ArraysThatNameTheNextTwiceStayLinear) {
  // Three levels in full: every level below the root has two places.
  EXPECT_EQ(jsonOf(doublingArchive(3)), R"({"root":[{"$id":2,"$array":[{"$id":3,"$array":[)" +
                                            integerList(17) + R"(]},{"$ref":3}]},{"$ref":2}]})");
  // 34 levels: one full form and one reference per level, not 2^34 values.
  const std::string json = jsonOf(doublingArchive(34));
  // Each occurrence of "$ref" is one reference written. No string in the archive contains that
  // text, so nothing else is counted.
  std::size_t references = 0;
  for (std::size_t at = json.find("$ref"); at != std::string::npos;
       at = json.find("$ref", at + 1)) {
    ++references;
  }
  // Levels 2 to 34 are each named twice: one place has the full form and the other the reference,
  // which makes 33. The root has one place and no $id.
  EXPECT_EQ(references, 33u);
  // Without references, the last level alone would be written 2^33 times. The limit leaves room
  // for 34 short wrappers and 17 integers.
  EXPECT_LT(json.size(), 2000u);
}

TEST(JsonWriter, AnchoredFormsIndentLikeAnyObject) {
  arcsift::JsonOptions options;
  // With an indent, each level moves in by two spaces and a space follows the colon. A reference
  // stays on one line even so, as {"$ref": 1}.
  options.indent = 2;
  EXPECT_EQ(jsonOf(keyedArchive({nsDictionary(4, {uid(2)}, {uid(3)}), string("items"),
                                 nsArray(5, {uid(1)}), classDescription("NSDictionary"),
                                 classDescription("NSArray")}),
                   options),
            "{\n"
            "  \"root\": {\n"
            "    \"$id\": 1,\n"
            "    \"items\": [\n"
            "      {\"$ref\": 1}\n"
            "    ]\n"
            "  }\n"
            "}");
}

// jsonSize must give the exact length of what writeJson produces, and jsonSizeBound, where it
// gives a value, must not be below it. The archives mix what makes lengths hard to predict:
// references, copied values, escapes, nested lists and long fractions.
TEST(JsonWriter, SizingAgreesWithWhatIsWritten) {
  // Long enough to dominate the output it appears in, so an error in measuring a string or a key
  // cannot hide among the punctuation.
  const std::string longText(300, 'x');
  const std::string archives[] = {
      doublingArchive(5),
      keyedArchive({nsArray(3, {uid(2), uid(2), uid(2)}), string(longText + "\"\n\t\\"),
                    classDescription("NSArray")}),
      keyedArchive({nsArray(3, {uid(2), uid(2)}),
                    test_support::data("PHBsaXN0PjxzdHJpbmc+aGk8L3N0cmluZz48L3BsaXN0Pg=="),
                    classDescription("NSArray")}),
      keyedArchive({object(2, {{"$k" + longText, string(longText)}, {"b", uid(1)}}),
                    classDescription("Foo")}),
      plainXml(dict({{"a", array({string(longText), data("AQIDBA==")})}})),
      // A shared flat array, copied at each place, of an escaped string and a date whose
      // fraction takes hundreds of digits.
      keyedArchive({nsArray(3, {uid(4), uid(4), uid(4), uid(4)}),
                    string(std::string(40, '\\') + "\t\n"), classDescription("NSArray"),
                    nsArray(3, {uid(2), uid(5), uid(2)}), real("1e-300")}),
      keyedArchive({nsDictionary(3, {uid(4), uid(5)}, {uid(5), uid(4)}),
                    classDescription("NSArray"), classDescription("NSDictionary"),
                    nsArray(2, {uid(6)}), nsArray(2, {uid(4)}), data("AQIDBA==")}),
  };
  int bounded = 0;
  // Compact output and an indent of 3: line breaks and leading spaces count towards the size as
  // well.
  for (int indent : {0, 3}) {
    arcsift::JsonOptions options;
    options.indent = indent;
    for (const std::string& archive : archives) {
      arcsift::DecodedPropertyList list =
          arcsift::DecodedPropertyList::decode(foundation::dataWithBytes(
              {reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size()}));
      // Compared with the length of text that is really written, from a second decoding of the
      // same archive, so the sizing pass leaves nothing behind that could help the writer.
      const std::uint64_t size = arcsift::jsonSize(list, options);
      EXPECT_EQ(size, jsonOf(archive, options).size()) << archive;
      // Empty when there is no cheap bound to give, which is a valid answer, so the check below
      // applies only when there is a value.
      const std::optional<std::uint64_t> most = arcsift::jsonSizeBound(list, options);
      if (indent != 0) {
        // Indented output must get no bound at all; a number here would be wrong for callers even
        // if it happened to be large enough.
        EXPECT_FALSE(most);
      }
      if (most) {
        EXPECT_GE(*most, size) << archive;
        ++bounded;
      }
    }
  }
  // Guards against a test that passes by checking nothing: at least four of the seven archives
  // must have had a bound in compact form.
  EXPECT_GE(bounded, 4);
}

// The cheap bound holds for every archive of the corpus that it bounds.
// The bound holds for every file of the corpus, and the places that the decode counts are
// the graph's wherever it trusts its count.
TEST(JsonWriter, SizeBoundAndCountedPlacesHoldOnTheCorpus) {
  // Counts the files whose bound was really compared, for the check at the end.
  int bounded = 0;
  for (const char* folder : {"../shared/fixtures/real", "../shared/fixtures/gnustep"}) {
    // The folders are relative to the working directory. GTEST_SKIP returns from the whole test,
    // so if either folder is missing the final count is not checked.
    if (!std::filesystem::is_directory(folder)) GTEST_SKIP() << "no corpus";
    for (const auto& file : std::filesystem::directory_iterator(folder)) {
      // Binary mode keeps line-ending translation from altering the bytes of a binary list on
      // platforms that do it.
      std::ifstream in(file.path(), std::ios::binary);
      // The extra parentheses keep this from being parsed as a function declaration. The empty
      // braces make the end-of-stream iterator, and an empty file gives an empty string.
      const std::string bytes((std::istreambuf_iterator<char>(in)), {});
      // An optional lets the list be built inside the try and used after it, so that the catch
      // covers decoding alone and not the checks below.
      std::optional<arcsift::DecodedPropertyList> list;
      try {
        list.emplace(arcsift::DecodedPropertyList::decode(foundation::dataWithBytes(
            {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()})));
      } catch (...) {
        continue;  // not a list the writer writes
      }
      // The tally is compared with the walk for both values of the flag, since a count could be
      // right for one and wrong for the other.
      EXPECT_TRUE(arcsift::tallyAgreesWithWalk(*list, true)) << file.path();
      EXPECT_TRUE(arcsift::tallyAgreesWithWalk(*list, false)) << file.path();
      const std::optional<std::uint64_t> most = arcsift::jsonSizeBound(*list);
      // Having no bound is allowed for a single file; the total at the end makes sure that it is
      // not the usual answer.
      if (!most) continue;
      EXPECT_GE(*most, arcsift::jsonSize(*list)) << file.path();
      ++bounded;
    }
  }
  // Without this, a jsonSizeBound that always came back empty would pass.
  EXPECT_GT(bounded, 10);
}

// One long string makes the decode's count bound every value as that long; within a
// tighter limit the bound comes from a walk that measures each place, and still holds.
TEST(JsonWriter, ALongStringLeavesTheBoundToTheWalk) {
  // A thousand references to the short string and one to the long one. Every array member is a
  // string, so only their lengths separate the true size from the rough bound.
  std::vector<std::string> members(1000, uid(2));
  members.push_back(uid(3));
  const std::string archive =
      keyedArchive({nsArray(4, members), string("short"), string(std::string(10000, 'x')),
                    classDescription("NSArray")});
  const arcsift::DecodedPropertyList list =
      arcsift::DecodedPropertyList::decode(foundation::dataWithBytes(
          {reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size()}));
  // About 18,000 bytes: a thousand times "short" with its quotes and comma is 8,000, and the long
  // string with its quotes is 10,002.
  const std::uint64_t size = arcsift::jsonSize(list);
  const std::optional<std::uint64_t> loose = arcsift::jsonSizeBound(list);
  ASSERT_TRUE(loose);
  // Taking each of the 1001 members to be 10,000 long gives about ten million, far above 2^20,
  // which is 1,048,576.
  EXPECT_GT(*loose, std::uint64_t{1} << 20);
  // The third argument is the largest bound that the caller can use. The rough count exceeds it,
  // so a closer measure is needed, and the true size fits easily.
  const std::optional<std::uint64_t> tight = arcsift::jsonSizeBound(list, {}, 1u << 20);
  ASSERT_TRUE(tight);
  EXPECT_LE(*tight, std::uint64_t{1} << 20);
  // Staying within the limit is not enough: a bound that is too low would be worse than none, so
  // it is checked against the exact size too.
  EXPECT_GE(*tight, size);
}

TEST(JsonWriter, IndentWritesOneMemberPerLine) {
  // The placeholder has an array with members and an empty one, to show that the first is broken
  // over lines and the second stays as [] on its key's line.
  const std::string archive =
      keyedArchive({object(2, {{"tags", array({string("a"), integer(2)})}, {"none", array({})}}),
                    classDescription("JsonIndented")});
  arcsift::JsonOptions options;
  // $class and $id are laid out as ordinary members, one to a line, ahead of the stored entries.
  options.indent = 2;
  EXPECT_EQ(jsonOf(archive, options),
            "{\n"
            "  \"root\": {\n"
            "    \"$class\": \"JsonIndented\",\n"
            "    \"$id\": 1,\n"
            "    \"tags\": [\n"
            "      \"a\",\n"
            "      2\n"
            "    ],\n"
            "    \"none\": []\n"
            "  }\n"
            "}");
}

TEST(JsonWriter, NestedDataCanStayData) {
  // The data would come out with "$plist":"hi" beside it under the default options.
  const std::string archive = inlineRoot(data("PHBsaXN0PjxzdHJpbmc+aGk8L3N0cmluZz48L3BsaXN0Pg=="));
  arcsift::JsonOptions options;
  // Turning this off leaves $data as the only key, even though the bytes would decode.
  options.decodeNestedPropertyLists = false;
  EXPECT_EQ(jsonOf(archive, options),
            R"({"root":{"$data":"PHBsaXN0PjxzdHJpbmc+aGk8L3N0cmluZz48L3BsaXN0Pg=="}})");
}

TEST(JsonWriter, NestedPropertyListsStopAtTheirDepth) {
  // Each level is a plain list holding the level inside as data.
  std::vector<std::uint8_t> level = binary([](BinaryPlistWriter& w) { w.integer(1); });
  // Wraps the innermost list one time more than the limit. The outermost list is the input itself,
  // so there are kMaxNestedPropertyLists + 1 data values that could be decoded, and exactly one
  // must stay undecoded.
  for (std::size_t i = 0; i < arcsift::kMaxNestedPropertyLists + 1; ++i) {
    // The lambda reads the old `level` by reference while the new list is built. The assignment
    // happens only after binary() has returned, so the source is intact for as long as it is
    // needed.
    level = binary([&](BinaryPlistWriter& w) { w.data(level); });
  }
  const std::string json = jsonOf(level);
  // Counting by search works because base64 has no $ character, so the encoded data cannot contain
  // the text by chance.
  std::size_t decoded = 0;
  for (std::size_t at = json.find("$plist"); at != std::string::npos;
       at = json.find("$plist", at + 1)) {
    ++decoded;
  }
  EXPECT_EQ(decoded, arcsift::kMaxNestedPropertyLists);
  // The innermost list is the integer 1, so decoding it would show up as "$plist":1. The count
  // alone would not tell which level was left out.
  EXPECT_EQ(json.find("\"$plist\":1"), std::string::npos) << "the innermost level stays data";
}

TEST(JsonWriter, PlainListsThatNestTooDeepOrShareTooMuchAreRefused) {
  // An array holding itself through the offset table nests without end.
  const Bytes selfContaining = binary([](BinaryPlistWriter& w) { w.array({0}); });
  // Only PropertyListError is caught, so an exception of another type escapes and fails the test.
  // ADD_FAILURE is reached only if writing came to an end.
  try {
    jsonOf(selfContaining);
    ADD_FAILURE() << "a self-containing array was written";
  } catch (const foundation::PropertyListError& error) {
    // The exact text is compared, so a change to the depth limit or to the wording has to be made
    // here too.
    EXPECT_EQ(std::string(error.what()), "it nests deeper than 20000 levels");
  }
  // 40 levels of arrays that name the level below twice: 2^40 values in a few hundred bytes.
  const Bytes doubling = binary([](BinaryPlistWriter& w) {
    // `below` holds the reference of the level made last. After the loop that is the outermost
    // array, and as the last object appended it is also the top one.
    auto below = w.integer(1);
    // Each pass adds one object that names the previous one twice, so the file grows by a few
    // bytes while the number of values to read doubles.
    for (int i = 0; i < 40; ++i) below = w.array({below, below});
  });
  try {
    jsonOf(doubling);
    ADD_FAILURE() << "a doubling list was written";
  } catch (const foundation::PropertyListError& error) {
    // The message includes the size of the input, so it is built from doubling.size() and stays
    // right if the binary writer's layout changes.
    EXPECT_EQ(std::string(error.what()),
              "reading it takes more values than a property list of " +
                  std::to_string(doubling.size()) +
                  " bytes holds (objects share or overlap their contents)");
  }
}

}  // namespace
