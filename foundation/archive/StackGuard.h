// How deep nested decoding may go on the thread it runs on.
//
// Decoding recurses, one initWithCoder inside another, up to
// NSKeyedUnarchiver::kMaxNestingDepth levels. A thread whose stack holds that depth decodes
// with no check at all. Any other thread may still decode on its own stack inside a
// `StackBudget`: an unarchiver made there compares its stack pointer with the budget's
// limit at each level of nesting and, before it would pass the limit, throws
// `StackExhausted`. That says nothing about the archive, only that this stack is too small
// for it: whoever set the budget decodes the same bytes again on a deeper stack.
#pragma once

#include <cstddef>

namespace foundation {

// Thrown by nested decoding when it reaches the limit of its stack budget. Deliberately not a
// std::exception, so that no handler of failures mistakes it for one.
struct StackExhausted {};

// The limit that unarchivers made on this thread now check (the lowest stack address
// decoding may reach), or nullptr when none is set.
const char* decodingStackLimit();

// The address of the caller's frame, to compare with the limit.
inline const char* currentStackAddress() {
  return static_cast<const char*>(__builtin_frame_address(0));
}

// Sets a limit for the thread's decoding while it lives: `reserve` bytes above the lowest
// address of the thread's stack, kept for the frames below the deepest nesting level and for
// unwinding. A limit set already by an enclosing budget stays. `room()` is the stack left
// above the limit, from here: 0 when the thread's stack cannot be known, or when the caller
// runs on another stack than the thread's (a fiber's), whose size nothing tells.
class StackBudget {
 public:
  explicit StackBudget(std::size_t reserve);
  ~StackBudget();
  StackBudget(const StackBudget&) = delete;
  StackBudget& operator=(const StackBudget&) = delete;

  std::size_t room() const { return room_; }

 private:
  const char* previous_;
  std::size_t room_ = 0;
};

}  // namespace foundation
