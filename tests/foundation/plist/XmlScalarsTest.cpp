// Tests of the XML reader's scalar texts: integers, reals, dates and base64 read directly as
// their text arrives, and scalars of documents trimmed and refused as they arrive.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/plist/PropertyList.h"
#include "foundation/plist/XmlPlist.h"
#include "foundation/plist/XmlScalars.h"
#include "tests/foundation/plist/XmlTestDocuments.h"

namespace foundation {
namespace {

using namespace xml_testing;

// What an integer's characters, fed one by one, come to: "bits B" (signed) or "bits Bu"
// (stored above 2^63 - 1), "not an integer" or "too large".
std::string integerOf(std::string_view text) {
  // The accumulator holds the state of one number, so each text gets a fresh one. Nothing is
  // trimmed here: a space is fed like any other character and makes "1 2" no integer.
  xml::IntegerDigits digits;
  for (const char c : text) digits.feed(c);
  IntegerValue value;
  // finish() gives the verdict after the last character; value is read only when it reports None.
  switch (digits.finish(value)) {
    case xml::IntegerProblem::NotAnInteger:
      return "not an integer";
    case xml::IntegerProblem::TooLarge:
      return "too large";
    case xml::IntegerProblem::None:
      break;
  }
  // The same 64 bits mean two things: 2^63 with the unsigned flag prints as 9223372036854775808u,
  // while without it asSigned() gives -9223372036854775808.
  return value.isUnsigned ? std::to_string(value.bits) + "u" : std::to_string(value.asSigned());
}

// Covers both ends of the range: up to 2^64 - 1 without a sign, down to -2^63 with a minus, in
// decimal and hex. Leading zeros do not count towards the size, so a long hex text ending in ff is
// 255. A bad character outranks overflow: 99999999999999999999999x is "not an integer", although
// its digits alone are too large. The hex prefix must be exactly one 0 and an x, so 00x1 is
// refused.
TEST(XmlScalarsTest, IntegerDigitsReadEveryFormAndItsLimits) {
  const struct {
    std::string_view text;
    std::string_view expected;
  } kCases[] = {
      {"0", "0"},
      {"-0", "0"},
      {"+17", "17"},
      {"007", "7"},
      {"0x1F", "31"},
      {"0X1f", "31"},
      {"-0x10", "-16"},
      {"0x000000000000000000000ff", "255"},
      {"9223372036854775807", "9223372036854775807"},
      {"9223372036854775808", "9223372036854775808u"},
      {"18446744073709551615", "18446744073709551615u"},
      {"0xFFFFFFFFFFFFFFFF", "18446744073709551615u"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-0x8000000000000000", "-9223372036854775808"},
      {"18446744073709551616", "too large"},
      {"0x10000000000000000", "too large"},
      {"-9223372036854775809", "too large"},
      {"99999999999999999999999999999", "too large"},
      {"", "not an integer"},
      {"-", "not an integer"},
      {"0x", "not an integer"},
      {"x1", "not an integer"},
      {"+-1", "not an integer"},
      {"0x-1", "not an integer"},
      {"00x1", "not an integer"},
      {"0xg", "not an integer"},
      {"1a", "not an integer"},
      {"1 2", "not an integer"},
      {"1.0", "not an integer"},
      // A character that stands in no integer spoils it, however many digits follow.
      {"1x2345", "not an integer"},
      {"99999999999999999999999x", "not an integer"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(integerOf(c.text), c.expected);
  }
}

// What a real's trimmed text comes to: its value, "not a real" or "out of range".
std::string realOf(std::string_view text) {
  // The value is formatted only when parseReal reports None, so this 0 never reaches a result by
  // way of a refused text.
  double value = 0;
  switch (xml::parseReal(text, value)) {
    case xml::RealProblem::NotAReal:
      return "not a real";
    case xml::RealProblem::OutOfRange:
      return "out of range";
    case xml::RealProblem::None:
      break;
  }
  return number(value);
}

// parseReal does no trimming, so " 1" is refused and the caller has to trim first. A point needs a
// digit on at least one side, and an exponent needs digits of its own. The special names ignore
// case; a sign may go before an infinity but not before nan. 1e400 has a valid form but lies
// beyond the largest double, about 1.8e308, and so gets a verdict of its own.
TEST(XmlScalarsTest, ParseRealTakesTheDecimalFormsAndTheSpecialNames) {
  const struct {
    std::string_view text;
    std::string_view expected;
  } kCases[] = {
      {"1.5", "1.5"},
      {"-2", "-2"},
      {"+2", "2"},
      {".5", "0.5"},
      {"5.", "5"},
      {"1e3", "1000"},
      {"1E-2", "0.01"},
      {"+1.5e+2", "150"},
      {"-0", "-0"},
      {"nan", "nan"},
      {"NaN", "nan"},
      {"inf", "inf"},
      {"+INF", "inf"},
      {"-Infinity", "-inf"},
      {"1e400", "out of range"},
      {"-1e400", "out of range"},
      {"", "not a real"},
      {".", "not a real"},
      {"e5", "not a real"},
      {"1e", "not a real"},
      {"1e+", "not a real"},
      {"1.2.3", "not a real"},
      {"0x10", "not a real"},
      {" 1", "not a real"},
      {"1 ", "not a real"},
      {"--1", "not a real"},
      {"+-1", "not a real"},
      {"-nan", "not a real"},
      {"nan1", "not a real"},
      {"infinit", "not a real"},
      {"1,5", "not a real"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(realOf(c.text), c.expected);
  }
}

// The form is fixed to the character: two-digit fields, capital T and Z, no fraction. The day must
// also exist, so 29 February is taken in 2000 and 2024 but refused in 1900 and 2023, since a
// century year is a leap year only when 400 divides it. Leap seconds are refused, and dates before
// 2001 come out negative.
TEST(XmlScalarsTest, ParseDateTakesRealDaysOfTheOneForm) {
  const struct {
    std::string_view text;
    std::optional<double> seconds;  // since 2001-01-01 00:00:00 UTC
  } kCases[] = {
      {"2001-01-01T00:00:00Z", 0},
      {"2001-01-02T00:00:01Z", 86401},
      {"2000-12-31T23:59:59Z", -1},
      {"1970-01-01T00:00:00Z", -978307200},
      {"2024-02-29T12:00:00Z", 730900800},
      {"2000-02-29T00:00:00Z", -26524800},
      {"0001-01-01T00:00:00Z", -63113904000},
      {"9999-12-31T23:59:59Z", 252423993599},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"1900-02-29T00:00:00Z", std::nullopt},
      {"2000-02-30T00:00:00Z", std::nullopt},
      {"2001-04-31T00:00:00Z", std::nullopt},
      {"2001-13-01T00:00:00Z", std::nullopt},
      {"2001-00-01T00:00:00Z", std::nullopt},
      {"2001-01-00T00:00:00Z", std::nullopt},
      {"2001-01-01T24:00:00Z", std::nullopt},
      {"2001-01-01T00:60:00Z", std::nullopt},
      {"2001-01-01T00:00:60Z", std::nullopt},
      {"2001-01-01T00:00:00", std::nullopt},
      {"2001-01-01 00:00:00Z", std::nullopt},
      {"2001-1-01T00:00:00Z", std::nullopt},
      {"2001-01-01T00:00:00.5Z", std::nullopt},
      {"+001-01-01T00:00:00Z", std::nullopt},
      {"2001-01-01t00:00:00z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // A refused date is an empty optional, so one comparison covers both the accepted and the
    // refused rows.
    EXPECT_EQ(xml::parseDate(c.text), c.seconds);
  }
}

// What base64 fed in `pieces` comes to: "bytes HEX", "bad character at N of piece P",
// "bad padding in piece P" or "bad padding at the end".
std::string base64Of(std::initializer_list<std::string_view> pieces) {
  // One decoder and one output array serve all the pieces, because a group of four characters may
  // be split between them: "TW" and "Fu" must give the same bytes as "TWFu".
  xml::Base64Decoder decoder;
  xml::GrowingArray<std::uint8_t> out;
  std::size_t piece = 0;
  for (const std::string_view text : pieces) {
    std::size_t badAt = 0;
    switch (decoder.feed(text, out, badAt)) {
      case xml::Base64Decoder::Problem::BadCharacter:
        // The position counts from the start of the piece being fed, not of the whole text: "TWFu"
        // then "a-" is reported at 1 of piece 1.
        return "bad character at " + std::to_string(badAt) + " of piece " + std::to_string(piece);
      case xml::Base64Decoder::Problem::BadPadding:
        return "bad padding in piece " + std::to_string(piece);
      case xml::Base64Decoder::Problem::None:
        break;
    }
    ++piece;
  }
  // A group that is merely incomplete can be judged only once no more text will come. "TQ=" is no
  // error while being fed, as the second = may be in the next piece.
  if (decoder.finish() != xml::Base64Decoder::Problem::None) return "bad padding at the end";
  std::string hex = "bytes ";
  for (const std::uint8_t byte : out) {
    static constexpr char kHex[] = "0123456789abcdef";
    // High half first, so the byte 0x4d becomes "4d".
    hex += kHex[byte >> 4];
    hex += kHex[byte & 0xF];
  }
  return hex;
}

// White space may stand anywhere, even between two padding signs. Padding is valid only after two
// or three characters of a group and ends the data, so a later "TQ==" or "A" is bad padding, while
// a character outside the alphabet is still reported as such after a =. In "TR==" the two
// characters carry 12 bits, 010011 010001; the first eight make 4d and the last four are dropped.
TEST(XmlScalarsTest, Base64DecodesAsItArrivesAndChecksItsPadding) {
  const struct {
    std::initializer_list<std::string_view> pieces;
    std::string_view expected;
  } kCases[] = {
      {{"TWFu"}, "bytes 4d616e"},
      {{"TW", "Fu"}, "bytes 4d616e"},
      {{"T", "W", "F", "u"}, "bytes 4d616e"},
      {{" T W\nF u\t", "\r\n"}, "bytes 4d616e"},
      {{"TQ=="}, "bytes 4d"},
      {{"TWE="}, "bytes 4d61"},
      {{"TQ", "=", " =\n"}, "bytes 4d"},
      {{"TWFuTQ=="}, "bytes 4d616e4d"},
      {{"AAEC/+7d"}, "bytes 000102ffeedd"},
      {{"TR=="}, "bytes 4d"},  // the low bits left over are dropped
      {{}, "bytes "},
      {{"", " "}, "bytes "},
      {{"TQ="}, "bad padding at the end"},
      {{"TWF"}, "bad padding at the end"},
      {{"T"}, "bad padding at the end"},
      {{"T==="}, "bad padding in piece 0"},
      {{"="}, "bad padding in piece 0"},
      {{"TQ==="}, "bad padding in piece 0"},
      {{"TWE=="}, "bad padding in piece 0"},
      {{"TQ==", "TQ=="}, "bad padding in piece 1"},
      {{"TQ=", "A"}, "bad padding in piece 1"},
      {{"TW*u"}, "bad character at 2 of piece 0"},
      {{"TWFu", "a-"}, "bad character at 1 of piece 1"},
      {{"TW\xC3\xA9"}, "bad character at 2 of piece 0"},
      {{"TWFu", "TQ=", "\x01"}, "bad character at 0 of piece 2"},
  };
  for (const auto& c : kCases) {
    // Brackets show where the text was cut, such as [TW][Fu], since rows with the same characters
    // differ only in that.
    std::string trace;
    for (const std::string_view piece : c.pieces) {
      trace += '[';
      trace += piece;
      trace += ']';
    }
    SCOPED_TRACE(trace);
    EXPECT_EQ(base64Of(c.pieces), c.expected);
  }
}

// An open scalar's text, appended in pieces: what it keeps trimmed, the length it counts, and
// whether white space inside spoiled an integer.
TEST(XmlScalarsTest, ScalarTextTrimsAndCountsAcrossPieces) {
  const std::string longText(3000, '7');
  const struct {
    bool integer;
    std::vector<std::string> pieces;
    std::string trimmed;
    // Counts all of the trimmed text, even the part beyond kKept that is not stored: 3000 sevens,
    // a space and an x make 3002.
    std::size_t trimmedLength;
    bool spoiled;
  } kCases[] = {
      {true, {"  12 ", " "}, "12", 2, false},
      {true, {"\n\t1", "2", "3\r\n"}, "123", 3, false},
      {true, {" 1 ", "2"}, "1 2", 3, true},
      {true, {" 1", " ", " 2 "}, "1  2", 4, true},
      {true, {"\n\t", "  "}, "", 0, false},
      {false, {" 1 ", "2"}, "1 2", 3, false},  // only an integer is read as it arrives
      {false, {"  ", longText, "  "}, longText.substr(0, xml::ScalarText::kKept), 3000, false},
      {true, {longText + " x"}, longText.substr(0, xml::ScalarText::kKept), 3002, true},
  };
  for (const auto& c : kCases) {
    // Cut to 20 characters so that the long rows do not flood a failure message.
    SCOPED_TRACE(c.trimmed.substr(0, 20));
    xml::ScalarText text;
    // Has to come before the first append, as it says whether the text is also to be read as an
    // integer on the way.
    text.reset(c.integer);
    for (const std::string& piece : c.pieces) text.append(piece);
    EXPECT_EQ(text.trimmed(), c.trimmed);
    EXPECT_EQ(text.trimmedLength(), c.trimmedLength);
    EXPECT_EQ(text.digits().spoiled(), c.spoiled);
  }
}

// Vertical tab, form feed and the two-byte no-break space must stay in the text, so a locale or C
// library test for spaces would be wrong here.
TEST(XmlScalarsTest, WhiteSpaceIsXmlsFourCharacters) {
  const struct {
    std::string_view text;
    std::string_view trimmed;
  } kCases[] = {
      {" \t\r\nx y\n\r\t ", "x y"},
      {"\v\fx\f", "\v\fx\f"},  // not white space in XML
      {"\xC2\xA0x", "\xC2\xA0x"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(xml::trimWhitespace(c.text), c.trimmed);
    // A text is all white space exactly when trimming leaves nothing, and that includes the empty
    // text.
    EXPECT_EQ(xml::isAllWhitespace(c.text), c.trimmed.empty());
  }
}

// Scalars are trimmed and read as their text arrives: white space around them costs nothing
// however long, an integer may have any number of digits, and a wrong value is refused with
// the message it gets when short, once that message is known.
TEST(XmlScalarsTest, ScalarTextIsTrimmedAsItArrives) {
  const std::string spaces(3'000'000, ' ');  // crosses several of the reader's feeding cuts
  const std::string zeros(3'000'000, '0');
  // Each value sits between three million spaces or behind three million zeros. Neither may use up
  // the room for the value or count as overflow, so the integers still read as -12, 42 and 255.
  EXPECT_EQ(renderXml(document("<array><integer>" + spaces + "-12" + spaces + "</integer><real>" +
                               spaces + "2.5\n" + spaces + "</real><date>" + spaces +
                               "2001-01-01T00:00:00Z" + spaces + "</date><integer>" + zeros +
                               "42</integer><integer>0x" + zeros + "fF</integer></array>")),
            "[-12, real(2.5), date(0), 42, 255]");

  // The quoted text starts after the leading spaces and is cut to 40 characters followed by "...".
  // Line and column are the same for <integer> and the shorter <date> and <real>, so they do not
  // point at the start of the text, nor do they move with the white space. In the second row the x
  // comes after 40 digits, too many for 64 bits, yet the answer must be "not an integer" and not
  // "does not fit".
  const struct {
    std::string value;
    std::string_view message;
  } kRefused[] = {
      {"<integer>" + spaces + "1" + spaces + "2" + spaces + "</integer>",
       "line 3, column 22: <integer> holds \"1                                       ...\", not "
       "an integer"},
      {"<integer>1" + std::string(39, '0') + "x" + spaces + "</integer>",
       "line 3, column 22: <integer> holds \"1000000000000000000000000000000000000000...\", not "
       "an integer"},
      {"<integer>1" + zeros + "</integer>",
       "line 3, column 22: <integer> holds \"1000000000000000000000000000000000000000...\", "
       "which does not fit in 64 bits"},
      {"<integer>" + spaces + "</integer>",
       "line 3, column 22: <integer> holds \"\", not an integer"},
      {"<date>" + spaces + "2001-01-01T00:00:00Z" + spaces + "x</date>",
       "line 3, column 22: <date> holds \"2001-01-01T00:00:00Z                    ...\", not a "
       "date of the form YYYY-MM-DDTHH:MM:SSZ"},
      {"<real>0." + zeros + "1</real>",
       "line 3, column 22: <real> holds \"0.00000000000000000000000000000000000000...\", longer "
       "than the 2048 bytes a real may take"},
      {"<real>" + spaces + "1x" + spaces + "</real>",
       "line 3, column 22: <real> holds \"1x\", not a real number"},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(errorOf(document(c.value)), c.message);
  }
  // The longest real taken, and one byte more.
  const std::string longest = "1." + std::string(2046, '0');
  // The text is "1." and 2046 zeros, 2048 bytes in all. The limit applies to the trimmed text, as
  // the real read above had millions of spaces around it.
  EXPECT_EQ(renderXml(document("<real>" + longest + "</real>")), "real(1)");
  EXPECT_EQ(
      errorOf(document("<real>" + longest + "0</real>")),
      "line 3, column 22: <real> holds \"1.00000000000000000000000000000000000000...\", longer "
      "than the 2048 bytes a real may take");
}
}  // namespace
}  // namespace foundation
