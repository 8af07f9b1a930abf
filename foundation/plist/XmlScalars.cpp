// The real and date forms of the XML reader (see XmlScalars.h).
#include "foundation/plist/XmlScalars.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

namespace foundation::xml {
namespace {

// `lowerCase` must already be in lower case, as only `text` is folded. Just the ASCII letters are,
// so the locale has no say.
bool equalsIgnoringCase(std::string_view text, std::string_view lowerCase) {
  if (text.size() != lowerCase.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerCase[i]) return false;
  }
  return true;
}

// Days from 1970-01-01 to the given day of the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end.
  year -= month <= 2 ? 1 : 0;
  // Division rounded down, which C++ does not do for negative numbers: year -1 gives era -1 and
  // year 399 of that era.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yearOfEra = year - era * 400;
  // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: April, m = 1,
  // gives 31.
  const std::int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // The constant is the count for 1970-01-01 itself: era 4 and day 135080 of it give 584388 +
  // 135080 = 719468, hence 0.
  return era * 146097 + dayOfEra - 719468;
}

}  // namespace

// The grammar is checked here first, because from_chars alone would stop at the first character it
// cannot use. "nan" is taken only without a sign.
RealProblem parseReal(std::string_view text, double& result) {
  if (equalsIgnoringCase(text, "nan")) {
    result = std::numeric_limits<double>::quiet_NaN();
    return RealProblem::None;
  }
  bool negative = !text.empty() && text.front() == '-';
  std::string_view unsignedText = text;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) unsignedText.remove_prefix(1);
  if (equalsIgnoringCase(unsignedText, "inf") || equalsIgnoringCase(unsignedText, "infinity")) {
    result = negative ? -std::numeric_limits<double>::infinity()
                      : std::numeric_limits<double>::infinity();
    return RealProblem::None;
  }
  std::size_t i = 0;
  auto skipDigits = [&] {
    std::size_t start = i;
    while (i < unsignedText.size() && isDigit(unsignedText[i])) ++i;
    return i - start;
  };
  std::size_t digits = skipDigits();
  if (i < unsignedText.size() && unsignedText[i] == '.') {
    ++i;
    digits += skipDigits();
  }
  // Digits on both sides of the point count together, so "1." and ".5" pass while "." and the
  // empty text do not.
  if (digits == 0) return RealProblem::NotAReal;
  if (i < unsignedText.size() && (unsignedText[i] == 'e' || unsignedText[i] == 'E')) {
    ++i;
    if (i < unsignedText.size() && (unsignedText[i] == '+' || unsignedText[i] == '-')) ++i;
    // An exponent needs a digit of its own: "1e" and "1e+" are refused.
    if (skipDigits() == 0) return RealProblem::NotAReal;
  }
  if (i != unsignedText.size()) return RealProblem::NotAReal;
  // from_chars takes a leading '-' but not a '+'.
  std::string_view number = negative ? text : unsignedText;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), result);
  if (error == std::errc::result_out_of_range) return RealProblem::OutOfRange;
  if (error != std::errc() || end != number.data() + number.size()) return RealProblem::NotAReal;
  return RealProblem::None;
}

// YYYY-MM-DDTHH:MM:SSZ → seconds since 2001-01-01 00:00:00 UTC; `text` is already trimmed.
std::optional<double> parseDate(std::string_view text) {
  static constexpr std::string_view kPattern = "dddd-dd-ddTdd:dd:ddZ";
  // The exact length comes first, since the loop and `field` read at fixed offsets without a bound
  // of their own.
  if (text.size() != kPattern.size()) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (kPattern[i] == 'd' ? !isDigit(text[i]) : text[i] != kPattern[i]) return std::nullopt;
  }
  auto field = [&](std::size_t at, std::size_t width) {
    unsigned value = 0;
    for (std::size_t i = at; i < at + width; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  const unsigned year = field(0, 4), month = field(5, 2), day = field(8, 2);
  const unsigned hour = field(11, 2), minute = field(14, 2), second = field(17, 2);
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  static constexpr std::array<unsigned, 12> kDaysInMonth = {31, 28, 31, 30, 31, 30,
                                                            31, 31, 30, 31, 30, 31};
  // Checked before the month indexes the table of days.
  if (month < 1 || month > 12) return std::nullopt;
  const unsigned daysInMonth = kDaysInMonth[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > daysInMonth || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  constexpr std::int64_t kDaysFrom1970To2001 = 11323;
  const std::int64_t days = daysFromCivil(year, month, day) - kDaysFrom1970To2001;
  // Dates before 2001 come out negative: 2000-12-31T23:59:59Z is -1 * 86400 + 86399 = -1.
  return static_cast<double>(days * 86400 + hour * 3600 + minute * 60 + second);
}

}  // namespace foundation::xml
