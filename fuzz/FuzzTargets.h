// The work that each fuzzer does on one input, shared by the libFuzzer harnesses
// (fuzz_*.cpp) and by the regression test that replays fuzz/regressions/ without libFuzzer.
//
// Each entry takes bytes that the caller owns for the length of the call, keeps nothing
// from them afterwards, and answers a status: the walkers 0 when the reader opened the bytes
// and 1 when it refused them; the explorer and the version reporter the status that the
// program would exit with. A fault shows as a sanitizer report, a crash, a hang or a leak,
// never as a status. Inputs above kMaxInputSize are skipped (status -1), so a campaign
// spends its time on inputs of the size that real archives have.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "foundation/io/OutputStream.h"

namespace fuzz_targets {

inline constexpr std::size_t kMaxInputSize = std::size_t{1} << 20;
inline constexpr int kSkipped = -1;

// Opens the bytes with the binary (or XML) property-list reader and walks every node
// reachable from the root with an explicit stack and a visited set. It calls the accessors
// of each node's kind, reading every byte that a string or data value answers; on the
// first few dozen nodes also those of every other kind, which must throw
// PropertyListError and nothing else; and checks that the one-call accessors (pairs,
// kindAndUid, element with a cursor) answer what the plain ones answer. The walk reads at
// most a budget of container members proportional to the input size: a hostile binary
// file can make many objects share one large payload, and the walker should not spend
// quadratic time where the reader itself does constant work per call.
int walkBinaryPropertyList(std::span<const std::uint8_t> bytes);
int walkXmlPropertyList(std::span<const std::uint8_t> bytes);

// `arcsift::crackAndPrint` on the bytes, run through `arcsift::runOnDecodeStack` as the
// program runs it, with the tree on `out` and messages on `errors`.
int crackArchive(std::span<const std::uint8_t> bytes, foundation::OutputStream& out,
                 foundation::OutputStream& errors);

// The bytes decoded by the library (`Document::fromBytes`) and written as arcsift-json writes
// one file: once counted and, when that is at most kMaxCheckedJson bytes, once more into
// memory, the same size, where RapidJSON's reader must find one valid JSON document (UTF-8
// checked) in which no object holds a key twice. Answers 0 or the Error's status. The indent
// depends on the input's size, so that both forms are checked.
inline constexpr std::size_t kMaxCheckedJson = std::size_t{64} << 20;
int exportJson(std::span<const std::uint8_t> bytes);

// `sysversion::reportProductVersion` on a file holding the bytes, writing to /dev/null.
// The file is one anonymous file made on the first call and rewritten by each call.
int reportVersionOf(std::span<const std::uint8_t> bytes);

}  // namespace fuzz_targets
