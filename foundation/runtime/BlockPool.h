// The process-wide pool of the zones' large blocks: 2 MiB blocks, aligned so that the system
// can back each with one transparent huge page.
//
// What it buys, two things:
// - Reuse across passes. A decode pass that fails frees its zone, and the next pass builds a
//   graph of much the same size: taking the same blocks again spares the system mapping and
//   zeroing fresh pages for every pass. The pool holds at most what one zone held, since a
//   zone takes its blocks from it first.
// - A filler thread. Zeroing fresh pages is most of what a large graph costs the system, so
//   once zones have taken a few fresh blocks (a large archive), a thread keeps up to four
//   blocks touched and ready, and the decoding thread no longer waits on those page faults.
//   Measured figures and the commands: see BlockPool.cpp.
//
// Blocks never go back to the system: the pool lives as long as the process. It is shared by
// every thread; each call takes its lock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace foundation {

class BlockPool {
 public:
  static constexpr std::size_t kBlockSize = std::size_t{2} << 20;

  static BlockPool& shared();

  // A block of kBlockSize bytes aligned to kBlockSize: one given back, else one made ready
  // by the filler, else a fresh one. Throws std::bad_alloc when none can be had.
  std::byte* take();
  // Hands back a block that take() answered; the next take() may answer it again.
  void give(std::byte* block);

  // For tests: blocks held now, given back and made ready.
  std::size_t blocksGivenBack();
  std::size_t blocksReady();

 private:
  static constexpr std::size_t kFillerAfter = 2;  // fresh blocks taken: 4 MiB
  static constexpr std::size_t kAhead = 4;        // blocks kept ready: 8 MiB at most unused

  BlockPool() = default;
  static std::byte* freshBlock();
  void startFiller();  // called with the lock held
  void fill();

  std::mutex mutex_;
  std::condition_variable wanted_;
  std::vector<std::byte*> free_;
  std::vector<std::byte*> ready_;
  std::size_t freshTaken_ = 0;
};

}  // namespace foundation
