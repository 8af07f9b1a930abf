#include "foundation/archive/ArchiveBytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
  } else {
    std::free(bytes);
  }
}

void ArchiveBytes::releaseResidentPages(std::size_t length) const {
  if (isMapped()) {
    releaseMappedPages(storage_.get(), std::min(length, storage_.get_deleter().mappedLength));
  }
}

ByteStorage allocateBytes(std::size_t size) {
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  void* memory = nullptr;
  if (size >= 2 * kHugePage) {
    std::size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
    memory = std::aligned_alloc(kHugePage, rounded);
    if (memory != nullptr) adviseHugePages(memory, rounded);
  } else {
    memory = std::malloc(size == 0 ? 1 : size);
  }
  if (memory == nullptr) throw std::bad_alloc();
  return ByteStorage(static_cast<std::uint8_t*>(memory));
}

namespace {

// Reads `fd` from where it stands to its end into storage of `capacity` bytes, growing it when
// more follows; stops early when `acceptsMore` answers false for the bytes read so far.
std::shared_ptr<const ArchiveBytes> readToEnd(
    int fd, std::size_t capacity, const std::string& path,
    const std::function<bool(std::span<const std::uint8_t>)>* acceptsMore) {
  auto fail = [&](int error) -> std::shared_ptr<const ArchiveBytes> {
    throw std::system_error(error, std::generic_category(), path);
  };
  auto storage = allocateBytes(capacity);
  std::size_t used = 0;
  for (;;) {
    if (used == capacity) {
      // Full: see whether anything follows before growing.
      std::uint8_t probe[4096];
      ssize_t got = ::read(fd, probe, sizeof probe);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return fail(errno);
      if (got == 0) break;
      std::size_t grown = capacity * 2 + sizeof probe;
      auto larger = allocateBytes(grown);
      std::memcpy(larger.get(), storage.get(), used);
      std::memcpy(larger.get() + used, probe, static_cast<std::size_t>(got));
      storage = std::move(larger);
      capacity = grown;
      used += static_cast<std::size_t>(got);
      if (acceptsMore != nullptr && !(*acceptsMore)({storage.get(), used})) break;
      continue;
    }
    ssize_t got = ::read(fd, storage.get() + used, capacity - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(errno);
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
    if (acceptsMore != nullptr && !(*acceptsMore)({storage.get(), used})) break;
  }
  return std::make_shared<ArchiveBytes>(std::move(storage), used);
}

}  // namespace

std::shared_ptr<const ArchiveBytes> dataWithContentsOfFile(const std::string& path) {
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
  if (capacity >= kMapFrom) {
    if (const std::uint8_t* mapped = mapFile(fd, capacity)) {
      return std::make_shared<ArchiveBytes>(
          ByteStorage(const_cast<std::uint8_t*>(mapped), FreeBytes{capacity}), capacity);
    }
  }
  return readToEnd(fd, capacity, path, nullptr);
}

std::shared_ptr<const ArchiveBytes> dataWithContentsOfDescriptor(
    int fd, const std::string& name,
    const std::function<bool(std::span<const std::uint8_t>)>& acceptsMore) {
  struct stat status;
  if (::fstat(fd, &status) != 0) throw std::system_error(errno, std::generic_category(), name);
  if (S_ISDIR(status.st_mode)) throw std::system_error(EISDIR, std::generic_category(), name);
  std::size_t capacity = 0;
  if (S_ISREG(status.st_mode)) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at >= 0 && at < status.st_size) capacity = static_cast<std::size_t>(status.st_size - at);
  }
  return readToEnd(fd, capacity, name, &acceptsMore);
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
