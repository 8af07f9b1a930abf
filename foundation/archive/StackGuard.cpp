#include "foundation/archive/StackGuard.h"

#include <pthread.h>

#include <cstdint>

namespace foundation {

namespace {

thread_local const char* tLimit = nullptr;

// The lowest address of this thread's stack, found once per thread; nullptr when the
// system does not say.
const char* stackBottom() {
  thread_local const char* bottom = [] {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return static_cast<char*>(nullptr);
    void* address = nullptr;
    std::size_t size = 0;
    const bool known = pthread_attr_getstack(&attributes, &address, &size) == 0;
    pthread_attr_destroy(&attributes);
    return known ? static_cast<char*>(address) : nullptr;
  }();
  return bottom;
}

}  // namespace

const char* decodingStackLimit() {
  return tLimit;
}

StackBudget::StackBudget(std::size_t reserve) : previous_(tLimit) {
  if (tLimit == nullptr) {
    const char* bottom = stackBottom();
    if (bottom != nullptr && reinterpret_cast<std::uintptr_t>(bottom) <= UINTPTR_MAX - reserve) {
      tLimit = bottom + reserve;
    }
  }
  const char* here = currentStackAddress();
  if (tLimit != nullptr && here > tLimit) room_ = static_cast<std::size_t>(here - tLimit);
}

StackBudget::~StackBudget() {
  tLimit = previous_;
}

}  // namespace foundation
