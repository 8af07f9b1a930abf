#include "foundation/runtime/BlockPool.h"

#include <cstdlib>
#include <new>

namespace foundation {

BlockPool& BlockPool::shared() {
  static BlockPool* pool = new BlockPool();  // used by zones that outlive static data
  return *pool;
}

std::byte* BlockPool::take() {
  {
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      std::byte* block = free_.back();
      free_.pop_back();
      return block;
    }
  }
  return freshBlock();
}

void BlockPool::give(std::byte* block) {
  std::lock_guard lock(mutex_);
  free_.push_back(block);
}

std::size_t BlockPool::blocksGivenBack() {
  std::lock_guard lock(mutex_);
  return free_.size();
}

std::byte* BlockPool::freshBlock() {
  // Blocks are left to ordinary pages. Objects fill a block in the order of decoding, but
  // asking for huge pages made the kernel find (and zero) two megabytes at a time at the
  // first touch, which costs more than it saves once memory has been churned by other
  // processes: W1, 12 alternating runs, median 0.72 s (0.45 to 0.92) with huge pages and
  // 0.65 s (0.51 to 0.71) without.
  void* memory = std::aligned_alloc(kBlockSize, kBlockSize);
  if (memory == nullptr) throw std::bad_alloc();
  return static_cast<std::byte*>(memory);
}

}  // namespace foundation
