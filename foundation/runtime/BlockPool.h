// The process-wide pool of the zones' large blocks: 2 MiB blocks, aligned to their size, on
// ordinary pages (see freshBlock), each mapped from the system on its own.
//
// What it buys: reuse across passes. A decode pass that fails frees its zone, and the next
// pass builds a graph of much the same size: taking the same blocks again spares the system
// mapping and zeroing fresh pages for every pass (the tree program's restarts after missing
// classes), and a program decoding one document after another reuses the last one's.
//
// Bounded: the pool keeps at most kMostKept blocks for the next zone, and unmaps every block
// given back beyond them, so a process that decoded a large document and freed it holds at
// most that much more than before. The pool lives as long as the process. It is shared by
// every thread; each call takes its lock.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

namespace foundation {

class BlockPool {
 public:
  static constexpr std::size_t kBlockSize = std::size_t{2} << 20;
  static constexpr std::size_t kMostKept = 4;

  static BlockPool& shared();

  // A block of kBlockSize bytes aligned to kBlockSize: one given back, else a fresh one.
  // Throws std::bad_alloc when none can be had.
  std::byte* take();
  // Hands back a block that take() answered: kept for the next take() while the pool holds
  // fewer than kMostKept, else returned to the system. Never throws (zones give their blocks
  // back as they are destroyed).
  void give(std::byte* block) noexcept;

  // For tests: the blocks given back and not taken again.
  std::size_t blocksGivenBack();

 private:
  BlockPool();
  static std::byte* freshBlock();
  static void releaseBlock(std::byte* block);

  std::mutex mutex_;
  std::vector<std::byte*> free_;
};

// Hands the heap's free memory back to the system (glibc keeps what a large graph freed,
// having raised its thresholds while the graph was made). For after a large graph is freed:
// it takes a walk over the heap's free lists.
void returnFreeHeapMemory();

}  // namespace foundation
