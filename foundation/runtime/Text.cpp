#include "foundation/runtime/Text.h"

#include <cstring>

namespace foundation {
namespace {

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

// Length of the valid UTF-8 sequence at the start of `bytes`, or 0.
std::size_t validSequenceLength(std::span<const std::uint8_t> bytes) {
  std::uint8_t lead = bytes[0];
  if (lead < 0x80) return 1;
  std::size_t length;
  char32_t minimum;
  char32_t value;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, minimum = 0x80, value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, minimum = 0x800, value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, minimum = 0x10000, value = lead & 0x07;
  } else {
    return 0;
  }
  if (bytes.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((bytes[i] & 0xC0) != 0x80) return 0;
    value = (value << 6) | (bytes[i] & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

void appendUtf16BigEndianAsUtf8(std::span<const std::uint8_t> bytes, std::string& out) {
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
    appendCodePoint(c >= 0xD800 && c <= 0xDFFF ? kReplacement : c, out);
  }
}

void appendRepairedUtf8(std::span<const std::uint8_t> bytes, std::string& out) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t length = validSequenceLength(bytes.subspan(i));
    if (length == 0) {
      appendCodePoint(kReplacement, out);
      ++i;
    } else {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), length);
      i += length;
    }
  }
}

void appendLatin1AsUtf8(std::span<const std::uint8_t> bytes, std::string& out) {
  for (std::uint8_t byte : bytes) appendCodePoint(byte, out);
}

bool isValidUtf8(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = validSequenceLength(bytes.subspan(i));
    if (length == 0) return false;
    i += length;
  }
  return true;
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

}  // namespace foundation
