// Texts, orders and hashes of the platform's values: the real and date formats that every
// leaf uses, UTF-16 code-unit order, and valueHash against isEqual.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/runtime/Collections.h"
#include "foundation/runtime/PlatformClasses.h"
#include "foundation/runtime/Text.h"
#include "foundation/runtime/Values.h"

namespace {

using foundation::compareUtf16;
using foundation::formatReal;

TEST(FormatReal, ShortestDigitsReadBackToTheSameDouble) {
  std::mt19937_64 random(20261220);
  for (int i = 0; i < 100000; ++i) {
    std::uint64_t bits = random();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    if (!std::isfinite(value)) continue;
    std::string text = formatReal(value);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
  }
}

TEST(FormatReal, FixedNotationForExponentsMinusFourToSixteen) {
  const std::pair<double, const char*> cases[] = {
      {0.1, "0.1"},
      {3, "3"},
      {-42.5, "-42.5"},
      {1e15, "1000000000000000"},
      {1e16, "10000000000000000"},
      {1.25e16, "12500000000000000"},
      {1e17, "1e+17"},
      {123456789e10, "1.23456789e+18"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {1e-05, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.0, "0"},
      {-0.0, "-0"},
      {NAN, "nan"},
      {INFINITY, "inf"},
      {-INFINITY, "-inf"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(formatReal(value), expected);
}

TEST(FormatDate, CalendarAndFallback) {
  const std::pair<double, const char*> cases[] = {
      {0, "2001-01-01 00:00:00 +0000"},
      {-0.001, "2000-12-31 23:59:59 +0000"},  // seconds round down
      {0.999, "2001-01-01 00:00:00 +0000"},
      {599529600, "2020-01-01 00:00:00 +0000"},
      {-978307200, "1970-01-01 00:00:00 +0000"},
      {4107455999, "2131-02-28 23:59:59 +0000"},
      {-63145526400, "0000-01-01 00:00:00 +0000"},
      {-378683424000 + 3600, "-9999-01-01 01:00:00 +0000"},
      {-378683424001, "-378683424001 seconds since 2001-01-01 00:00:00 +0000"},
      {-378683424000 - 1, "-378683424001 seconds since 2001-01-01 00:00:00 +0000"},
      {252423993599, "9999-12-31 23:59:59 +0000"},
      {252423993600, "252423993600 seconds since 2001-01-01 00:00:00 +0000"},
      {NAN, "nan seconds since 2001-01-01 00:00:00 +0000"},
  };
  for (const auto& [seconds, expected] : cases) {
    EXPECT_EQ(foundation::formatDate(seconds), expected) << seconds;
  }
}

TEST(CompareUtf16, OrdersByCodeUnit) {
  const std::pair<const char*, const char*> ascending[] = {
      {"", "a"},
      {"$", "A"},
      {"Zeta", "alpha"},
      {"a", "ab"},
      {"\x7F", "\xC2\x80"},                        // U+007F < U+0080
      {"\xED\x9F\xBF", "\xF0\x9F\x98\x80"},        // U+D7FF < U+1F600 (D83D DE00)
      {"\xF0\x9F\x98\x80", "\xEE\x80\x80"},        // U+1F600 < U+E000 in UTF-16
      {"\xF0\x9F\x98\x80", "\xEF\xBF\xBD"},        // and < U+FFFD
      {"x\xF0\x90\x80\x80", "x\xF0\x90\x80\x81"},  // within one plane
      {"\xC3\xA8", "\xC3\xA9"},                    // parting at a continuation byte
      // Lone surrogates (WTF-8) at their own values.
      {"\xED\x9F\xBF", "\xED\xA0\x80"},                  // U+D7FF < D800
      {"\xED\xA0\x80", "\xED\xBF\xBF"},                  // D800 < DFFF
      {"\xED\xBF\xBF", "\xEE\x80\x80"},                  // DFFF < U+E000
      {"\xED\xBF\xBF", "\xEF\xBF\xBD"},                  // DFFF < U+FFFD
      {"\xED\xA0\x80", "\xF0\x90\x80\x80"},              // D800 < D800 DC00
      {"\xED\xA0\x80z", "\xF0\x90\x80\x80"},             // D800 007A < D800 DC00
      {"\xF0\x90\x80\x80", "\xED\xA0\x80\xEE\x80\x80"},  // D800 DC00 < D800 E000
      {"\xF0\x9F\x98\x80", "\xED\xAF\xBF"},              // D83D DE00 < DBFF
      {"\xF0\x9F\x98\x80", "\xED\xB0\x80"},              // D83D DE00 < DC00
      {"\xED\xA0\xBD", "\xF0\x9F\x98\x80"},              // D83D < D83D DE00
  };
  for (const auto& [low, high] : ascending) {
    EXPECT_LT(compareUtf16(low, high), 0) << low << " < " << high;
    EXPECT_GT(compareUtf16(high, low), 0) << high << " > " << low;
    EXPECT_EQ(compareUtf16(low, low), 0);
  }
}

TEST(CompareUtf16, AgreesWithTheOrderOfTheCodeUnitsThemselves) {
  // Random UTF-16 texts, mostly surrogates and their neighbours, converted to WTF-8: the
  // order of the texts is the order of their code units.
  std::mt19937 random(20261221);
  const char16_t alphabet[] = {u'a',   0x00E9, 0xD7FF, 0xD800, 0xD83D, 0xDBFF,
                               0xDC00, 0xDE00, 0xDFFF, 0xE000, 0xFFFD, 0xFFFF};
  auto text = [&](std::u16string& units) {
    units.clear();
    for (std::size_t k = random() % 5; k > 0; --k) {
      units.push_back(alphabet[random() % std::size(alphabet)]);
    }
    std::vector<std::uint8_t> bytes;
    for (char16_t unit : units) {
      bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
      bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    }
    std::string wtf8;
    foundation::appendUtf16BigEndianAsWtf8(bytes, wtf8);
    return wtf8;
  };
  auto sign = [](int value) { return (value > 0) - (value < 0); };
  std::u16string leftUnits, rightUnits;
  for (int i = 0; i < 50000; ++i) {
    const std::string left = text(leftUnits), right = text(rightUnits);
    ASSERT_EQ(sign(compareUtf16(left, right)), sign(leftUnits.compare(rightUnits)))
        << testing::PrintToString(left) << " vs " << testing::PrintToString(right);
  }
}

// Values in groups of equal ones: within a group every hash is one, across groups they
// differ (two 64-bit seeded hashes meet by chance once in 2^64).
TEST(ValueHash, EqualValuesHashAlikeAndOthersApart) {
  using foundation::NSNumber;
  const foundation::PlatformClasses& classes = foundation::platformClasses();
  std::vector<std::unique_ptr<foundation::NSObject>> made;
  auto number = [&](NSNumber::Type type, std::uint64_t bits) {
    made.push_back(std::make_unique<NSNumber>(classes.NSNumber, type, bits));
    return made.back().get();
  };
  auto real = [&](double value) {
    return number(NSNumber::Type::Real, std::bit_cast<std::uint64_t>(value));
  };
  auto date = [&](double seconds) {
    made.push_back(std::make_unique<foundation::NSDate>(classes.NSDate, seconds));
    return made.back().get();
  };
  std::vector<std::string> texts;
  texts.reserve(16);  // the objects view these
  auto string = [&](std::string text) {
    texts.push_back(std::move(text));
    made.push_back(std::make_unique<foundation::NSString>(classes.NSString, texts.back()));
    return made.back().get();
  };
  auto data = [&](std::string text) {
    texts.push_back(std::move(text));
    const std::string& bytes = texts.back();
    made.push_back(std::make_unique<foundation::NSData>(
        classes.NSData,
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
    return made.back().get();
  };
  const std::uint64_t max = ~std::uint64_t{0};
  const std::string middle(200, 'm');
  std::string otherMiddle = middle;
  otherMiddle[100] = 'n';
  const std::vector<std::vector<foundation::NSObject*>> groups = {
      {number(NSNumber::Type::Signed, 1), real(1.0), NSNumber::boolean(true),
       number(NSNumber::Type::Unsigned, 1)},
      {real(0.0), real(-0.0), NSNumber::boolean(false), number(NSNumber::Type::Signed, 0)},
      {real(std::nan("")), real(-std::nan(""))},
      {number(NSNumber::Type::Unsigned, max)},
      {number(NSNumber::Type::Unsigned, max - 1)},  // one double with max
      {number(NSNumber::Type::Signed, max)},        // -1
      {number(NSNumber::Type::Unsigned, std::uint64_t{1} << 63), real(9223372036854775808.0)},
      {number(NSNumber::Type::Signed, (std::uint64_t{1} << 53) + 1)},
      {real(9007199254740992.0), number(NSNumber::Type::Signed, std::uint64_t{1} << 53)},
      {real(0.5)},
      {real(18446744073709551616.0)},  // 2^64: an integral real past every integer
      {date(0), date(-0.0)},
      {date(0.5)},
      {date(std::nan("")), date(std::nan("1"))},
      {string(middle), string(middle)},
      {string(otherMiddle)},
      {data(middle), data(middle)},
      {data(otherMiddle)},
      {data(""), data("")},
  };
  std::vector<std::uint64_t> groupHashes;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const std::uint64_t hash = foundation::valueHash(*groups[g][0]);
    for (const foundation::NSObject* value : groups[g]) {
      EXPECT_TRUE(value->isEqual(groups[g][0])) << g << " " << value->description();
      EXPECT_EQ(foundation::valueHash(*value), hash) << g << " " << value->description();
      // Kept hashes are kept: asked again, the same.
      EXPECT_EQ(foundation::valueHash(*value), hash) << g << " " << value->description();
    }
    for (std::size_t earlier = 0; earlier < g; ++earlier) {
      EXPECT_FALSE(groups[g][0]->isEqual(groups[earlier][0])) << g << " " << earlier;
      EXPECT_NE(hash, groupHashes[earlier]) << g << " " << earlier;
    }
    groupHashes.push_back(hash);
  }
}

// Large contents found equal once are known equal from then on: the test changes the bytes
// behind a value after the first comparison (values are immutable, so only a second
// comparison could see it). Short contents are compared each time. The links keep the
// hash: every value of a group answers one hash, whichever was hashed first.
TEST(ValueHash, LargeContentsFoundEqualAreNotComparedAgain) {
  const foundation::PlatformClasses& classes = foundation::platformClasses();
  for (const bool strings : {false, true}) {
    for (const std::size_t length : {std::size_t{255}, std::size_t{256}, std::size_t{4096}}) {
      SCOPED_TRACE(std::string(strings ? "strings of " : "data of ") + std::to_string(length));
      std::vector<std::string> buffers(3, std::string(length, 'q'));
      std::vector<std::unique_ptr<foundation::NSObject>> values;
      for (const std::string& bytes : buffers) {
        if (strings) {
          values.push_back(std::make_unique<foundation::NSString>(classes.NSString, bytes));
        } else {
          values.push_back(std::make_unique<foundation::NSData>(
              classes.NSData,
              std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
        }
      }
      const foundation::NSObject &a = *values[0], &b = *values[1], &c = *values[2];
      const std::uint64_t hashOfB = foundation::valueHash(b);  // known on b alone
      ASSERT_TRUE(a.isEqual(&b));
      ASSERT_TRUE(c.isEqual(&b));
      buffers[1][length / 2] = 'x';
      buffers[2][length / 2] = 'x';
      const bool remembered = length >= foundation::KeptHash::kRememberedBytes;
      EXPECT_EQ(a.isEqual(&b), remembered);
      EXPECT_EQ(b.isEqual(&a), remembered);
      // a and c were never compared with each other: known equal through b.
      EXPECT_EQ(a.isEqual(&c), remembered);
      if (remembered) {
        for (const foundation::NSObject* value : {&a, &b, &c}) {
          EXPECT_EQ(foundation::valueHash(*value), hashOfB);
        }
      }
    }
  }
}

}  // namespace
