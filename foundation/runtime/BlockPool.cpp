#include "foundation/runtime/BlockPool.h"

#include <sys/mman.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdint>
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

BlockPool::BlockPool() {
  free_.reserve(kMostKept);  // so that give() never allocates
}

void BlockPool::give(std::byte* block) noexcept {
  {
    std::lock_guard lock(mutex_);
    if (free_.size() < kMostKept) {
      free_.push_back(block);
      return;
    }
  }
  releaseBlock(block);
}

std::size_t BlockPool::blocksGivenBack() {
  std::lock_guard lock(mutex_);
  return free_.size();
}

std::byte* BlockPool::freshBlock() {
  // Blocks are left to ordinary pages. Huge pages pay only when the system has warm ones to
  // hand; when other processes have just churned memory in ordinary pages, the common case
  // for a tool started among others, asking for them costs more than it saves and makes the
  // time unsteady.
  //
  // Each block is a mapping of its own, so that one given back beyond the pool's bound goes
  // back to the system at once (memory from the heap may stay with the process). Twice the
  // size is mapped, and what lies outside the aligned block is unmapped again.
  void* memory =
      ::mmap(nullptr, 2 * kBlockSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  auto* start = static_cast<std::byte*>(memory);
  const auto address = reinterpret_cast<std::uintptr_t>(start);
  const std::size_t before = (kBlockSize - address % kBlockSize) % kBlockSize;
  if (before != 0) ::munmap(start, before);
  ::munmap(start + before + kBlockSize, kBlockSize - before);
  return start + before;
}

void BlockPool::releaseBlock(std::byte* block) {
  ::munmap(block, kBlockSize);
}

void returnFreeHeapMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace foundation
