/*
 * Turns exceptions into outcomes. The work runs in two guarded phases, decoding and then writing,
 * and the first failure ends it, so nothing is written after a failed decode. Which phase threw
 * matters as much as the exception's type, because the same type can map to another status in
 * each. Small lambdas sharing the file's name build the outcomes that several handlers need.
 */
#include "arcsift/FileOutcome.h"

#include <cstring>
#include <new>
#include <string>
#include <system_error>

#include "arcsift/UnhandledException.h"
#include "foundation/archive/ArchiveBytes.h"
#include "foundation/plist/PropertyList.h"
#include "foundation/runtime/Exception.h"
#include "foundation/runtime/Text.h"

namespace arcsift {
namespace {

std::string reasonOf(const std::system_error& error) {
  // Only the number of the code is used, read as an errno value; its category is not consulted.
  return std::strerror(error.code().value());
}

}  // namespace

std::optional<FileOutcome> refusedPath(std::string_view path) {
  if (foundation::isValidUtf8({reinterpret_cast<const std::uint8_t*>(path.data()), path.size()})) {
    return std::nullopt;
  }
  return FileOutcome{kStatusNoInput, "file name is not valid UTF-8", false, Failure::unreadable};
}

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
  // An owned copy, which the lambdas below capture by reference to start their messages.
  std::string where(name);
  // A large file is mapped: one that another process truncates meanwhile reads as zeros
  // from there on, which says nothing about the archive, so that is what is reported.
  auto hasChanged = [&] { return changed && changed(); };
  auto fileChanged = [&](bool wrote) {
    return FileOutcome{kStatusNoInput, where + ": the file changed while it was being read", wrote,
                       Failure::changedWhileRead};
  };
  // A fault found in the archive's bytes, unless those bytes changed under the reader.
  auto fault = [&](std::string message, int status, Failure failure) {
    // The check comes after the fault, so a decode that succeeds does not ask here; if the file
    // did change, the message already built is dropped.
    if (hasChanged()) return fileChanged(false);
    return FileOutcome{status, std::move(message), false, failure};
  };
  auto outOfMemory = [&](bool wrote) {
    return FileOutcome{kStatusUnhandledException, where + ": out of memory", wrote,
                       Failure::outOfMemory};
  };
  try {
    decode();
  } catch (const foundation::FileChangedError&) {
    return fileChanged(false);
  } catch (const std::system_error& error) {
    // Returned directly, without asking `changed`: a failed read is not a judgement on the bytes.
    return FileOutcome{kStatusNoInput, where + ": " + reasonOf(error), false, Failure::unreadable};
  } catch (const foundation::PropertyListError& error) {
    // The exception's dynamic type picks the cause alone; status and wording are the same for
    // both.
    const bool whole = dynamic_cast<const foundation::NotPropertyListError*>(&error) != nullptr;
    return fault(where + ": " + std::string(notReadable) + ": " + error.what(), kStatusDataError,
                 whole ? Failure::notPropertyList : Failure::damaged);
  } catch (const UnhandledException& unhandled) {
    return fault("unhandled exception: " + unhandled.exception().description(),
                 kStatusUnhandledException, Failure::unhandledException);
  } catch (const foundation::NSException& exception) {
    // Raised while an unarchiver opens, before the decode loop: the top level's own keys.
    return fault("unhandled exception: " + exception.description(), kStatusUnhandledException,
                 Failure::unhandledException);
  } catch (const std::bad_alloc&) {
    return outOfMemory(false);
  }
  // A separate try block, so that a std::system_error means 74 here but 66 while decoding.
  try {
    write();
  } catch (const std::system_error& error) {
    // The `true` says that the write phase was entered, even if `write` threw before its first
    // byte.
    return FileOutcome{kStatusIoError, foundation::writeErrorMessage(error.code().value()), true,
                       Failure::writeFailed};
  } catch (const foundation::NSException& exception) {
    return FileOutcome{kStatusUnhandledException, "unhandled exception: " + exception.description(),
                       true, Failure::unhandledException};
  } catch (const std::bad_alloc&) {
    return outOfMemory(true);
  }
  // Reached only when both phases finished; a failed write has already returned its own outcome,
  // without asking `changed`.
  return hasChanged() ? fileChanged(true) : FileOutcome{};
}

}  // namespace arcsift
