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
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "foundation/archive/ArchiveBytes.h"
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
// `errors`. Needs a deep enough stack for nested decoding (see runOnDecodeStack in
// DecodeStack.h).
int delvixMain(int argc, char** argv, foundation::OutputStream& out,
               foundation::OutputStream& errors);

// The same for bytes in memory, named `name` in messages: what the fuzzers drive.
int crackAndPrint(std::span<const std::uint8_t> bytes, const char* name,
                  foundation::OutputStream& out, foundation::OutputStream& errors);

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
  int status = kExitSuccess;
  std::string message;       // empty on success
  bool duringWrite = false;  // the failure came after writing had begun
  Failure failure = Failure::none;
};
FileOutcome decodeThenWrite(std::string_view name, std::string_view notReadable,
                            const std::function<void()>& decode, const std::function<void()>& write,
                            const std::function<bool()>& changed = {});

// How a tree's archive finds its classes. The program as specified cracks it: the process's
// class registry, and for each class missing there a placeholder class registered and a
// restart from the top (Delvix). The library decodes it once, with placeholder classes of
// the document's own for every name but the platform's decodable classes
// (decodeArchive): the same tree wherever the crack succeeds, and a tree too where the
// crack fails only for its handling of names (the explorer's own class names, NSObject,
// names holding ')' or beginning with white space, the empty name).
enum class ClassLookup { crackWithRestarts, onePassWithOwnClasses };

// arcsift's work on one file named `path` or on `data` named `name`: the archive's first
// `$top` key decoded as `lookup` says and its tree printed on `out`, flushed, and the
// failure if any, as the program reports it (a path that is not valid UTF-8 is one). A
// failure while printing drops what `out` still buffers. Needs the decode stack. `access`
// says whether a large file may be mapped (the program's own process) or is read.
FileOutcome printTreeOfFile(std::string_view path, foundation::OutputStream& out,
                            ClassLookup lookup,
                            foundation::FileAccess access = foundation::FileAccess::mapLargeFiles);
FileOutcome printTreeOfData(std::shared_ptr<const foundation::ArchiveBytes> data,
                            std::string_view name, foundation::OutputStream& out,
                            ClassLookup lookup);

// Writes "PROGRAM: TEXT" and a line feed to `errors` and flushes it, ignoring failures.
void report(foundation::OutputStream& errors, std::string_view program, std::string_view text);

// A program's whole run: `entry` on the decode stack, over standard output and standard
// error; `program` names it in the out-of-memory message.
using ProgramEntry = int (*)(int argc, char** argv, foundation::OutputStream& out,
                             foundation::OutputStream& errors);
int runProgram(const char* program, ProgramEntry entry, int argc, char** argv);

}  // namespace arcsift
