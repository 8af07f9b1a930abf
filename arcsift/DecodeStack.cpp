#include "arcsift/DecodeStack.h"

#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <exception>
#include <new>

#include "arcsift/DelvixMain.h"
#include "foundation/archive/StackGuard.h"

namespace arcsift {
namespace {

#if defined(__SANITIZE_ADDRESS__)
#define ARCSIFT_LARGE_FRAMES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ARCSIFT_LARGE_FRAMES 1
#endif
#endif

// Nested decoding takes under 400 bytes of stack per level in an optimised build, so
// 64 MiB holds the deepest nesting the unarchiver accepts eight times over. On the calling
// thread, the budget keeps 256 KiB below its limit for the frames under the deepest level
// and for unwinding, and decodes there only with 512 KiB above it, which also holds the
// printers' bounded recursion (descriptions nest at most 1,000 levels). Sanitizers make
// frames several times larger.
#if defined(ARCSIFT_LARGE_FRAMES)
constexpr std::size_t kDeepStackBytes = std::size_t{256} << 20;
constexpr std::size_t kBudgetReserve = std::size_t{2} << 20;
constexpr std::size_t kLeastRoom = std::size_t{3} << 20;
#else
constexpr std::size_t kDeepStackBytes = std::size_t{64} << 20;
constexpr std::size_t kBudgetReserve = std::size_t{256} << 10;
constexpr std::size_t kLeastRoom = std::size_t{512} << 10;
#endif

// Set on the threads that runDeep starts: decoding there needs no further thread.
thread_local bool tOnDecodeStack = false;

// For memory too short for the decode thread or for the streams that carry every other
// message: written without allocating.
int reportOutOfMemory(const char* program) {
  static constexpr char kMessage[] = ": out of memory\n";
  iovec parts[2] = {{const_cast<char*>(program), std::strlen(program)},
                    {const_cast<char*>(kMessage), sizeof kMessage - 1}};
  [[maybe_unused]] ssize_t wrote = ::writev(STDERR_FILENO, parts, 2);
  return kStatusUnhandledException;
}

// Runs `entry(argument)` on a new thread whose stack holds the deepest nesting that decoding
// accepts, and waits for it; false when no such thread can be had.
bool runDeep(void (*entry)(void*), void* argument) {
  struct Call {
    void (*entry)(void*);
    void* argument;
  } call{entry, argument};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kDeepStackBytes);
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

int runOnDecodeStack(int (*body)(void*), void* context) {
  return runOnDecodeStack("arcsift", body, context);
}

int runOnDecodeStack(const char* program, int (*body)(void*), void* context) {
  struct Call {
    int (*body)(void*);
    void* context;
    const char* program;
    int result;
  } call{body, context, program, kStatusUnhandledException};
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
  {
    foundation::StackBudget budget(kBudgetReserve);
    if (budget.room() >= kLeastRoom) {
      try {
        return body();
      } catch (const foundation::StackExhausted&) {
        // Deeper than this stack holds: from the start on the deep stack.
      }
    }
  }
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
