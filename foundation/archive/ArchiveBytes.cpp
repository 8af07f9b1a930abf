#include "foundation/archive/ArchiveBytes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

#include "foundation/io/HugePages.h"
#include "foundation/io/MappedFile.h"

namespace foundation {

void FreeBytes::operator()(std::uint8_t* bytes) const {
  if (mappedLength != 0) {
    unmapFile(bytes, mappedLength);
  } else if (anonymousLength != 0) {
    ::munmap(bytes, anonymousLength);
  } else {
    std::free(bytes);
  }
}

void ArchiveBytes::releaseResidentPages(std::size_t length) const {
  if (isMapped()) {
    releaseMappedPages(storage_.get(), std::min(length, storage_.get_deleter().mappedLength));
  }
}

bool ArchiveBytes::changedWhileRead() const {
  return isMapped() && mappingLostPages(storage_.get(), storage_.get_deleter().mappedLength);
}

namespace {

bool sameFile(const struct stat& before, const struct stat& after) {
  return before.st_size == after.st_size && before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
         before.st_mtim.tv_nsec == after.st_mtim.tv_nsec;
}

}  // namespace

ByteStorage allocateBytes(std::size_t size) {
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  if (size >= 2 * kHugePage) {
    if (size > SIZE_MAX - 2 * kHugePage) throw std::bad_alloc();
    // Mapped with a huge page's room to spare, then trimmed to a huge page's alignment.
    const std::size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
    void* memory = ::mmap(nullptr, rounded + kHugePage, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    auto* start = static_cast<std::uint8_t*>(memory);
    const std::size_t before =
        (kHugePage - reinterpret_cast<std::uintptr_t>(start) % kHugePage) % kHugePage;
    if (before != 0) ::munmap(start, before);
    ::munmap(start + before + rounded, kHugePage - before);
    adviseHugePages(start + before, rounded);
    return ByteStorage(start + before, FreeBytes{0, rounded});
  }
  void* memory = std::malloc(size == 0 ? 1 : size);
  if (memory == nullptr) throw std::bad_alloc();
  return ByteStorage(static_cast<std::uint8_t*>(memory));
}

namespace {

// What readToEnd read: storage of at least `used` bytes.
struct ReadBytes {
  ByteStorage storage;
  std::size_t used;
};

// Reads `fd` from where it stands to its end into storage of `capacity` bytes (not zeroed
// first), growing it when more follows; after each read, `acceptsMore` (when given) may end
// the reading early. Throws std::system_error naming `name`.
ReadBytes readToEnd(int fd, std::size_t capacity, const std::string& name,
                    const std::function<bool(std::span<const std::uint8_t>)>& acceptsMore) {
  auto storage = allocateBytes(capacity);
  std::size_t used = 0;
  for (;;) {
    if (used == capacity) {
      // Full: see whether anything follows before growing.
      std::uint8_t probe[4096];
      ssize_t got = ::read(fd, probe, sizeof probe);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw std::system_error(errno, std::generic_category(), name);
      if (got == 0) break;
      std::size_t grown = capacity * 2 + sizeof probe;
      auto larger = allocateBytes(grown);
      std::memcpy(larger.get(), storage.get(), used);
      std::memcpy(larger.get() + used, probe, static_cast<std::size_t>(got));
      storage = std::move(larger);
      capacity = grown;
      used += static_cast<std::size_t>(got);
    } else {
      ssize_t got = ::read(fd, storage.get() + used, capacity - used);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw std::system_error(errno, std::generic_category(), name);
      if (got == 0) break;
      used += static_cast<std::size_t>(got);
    }
    if (acceptsMore && !acceptsMore({storage.get(), used})) break;
  }
  return {std::move(storage), used};
}

}  // namespace

std::shared_ptr<const ArchiveBytes> dataWithContentsOfFile(const std::string& path,
                                                           FileAccess access) {
  auto fail = [&](int error) -> std::shared_ptr<const ArchiveBytes> {
    throw std::system_error(error, std::generic_category(), path);
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat status;
  if (::fstat(fd, &status) != 0) return fail(errno);
  if (S_ISDIR(status.st_mode)) return fail(EISDIR);
  // A large file is mapped as it is when opened. Otherwise, or when the system will not map
  // it, it is read straight into storage of the file's size (not zeroed first); a file that grows
  // meanwhile, or one whose size the system does not know (a pipe), is read on in chunks,
  // and one that shrinks ends where reading ends.
  std::size_t capacity =
      S_ISREG(status.st_mode) && status.st_size > 0 ? static_cast<std::size_t>(status.st_size) : 0;
  constexpr std::size_t kMapFrom = std::size_t{4} << 20;
  if (capacity >= kMapFrom && access == FileAccess::mapLargeFiles) {
    if (const std::uint8_t* mapped = mapFile(fd, capacity)) {
      return std::make_shared<ArchiveBytes>(
          ByteStorage(const_cast<std::uint8_t*>(mapped), FreeBytes{capacity}), capacity);
    }
  }
  auto [storage, used] = readToEnd(fd, capacity, path, {});
  if (access == FileAccess::readOnly && S_ISREG(status.st_mode)) {
    struct stat after;
    if (::fstat(fd, &after) != 0) return fail(errno);
    if (!sameFile(status, after) || used != static_cast<std::size_t>(after.st_size)) {
      throw FileChangedError(path);
    }
  }
  return std::make_shared<ArchiveBytes>(std::move(storage), used);
}

std::shared_ptr<const ArchiveBytes> dataWithContentsOfDescriptor(
    int fd, const std::string& name,
    const std::function<bool(std::span<const std::uint8_t>)>& acceptsMore) {
  auto fail = [&](int error) -> std::shared_ptr<const ArchiveBytes> {
    throw std::system_error(error, std::generic_category(), name);
  };
  struct stat status;
  if (::fstat(fd, &status) != 0) return fail(errno);
  if (S_ISDIR(status.st_mode)) return fail(EISDIR);
  // A regular file is read from where the descriptor stands, into storage of what remains;
  // anything else in chunks.
  std::size_t capacity = 0;
  if (S_ISREG(status.st_mode)) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at >= 0 && at < status.st_size) capacity = static_cast<std::size_t>(status.st_size - at);
  }
  auto [storage, used] = readToEnd(fd, capacity, name, acceptsMore);
  return std::make_shared<ArchiveBytes>(std::move(storage), used);
}

std::shared_ptr<const ArchiveBytes> dataViewingBytes(std::shared_ptr<const void> owner,
                                                     std::span<const std::uint8_t> bytes) {
  return std::make_shared<ArchiveBytes>(std::move(owner), bytes);
}

std::shared_ptr<const ArchiveBytes> dataWithBytes(std::span<const std::uint8_t> bytes) {
  auto storage = allocateBytes(bytes.size());
  if (!bytes.empty()) std::memcpy(storage.get(), bytes.data(), bytes.size());
  return std::make_shared<ArchiveBytes>(std::move(storage), bytes.size());
}

}  // namespace foundation
