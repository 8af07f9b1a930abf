// Where decoding runs: on a stack deep enough for the archive's nesting.
//
// Nested decoding recurses, one initWithCoder inside another, up to
// NSKeyedUnarchiver::kMaxNestingDepth levels, which takes more stack than many threads have.
// The programs run their whole work on a thread of their own whose stack holds that depth
// (runOnDecodeStack). The library decodes on the calling thread instead (callOnDecodeStack),
// under a stack budget (foundation/archive/StackGuard.h): only an archive that nests deeper
// than the calling thread's stack holds is decoded again, from the start, on such a thread.
#pragma once

#include <functional>

namespace arcsift {

// Runs `body` on a new thread whose stack holds the deepest nesting that decoding accepts,
// and answers its result. When no such thread can be had, or `body` runs out of memory
// before it can report anything, writes "PROGRAM: out of memory" to standard error and
// answers 1.
int runOnDecodeStack(const char* program, int (*body)(void*), void* context);
// The same, named "arcsift".
int runOnDecodeStack(int (*body)(void*), void* context);

// Runs `body` on the calling thread within a stack budget when the thread's stack has room
// for one, and rethrows whatever it throws. When the thread has no such room, or nested
// decoding in `body` reaches the budget's limit (foundation::StackExhausted), runs `body`
// again from its start on a thread with the deep stack: so `body` must be able to start
// over, as decoding bytes into fresh objects can, and must not have written anything before
// it decodes. Throws std::bad_alloc when no such thread can be had.
void callOnDecodeStack(const std::function<void()>& body);

}  // namespace arcsift
