// What became of one file's work, as both programs report it: the exit status, the message
// (without the program's name) and its cause, from whichever failure the decoding or the
// writing met. The one mapping from failures to statuses and messages lives here.
#pragma once

#include <arcsift/arcsift.h>  // the statuses, the public ones used inside too

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/io/OutputStream.h"

namespace arcsift {

// What failed, one cause per message the programs give; the status follows from it.
enum class Failure : std::uint8_t {
  none,
  outOfMemory,         // 1 "NAME: out of memory"
  notPropertyList,     // 65 "NAME: not a property list: WHAT" (or "not a keyed archive")
  damaged,             // 65 the same words, for damage found in a list that opened
  unreadable,          // 66 "NAME: REASON", "file name is not valid UTF-8"
  changedWhileRead,    // 66 "NAME: the file changed while it was being read"
  writeFailed,         // 74 "write error: REASON"
  unhandledException,  // 1 "unhandled exception: REASON"
  outputTooLarge,      // 1 "NAME: the JSON would take N bytes, more than --max-output (M)"
};

// One file's work as both programs do it: `decode` (reading the file and decoding it), then
// `write` (writing what was decoded), each failure turned into its status and message (the
// message without the program's name; `notReadable` says what a file that the reader
// refuses is not). When `changed` answers true (the bytes that `decode` read were a mapped
// file that another process truncated meanwhile), that is reported instead of the damage
// the bytes seem to hold, and after a complete write too. Exceptions of other types than
// the decoder's, the streams' and std::bad_alloc (a caller's own) pass through.
struct FileOutcome {
  int status = kStatusSuccess;
  std::string message;       // empty on success
  bool duringWrite = false;  // the failure came after writing had begun
  Failure failure = Failure::none;
};
FileOutcome decodeThenWrite(std::string_view name, std::string_view notReadable,
                            const std::function<void()>& decode, const std::function<void()>& write,
                            const std::function<bool()>& changed = {});

// The failure of a path that is not valid UTF-8 (66 "file name is not valid UTF-8"), which
// every file name meets before it is opened; nothing for a valid one.
std::optional<FileOutcome> refusedPath(std::string_view path);

// Writes "PROGRAM: TEXT" and a line feed to `errors` and flushes it, ignoring failures.
void report(foundation::OutputStream& errors, std::string_view program, std::string_view text);

}  // namespace arcsift
