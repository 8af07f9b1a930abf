// The entry of arcsift: checks the command line, cracks the archive at the one operand and
// prints its tree, and turns every failure into one message and an exit status.
//
// | status | when |
// |---|---|
// | 0  | the tree was printed (also when there was nothing to print) |
// | 1  | decoding raised an exception (the log entry "unhandled exception: REASON"), or
// |    | memory ran out ("out of memory") |
// | 64 | no operand |
// | 65 | the file is not a keyed archive, or a damaged one |
// | 66 | the file cannot be read, its name is not valid UTF-8, or another process |
// |    | truncated the (mapped) file while it was being read |
// | 74 | standard output cannot be written |
#pragma once

#include <cstdint>
#include <span>

#include "foundation/io/OutputStream.h"

namespace arcsift {

enum ExitStatus : int {
  kExitSuccess = 0,
  kExitUnhandledException = 1,
  kExitUsage = 64,
  kExitDataError = 65,
  kExitNoInput = 66,
  kExitIoError = 74,
};

// The whole program: `arguments` as main receives them, the tree on `out`, messages on
// `errors`. Needs a deep enough stack for nested decoding (see runOnDecodeStack).
int delvixMain(int argc, char** argv, foundation::OutputStream& out,
               foundation::OutputStream& errors);

// The same for bytes in memory, named `name` in messages: what the fuzzers drive.
int crackAndPrint(std::span<const std::uint8_t> bytes, const char* name,
                  foundation::OutputStream& out, foundation::OutputStream& errors);

// Runs `body` on a thread whose stack holds the deepest nesting that decoding accepts, and
// answers its result. When no such thread can be had, or `body` runs out of memory before
// it can report anything, writes "arcsift: out of memory" to standard error and answers 1.
int runOnDecodeStack(int (*body)(void*), void* context);

}  // namespace arcsift
