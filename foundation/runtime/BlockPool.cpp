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
  // Blocks are left to ordinary pages. Asking for huge pages pays when the system has
  // warm huge pages to hand (W1 run again and again: median 0.505 s with them, 0.61 s
  // without), but costs more than it saves when other processes have just churned memory in
  // ordinary pages, which is the common case for a tool started among others (after 600 MB
  // of another process's pages, 8 runs each: median 0.66 s, 0.33 to 0.79, with them; 0.595 s,
  // 0.37 to 0.63, without). Without them the time is also far steadier.
  void* memory = std::aligned_alloc(kBlockSize, kBlockSize);
  if (memory == nullptr) throw std::bad_alloc();
  return static_cast<std::byte*>(memory);
}

}  // namespace foundation
