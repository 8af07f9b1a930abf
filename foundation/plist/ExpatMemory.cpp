// Expat's memory for one parser (see ExpatMemory.h).
#include "foundation/plist/ExpatMemory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace foundation::xml {

// Each thread has its own pointer, so parsers on different threads can use different memories
// without locking.
thread_local ExpatMemory* ExpatMemory::current_ = nullptr;

// Only slabs are freed here. Blocks above kLargest are not recorded, so the parser must have
// released them, and be gone, before its memory goes.
ExpatMemory::~ExpatMemory() {
  for (const auto& [start, slab] : slabs_) std::free(reinterpret_cast<void*>(start));
}

const XML_Memory_Handling_Suite& ExpatMemory::suite() {
  static const XML_Memory_Handling_Suite kSuite = {&allocateCurrent, &reallocateCurrent,
                                                   &freeCurrent};
  return kSuite;
}

// Without a Use in scope every call goes to the C library, and a block of a slab is never
// handed there: a parser's blocks are only ever freed under its own memory's Use.
void* ExpatMemory::allocateCurrent(std::size_t size) {
  return current_ != nullptr ? current_->allocate(size) : std::malloc(size);
}

void* ExpatMemory::reallocateCurrent(void* block, std::size_t size) {
  return current_ != nullptr ? current_->reallocate(block, size) : std::realloc(block, size);
}

void ExpatMemory::freeCurrent(void* block) {
  if (current_ != nullptr) {
    current_->release(block);
  } else {
    std::free(block);
  }
}

void* ExpatMemory::allocate(std::size_t size) {
  if (size > kLargest) return std::malloc(size);
  // Sizes round up to multiples of 8: 88 gives index 10 and 88-byte blocks, 128 gives 15, the last
  // class. Size 0 takes an 8-byte block.
  const std::size_t index = size == 0 ? 0 : (size - 1) / kGrain;
  const std::size_t blockSize = (index + 1) * kGrain;
  SizeClass& sizeClass = classes_[index];
  if (sizeClass.free != nullptr) {
    void* block = sizeClass.free;
    // The block's first bytes hold the next free block; even the smallest block has room for a
    // pointer.
    std::memcpy(&sizeClass.free, block, sizeof(void*));
    return block;
  }
  // A class without a slab has both pointers null, so zero bytes remain and the first request
  // lands here too.
  if (static_cast<std::size_t>(sizeClass.end - sizeClass.next) < blockSize) {
    return allocateFromNewSlab(sizeClass, blockSize);
  }
  void* block = sizeClass.next;
  sizeClass.next += blockSize;
  return block;
}

void* ExpatMemory::allocateFromNewSlab(SizeClass& sizeClass, std::size_t blockSize) {
  // Slabs double from a page, so that a small document's parser takes a few pages and a
  // deep one a few hundred slabs.
  const std::size_t bytes =
      std::min(std::max(kFirstSlab, sizeClass.slabBytes * 2), kLargestSlab) / blockSize * blockSize;
  // Whole blocks only: for 88-byte blocks the first slab is 46 * 88 = 4048 bytes, the next 8096.
  auto* slab = static_cast<std::byte*>(std::malloc(bytes));
  if (slab == nullptr) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(slab);
  // Expat is C and expects null on failure, so the exception stops here, before any class field
  // has changed.
  try {
    slabs_.emplace(start, Slab{start + bytes, static_cast<std::uint32_t>(blockSize)});
  } catch (const std::bad_alloc&) {
    std::free(slab);
    return nullptr;
  }
  slabBytes_ += bytes;
  sizeClass.slabBytes = bytes;
  sizeClass.next = slab + blockSize;
  sizeClass.end = slab + bytes;
  return slab;
}

std::uint32_t ExpatMemory::blockSizeOf(const void* block) {
  const auto address = reinterpret_cast<std::uintptr_t>(block);
  // The remembered range starts empty, and stays valid once set because slabs are freed only by
  // the destructor.
  if (address >= lastStart_ && address < lastEnd_) return lastBlockSize_;
  // Slabs do not overlap, so only the last one starting at or below the address can hold it.
  auto after = slabs_.upper_bound(address);
  if (after == slabs_.begin()) return 0;
  const auto& [start, slab] = *std::prev(after);
  if (address >= slab.end) return 0;
  lastStart_ = start;
  lastEnd_ = slab.end;
  lastBlockSize_ = slab.blockSize;
  return slab.blockSize;
}

void* ExpatMemory::reallocate(void* block, std::size_t size) {
  if (block == nullptr) return allocate(size);
  const std::uint32_t blockSize = blockSizeOf(block);
  if (blockSize == 0) return std::realloc(block, size);
  // The block stays put when its rounded size suffices: 20 bytes occupy 24, so growing to 24 moves
  // nothing.
  if (size <= blockSize) return block;
  void* moved = allocate(size);
  if (moved == nullptr) return nullptr;
  // The size first asked for is not kept, so the whole old block is copied; the new one is larger.
  std::memcpy(moved, block, blockSize);
  release(block);
  return moved;
}

void ExpatMemory::release(void* block) {
  if (block == nullptr) return;
  const std::uint32_t blockSize = blockSizeOf(block);
  if (blockSize == 0) {
    std::free(block);
    return;
  }
  // Inverse of the index in allocate: 88 / 8 - 1 = 10.
  SizeClass& sizeClass = classes_[blockSize / kGrain - 1];
  std::memcpy(block, &sizeClass.free, sizeof(void*));
  sizeClass.free = block;
}

}  // namespace foundation::xml
