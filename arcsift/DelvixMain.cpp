#include "arcsift/DelvixMain.h"

#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <string>
#include <system_error>

#include "arcsift/Delvix.h"
#include "foundation/Exception.h"
#include "foundation/MappedFile.h"
#include "foundation/PropertyList.h"
#include "foundation/Text.h"

namespace arcsift {
namespace {

// Every message of the program, built in one place: "arcsift: " then the text.
void report(foundation::OutputStream& errors, std::string_view text) {
  errors.write("arcsift: ");
  errors.write(text);
  errors.put('\n');
  try {
    errors.flush();
  } catch (const std::system_error&) {
    // Nowhere left to say it; the status still tells.
  }
}

// For memory too short for the decode thread or for the streams that carry every other
// message: written without allocating.
int reportOutOfMemory() {
  static constexpr char kMessage[] = "arcsift: out of memory\n";
  [[maybe_unused]] ssize_t wrote = ::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  return kExitUnhandledException;
}

std::string reasonOf(const std::system_error& error) {
  return std::strerror(error.code().value());
}

// Decodes with `load`, prints the root, and maps every failure to its message and status.
template <typename Load>
int crackThenPrint(std::string_view name, Load load, foundation::OutputStream& out,
                   foundation::OutputStream& errors) {
  std::string where(name);
  // A large file is mapped: one that another process truncates meanwhile reads as zeros
  // from there on, which says nothing about the archive, so that is what is reported.
  const std::uint64_t changesBefore = foundation::mappedFileChanges();
  auto changed = [&] { return foundation::mappedFileChanges() != changesBefore; };
  auto reportChanged = [&]() -> int {
    report(errors, where + ": the file changed while it was being read");
    return kExitNoInput;
  };
  // A fault found in the archive's bytes, unless those bytes changed under the reader.
  auto reportFault = [&](const std::string& message, int status) -> int {
    if (changed()) return reportChanged();
    report(errors, message);
    return status;
  };
  auto delvix = std::make_shared<Delvix>();
  foundation::ObjectRef root;
  try {
    root = load(*delvix);
  } catch (const std::system_error& error) {
    report(errors, where + ": " + reasonOf(error));
    return kExitNoInput;
  } catch (const foundation::PropertyListError& error) {
    return reportFault(where + ": not a keyed archive: " + error.what(), kExitDataError);
  } catch (const UnhandledException& unhandled) {
    return reportFault("unhandled exception: " + unhandled.exception().description(),
                       kExitUnhandledException);
  } catch (const foundation::NSException& exception) {
    // Raised while an unarchiver opens, before the decode loop: the top level's own keys.
    return reportFault("unhandled exception: " + exception.description(), kExitUnhandledException);
  } catch (const std::bad_alloc&) {
    report(errors, where + ": out of memory");
    return kExitUnhandledException;
  }
  try {
    logYourself(root.object, out);
    out.flush();
  } catch (const std::system_error& error) {
    report(errors, "write error: " + reasonOf(error));
    return kExitIoError;
  } catch (const foundation::NSException& exception) {
    // A tree cut short: what is still buffered never goes out, so a failure within the
    // first buffer of the tree leaves nothing of it.
    out.discard();
    report(errors, "unhandled exception: " + exception.description());
    return kExitUnhandledException;
  } catch (const std::bad_alloc&) {
    out.discard();
    report(errors, where + ": out of memory");
    return kExitUnhandledException;
  }
  return changed() ? reportChanged() : kExitSuccess;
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
    return kExitUsage;
  }
  std::string_view operand = argv[1];
  if (!foundation::isValidUtf8(
          {reinterpret_cast<const std::uint8_t*>(operand.data()), operand.size()})) {
    report(errors, "file name is not valid UTF-8");
    return kExitNoInput;
  }
  std::string path(operand);
  return crackThenPrint(
      path, [&](Delvix& delvix) { return delvix.crackFile(path); }, out, errors);
}

int crackAndPrint(std::span<const std::uint8_t> bytes, const char* name,
                  foundation::OutputStream& out, foundation::OutputStream& errors) {
  return crackThenPrint(
      name, [&](Delvix& delvix) { return delvix.crackData(foundation::dataWithBytes(bytes)); }, out,
      errors);
}

int runOnDecodeStack(int (*body)(void*), void* context) {
  // Nested decoding takes under 400 bytes of stack per level in an optimised build, so
  // 64 MiB holds the deepest nesting the unarchiver accepts eight times over. Sanitizers
  // make frames several times larger.
#if defined(__SANITIZE_ADDRESS__)
  constexpr std::size_t kStackBytes = std::size_t{256} << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  constexpr std::size_t kStackBytes = std::size_t{256} << 20;
#else
  constexpr std::size_t kStackBytes = std::size_t{64} << 20;
#endif
#else
  constexpr std::size_t kStackBytes = std::size_t{64} << 20;
#endif
  struct Call {
    int (*body)(void*);
    void* context;
    int result;
  } call{body, context, kExitUnhandledException};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kStackBytes);
  pthread_t thread;
  auto trampoline = [](void* argument) -> void* {
    auto* c = static_cast<Call*>(argument);
    try {
      c->result = c->body(c->context);
    } catch (const std::bad_alloc&) {
      c->result = reportOutOfMemory();  // before the body could say so itself
    }
    return nullptr;
  };
  int failed = pthread_create(&thread, &attributes, trampoline, &call);
  pthread_attr_destroy(&attributes);
  // Never the body on this smaller stack, which deep nesting would overflow.
  if (failed != 0) return reportOutOfMemory();
  pthread_join(thread, nullptr);
  return call.result;
}

}  // namespace arcsift
