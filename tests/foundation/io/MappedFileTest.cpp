// The guard over mapped files: faults in a guarded mapping that lost its pages read zeros
// and are counted, on any thread, while other threads map and unmap files of their own.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "foundation/io/MappedFile.h"

namespace foundation {
namespace {

constexpr std::size_t kPage = 4096;

// An anonymous in-memory file of `size` bytes whose byte i is (i + seed) * 7 mod 251.
class MemoryFile {
 public:
  MemoryFile(std::size_t size, unsigned seed) : fd_(::memfd_create("mapped-file-test", 0)) {
    EXPECT_GE(fd_, 0);
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = pattern(i, seed);
    EXPECT_EQ(::write(fd_, bytes.data(), size), static_cast<ssize_t>(size));
  }
  ~MemoryFile() { ::close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  static std::uint8_t pattern(std::size_t i, unsigned seed) {
    return static_cast<std::uint8_t>((i + seed) * 7 % 251);
  }
  int fd() const { return fd_; }
  bool truncate(std::size_t size) const { return ::ftruncate(fd_, static_cast<off_t>(size)) == 0; }

 private:
  int fd_;
};

TEST(MappedFile, ShrunkMappingReadsZerosPastTheNewEndAndIsCounted) {
  MemoryFile file(16 * kPage + 100, 3);
  const std::uint8_t* bytes = mapFile(file.fd(), 16 * kPage + 100);
  ASSERT_NE(bytes, nullptr);
  const std::uint64_t before = mappedFileChanges();
  ASSERT_TRUE(file.truncate(5 * kPage));
  EXPECT_EQ(bytes[5 * kPage - 1], MemoryFile::pattern(5 * kPage - 1, 3));
  EXPECT_EQ(bytes[9 * kPage + 17], 0);
  EXPECT_EQ(bytes[16 * kPage + 99], 0);  // the last, partial page too
  EXPECT_EQ(mappedFileChanges(), before + 1);
  unmapFile(bytes, 16 * kPage + 100);
}

TEST(MappedFile, SlotsAreGivenBackWhenMappingsGo) {
  // Far more mappings over time than the table has slots: each unmapping frees its slot.
  MemoryFile file(3 * kPage, 1);
  for (int i = 0; i < 1000; ++i) {
    const std::uint8_t* bytes = mapFile(file.fd(), 3 * kPage);
    ASSERT_NE(bytes, nullptr) << "mapping " << i;
    EXPECT_EQ(bytes[2 * kPage + 5], MemoryFile::pattern(2 * kPage + 5, 1));
    unmapFile(bytes, 3 * kPage);
  }
}

TEST(MappedFile, MappingsBeyondTheTableAreRefusedSoTheCallerReads) {
  MemoryFile file(kPage, 2);
  std::vector<const std::uint8_t*> held;
  for (int i = 0; i < 200; ++i) {
    const std::uint8_t* bytes = mapFile(file.fd(), kPage);
    if (bytes == nullptr) break;
    held.push_back(bytes);
  }
  EXPECT_LT(held.size(), 200u);  // a full table refuses instead of mapping unguarded
  EXPECT_GT(held.size(), 0u);
  for (const std::uint8_t* bytes : held) unmapFile(bytes, kPage);
  const std::uint8_t* again = mapFile(file.fd(), kPage);
  EXPECT_NE(again, nullptr);
  if (again != nullptr) unmapFile(again, kPage);
}

// Readers on several threads fault in shrunk mappings of their own while churners map and
// unmap other files as fast as they can, so slots are published and withdrawn around every
// fault. Each fault must be matched with its own mapping's range: a fault answered with
// another mapping's range would leave the reader's pages unreadable (the process dies) or
// replace a live mapping's pages (its bytes read as zeros).
TEST(MappedFile, FaultsMeetTheirOwnRangeWhileOtherMappingsComeAndGo) {
  constexpr int kReaders = 4;
  constexpr int kChurners = 4;
  constexpr int kRounds = 200;
  std::atomic<bool> stop{false};
  std::atomic<int> damaged{0};

  std::vector<std::thread> churners;
  for (int c = 0; c < kChurners; ++c) {
    churners.emplace_back([&, c] {
      MemoryFile file((c + 1) * kPage, 100 + c);
      const std::size_t length = (c + 1) * kPage;
      while (!stop.load(std::memory_order_relaxed)) {
        const std::uint8_t* bytes = mapFile(file.fd(), length);
        if (bytes == nullptr) continue;
        if (bytes[length - 1] != MemoryFile::pattern(length - 1, 100 + c)) ++damaged;
        unmapFile(bytes, length);
      }
    });
  }

  const std::uint64_t before = mappedFileChanges();
  std::vector<std::thread> readers;
  std::atomic<int> faults{0};
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      for (int round = 0; round < kRounds; ++round) {
        const std::size_t length = (8 + r) * kPage;
        MemoryFile file(length, r);
        const std::uint8_t* bytes = mapFile(file.fd(), length);
        if (bytes == nullptr) continue;  // the table was full for a moment
        if (!file.truncate(2 * kPage)) ++damaged;
        if (bytes[kPage + 1] != MemoryFile::pattern(kPage + 1, r)) ++damaged;
        if (bytes[length - 1] != 0) ++damaged;
        ++faults;
        unmapFile(bytes, length);
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  stop = true;
  for (std::thread& churner : churners) churner.join();

  EXPECT_EQ(damaged.load(), 0);
  EXPECT_GT(faults.load(), 0);
  EXPECT_EQ(mappedFileChanges() - before, static_cast<std::uint64_t>(faults.load()));
}

}  // namespace
}  // namespace foundation
