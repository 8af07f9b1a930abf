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

std::string reasonOf(const std::system_error& error) {
  return std::strerror(error.code().value());
}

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
  if (outcome.duringWrite && outcome.status == kExitUnhandledException) out.discard();
  return outcome;
}

int reported(const FileOutcome& outcome, foundation::OutputStream& errors) {
  if (outcome.status != kExitSuccess) report(errors, "arcsift", outcome.message);
  return outcome.status;
}

}  // namespace

void report(foundation::OutputStream& errors, std::string_view program, std::string_view text) {
  std::string scratch;
  errors.write(program);
  errors.write(": ");
  errors.write(foundation::utf8ForWriting(text, scratch));
  errors.put('\n');
  try {
    errors.flush();
  } catch (const std::system_error&) {
    // Nowhere left to say it; the status still tells.
  }
}

FileOutcome decodeThenWrite(std::string_view name, std::string_view notReadable,
                            const std::function<void()>& decode, const std::function<void()>& write,
                            const std::function<bool()>& changed) {
  std::string where(name);
  // A large file is mapped: one that another process truncates meanwhile reads as zeros
  // from there on, which says nothing about the archive, so that is what is reported.
  auto hasChanged = [&] { return changed && changed(); };
  auto fileChanged = [&](bool wrote) {
    return FileOutcome{kExitNoInput, where + ": the file changed while it was being read", wrote,
                       Failure::changedWhileRead};
  };
  // A fault found in the archive's bytes, unless those bytes changed under the reader.
  auto fault = [&](std::string message, int status, Failure failure) {
    if (hasChanged()) return fileChanged(false);
    return FileOutcome{status, std::move(message), false, failure};
  };
  auto outOfMemory = [&](bool wrote) {
    return FileOutcome{kExitUnhandledException, where + ": out of memory", wrote,
                       Failure::outOfMemory};
  };
  try {
    decode();
  } catch (const foundation::FileChangedError&) {
    return fileChanged(false);
  } catch (const std::system_error& error) {
    return FileOutcome{kExitNoInput, where + ": " + reasonOf(error), false, Failure::unreadable};
  } catch (const foundation::PropertyListError& error) {
    const bool whole = dynamic_cast<const foundation::NotPropertyListError*>(&error) != nullptr;
    return fault(where + ": " + std::string(notReadable) + ": " + error.what(), kExitDataError,
                 whole ? Failure::notPropertyList : Failure::damaged);
  } catch (const UnhandledException& unhandled) {
    return fault("unhandled exception: " + unhandled.exception().description(),
                 kExitUnhandledException, Failure::unhandledException);
  } catch (const foundation::NSException& exception) {
    // Raised while an unarchiver opens, before the decode loop: the top level's own keys.
    return fault("unhandled exception: " + exception.description(), kExitUnhandledException,
                 Failure::unhandledException);
  } catch (const std::bad_alloc&) {
    return outOfMemory(false);
  }
  try {
    write();
  } catch (const std::system_error& error) {
    return FileOutcome{kExitIoError, "write error: " + reasonOf(error), true, Failure::writeFailed};
  } catch (const foundation::NSException& exception) {
    return FileOutcome{kExitUnhandledException, "unhandled exception: " + exception.description(),
                       true, Failure::unhandledException};
  } catch (const std::bad_alloc&) {
    return outOfMemory(true);
  }
  return hasChanged() ? fileChanged(true) : FileOutcome{};
}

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
    return kExitUsage;
  }
  return reported(printTreeOfFile(argv[1], out, ClassLookup::crackWithRestarts), errors);
}

FileOutcome printTreeOfFile(std::string_view path, foundation::OutputStream& out,
                            ClassLookup lookup, foundation::FileAccess access) {
  if (!foundation::isValidUtf8({reinterpret_cast<const std::uint8_t*>(path.data()), path.size()})) {
    return FileOutcome{kExitNoInput, "file name is not valid UTF-8", false, Failure::unreadable};
  }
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
