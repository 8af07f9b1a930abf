// Conversions of stored string bytes to WTF-8 and of WTF-8 to what is written out: each
// table gives the bytes in and the exact bytes out.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "foundation/runtime/Text.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Spells bytes as uppercase pairs parted by spaces, so a failed comparison can be read even where
// the bytes are not printable or not valid UTF-8: "\xC3\xA9" becomes "C3 A9". An empty text gives
// an empty string.
std::string hex(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // The loop variable must be unsigned: with a signed char, 0xC3 would be negative and the shift
  // below would index before the start of kDigits.
  for (unsigned char c : text) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0F];
  }
  return out;
}

// A view without a copy: the text has to outlive the span. The cast changes the element type, and
// the length comes from the view, so embedded zero bytes are kept.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Stores each unit high byte first, so 0x20AC becomes 20 AC. Units are not checked for pairing,
// which lets the tables below build lone and reversed surrogates.
Bytes bigEndian(std::u16string_view units) {
  Bytes bytes;
  for (char16_t unit : units) {
    bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
  }
  return bytes;
}

// The texts are strings with a length, but a plain literal ends at its first zero byte. A row that
// holds U+0000 therefore has to pass its length explicitly.
struct TextCase {
  const char* name;
  std::string in;
  std::string out;
};

const std::string kFFFD = "\xEF\xBF\xBD";

// A replacement covers the longest run that could still begin a valid sequence. F0 9F 98 is such a
// run and gives one U+FFFD. In E0 80 80 the first 80 may not follow E0, so the lead stands alone
// and each 80 is replaced by itself: three in all.
TEST(RepairedUtf8, OneReplacementPerMaximalSubpart) {
  const TextCase cases[] = {
      {"empty", "", ""},
      {"ascii", "abc", "abc"},
      {"U+0000 is valid", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"two bytes", "\xC3\xA9", "\xC3\xA9"},
      {"three bytes", "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"four bytes", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"U+0800, the lowest E0 sequence", "\xE0\xA0\x80", "\xE0\xA0\x80"},
      {"U+D7FF, below the surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
      {"U+E000, above them", "\xEE\x80\x80", "\xEE\x80\x80"},
      {"U+10FFFF, the highest", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"three-byte start cut by an ASCII byte",
       "a\xE2\x82"
       "b",
       "a" + kFFFD + "b"},
      {"four-byte start at the end", "\xF0\x9F\x98", kFFFD},
      {"four-byte start cut by an ASCII byte", "\xF0\x9F\x98z", kFFFD + "z"},
      {"two-byte start at the end", "a\xC3", "a" + kFFFD},
      {"three-byte start at the end", "\xE2\x82", kFFFD},
      {"lead then a lead", "\xE2\xC3\xA9", kFFFD + "\xC3\xA9"},
      {"lead then a byte outside its range", "\xE2(\xA1", kFFFD + "(" + kFFFD},
      {"overlong C0 80", "\xC0\x80", kFFFD + kFFFD},
      {"overlong C1 BF", "\xC1\xBF", kFFFD + kFFFD},
      {"overlong E0 80 80", "\xE0\x80\x80", kFFFD + kFFFD + kFFFD},
      {"overlong F0 80 80 80", "\xF0\x80\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
      {"surrogate ED A0 80", "\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
      {"surrogate ED BF BF", "\xED\xBF\xBF", kFFFD + kFFFD + kFFFD},
      {"above U+10FFFF: F4 90 80 80", "\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
      {"F5 and its continuation bytes", "\xF5\x80\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
      {"FF", "\xFF", kFFFD},
      {"FE FF", "\xFE\xFF", kFFFD + kFFFD},
      {"a lone continuation byte", "\x80", kFFFD},
      {"continuation bytes after a full sequence", "\xC3\xA9\x80\xBF", "\xC3\xA9" + kFFFD + kFFFD},
      // The Unicode standard's own example of maximal subparts.
      {"the standard's example",
       "a\xF1\x80\x80\xE1\x80\xC2"
       "b\x80"
       "c\x80\xBF"
       "d",
       "a" + kFFFD + kFFFD + kFFFD + "b" + kFFFD + "c" + kFFFD + kFFFD + "d"},
  };
  for (const TextCase& c : cases) {
    // Starting from text that is already there shows that the conversion appends and leaves
    // earlier content alone.
    std::string out = "prefix:";
    foundation::appendRepairedUtf8(bytesOf(c.in), out);
    EXPECT_EQ(hex(out), hex("prefix:" + c.out)) << c.name;
    // Valid input passes through unchanged, while each invalid row gains at least one U+FFFD, so
    // comparing the two columns gives the expected validity without a third one.
    EXPECT_EQ(foundation::isValidUtf8(bytesOf(c.in)), c.in == c.out) << c.name;
    EXPECT_TRUE(foundation::isValidUtf8(bytesOf(out))) << c.name;
  }
}

// Bytes from 80 up take two bytes in UTF-8: E9 splits into its top two bits, giving C3, and its
// low six bits, giving A9. The last row shows that bytes which already look like UTF-8 are still
// converted one by one.
TEST(Latin1, BytesAboveAsciiAreTheirCodePoints) {
  const TextCase cases[] = {
      {"ascii", "plain", "plain"},
      {"U+0000", std::string("\0", 1), std::string("\0", 1)},
      {"7F stays one byte", "\x7F", "\x7F"},
      {"80 is U+0080", "\x80", "\xC2\x80"},
      {"E9 is e acute", "caf\xE9", "caf\xC3\xA9"},
      {"BF", "\xBF", "\xC2\xBF"},
      {"C0", "\xC0", "\xC3\x80"},
      {"FF is y diaeresis", "\xFF", "\xC3\xBF"},
      {"a byte that would lead UTF-8", "\xC3\xA9", "\xC3\x83\xC2\xA9"},
  };
  for (const TextCase& c : cases) {
    std::string out;
    foundation::appendLatin1AsUtf8(bytesOf(c.in), out);
    EXPECT_EQ(hex(out), hex(c.out)) << c.name;
  }
}

// The input is raw bytes instead of UTF-16 units so that rows can have an odd length, which no
// sequence of whole units could express.
struct Utf16Case {
  const char* name;
  Bytes in;
  std::string out;
};

// A pair joins as 0x10000 + (high - D800) * 0x400 + (low - DC00): D83D DE00 gives 0x10000 + 0xF400
// + 0x200 = U+1F600, four bytes. A surrogate without its partner keeps its value in three bytes,
// and a trailing half unit adds nothing.
TEST(Utf16BigEndian, PairsBecomeCodePointsAndLoneSurrogatesStay) {
  const Utf16Case cases[] = {
      {"empty", {}, ""},
      {"ascii", bigEndian(u"Az"), "Az"},
      {"U+0000", bigEndian(std::u16string(1, u'\0')), std::string("\0", 1)},
      {"two-byte character", bigEndian(u"\u00E9"), "\xC3\xA9"},
      {"three-byte character", bigEndian(u"\u20AC"), "\xE2\x82\xAC"},
      {"U+FFFD itself", bigEndian(u"\uFFFD"), kFFFD},
      {"a pair", bigEndian(u"\xD83D\xDE00"), "\xF0\x9F\x98\x80"},
      {"the lowest pair", bigEndian(u"\xD800\xDC00"), "\xF0\x90\x80\x80"},
      {"the highest pair", bigEndian(u"\xDBFF\xDFFF"), "\xF4\x8F\xBF\xBF"},
      {"lone high",
       bigEndian(u"a\xD800"
                 u"b"),
       "a\xED\xA0\x80"
       "b"},
      {"lone low",
       bigEndian(u"a\xDFFF"
                 u"b"),
       "a\xED\xBF\xBF"
       "b"},
      {"high at the end", bigEndian(u"a\xDBFF"), "a\xED\xAF\xBF"},
      {"low first",
       bigEndian(u"\xDC00"
                 u"a"),
       "\xED\xB0\x80"
       "a"},
      {"low then high: both lone", bigEndian(u"\xDC00\xD800"), "\xED\xB0\x80\xED\xA0\x80"},
      {"high, then a pair", bigEndian(u"\xD800\xD800\xDC00"), "\xED\xA0\x80\xF0\x90\x80\x80"},
      {"high, then a character", bigEndian(u"\xD800\uE000"), "\xED\xA0\x80\xEE\x80\x80"},
      {"odd trailing byte", {0x00, 0x41, 0x00}, "A"},
      {"one byte only", {0x41}, ""},
      {"lone high, then an odd byte", {0xD8, 0x00, 0xDC}, "\xED\xA0\x80"},
  };
  for (const Utf16Case& c : cases) {
    std::string out = "prefix:";
    foundation::appendUtf16BigEndianAsWtf8(c.in, out);
    EXPECT_EQ(hex(out), hex("prefix:" + c.out)) << c.name;
    // This also guards against a pair written as two three-byte surrogates, a form that WTF-8
    // forbids.
    EXPECT_TRUE(foundation::isValidWtf8(bytesOf(out))) << c.name;
  }
  EXPECT_TRUE(foundation::loneSurrogatesKept());
}

// D800 followed by DC00 must be spelled F0 90 80 80. If ED A0 80 ED B0 80 were accepted too, the
// same code units would have two spellings, and equal texts could differ in their bytes.
TEST(Wtf8, ValidityTellsLoneSurrogatesFromSplitPairs) {
  const std::pair<std::string, bool> cases[] = {
      {"plain", true},
      {"\xED\xA0\x80", true},               // lone high
      {"\xED\xBF\xBF", true},               // lone low
      {"\xED\xB0\x80\xED\xA0\x80", true},   // low, then high: no pair
      {"\xED\xA0\x80\xED\xB0\x80", false},  // high, then low: a pair, which has 4 bytes
      {"\xED\xA0\x80"
       "a\xED\xB0\x80",
       true},               // not adjacent
      {"\xED\xA0", false},  // cut short
      {"\xC0\x80", false},
      {"\xF4\x90\x80\x80", false},
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(foundation::isValidWtf8(bytesOf(text)), valid) << hex(text);
  }
}

TEST(Wtf8, WrittenOutEachLoneSurrogateIsOneReplacement) {
  const TextCase cases[] = {
      {"plain", "plain", "plain"},
      {"U+D7FF stays", "\xED\x9F\xBF", "\xED\x9F\xBF"},
      {"U+FFFD stays", kFFFD, kFFFD},
      {"a pair's character stays", "\xF0\x90\x80\x80", "\xF0\x90\x80\x80"},
      {"lone high", "\xED\xA0\x80", kFFFD},
      {"lone low amid text",
       "a\xED\xBF\xBF"
       "b",
       "a" + kFFFD + "b"},
      {"two in a row", "\xED\xB0\x80\xED\xA0\x80", kFFFD + kFFFD},
      {"at the end after U+D7FF", "\xED\x9F\xBF\xED\xAF\xBF", "\xED\x9F\xBF" + kFFFD},
  };
  for (const TextCase& c : cases) {
    // The leftover content would show up in the result if the call added to the scratch string
    // instead of replacing what it held.
    std::string scratch = "stale";
    // The result may view either the input or the scratch string, so both must stay alive and
    // unchanged while it is read.
    std::string_view written = foundation::utf8ForWriting(c.in, scratch);
    EXPECT_EQ(hex(written), hex(c.out)) << c.name;
    EXPECT_EQ(foundation::holdsSurrogate(c.in), c.in != c.out) << c.name;
    // Text without a surrogate is answered as it is, without a copy.
    if (c.in == c.out) {
      // Compares addresses, since equal content alone would not reveal a copy.
      EXPECT_EQ(written.data(), c.in.data()) << c.name;
    }
  }
}

// Drains the iterator into a string. A character above U+FFFF takes two turns of the loop, one for
// each surrogate; the unit is read after a call that answered true, as it has no value before the
// first one.
std::u16string unitsOf(std::string_view text) {
  std::u16string units;
  foundation::Utf16Units iterator(text);
  for (char16_t unit; iterator.next(unit);) units.push_back(unit);
  return units;
}

TEST(Wtf8, CodeUnitsOfEachCharacter) {
  const std::pair<std::string, std::u16string> cases[] = {
      {"", u""},
      {"az", u"az"},
      {"\xC3\xA9\xE2\x82\xAC", u"\u00E9\u20AC"},
      {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
      {"a\xED\xA0\x80"
       "b",
       u"a\xD800"
       u"b"},
      {"\xED\xBF\xBF\xEF\xBF\xBD", u"\xDFFF\xFFFD"},
      // Bytes that are not WTF-8: one U+FFFD per maximal subpart, nothing read past the end.
      {"\xFF", u"\xFFFD"},
      {"\xC0\x80", u"\xFFFD\xFFFD"},
      {"\xE2\x82", u"\xFFFD"},
      {"\xF0\x9F\x98z", u"\xFFFDz"},
  };
  for (const auto& [text, units] : cases) {
    EXPECT_EQ(unitsOf(text), units) << hex(text);
  }
}

TEST(Wtf8, ConversionKeepsEveryCodeUnitSequenceApart) {
  // Short random UTF-16 texts drawn mostly from surrogates and their neighbours: the WTF-8
  // text gives back the very units, so equal texts are equal units and different units
  // never merge into one text.
  std::mt19937 random(20261221);
  // The values sit at the edges where mistakes are likely: D7FF and E000 lie just outside the
  // surrogates, DBFF and DC00 where the high half meets the low.
  const char16_t alphabet[] = {u'a',   0xD7FF, 0xD800, 0xD801, 0xDBFF, 0xDC00,
                               0xDC01, 0xDFFF, 0xE000, 0xFFFD, 0xFFFF, 0x00E9};
  for (int i = 0; i < 20000; ++i) {
    std::u16string units;
    // Lengths run from 0 to 5, which covers the empty text and leaves room for two pairs with a
    // lone surrogate beside them.
    const std::size_t length = random() % 6;
    for (std::size_t k = 0; k < length; ++k) {
      units.push_back(alphabet[random() % std::size(alphabet)]);
    }
    std::string text;
    foundation::appendUtf16BigEndianAsWtf8(bigEndian(units), text);
    // An assertion that ends the test keeps one defect from being reported for thousands of
    // rounds.
    ASSERT_EQ(unitsOf(text), units) << hex(text);
    ASSERT_TRUE(foundation::isValidWtf8(bytesOf(text))) << hex(text);
    std::string scratch;
    ASSERT_TRUE(foundation::isValidUtf8(bytesOf(foundation::utf8ForWriting(text, scratch))))
        << hex(text);
  }
}

}  // namespace

namespace {

// Zero means that no sequence starts here, whether the bytes are malformed, cut short or absent. A
// surrogate counts as three bytes, as WTF-8 allows, where strict UTF-8 would refuse it.
TEST(Wtf8SequenceLength, TheLeadByteAndItsFollowersDecide) {
  struct Case {
    std::string bytes;
    std::size_t length;
  };
  const Case cases[] = {
      {"a", 1},
      {"\xC3\xA9", 2},
      {"\xE2\x82\xAC", 3},
      {"\xF0\x9F\x98\x80", 4},
      {"\xED\xA0\x80", 3},      // a lone high surrogate
      {"\xED\xB0\x80", 3},      // a lone low surrogate
      {"\xC0\x80", 0},          // overlong
      {"\xE0\x80\x80", 0},      // overlong
      {"\xF4\x90\x80\x80", 0},  // past U+10FFFF
      {"\x80", 0},              // a continuation byte
      {"\xC3", 0},              // cut short
      {"\xE2\x82", 0},
      {"\xFF", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(foundation::wtf8SequenceLength(
                  {reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()}),
              c.length)
        << testing::PrintToString(c.bytes);
  }
}

}  // namespace
