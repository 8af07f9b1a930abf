// Reading archive files: small files read, large ones mapped, and a mapped file that shrinks
// under the reader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/archive/ArchiveBytes.h"
#include "foundation/io/MappedFile.h"
#include "tests/support/TempFile.h"

namespace foundation {
namespace {

using test_support::TemporaryFile;

// A file of `size` bytes whose byte i is i * 7 mod 251, so that any misplaced byte shows.
std::vector<std::uint8_t> patterned(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 % 251);
  return bytes;
}

TEST(ArchiveBytes, ReadsSmallAndLargeFilesWhole) {
  // Below and above the size from which files are mapped, and not a whole number of pages.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4099},
                           (std::size_t{4} << 20) - 1, (std::size_t{6} << 20) + 123}) {
    SCOPED_TRACE(size);
    const std::vector<std::uint8_t> expected = patterned(size);
    TemporaryFile file(expected);
    auto bytes = dataWithContentsOfFile(file.path());
    ASSERT_EQ(bytes->bytes().size(), size);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes->bytes().begin()));
  }
}

// Giving a mapped file's pages back, some or all, leaves its bytes as they were: they fault
// in again.
TEST(ArchiveBytes, ReleasedPagesReadTheSameBytes) {
  for (std::size_t size : {std::size_t{1000}, (std::size_t{6} << 20) + 100}) {
    SCOPED_TRACE(size);
    const std::vector<std::uint8_t> expected = patterned(size);
    TemporaryFile file(expected);
    auto bytes = dataWithContentsOfFile(file.path());
    EXPECT_EQ(bytes->isMapped(), size > (std::size_t{4} << 20));
    const std::uint64_t before = mappedFileChanges();
    // Part of the file (not on a page boundary), then all of it, twice.
    for (std::size_t length : {size / 2 + 1, SIZE_MAX, SIZE_MAX}) {
      bytes->releaseResidentPages(length);
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes->bytes().begin()));
    }
    EXPECT_EQ(mappedFileChanges(), before);
  }
}

TEST(ArchiveBytes, MappedFileTruncatedUnderTheReaderReadsZerosAndIsCounted) {
  const std::size_t size = (std::size_t{6} << 20) + 100;
  const std::vector<std::uint8_t> expected = patterned(size);
  TemporaryFile file(expected);
  auto bytes = dataWithContentsOfFile(file.path());
  ASSERT_EQ(bytes->bytes().size(), size);

  const std::uint64_t before = mappedFileChanges();
  const std::size_t kept = std::size_t{1} << 20;  // a page boundary
  file.truncate(static_cast<off_t>(kept));
  std::span<const std::uint8_t> view = bytes->bytes();
  EXPECT_EQ(view[size - 1], 0);  // faults, and reads the zero page put in its place
  EXPECT_EQ(mappedFileChanges(), before + 1);
  EXPECT_EQ(view[size - 4097], 0);  // so does every page after the kept ones
  EXPECT_EQ(view[kept], 0);
  EXPECT_GT(mappedFileChanges(), before + 1);
  EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + kept, view.begin()));
}

TEST(ArchiveBytesDeathTest, BusErrorsOutsideGuardedMappingsStillEndTheProcess) {
  TemporaryFile keepHandler(patterned(std::size_t{5} << 20));
  auto guarded = dataWithContentsOfFile(keepHandler.path());  // installs the handler
  TemporaryFile other(patterned(3 * 4096));
  EXPECT_EXIT(
      {
        int fd = ::open(other.path().c_str(), O_RDWR);
        void* memory = ::mmap(nullptr, 3 * 4096, PROT_READ, MAP_SHARED, fd, 0);
        if (fd < 0 || memory == MAP_FAILED) std::_Exit(3);  // the test could not be set up
        if (::ftruncate(fd, 0) != 0) std::_Exit(4);
        volatile std::uint8_t byte = static_cast<volatile std::uint8_t*>(memory)[2 * 4096];
        (void)byte;
        std::_Exit(0);
      },
      // Killed by SIGBUS, or, under a sanitizer, stopped by the sanitizer's own report.
      [](int status) {
        return (WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS) ||
               (WIFEXITED(status) && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 3 &&
                WEXITSTATUS(status) != 4);
      },
      "");
}

}  // namespace
}  // namespace foundation
