#include "foundation/runtime/ObjectZone.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "foundation/runtime/BlockPool.h"
#include "foundation/runtime/Interruption.h"
#include "foundation/runtime/Object.h"

namespace foundation {
namespace {

constexpr std::size_t kFirstBlock = std::size_t{64} << 10;
constexpr std::size_t kHugeBlock = BlockPool::kBlockSize;

void freeBlock(std::byte* memory) {
  std::free(memory);
}

}  // namespace

ObjectZone::~ObjectZone() {
  for (auto it = owned_.rbegin(); it != owned_.rend(); ++it) (*it)->~NSObject();
  for (const Block& block : blocks_) {
    if (block.pooled) {
      BlockPool::shared().give(block.memory);
    } else {
      freeBlock(block.memory);
    }
  }
}

void* ObjectZone::allocateInNewBlock(std::size_t size, std::size_t alignment) {
  if (size > SIZE_MAX - alignment) throw std::bad_alloc();
  pollInterruption();  // a decode that makes objects takes a block every few milliseconds
  // Blocks grow from small (a small archive touches little memory) to huge pages.
  std::size_t blockSize = nextBlock_ == 0 ? kFirstBlock : nextBlock_;
  // Room in the list first, so that no block is lost when the list cannot grow.
  reserveOneMore(blocks_);
  if (size + alignment > blockSize && size + alignment > kHugeBlock / 4) {
    // A large array gets a block of its own.
    auto* memory = static_cast<std::byte*>(std::malloc(size + alignment));
    if (memory == nullptr) throw std::bad_alloc();
    blocks_.push_back(Block{memory, size + alignment, false});
    blocksBytes_ += size + alignment;
    return memory + paddingFor(memory, alignment);
  }
  while (blockSize < size + alignment) blockSize *= 2;
  std::byte* memory;
  bool pooled = blockSize >= kHugeBlock;
  if (pooled) {
    blockSize = kHugeBlock;
    memory = BlockPool::shared().take();
  } else {
    memory = static_cast<std::byte*>(std::malloc(blockSize));
    if (memory == nullptr) throw std::bad_alloc();
  }
  blocks_.push_back(Block{memory, blockSize, pooled});
  blocksBytes_ += blockSize;
  nextBlock_ = blockSize < kHugeBlock ? blockSize * 2 : kHugeBlock;
  cursor_ = memory;
  remaining_ = blockSize;
  return allocate(size, alignment);  // the block holds size + alignment bytes
}

void ObjectZone::expectInputOf(std::size_t bytes) {
  if (!blocks_.empty()) return;
  // Decoded objects take several times their encoded bytes.
  constexpr std::size_t kSmallestBlock = std::size_t{4} << 10;
  std::size_t blockSize = kSmallestBlock;
  while (blockSize < kFirstBlock && blockSize / 8 < bytes) blockSize *= 2;
  nextBlock_ = blockSize;
}

std::string_view ObjectZone::copyText(std::string_view text) {
  if (text.empty()) return {};
  char* copy = static_cast<char*>(allocate(text.size(), 1));
  std::memcpy(copy, text.data(), text.size());
  return {copy, text.size()};
}

}  // namespace foundation
