#include "foundation/runtime/BlockPool.h"

#include <cstdlib>
#include <new>

#include "foundation/io/HugePages.h"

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
  void* memory = std::aligned_alloc(kBlockSize, kBlockSize);
  if (memory == nullptr) throw std::bad_alloc();
  adviseHugePages(memory, kBlockSize);
  return static_cast<std::byte*>(memory);
}

}  // namespace foundation
