#include "json/JsonText.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "foundation/runtime/Text.h"
#include "foundation/runtime/Values.h"
#include "json/JsonWriter.h"

namespace arcsift {

using foundation::OutputStream;

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The letter of a byte's two-character escape (\" \\ \b \f \n \r \t), 0 for a byte that has
// none (the other control characters take \u00XX).
constexpr std::array<char, 256> kShortEscape = [] {
  std::array<char, 256> letters{};
  letters['"'] = '"';
  letters['\\'] = '\\';
  letters['\b'] = 'b';
  letters['\f'] = 'f';
  letters['\n'] = 'n';
  letters['\r'] = 'r';
  letters['\t'] = 't';
  return letters;
}();

// Whether the `length` bytes at `at` are an unpaired surrogate's own 3-byte form:
// ED A0..BF 80..BF.
bool isSurrogate(std::string_view text, std::size_t at, std::size_t length) {
  return length == 3 && static_cast<std::uint8_t>(text[at]) == 0xED &&
         static_cast<std::uint8_t>(text[at + 1]) >= 0xA0;
}

void writeUnitEscape(OutputStream& out, unsigned unit) {
  char text[6] = {'\\',
                  'u',
                  kHex[(unit >> 12) & 0xF],
                  kHex[(unit >> 8) & 0xF],
                  kHex[(unit >> 4) & 0xF],
                  kHex[unit & 0xF]};
  out.write({text, sizeof text});
}

// The length of the generalized UTF-8 sequence at `at` (a lone surrogate's 3-byte form
// included), or 0 when the bytes there are not one.
std::size_t sequenceLength(std::string_view text, std::size_t at) {
  return foundation::wtf8SequenceLength(
      {reinterpret_cast<const std::uint8_t*>(text.data()) + at, text.size() - at});
}

}  // namespace

void writeStringBodyFrom(OutputStream& out, std::string_view text, std::size_t from) {
  std::size_t run = 0;  // start of the bytes not written yet
  std::size_t i = from;
  while (i < text.size()) {
    const auto byte = static_cast<std::uint8_t>(text[i]);
    const std::uint8_t kind = kJsonByteClass[byte];
    if (kind == 0) {
      ++i;
      continue;
    }
    if (kind == 2) {
      const std::size_t length = sequenceLength(text, i);
      const bool surrogate = isSurrogate(text, i, length);
      if (length != 0 && !surrogate) {
        i += length;
        continue;
      }
      out.write(text.substr(run, i - run));
      if (surrogate) {
        const unsigned unit = 0xD000 | ((static_cast<std::uint8_t>(text[i + 1]) & 0x3F) << 6) |
                              (static_cast<std::uint8_t>(text[i + 2]) & 0x3F);
        writeUnitEscape(out, unit);
        i += 3;
      } else {
        writeUnitEscape(out, 0xFFFD);
        ++i;
      }
      run = i;
      continue;
    }
    out.write(text.substr(run, i - run));
    if (const char letter = kShortEscape[byte]; letter != 0) {
      const char escape[2] = {'\\', letter};
      out.write({escape, 2});
    } else {
      writeUnitEscape(out, byte);
    }
    run = ++i;
  }
  out.write(text.substr(run));
}

std::size_t stringBodySize(std::string_view text) {
  std::size_t size = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<std::uint8_t>(text[i]);
    const std::uint8_t kind = kJsonByteClass[byte];
    if (kind == 0) {
      ++size, ++i;
    } else if (kind == 1) {
      size += kShortEscape[byte] != 0 ? 2 : 6;
      ++i;
    } else {
      const std::size_t length = sequenceLength(text, i);
      const bool surrogate = isSurrogate(text, i, length);
      if (length != 0 && !surrogate) {
        size += length, i += length;
      } else {
        size += 6;
        i += surrogate ? 3 : 1;
      }
    }
  }
  return size;
}

void writeReal(OutputStream& out, double value) {
  if (std::isnan(value)) return out.write(R"({"$real":"nan"})");
  if (std::isinf(value)) return out.write(value < 0 ? R"({"$real":"-inf"})" : R"({"$real":"inf"})");
  char text[40];
  const std::size_t length =
      static_cast<std::size_t>(std::to_chars(text, text + sizeof text, value).ptr - text);
  std::string_view digits(text, length);
  out.write(digits);
  if (digits.find_first_of(".e") == std::string_view::npos) out.write(".0");
}

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of each 12 bits: a group of three bytes is two lookups.
constexpr std::array<std::array<char, 2>, 4096> kBase64Pairs = [] {
  std::array<std::array<char, 2>, 4096> pairs{};
  for (std::size_t bits = 0; bits < pairs.size(); ++bits) {
    pairs[bits] = {kBase64Alphabet[bits >> 6], kBase64Alphabet[bits & 0x3F]};
  }
  return pairs;
}();

}  // namespace

void writeBase64(OutputStream& out, std::span<const std::uint8_t> bytes) {
  constexpr const char* kAlphabet = kBase64Alphabet;
  char chunk[256];
  std::size_t used = 0;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t bits = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    std::memcpy(chunk + used, kBase64Pairs[bits >> 12].data(), 2);
    std::memcpy(chunk + used + 2, kBase64Pairs[bits & 0xFFF].data(), 2);
    used += 4;
    if (used == sizeof chunk) {
      out.write({chunk, used});
      used = 0;
    }
  }
  if (i < bytes.size()) {
    const bool two = i + 1 < bytes.size();
    const std::uint32_t bits = (bytes[i] << 16) | (two ? bytes[i + 1] << 8 : 0);
    chunk[used++] = kAlphabet[bits >> 18];
    chunk[used++] = kAlphabet[(bits >> 12) & 0x3F];
    chunk[used++] = two ? kAlphabet[(bits >> 6) & 0x3F] : '=';
    chunk[used++] = '=';
  }
  out.write({chunk, used});
}

namespace {

// The shortest fixed digits of `magnitude` (at least 0), as std::to_chars writes them: its
// whole part in `whole`, and the digits after the point (none for a whole number), written
// in `room` and answered; nothing when they do not fit.
//
// Times that archives hold have at most three fraction digits and lie within 2^33 seconds
// (272 years) of the reference date, and are found without the general conversion: below
// 2^33 two doubles lie less than 2^-20 apart, so of the numbers of k <= 3 fraction digits at
// most one reads back as `magnitude`; if one does, it is the nearest integer to
// magnitude * 10^k (within 2^-10 of the product), and the division below, rounded as
// reading is, tells. The first k that reads back gives the fewest digits.
std::optional<std::span<char>> shortestFixedDigits(double magnitude, std::uint64_t& whole,
                                                   std::span<char> room) {
  if (magnitude < 0x1p33) {
    constexpr double kScales[] = {1, 10, 100, 1000};
    for (std::size_t k = 0; k < 4; ++k) {
      const double scaled = std::nearbyint(magnitude * kScales[k]);
      if (scaled / kScales[k] != magnitude) continue;
      const auto units = static_cast<std::uint64_t>(scaled);
      const auto scale = static_cast<std::uint64_t>(kScales[k]);
      whole = units / scale;
      // The fraction's digits, last first: k of them, leading zeros included.
      std::uint64_t digits = units % scale;
      for (char* digit = room.data() + k; digit != room.data(); digits /= 10) {
        *--digit = static_cast<char>('0' + digits % 10);
      }
      return room.first(k);
    }
  }
  // Fixed notation of a tiny fraction takes as many digits as its exponent says: up to
  // 1074 for the smallest double.
  const auto [end, error] =
      std::to_chars(room.data(), room.data() + room.size(), magnitude, std::chars_format::fixed);
  if (error != std::errc()) return std::nullopt;
  const std::string_view text(room.data(), static_cast<std::size_t>(end - room.data()));
  const std::size_t point = std::min(text.find('.'), text.size());
  std::from_chars(text.data(), text.data() + point, whole);
  return room.subspan(point, text.size() - point).subspan(point < text.size() ? 1 : 0);
}

}  // namespace

std::string_view dateText(double seconds, DateText& buffer) {
  // Years 1 to 9999 lie within 6.4e10 seconds of the reference date: whole seconds and
  // fractions there are exact in a double's shortest digits.
  if (!std::isfinite(seconds) || std::fabs(seconds) >= 1e12) return {};
  char text[sizeof buffer.text - 32];
  std::uint64_t wholeMagnitude = 0;
  const std::optional<std::span<char>> digits =
      shortestFixedDigits(std::fabs(seconds), wholeMagnitude, text);
  if (!digits) return {};
  std::string_view fraction(digits->data(), digits->size());
  auto wholeSeconds = static_cast<std::int64_t>(wholeMagnitude);
  if (seconds < 0) {
    wholeSeconds = -wholeSeconds;
    if (!fraction.empty()) {
      // Down to the whole second before, and the fraction counted up from there: 1 - 0.F
      // in as many digits (the nines' complement plus one; F is not zero).
      --wholeSeconds;
      char* digit = digits->data();
      for (std::size_t i = 0; i < fraction.size(); ++i) {
        digit[i] = static_cast<char>('9' - (digit[i] - '0'));
      }
      for (std::size_t i = fraction.size(); i-- > 0;) {
        if (digit[i] != '9') {
          ++digit[i];
          break;
        }
        digit[i] = '0';
      }
      while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
    }
  }
  constexpr std::int64_t kReferenceDateUnixSeconds = 978307200;
  const std::int64_t unixSeconds = wholeSeconds + kReferenceDateUnixSeconds;
  const std::int64_t days =
      unixSeconds >= 0 ? unixSeconds / 86400 : -((-unixSeconds + 86399) / 86400);
  const std::int64_t secondOfDay = unixSeconds - days * 86400;
  const foundation::CivilDate date = foundation::civilDateOfDays(days);
  if (date.year < 1 || date.year > 9999) return {};
  char* stamp = buffer.text;
  std::memcpy(stamp, "0000-00-00T00:00:00", 19);
  auto put = [stamp](std::size_t at, std::int64_t value, int width) {
    for (int i = width - 1; i >= 0; --i, value /= 10) {
      stamp[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    }
  };
  put(0, date.year, 4);
  put(5, date.month, 2);
  put(8, date.day, 2);
  put(11, secondOfDay / 3600, 2);
  put(14, secondOfDay / 60 % 60, 2);
  put(17, secondOfDay % 60, 2);
  std::size_t length = 19;
  if (!fraction.empty()) {
    stamp[length++] = '.';
    std::memcpy(stamp + length, fraction.data(), fraction.size());
    length += fraction.size();
  }
  stamp[length++] = 'Z';
  return {stamp, length};
}

void writeDate(OutputStream& out, double seconds, bool pretty) {
  out.write(pretty ? R"({"$date": )" : R"({"$date":)");
  DateText buffer;
  const std::string_view text = dateText(seconds, buffer);
  if (!text.empty()) {
    out.put('"');
    out.write(text);
    out.write("\"}");
    return;
  }
  writeReal(out, seconds);
  out.put('}');
}

std::string jsonTooLargeMessage(std::string_view name, std::uint64_t size, std::uint64_t bound) {
  return std::string(name) + ": the JSON would take " + std::to_string(size) +
         " bytes, more than --max-output (" + std::to_string(bound) + ")";
}

std::uint64_t defaultMaxJsonOutput(std::uint64_t fileSize) {
  constexpr std::uint64_t kSlack = std::uint64_t{64} << 20;
  return fileSize > (UINT64_MAX - kSlack) / 64 ? UINT64_MAX : 64 * fileSize + kSlack;
}

}  // namespace arcsift
