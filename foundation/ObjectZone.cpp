#include "foundation/ObjectZone.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "foundation/Object.h"

namespace foundation {
namespace {

// Blocks of the standard size that zones have given back. A decode pass that fails frees
// its zone and the next pass builds a graph of much the same size: taking the same blocks
// again spares the system's work of mapping and zeroing fresh pages for every pass. The
// pool holds at most what one zone held, since a zone takes its blocks from it first.
class BlockPool {
 public:
  static BlockPool& shared() {
    static BlockPool* pool = new BlockPool();  // used by zones that outlive static data
    return *pool;
  }

  std::unique_ptr<std::byte[]> take(std::size_t size) {
    std::lock_guard lock(mutex_);
    if (free_.empty()) return std::make_unique_for_overwrite<std::byte[]>(size);
    auto block = std::move(free_.back());
    free_.pop_back();
    return block;
  }
  void give(std::vector<std::unique_ptr<std::byte[]>>& blocks) {
    std::lock_guard lock(mutex_);
    for (auto& block : blocks) free_.push_back(std::move(block));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<std::byte[]>> free_;
};

}  // namespace

ObjectZone::~ObjectZone() {
  for (auto it = owned_.rbegin(); it != owned_.rend(); ++it) (*it)->~NSObject();
  BlockPool::shared().give(blocks_);
}

void* ObjectZone::allocate(std::size_t size, std::size_t alignment) {
  std::size_t padding = reinterpret_cast<std::uintptr_t>(cursor_) % alignment;
  if (padding != 0) padding = alignment - padding;
  if (cursor_ == nullptr || padding + size > remaining_) {
    if (size > kBlockSize - alignment) {
      // A large array gets a block of its own, which is not pooled.
      if (size > SIZE_MAX - alignment) throw std::bad_alloc();
      large_.push_back(std::make_unique_for_overwrite<std::byte[]>(size + alignment));
      blocksBytes_ += size + alignment;
      std::byte* start = large_.back().get();
      std::size_t offset = reinterpret_cast<std::uintptr_t>(start) % alignment;
      return start + (offset == 0 ? 0 : alignment - offset);
    }
    std::size_t blockSize = kBlockSize;
    blocks_.push_back(BlockPool::shared().take(blockSize));
    blocksBytes_ += blockSize;
    cursor_ = blocks_.back().get();
    remaining_ = blockSize;
    padding = reinterpret_cast<std::uintptr_t>(cursor_) % alignment;
    if (padding != 0) padding = alignment - padding;
  }
  void* result = cursor_ + padding;
  cursor_ += padding + size;
  remaining_ -= padding + size;
  return result;
}

std::string_view ObjectZone::copyText(std::string_view text) {
  if (text.empty()) return {};
  char* copy = static_cast<char*>(allocate(text.size(), 1));
  std::memcpy(copy, text.data(), text.size());
  return {copy, text.size()};
}

}  // namespace foundation
