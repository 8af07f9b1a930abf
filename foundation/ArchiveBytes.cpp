#include "foundation/ArchiveBytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace foundation {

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
  // Read straight into storage of the file's size; a file that grows meanwhile, or one
  // whose size the system does not know (a pipe), is read on in chunks.
  std::vector<std::uint8_t> bytes(S_ISREG(status.st_mode) && status.st_size > 0
                                      ? static_cast<std::size_t>(status.st_size)
                                      : 0);
  std::size_t used = 0;
  for (;;) {
    std::uint8_t probe[4096];
    bool full = used == bytes.size();
    // When the storage is full, read into `probe` first: at the end of the file nothing
    // comes, and the storage need not grow.
    ssize_t got = full ? ::read(fd, probe, sizeof probe)
                       : ::read(fd, bytes.data() + used, bytes.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (got == 0) break;
    if (full) bytes.insert(bytes.end(), probe, probe + got);
    used += static_cast<std::size_t>(got);
  }
  return std::make_shared<ArchiveBytes>(std::move(bytes));
}

std::shared_ptr<const ArchiveBytes> dataWithBytes(std::span<const std::uint8_t> bytes) {
  return std::make_shared<ArchiveBytes>(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

}  // namespace foundation
