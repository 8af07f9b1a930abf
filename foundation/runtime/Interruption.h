// A caller's way to stop a long decode or write: the library's host (an interpreter that
// has a Ctrl-C to deliver, say) sets a check for the calls it makes on one thread, and the
// decoder and the writers poll it at intervals. The check throws to stop the work; what it
// throws, like what a caller's sink throws, travels through the decoder and the writers as a
// CallerFailure, which none of them catches, and is rethrown as it was where the caller's
// call returns.
//
// Polling is cheap where nothing is set (one thread-local load) and where a check is set
// (a read of the clock; the check itself at most every kInterval). The places that poll
// are a few every millisecond of work at most: each block a zone takes, each buffer a
// stream writes, each decode pass, every few thousand XML events.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>

namespace foundation {

// An exception of the caller's own (from a check or a sink), on its way back to the caller.
// Deliberately not a std::exception, so that no handler of the library's takes it for one
// of its own.
struct CallerFailure {
  std::exception_ptr thrown;
};

// Runs `body` and turns whatever it throws into a CallerFailure.
template <typename Body>
void callCaller(Body&& body) {
  try {
    body();
  } catch (...) {
    throw CallerFailure{std::current_exception()};
  }
}

class InterruptionScope {
 public:
  static constexpr std::chrono::milliseconds kInterval{20};

  // Polls on this thread call `check` (none when it is empty) until the scope ends; the
  // check must outlive the scope. Scopes nest: the innermost one's check counts.
  explicit InterruptionScope(const std::function<void()>& check);
  ~InterruptionScope();
  InterruptionScope(const InterruptionScope&) = delete;
  InterruptionScope& operator=(const InterruptionScope&) = delete;

  // The scope of this thread, or null.
  static InterruptionScope* current() { return tCurrent; }
  void poll();

 private:
  static thread_local InterruptionScope* tCurrent;
  const std::function<void()>* check_;
  InterruptionScope* previous_;
  std::chrono::steady_clock::time_point last_;
};

// A point where work may stop: throws CallerFailure when the current check throws.
inline void pollInterruption() {
  if (InterruptionScope* scope = InterruptionScope::current()) scope->poll();
}

}  // namespace foundation
