// The process-wide pool of the zones' large blocks: 2 MiB blocks, aligned to their size, on
// ordinary pages (see freshBlock).
//
// What it buys: reuse across passes. A decode pass that fails frees its zone, and the next
// pass builds a graph of much the same size: taking the same blocks again spares the system
// mapping and zeroing fresh pages for every pass. The pool holds at most what one zone held,
// since a zone takes its blocks from it first. On an archive of 40,000 records whose 10
// missing classes are met late (`bench/generate.py --records 40000 --classes 10 --introduce
// late -o F`, 11 passes), `arcsift F` takes 0.59 s with the pool and 0.65 s when blocks go
// back to the system (medians of 5 alternating runs).
//
// A thread that faulted fresh blocks in ahead of the decoder once stood beside the pool; it
// measured no faster on W1 (0.50 s with it, 0.48 s without, medians of 11 alternating runs)
// and kept 8 MiB of blocks touched ahead, so it went.
//
// Blocks never go back to the system: the pool lives as long as the process. It is shared by
// every thread; each call takes its lock.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

namespace foundation {

class BlockPool {
 public:
  static constexpr std::size_t kBlockSize = std::size_t{2} << 20;

  static BlockPool& shared();

  // A block of kBlockSize bytes aligned to kBlockSize: one given back, else a fresh one.
  // Throws std::bad_alloc when none can be had.
  std::byte* take();
  // Hands back a block that take() answered; the next take() may answer it again.
  void give(std::byte* block);

  // For tests: the blocks given back and not taken again.
  std::size_t blocksGivenBack();

 private:
  BlockPool() = default;
  static std::byte* freshBlock();

  std::mutex mutex_;
  std::vector<std::byte*> free_;
};

}  // namespace foundation
