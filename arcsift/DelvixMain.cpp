#include "arcsift/DelvixMain.h"

#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <system_error>

#include "arcsift/DecodeStack.h"
#include "arcsift/Delvix.h"
#include "arcsift/DelvixPrinting.h"
#include "arcsift/PlaceholderUnarchiver.h"
#include "foundation/plist/PropertyList.h"
#include "foundation/runtime/Exception.h"
#include "foundation/runtime/Text.h"

namespace arcsift {
namespace {

// The object under the first `$top` key of the archive that `read` answers, found as
// `lookup` says.
template <typename Read>
foundation::ObjectRef decodeRoot(Read read, ClassLookup lookup) {
  if (lookup == ClassLookup::crackWithRestarts) {
    return std::make_shared<Delvix>()->crackData(read());
  }
  DecodedArchive decoded = decodeArchive(read(), TopKeys::first);
  if (decoded.roots.empty()) return {};
  return foundation::ObjectRef{decoded.unarchiver->sharedZone(), decoded.roots.front().second};
}

// Decodes the archive that `read` answers and prints its root.
template <typename Read>
FileOutcome decodeThenPrint(std::string_view name, Read read, ClassLookup lookup,
                            foundation::OutputStream& out) {
  foundation::ObjectRef root;
  std::shared_ptr<const foundation::ArchiveBytes> bytes;
  auto readAndKeep = [&] {
    bytes = read();
    return bytes;
  };
  FileOutcome outcome = decodeThenWrite(
      name, "not a keyed archive", [&] { root = decodeRoot(readAndKeep, lookup); },
      [&] {
        logYourself(root.object, out);
        out.flush();
      },
      [&] { return bytes != nullptr && bytes->changedWhileRead(); });
  // A tree cut short by a failure: what is still buffered never goes out, so a failure
  // within the first buffer of the tree leaves nothing of it.
  if (outcome.duringWrite && outcome.status == kStatusUnhandledException) out.discard();
  return outcome;
}

int reported(const FileOutcome& outcome, foundation::OutputStream& errors) {
  if (outcome.status != kStatusSuccess) report(errors, "arcsift", outcome.message);
  return outcome.status;
}

}  // namespace

int delvixMain(int argc, char** argv, foundation::OutputStream& out,
               foundation::OutputStream& errors) {
  if (argc <= 1) {
    out.write("usage: ");
    // Started with no argument vector (Linux then passes one empty argument): no name to
    // echo, so the program's own.
    bool named = argc > 0 && argv[0] != nullptr && argv[0][0] != '\0';
    out.write(named ? argv[0] : "arcsift");
    out.write(" <filename>\n");
    try {
      out.flush();
    } catch (const std::system_error&) {
      // The usage error is what the status reports.
    }
    return kStatusUsage;
  }
  return reported(printTreeOfFile(argv[1], out, ClassLookup::crackWithRestarts), errors);
}

FileOutcome printTreeOfFile(std::string_view path, foundation::OutputStream& out,
                            ClassLookup lookup, foundation::FileAccess access) {
  if (std::optional<FileOutcome> refused = refusedPath(path)) return *refused;
  const std::string file(path);
  return decodeThenPrint(
      file, [&] { return foundation::dataWithContentsOfFile(file, access); }, lookup, out);
}

FileOutcome printTreeOfData(std::shared_ptr<const foundation::ArchiveBytes> data,
                            std::string_view name, foundation::OutputStream& out,
                            ClassLookup lookup) {
  return decodeThenPrint(
      name, [&] { return std::move(data); }, lookup, out);
}

int crackAndPrint(std::span<const std::uint8_t> bytes, const char* name,
                  foundation::OutputStream& out, foundation::OutputStream& errors) {
  return reported(
      printTreeOfData(foundation::dataWithBytes(bytes), name, out, ClassLookup::crackWithRestarts),
      errors);
}

int runProgram(const char* program, ProgramEntry entry, int argc, char** argv) {
  struct Call {
    ProgramEntry entry;
    int argc;
    char** argv;
  } call{entry, argc, argv};
  return runOnDecodeStack(
      program,
      [](void* context) {
        auto* run = static_cast<Call*>(context);
        foundation::OutputStream out(STDOUT_FILENO);
        foundation::OutputStream errors(STDERR_FILENO, 4096);
        return run->entry(run->argc, run->argv, out, errors);
      },
      &call);
}

}  // namespace arcsift
