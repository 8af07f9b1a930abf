// The leaves of the JSON form: strings, numbers, data and dates as the writer writes them
// (docs/json.md), each written straight to an OutputStream.
#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "foundation/io/OutputStream.h"

namespace arcsift {

// What each byte needs in a JSON string: 0 as it is, 1 a short escape or \u00XX, 2 the start
// of a multi-byte sequence to check.
inline constexpr std::array<std::uint8_t, 256> kJsonByteClass = [] {
  std::array<std::uint8_t, 256> classes{};
  for (int c = 0; c < 0x20; ++c) classes[c] = 1;
  classes['"'] = 1;
  classes['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) classes[c] = 2;
  return classes;
}();

// writeStringBody from the first byte that needs more than copying, `from`.
void writeStringBodyFrom(foundation::OutputStream& out, std::string_view text, std::size_t from);

// A string's text between its quotes: generalized UTF-8, an unpaired surrogate's own 3-byte
// sequence written as its \u escape, bytes that are not UTF-8 at all as \ufffd. Inline for
// the common text that needs no escape, which is copied whole.
inline void writeStringBody(foundation::OutputStream& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && kJsonByteClass[static_cast<std::uint8_t>(text[i])] == 0) ++i;
  if (i == text.size()) return out.write(text);
  writeStringBodyFrom(out, text, i);
}

// Writes one JSON string for `text`, quoted, its body as writeStringBody writes it. With
// `asKey`, a text that begins with '$' gets one more '$' in front, so that no key from the
// data reads as one of the mapping's own keys.
inline void writeJsonString(foundation::OutputStream& out, std::string_view text,
                            bool asKey = false) {
  out.put('"');
  if (asKey && !text.empty() && text.front() == '$') out.put('$');
  writeStringBody(out, text);
  out.put('"');
}
// The bytes writeStringBody writes for `text`, without writing them.
std::size_t stringBodySize(std::string_view text);

inline void writeUnsigned(foundation::OutputStream& out, std::uint64_t value) {
  char digits[24];
  out.write({digits, static_cast<std::size_t>(
                         std::to_chars(digits, digits + sizeof digits, value).ptr - digits)});
}
inline void writeSigned(foundation::OutputStream& out, std::int64_t value) {
  char digits[24];
  out.write({digits, static_cast<std::size_t>(
                         std::to_chars(digits, digits + sizeof digits, value).ptr - digits)});
}
// The shortest digits that read back to the same double, always with a fraction or an
// exponent, so that a real never reads as an integer; NaN and the infinities as
// {"$real": ...}, which JSON numbers cannot say.
void writeReal(foundation::OutputStream& out, double value);
// Standard base64 with padding.
void writeBase64(foundation::OutputStream& out, std::span<const std::uint8_t> bytes);
// Room for a date's text: a fraction's fixed digits run to 1074 for the smallest double.
struct DateText {
  char text[1136];
};
// The text of a date in the JSON forms, "YYYY-MM-DDTHH:MM:SS[.F]Z" (UTC) for years 1 to
// 9999, F the fewest digits that make the time read back to the same seconds, in `buffer`;
// empty for every other time, which is written as a number.
std::string_view dateText(double seconds, DateText& buffer);
// {"$date": "YYYY-MM-DDTHH:MM:SS[.F]Z"} (UTC) for years 1 to 9999, F the fewest digits that
// make the time read back to the same seconds; {"$date": SECONDS} (seconds since
// 2001-01-01 00:00:00 UTC, as a real) for every other time. `pretty` puts a space after
// the colon.
void writeDate(foundation::OutputStream& out, double seconds, bool pretty);

}  // namespace arcsift
