#include "foundation/archive/StackGuard.h"

#include <pthread.h>

#include <cstdint>

namespace foundation {

namespace {

thread_local const char* tLimit = nullptr;

// This thread's stack, found once per thread; empty when the system does not say.
struct StackBounds {
  const char* bottom = nullptr;  // the lowest address
  const char* top = nullptr;     // just past the highest
};

StackBounds threadStack() {
  thread_local const StackBounds bounds = [] {
    StackBounds found;
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return found;
    void* address = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attributes, &address, &size) == 0 &&
        reinterpret_cast<std::uintptr_t>(address) <= UINTPTR_MAX - size) {
      found.bottom = static_cast<const char*>(address);
      found.top = found.bottom + size;
    }
    pthread_attr_destroy(&attributes);
    return found;
  }();
  return bounds;
}

}  // namespace

const char* decodingStackLimit() {
  return tLimit;
}

StackBudget::StackBudget(std::size_t reserve) : previous_(tLimit) {
  const StackBounds stack = threadStack();
  const char* here = currentStackAddress();
  // Code running on a stack of its own (a fiber's, a coroutine's) is not on the thread's:
  // its room is unknown, so none.
  if (stack.bottom == nullptr || here <= stack.bottom || here >= stack.top) return;
  if (tLimit == nullptr && static_cast<std::size_t>(stack.top - stack.bottom) > reserve) {
    tLimit = stack.bottom + reserve;
  }
  if (tLimit != nullptr && here > tLimit) room_ = static_cast<std::size_t>(here - tLimit);
}

StackBudget::~StackBudget() {
  tLimit = previous_;
}

}  // namespace foundation
