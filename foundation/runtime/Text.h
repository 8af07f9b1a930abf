// Conversions of stored string bytes to the UTF-8 that every NSString holds.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace foundation {

// UTF-16 big-endian code units (2 bytes each) to UTF-8; an unpaired surrogate becomes
// U+FFFD. An odd trailing byte is ignored.
void appendUtf16BigEndianAsUtf8(std::span<const std::uint8_t> bytes, std::string& out);

// Bytes that should be UTF-8: each byte that does not start a valid sequence becomes
// U+FFFD.
void appendRepairedUtf8(std::span<const std::uint8_t> bytes, std::string& out);

// Single-byte text (binary plist "ASCII" strings): bytes 0x80-0xFF are read as Latin-1.
void appendLatin1AsUtf8(std::span<const std::uint8_t> bytes, std::string& out);

bool isValidUtf8(std::span<const std::uint8_t> bytes);
bool isAscii(std::span<const std::uint8_t> bytes);

}  // namespace foundation
