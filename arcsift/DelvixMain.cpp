#include "arcsift/DelvixMain.h"

#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <system_error>

#include "arcsift/Delvix.h"
#include "arcsift/DelvixPrinting.h"
#include "foundation/plist/PropertyList.h"
#include "foundation/runtime/Exception.h"
#include "foundation/runtime/Text.h"

namespace arcsift {
namespace {

// For memory too short for the decode thread or for the streams that carry every other
// message: written without allocating.
int reportOutOfMemory(const char* program) {
  static constexpr char kMessage[] = ": out of memory\n";
  iovec parts[2] = {{const_cast<char*>(program), std::strlen(program)},
                    {const_cast<char*>(kMessage), sizeof kMessage - 1}};
  [[maybe_unused]] ssize_t wrote = ::writev(STDERR_FILENO, parts, 2);
  return kExitUnhandledException;
}

std::string reasonOf(const std::system_error& error) {
  return std::strerror(error.code().value());
}

// Decodes with `load` and prints the root.
template <typename Load>
FileOutcome crackThenPrint(std::string_view name, Load load, foundation::OutputStream& out) {
  auto delvix = std::make_shared<Delvix>();
  foundation::ObjectRef root;
  FileOutcome outcome = decodeThenWrite(
      name, "not a keyed archive", [&] { root = load(*delvix); },
      [&] {
        logYourself(root.object, out);
        out.flush();
      },
      [&] { return delvix->bytesChanged(); });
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
    return FileOutcome{kExitIoError, "write error: " + reasonOf(error), true,
                       Failure::writeFailed};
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
  return reported(printTreeOfFile(argv[1], out), errors);
}

FileOutcome printTreeOfFile(std::string_view path, foundation::OutputStream& out,
                            foundation::FileAccess access) {
  if (!foundation::isValidUtf8({reinterpret_cast<const std::uint8_t*>(path.data()), path.size()})) {
    return FileOutcome{kExitNoInput, "file name is not valid UTF-8", false, Failure::unreadable};
  }
  const std::string file(path);
  return crackThenPrint(
      file, [&](Delvix& delvix) { return delvix.crackFile(file, access); }, out);
}

FileOutcome printTreeOfData(std::shared_ptr<const foundation::ArchiveBytes> data,
                            std::string_view name, foundation::OutputStream& out) {
  return crackThenPrint(
      name, [&](Delvix& delvix) { return delvix.crackData(std::move(data)); }, out);
}

int crackAndPrint(std::span<const std::uint8_t> bytes, const char* name,
                  foundation::OutputStream& out, foundation::OutputStream& errors) {
  return reported(printTreeOfData(foundation::dataWithBytes(bytes), name, out), errors);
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

int runOnDecodeStack(int (*body)(void*), void* context) {
  return runOnDecodeStack("arcsift", body, context);
}

namespace {

// Set on the threads that runDeep starts: decoding there needs no further thread.
thread_local bool tOnDecodeStack = false;

// Runs `entry(argument)` on a new thread whose stack holds the deepest nesting that decoding
// accepts, and waits for it; false when no such thread can be had.
bool runDeep(void (*entry)(void*), void* argument) {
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
    void (*entry)(void*);
    void* argument;
  } call{entry, argument};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kStackBytes);
  pthread_t thread;
  auto trampoline = [](void* context) -> void* {
    auto* c = static_cast<Call*>(context);
    tOnDecodeStack = true;
    c->entry(c->argument);
    return nullptr;
  };
  int failed = pthread_create(&thread, &attributes, trampoline, &call);
  pthread_attr_destroy(&attributes);
  if (failed != 0) return false;
  pthread_join(thread, nullptr);
  return true;
}

}  // namespace

int runOnDecodeStack(const char* program, int (*body)(void*), void* context) {
  struct Call {
    int (*body)(void*);
    void* context;
    const char* program;
    int result;
  } call{body, context, program, kExitUnhandledException};
  auto entry = [](void* argument) {
    auto* c = static_cast<Call*>(argument);
    try {
      c->result = c->body(c->context);
    } catch (const std::bad_alloc&) {
      c->result = reportOutOfMemory(c->program);  // before the body could say so itself
    }
  };
  // Never the body on this smaller stack, which deep nesting would overflow.
  if (!runDeep(entry, &call)) return reportOutOfMemory(program);
  return call.result;
}

void callOnDecodeStack(const std::function<void()>& body) {
  if (tOnDecodeStack) return body();
  struct Call {
    const std::function<void()>* body;
    std::exception_ptr failure;
  } call{&body, nullptr};
  auto entry = [](void* argument) {
    auto* c = static_cast<Call*>(argument);
    try {
      (*c->body)();
    } catch (...) {
      c->failure = std::current_exception();
    }
  };
  if (!runDeep(entry, &call)) throw std::bad_alloc();
  if (call.failure) std::rethrow_exception(call.failure);
}

}  // namespace arcsift
