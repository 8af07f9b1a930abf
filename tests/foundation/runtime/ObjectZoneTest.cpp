// The zone's storage: a large graph's blocks come from the shared pool, and a zone that
// goes gives its blocks back for the next; what the zone destroys when it goes.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/runtime/Object.h"
#include "foundation/runtime/ObjectZone.h"

namespace foundation {
namespace {

constexpr std::size_t kChunk = std::size_t{48} << 10;  // below the size that gets its own block
constexpr std::size_t kChunks = 640;                   // 30 MiB: fifteen pooled blocks

// Fills a zone with chunks, each holding its own index, and checks every one afterwards: a
// block handed to two zones at once shows here.
void fillAndCheck(std::uint8_t seed) {
  ObjectZone zone;
  std::vector<std::uint8_t*> chunks;
  for (std::size_t i = 0; i < kChunks; ++i) {
    auto* chunk = static_cast<std::uint8_t*>(zone.allocate(kChunk, 16));
    std::memset(chunk, static_cast<int>((i + seed) & 0xFF), kChunk);
    chunks.push_back(chunk);
  }
  EXPECT_GE(zone.bytesAllocated(), kChunk * kChunks);
  for (std::size_t i = 0; i < kChunks; ++i) {
    const auto expected = static_cast<std::uint8_t>((i + seed) & 0xFF);
    ASSERT_EQ(chunks[i][0], expected) << "chunk " << i;
    ASSERT_EQ(chunks[i][kChunk - 1], expected) << "chunk " << i;
  }
}

TEST(ObjectZone, LargeZonesOneAfterAnotherKeepTheirOwnBytes) {
  // The first zone takes fresh blocks, the next ones take the blocks given back.
  for (std::uint8_t seed = 0; seed < 4; ++seed) fillAndCheck(seed);
}

TEST(ObjectZone, ZonesOnSeveralThreadsShareThePool) {
  std::vector<std::thread> threads;
  for (std::uint8_t seed = 10; seed < 13; ++seed) threads.emplace_back(fillAndCheck, seed);
  for (std::thread& thread : threads) thread.join();
}

}  // namespace
}  // namespace foundation

namespace foundation {
namespace {

// Counts destructor runs, for the zone's choice of what to destroy.
int gDestroyed = 0;

class Destroyed : public NSObject {
 public:
  using NSObject::NSObject;
  ~Destroyed() override { ++gDestroyed; }
};

class OptedOut : public NSObject {
 public:
  static constexpr bool kZoneSkipsDestructor = true;
  using NSObject::NSObject;
  ~OptedOut() override { ++gDestroyed; }
};

TEST(ObjectZone, DestroysEveryObjectUnlessItsClassOptsOut) {
  gDestroyed = 0;
  {
    ObjectZone zone;
    for (int i = 0; i < 100; ++i) zone.make<Destroyed>(nullptr);  // a class that did not decide
    for (int i = 0; i < 100; ++i) zone.make<OptedOut>(nullptr);
    // An opted-out object that comes to own something hands itself over.
    zone.destroyWithZone(zone.make<OptedOut>(nullptr));
  }
  EXPECT_EQ(gDestroyed, 101);
}

}  // namespace
}  // namespace foundation
