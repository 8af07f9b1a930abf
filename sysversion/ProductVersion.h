// The product version reporter: one straight procedure that scans the
// version property list as plain text, in bounded line chunks, for the key element
// "<key>ProductVersion</key>", cuts the version out of the chunk that follows it and
// writes it as one line. The procedure owns nothing beyond one call: the stream it opens
// is closed before it returns, and its only memory is one 256-byte line buffer on its
// stack. The caller owns `out`, and decides what the returned status becomes; the
// shipped program passes kVersionFilePath and standard output and exits with it.
#pragma once

#include <cstdio>

namespace sysversion {

// The only file the shipped program opens; absolute, so the working directory plays
// no role.
inline constexpr const char* kVersionFilePath = "/System/Library/CoreServices/SystemVersion.plist";

// Exit statuses: success after the version line was written (also when it is empty);
// failure when the file cannot be opened, ends before a value chunk was read after the
// key, or the version line cannot be written out.
inline constexpr int kStatusSuccess = 0;
inline constexpr int kStatusFailure = 1;

// Reads `path` (mode "r") up to and including the chunk after the first chunk that holds
// the key text, writes the version text and a newline to `out` with "%s\n", flushes
// `out`, and answers kStatusSuccess. Answers kStatusFailure, writing nothing, when the
// file cannot be opened or ends first; and kStatusFailure when writing or flushing the
// line fails (device full, reader gone). Never writes a message anywhere.
int reportProductVersion(const char* path, std::FILE* out);

}  // namespace sysversion
