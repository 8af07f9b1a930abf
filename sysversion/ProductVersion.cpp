#include "sysversion/ProductVersion.h"

#include <cstring>

namespace sysversion {
namespace {

// Every read shares this buffer; reads never reach its last byte, so the text in it
// always ends at a zero byte.
constexpr std::size_t kLineBufferSize = 256;
// fgets limits: a scan chunk holds at most 254 bytes, a value chunk at most 253 (the
// value read's limit is one less than the scan read's, and files rely on that layout).
constexpr int kScanReadLimit = 255;
constexpr int kValueReadLimit = 254;

constexpr const char* kKeyText = "<key>ProductVersion</key>";

// The byte classes are the POSIX locale's digit and space classes, fixed here so that
// neither the locale nor the signedness of char can change them: bytes 0x80-0xFF are
// neither digits nor white space. (isdigit/isspace would be undefined for them when
// char is signed, and locale-dependent otherwise.)
constexpr bool isDigitByte(unsigned char byte) {
  return byte >= 0x30 && byte <= 0x39;
}

constexpr bool isWhiteSpaceByte(unsigned char byte) {
  return (byte >= 0x09 && byte <= 0x0D) || byte == 0x20;
}

// A stop byte ends the version text.
constexpr bool isStopByte(unsigned char byte) {
  return isWhiteSpaceByte(byte) || byte == '<' || byte == '>';
}

// Writes the version line and makes sure it reached the stream's file: a write that
// fails now or in the flush (standard output full or closed) is a failure.
int writeVersionLine(const char* versionText, std::FILE* out) {
  if (std::fprintf(out, "%s\n", versionText) < 0) return kStatusFailure;
  if (std::fflush(out) != 0 || std::ferror(out) != 0) return kStatusFailure;
  return kStatusSuccess;
}

}  // namespace

int reportProductVersion(const char* path, std::FILE* out) {
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) return kStatusFailure;

  char line[kLineBufferSize];
  std::memset(line, 0, sizeof line);
  for (;;) {
    if (std::fgets(line, kScanReadLimit, file) == nullptr) {
      std::fclose(file);
      return kStatusFailure;
    }
    if (std::strstr(line, kKeyText) == nullptr) continue;
    // Whatever followed the key within its chunk is dropped with the rest of the buffer.
    std::memset(line, 0, sizeof line);
    if (std::fgets(line, kValueReadLimit, file) != nullptr) break;
    // No value chunk: scanning goes on (at the end of the file it fails there).
  }

  // The version text runs from the first digit to the first stop byte after it, or to the
  // end of the chunk text; cut in place.
  char* start = line;
  while (*start != '\0' && !isDigitByte(static_cast<unsigned char>(*start))) ++start;
  char* end = start;
  while (*end != '\0' && !isStopByte(static_cast<unsigned char>(*end))) ++end;
  *end = '\0';

  std::fclose(file);
  return writeVersionLine(start, out);
}

}  // namespace sysversion
