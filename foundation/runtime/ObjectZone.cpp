#include "foundation/runtime/ObjectZone.h"

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "foundation/io/HugePages.h"
#include "foundation/runtime/Object.h"

namespace foundation {
namespace {

constexpr std::size_t kFirstBlock = std::size_t{64} << 10;
constexpr std::size_t kHugeBlock = std::size_t{2} << 20;  // one transparent huge page

void freeBlock(std::byte* memory) {
  std::free(memory);
}

// Full-size blocks that zones have given back, and fresh blocks faulted in ahead of need. A
// decode pass that fails frees its zone and the next pass builds a graph of much the same
// size: taking the same blocks again spares the system mapping and zeroing fresh pages for
// every pass. The pool holds at most what one zone held, since a zone takes its blocks from
// it first.
//
// Zeroing a fresh page is most of what a large graph costs the system, so once a zone has
// taken a few fresh blocks (a large archive), a filler thread keeps a few blocks touched and
// ready, and the decoding thread no longer waits on page faults.
class BlockPool {
 public:
  static BlockPool& shared() {
    static BlockPool* pool = new BlockPool();  // used by zones that outlive static data
    return *pool;
  }

  // A block of kHugeBlock bytes, aligned so that the system can back it with one huge page
  // (one fault and no page tables' worth of small pages for two megabytes of objects).
  std::byte* take() {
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
  void give(std::byte* block) {
    std::lock_guard lock(mutex_);
    free_.push_back(block);
  }

 private:
  static constexpr std::size_t kFillerAfter = 2;  // fresh blocks taken: 4 MiB
  static constexpr std::size_t kAhead = 4;        // blocks kept ready: 8 MiB at most unused

  static std::byte* freshBlock() {
    void* memory = std::aligned_alloc(kHugeBlock, kHugeBlock);
    if (memory == nullptr) throw std::bad_alloc();
    adviseHugePages(memory, kHugeBlock);
    return static_cast<std::byte*>(memory);
  }

  // Called with the mutex held. Without a thread to be had, blocks stay fresh.
  void startFiller() {
    try {
      std::thread(&BlockPool::fill, this).detach();
    } catch (const std::system_error&) {
    }
  }

  void fill() {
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
      for (std::size_t page = 0; page < kHugeBlock; page += 4096) {
        *reinterpret_cast<volatile std::byte*>(block + page) = std::byte{0};
      }
      std::lock_guard lock(mutex_);
      ready_.push_back(block);
    }
  }

  std::mutex mutex_;
  std::condition_variable wanted_;
  std::vector<std::byte*> free_;
  std::vector<std::byte*> ready_;
  std::size_t freshTaken_ = 0;
};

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
  // Blocks grow from small (a small archive touches little memory) to huge pages.
  std::size_t blockSize = nextBlock_ == 0 ? kFirstBlock : nextBlock_;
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

std::string_view ObjectZone::copyText(std::string_view text) {
  if (text.empty()) return {};
  char* copy = static_cast<char*>(allocate(text.size(), 1));
  std::memcpy(copy, text.data(), text.size());
  return {copy, text.size()};
}

}  // namespace foundation
