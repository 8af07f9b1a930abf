// Conversions of stored string bytes to the text that every NSString holds, and of that
// text to what is written out.
//
// Text is held as generalized UTF-8 ("WTF-8"): valid UTF-8, except that an unpaired UTF-16
// surrogate is kept as its own 3-byte sequence (ED A0..BF 80..BF). A surrogate pair in
// UTF-16 input always becomes the one 4-byte sequence of its code point, so two texts are
// equal byte for byte exactly when their UTF-16 code units are equal: equality and hashing
// of the bytes see the real code units (compareUtf16 orders them). Only UTF-16 input can
// give a lone surrogate: UTF-8 input that spells one (ED A0 80) is invalid UTF-8 and is
// repaired like any other invalid UTF-8. Whatever writes text out (lines, messages) first
// replaces each lone surrogate by U+FFFD, with `utf8ForWriting`; a writer that needs the
// code units themselves (an escape for each lone surrogate) walks them with `Utf16Units`.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace foundation {

// UTF-16 big-endian code units (2 bytes each) to WTF-8: pairs as their code points, every
// unpaired surrogate kept. An odd trailing byte is ignored.
void appendUtf16BigEndianAsWtf8(std::span<const std::uint8_t> bytes, std::string& out);

// Bytes that should be UTF-8, repaired as the Unicode standard recommends: each maximal
// subpart of an ill-formed sequence (the longest start of a valid sequence, or else one
// byte) becomes one U+FFFD. Surrogates spelled in UTF-8 are ill-formed.
void appendRepairedUtf8(std::span<const std::uint8_t> bytes, std::string& out);

// Single-byte text (binary plist "ASCII" strings): bytes 0x80-0xFF are read as Latin-1.
void appendLatin1AsUtf8(std::span<const std::uint8_t> bytes, std::string& out);

bool isValidUtf8(std::span<const std::uint8_t> bytes);
// Valid UTF-8 but for lone surrogates in their 3-byte form, and no high surrogate's
// sequence followed by a low one's (that pair has its 4-byte form): what NSString holds.
bool isValidWtf8(std::span<const std::uint8_t> bytes);
bool isAscii(std::span<const std::uint8_t> bytes);
// The length of the WTF-8 sequence that begins `bytes` (well-formed UTF-8, or a lone
// surrogate's 3-byte form), or 0 when none does: the one rule of a character's bytes, for
// readers that walk text a sequence at a time.
std::size_t wtf8SequenceLength(std::span<const std::uint8_t> bytes);

// True when `text` holds a surrogate's sequence (0xED then a byte of 0xA0 or above). Text
// without an 0xED byte, nearly all text, costs one memchr.
inline bool holdsSurrogate(std::string_view text) {
  if (text.empty()) return false;
  const char* at = text.data();
  const char* const end = at + text.size();
  while ((at = static_cast<const char*>(std::memchr(at, 0xED, end - at))) != nullptr) {
    if (end - at > 1 && static_cast<unsigned char>(at[1]) >= 0xA0) return true;
    ++at;
  }
  return false;
}

// False until this process first keeps a lone surrogate in appendUtf16BigEndianAsWtf8, the
// one way that a surrogate enters a text, and true from then on. While it is false no text
// holds a surrogate, so a writer of many texts may ask it once and skip looking in each.
bool loneSurrogatesKept();

// WTF-8 to UTF-8 for writing: `text` itself when it holds no surrogate, else its copy in
// `scratch` with each surrogate's sequence replaced by U+FFFD (EF BF BD). The answer lives
// as long as both `text` and `scratch` stay unchanged.
std::string_view utf8ForWriting(std::string_view text, std::string& scratch);

// The UTF-16 code units of a WTF-8 text, in order: one unit for a character below U+10000
// or a lone surrogate, a pair for a character above. Bytes that are not WTF-8 give one
// U+FFFD per maximal subpart, as appendRepairedUtf8 does. The text must outlive the
// iteration.
class Utf16Units {
 public:
  explicit Utf16Units(std::string_view text) : text_(text) {}
  // The next code unit into `unit`; false at the end of the text.
  bool next(char16_t& unit);

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  char16_t pendingLow_ = 0;  // the second unit of a pair, when one is due
};

}  // namespace foundation
