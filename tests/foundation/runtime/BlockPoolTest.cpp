// The shared pool of large zone blocks: blocks are whole, aligned and handed to one taker
// at a time; a block given back is taken again; the pool keeps a bounded number of them and
// gives the rest back to the system.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "foundation/runtime/BlockPool.h"

namespace foundation {
namespace {

constexpr std::size_t kBlock = BlockPool::kBlockSize;

TEST(BlockPool, ABlockGivenBackIsTheNextTaken) {
  BlockPool& pool = BlockPool::shared();
  std::byte* block = pool.take();
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % kBlock, 0u);
  std::memset(block, 0x5A, kBlock);  // the whole block is writable
  pool.give(block);
  EXPECT_GE(pool.blocksGivenBack(), 1u);
  EXPECT_EQ(pool.take(), block);
  pool.give(block);
}

TEST(BlockPool, TakersOnSeveralThreadsNeverShareABlock) {
  BlockPool& pool = BlockPool::shared();
  constexpr int kThreads = 4, kRounds = 200;
  std::vector<std::vector<std::byte*>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        std::byte* a = pool.take();
        std::byte* b = pool.take();
        // Marks both with this thread's number; another holder would overwrite them.
        std::memset(a, t + 1, 64);
        std::memset(b, t + 1, 64);
        std::this_thread::yield();
        if (a == b || a[63] != std::byte(t + 1) || b[63] != std::byte(t + 1)) {
          seen[t].push_back(nullptr);
        }
        pool.give(a);
        pool.give(b);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(seen[t].empty()) << "thread " << t;
}

std::size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(BlockPool, KeepsAtMostItsBoundAndGivesTheRestBackToTheSystem) {
  BlockPool& pool = BlockPool::shared();
  constexpr std::size_t kTaken = 3 * BlockPool::kMostKept;
  std::vector<std::byte*> blocks;
  for (std::size_t i = 0; i < kTaken; ++i) {
    blocks.push_back(pool.take());
    std::memset(blocks.back(), 1, kBlock);  // resident, every page
  }
  const std::size_t touched = residentBytes();
  for (std::byte* block : blocks) pool.give(block);
  EXPECT_EQ(pool.blocksGivenBack(), BlockPool::kMostKept);
  const std::size_t released = touched - std::min(touched, residentBytes());
  EXPECT_GE(released, (kTaken - BlockPool::kMostKept) * kBlock - kBlock);
}

}  // namespace
}  // namespace foundation
