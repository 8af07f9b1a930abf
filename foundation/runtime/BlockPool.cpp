#include "foundation/runtime/BlockPool.h"

#include <cstdlib>
#include <new>
#include <system_error>
#include <thread>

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
    if (!ready_.empty()) {
      std::byte* block = ready_.back();
      ready_.pop_back();
      wanted_.notify_one();
      return block;
    }
    if (++freshTaken_ == kFillerAfter) startFiller();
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

std::size_t BlockPool::blocksReady() {
  std::lock_guard lock(mutex_);
  return ready_.size();
}

std::byte* BlockPool::freshBlock() {
  void* memory = std::aligned_alloc(kBlockSize, kBlockSize);
  if (memory == nullptr) throw std::bad_alloc();
  adviseHugePages(memory, kBlockSize);
  return static_cast<std::byte*>(memory);
}

// Without a thread to be had, blocks stay fresh.
void BlockPool::startFiller() {
  try {
    std::thread(&BlockPool::fill, this).detach();
  } catch (const std::system_error&) {
  }
}

void BlockPool::fill() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wanted_.wait(lock, [&] { return ready_.size() < kAhead; });
    }
    std::byte* block;
    try {
      block = freshBlock();
    } catch (const std::bad_alloc&) {
      return;  // takers meet the shortage themselves
    }
    for (std::size_t page = 0; page < kBlockSize; page += 4096) {
      *reinterpret_cast<volatile std::byte*>(block + page) = std::byte{0};
    }
    std::lock_guard lock(mutex_);
    ready_.push_back(block);
  }
}

}  // namespace foundation
