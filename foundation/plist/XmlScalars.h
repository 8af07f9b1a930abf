// The scalar texts of the XML reader: white space as XML counts it, an integer read digit by
// digit as its characters arrive, the trimmed text of an open <integer>, <real> or <date>,
// the real and date forms the reader takes, and base64 decoded as it arrives. Each reader
// holds its own state and owns nothing but its bounded text; decoded bytes go to the caller's
// array. The builder of the node table (XmlTableBuilder.h) feeds them; they know nothing of
// expat or of positions. Internal to the XML reader.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/plist/PropertyList.h"
#include "foundation/plist/XmlNodeTable.h"

namespace foundation::xml {

// White space as XML counts it: space, tab, line feed and carriage return.
inline bool isXmlWhitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

inline std::string_view trimWhitespace(std::string_view text) {
  while (!text.empty() && isXmlWhitespace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isXmlWhitespace(text.back())) text.remove_suffix(1);
  return text;
}

inline bool isAllWhitespace(std::string_view text) {
  return trimWhitespace(text).empty();
}

inline bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

inline int hexDigitValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

enum class IntegerProblem { None, NotAnInteger, TooLarge };

// Reads an integer as its characters arrive: decimal or 0x-hexadecimal, with an optional
// sign, any number of digits (leading zeros included) in constant memory. A character that
// can stand in no integer spoils it for good, whatever follows.
class IntegerDigits {
 public:
  void spoil() { spoiled_ = true; }
  bool spoiled() const { return spoiled_; }

  void feed(char c) {
    if (spoiled_) return;
    switch (stage_) {
      case Stage::Sign:
        if (c == '+' || c == '-') {
          negative_ = c == '-';
          stage_ = Stage::First;
          return;
        }
        [[fallthrough]];
      case Stage::First:
        stage_ = c == '0' ? Stage::AfterZero : Stage::Digits;
        break;
      case Stage::AfterZero:
        stage_ = Stage::Digits;
        if (c == 'x' || c == 'X') {
          base_ = 16;
          digits_ = 0;
          return;
        }
        break;
      case Stage::Digits:
        break;
    }
    const int digit = base_ == 16 ? hexDigitValue(c) : (isDigit(c) ? c - '0' : -1);
    if (digit < 0) {
      spoiled_ = true;
      return;
    }
    if (magnitude_ > (std::numeric_limits<std::uint64_t>::max() - digit) / base_) overflow_ = true;
    magnitude_ = magnitude_ * base_ + static_cast<unsigned>(digit);
    ++digits_;
  }

  IntegerProblem finish(IntegerValue& result) const {
    if (spoiled_ || digits_ == 0) return IntegerProblem::NotAnInteger;
    constexpr std::uint64_t kSignedMax = std::numeric_limits<std::int64_t>::max();
    if (overflow_ || (negative_ && magnitude_ > kSignedMax + 1)) return IntegerProblem::TooLarge;
    result.bits = negative_ ? 0 - magnitude_ : magnitude_;
    result.isUnsigned = !negative_ && magnitude_ > kSignedMax;
    return IntegerProblem::None;
  }

 private:
  enum class Stage : std::uint8_t { Sign, First, AfterZero, Digits };
  Stage stage_ = Stage::Sign;
  bool negative_ = false;
  bool spoiled_ = false;
  bool overflow_ = false;
  unsigned base_ = 10;
  std::uint64_t magnitude_ = 0;
  std::uint64_t digits_ = 0;
};

// The text of an open <integer>, <real> or <date>, trimmed as it arrives: white space before
// the first other character is dropped, white space after the last one is counted (it may yet
// turn out to stand inside), and at most `kKept` bytes are kept, so that no scalar costs more
// than that however much text it holds. An integer is read as it arrives besides.
class ScalarText {
 public:
  // More than the longest real this reader takes (see kMaxRealBytes), and more than a
  // message quotes of any value.
  static constexpr std::size_t kKept = 2048;

  void reset(bool integer) {
    kept_.clear();
    length_ = 0;
    trimmedLength_ = 0;
    integer_ = integer;
    digits_ = IntegerDigits();
  }

  void append(std::string_view text) {
    for (const char c : text) {
      if (isXmlWhitespace(c)) {
        if (length_ == 0) continue;
      } else {
        if (integer_) {
          if (trimmedLength_ != length_) digits_.spoil();  // white space inside
          digits_.feed(c);
        }
        trimmedLength_ = length_ + 1;
      }
      if (kept_.size() < kKept) kept_ += c;
      ++length_;
    }
  }

  // The text less its white space at both ends: all of it while it is at most `kKept`
  // bytes long, else its first `kKept` bytes.
  std::string_view trimmed() const {
    return std::string_view(kept_).substr(0, std::min(trimmedLength_, kept_.size()));
  }
  std::size_t trimmedLength() const { return trimmedLength_; }
  const IntegerDigits& digits() const { return digits_; }

 private:
  std::string kept_;
  std::size_t length_ = 0;         // bytes since the first that is not white space
  std::size_t trimmedLength_ = 0;  // of those, up to the last that is not white space
  bool integer_ = false;
  IntegerDigits digits_;
};

enum class RealProblem { None, NotAReal, OutOfRange };

// The longest real text taken: room for the exact decimal expansion of any double (the
// smallest subnormal takes 1,077 characters written out in full), twice over.
constexpr std::size_t kMaxRealBytes = 2048;
static_assert(ScalarText::kKept >= kMaxRealBytes);

// [+-]? (digits [. digits*] | . digits) ([eE] [+-]? digits)?, or nan, [+-]inf, [+-]infinity
// in any case; `text` is already trimmed.
RealProblem parseReal(std::string_view text, double& result);

// YYYY-MM-DDTHH:MM:SSZ → seconds since 2001-01-01 00:00:00 UTC; `text` is already trimmed.
std::optional<double> parseDate(std::string_view text);

// Decodes base64 text that may arrive in several pieces, appending the bytes to `out`.
// White space may stand anywhere; the text must end on a whole group, padded with '='.
class Base64Decoder {
 public:
  enum class Problem { None, BadCharacter, BadPadding };

  void reset() { *this = Base64Decoder(); }

  // On BadCharacter, `badAt` is the offset of the offending byte in `text`.
  Problem feed(std::string_view text, GrowingArray<std::uint8_t>& out, std::size_t& badAt) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (isXmlWhitespace(c)) continue;
      if (c == '=') {
        if (padding_ == 0) {
          if (pending_ < 2) return Problem::BadPadding;
          paddingWanted_ = 4 - pending_;
          flushPartialGroup(out);
        }
        if (++padding_ > paddingWanted_) return Problem::BadPadding;
        continue;
      }
      const int value = sextet(c);
      if (value < 0) {
        badAt = i;
        return Problem::BadCharacter;
      }
      if (padding_ != 0) return Problem::BadPadding;
      group_ = (group_ << 6) | static_cast<std::uint32_t>(value);
      if (++pending_ == 4) {
        out.push_back(static_cast<std::uint8_t>(group_ >> 16));
        out.push_back(static_cast<std::uint8_t>(group_ >> 8));
        out.push_back(static_cast<std::uint8_t>(group_));
        group_ = 0;
        pending_ = 0;
      }
    }
    return Problem::None;
  }

  Problem finish() const {
    if (padding_ != 0) return padding_ == paddingWanted_ ? Problem::None : Problem::BadPadding;
    return pending_ == 0 ? Problem::None : Problem::BadPadding;
  }

 private:
  static int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (isDigit(c)) return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  }

  // Two characters carry one byte, three carry two; the low bits left over are dropped.
  void flushPartialGroup(GrowingArray<std::uint8_t>& out) {
    if (pending_ == 2) {
      out.push_back(static_cast<std::uint8_t>(group_ >> 4));
    } else {
      out.push_back(static_cast<std::uint8_t>(group_ >> 10));
      out.push_back(static_cast<std::uint8_t>(group_ >> 2));
    }
  }

  std::uint32_t group_ = 0;
  unsigned pending_ = 0;  // characters of the current group
  unsigned padding_ = 0;
  unsigned paddingWanted_ = 0;
};

}  // namespace foundation::xml
