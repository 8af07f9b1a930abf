// The leaves of the JSON form: strings, numbers, data and dates as the writer writes them
// (docs/json.md), each written straight to an OutputStream.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "foundation/io/OutputStream.h"

namespace arcsift {

// A string's text between its quotes: generalized UTF-8, an unpaired surrogate's own 3-byte
// sequence written as its \u escape, bytes that are not UTF-8 at all as \ufffd.
void writeStringBody(foundation::OutputStream& out, std::string_view text);
// The bytes writeStringBody writes for `text`, without writing them.
std::size_t stringBodySize(std::string_view text);

void writeUnsigned(foundation::OutputStream& out, std::uint64_t value);
void writeSigned(foundation::OutputStream& out, std::int64_t value);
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
