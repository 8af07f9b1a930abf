/*
 * Links each thread's scopes into a stack; a scope's poll() calls its caller's check at most once
 * per kInterval.
 */
#include "foundation/runtime/Interruption.h"

namespace foundation {

thread_local InterruptionScope* InterruptionScope::tCurrent = nullptr;

InterruptionScope::InterruptionScope(const std::function<void()>& check)
    : check_(check ? &check : nullptr),
      previous_(tCurrent),
      last_(std::chrono::steady_clock::now()) {
  // An empty check hides the outer scope's until this scope ends.
  tCurrent = check_ != nullptr ? this : nullptr;
}

InterruptionScope::~InterruptionScope() {
  tCurrent = previous_;
}

void InterruptionScope::poll() {
  const auto now = std::chrono::steady_clock::now();
  if (now - last_ < kInterval) return;
  last_ = now;
  callCaller(*check_);
}

}  // namespace foundation
