#include "foundation/runtime/Text.h"

#include <atomic>

namespace foundation {
namespace {

std::atomic<bool> gLoneSurrogatesKept{false};

void appendCodePoint(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

constexpr char32_t kReplacement = 0xFFFD;
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// The sequence at the start of bytes[0, size), size >= 1: `valid` and its length when it
// is one well-formed character, else the length of its maximal subpart (at least 1).
struct Sequence {
  std::size_t length;
  bool valid;
};

// Well-formed sequences, after the Unicode standard's table: the lead byte decides the
// length and the range of the second byte; every later byte is 80..BF. With `surrogates`,
// ED also leads A0..BF (a lone surrogate, as WTF-8 keeps it).
Sequence sequenceAt(const std::uint8_t* bytes, std::size_t size, bool surrogates) {
  const std::uint8_t lead = bytes[0];
  if (lead < 0x80) return {1, true};
  std::size_t length;
  std::uint8_t low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED && !surrogates) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false};  // a continuation byte, C0, C1 or F5..FF: no sequence starts here
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= size || bytes[i] < low || bytes[i] > high) return {i, false};
    low = 0x80, high = 0xBF;
  }
  return {length, true};
}

bool isHighSurrogateSequence(const std::uint8_t* bytes) {
  return bytes[0] == 0xED && bytes[1] >= 0xA0 && bytes[1] <= 0xAF;
}

// Well-formed UTF-8 throughout; with `surrogates`, WTF-8: lone surrogates' sequences are
// allowed, a high one's followed by a low one's is not.
bool isWellFormed(std::span<const std::uint8_t> bytes, bool surrogates) {
  std::size_t i = 0;
  bool afterHigh = false;  // the last sequence was a high surrogate's
  while (i < bytes.size()) {
    if (bytes[i] < 0x80) {
      ++i;
      afterHigh = false;
      continue;
    }
    Sequence sequence = sequenceAt(bytes.data() + i, bytes.size() - i, surrogates);
    if (!sequence.valid) return false;
    if (surrogates && bytes[i] == 0xED && bytes[i + 1] >= 0xA0) {
      const bool high = isHighSurrogateSequence(bytes.data() + i);
      if (afterHigh && !high) return false;  // a pair that should have its 4-byte form
      afterHigh = high;
    } else {
      afterHigh = false;
    }
    i += sequence.length;
  }
  return true;
}

}  // namespace

void appendUtf16BigEndianAsWtf8(std::span<const std::uint8_t> bytes, std::string& out) {
  std::size_t units = bytes.size() / 2;
  out.reserve(out.size() + units * 3);
  auto unit = [&](std::size_t i) -> char32_t { return (bytes[2 * i] << 8) | bytes[2 * i + 1]; };
  for (std::size_t i = 0; i < units; ++i) {
    char32_t c = unit(i);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units) {
      char32_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        appendCodePoint(0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00), out);
        ++i;
        continue;
      }
    }
    if (c >= 0xD800 && c <= 0xDFFF) gLoneSurrogatesKept.store(true, std::memory_order_relaxed);
    appendCodePoint(c, out);  // a lone surrogate too: its 3-byte sequence
  }
}

bool loneSurrogatesKept() {
  return gLoneSurrogatesKept.load(std::memory_order_relaxed);
}

void appendRepairedUtf8(std::span<const std::uint8_t> bytes, std::string& out) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    Sequence sequence = sequenceAt(bytes.data() + i, bytes.size() - i, false);
    if (sequence.valid) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), sequence.length);
    } else {
      out += kReplacementUtf8;
    }
    i += sequence.length;
  }
}

void appendLatin1AsUtf8(std::span<const std::uint8_t> bytes, std::string& out) {
  for (std::uint8_t byte : bytes) appendCodePoint(byte, out);
}

bool isValidUtf8(std::span<const std::uint8_t> bytes) {
  return isWellFormed(bytes, false);
}

bool isValidWtf8(std::span<const std::uint8_t> bytes) {
  return isWellFormed(bytes, true);
}

bool isAscii(std::span<const std::uint8_t> bytes) {
  // Eight bytes at a time: any byte with its high bit set shows in the mask.
  std::size_t i = 0;
  std::uint64_t any = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, sizeof word);
    any |= word;
  }
  for (; i < bytes.size(); ++i) any |= bytes[i];
  return (any & 0x8080808080808080ull) == 0;
}

std::string_view utf8ForWriting(std::string_view text, std::string& scratch) {
  if (!holdsSurrogate(text)) return text;
  scratch.clear();
  scratch.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    if (byte(i) == 0xED && i + 1 < text.size() && byte(i + 1) >= 0xA0) {
      // The lead, its second byte and the third when it continues the sequence.
      scratch += kReplacementUtf8;
      i += 2;
      if (i < text.size() && (byte(i) & 0xC0) == 0x80) ++i;
      continue;
    }
    scratch += text[i++];
  }
  return scratch;
}

bool Utf16Units::next(char16_t& unit) {
  if (pendingLow_ != 0) {
    unit = pendingLow_;
    pendingLow_ = 0;
    return true;
  }
  if (at_ >= text_.size()) return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text_.data()) + at_;
  if (bytes[0] < 0x80) {
    unit = bytes[0];
    ++at_;
    return true;
  }
  Sequence sequence = sequenceAt(bytes, text_.size() - at_, true);
  at_ += sequence.length;
  if (!sequence.valid) {
    unit = static_cast<char16_t>(kReplacement);
    return true;
  }
  char32_t c = bytes[0] & (sequence.length == 2 ? 0x1F : sequence.length == 3 ? 0x0F : 0x07);
  for (std::size_t i = 1; i < sequence.length; ++i) c = (c << 6) | (bytes[i] & 0x3F);
  if (c < 0x10000) {
    unit = static_cast<char16_t>(c);
    return true;
  }
  c -= 0x10000;
  unit = static_cast<char16_t>(0xD800 + (c >> 10));
  pendingLow_ = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
  return true;
}

std::size_t wtf8SequenceLength(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return 0;
  const Sequence sequence = sequenceAt(bytes.data(), bytes.size(), true);
  return sequence.valid ? sequence.length : 0;
}

}  // namespace foundation
