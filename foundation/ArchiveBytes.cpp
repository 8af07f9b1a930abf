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
  std::vector<std::uint8_t> bytes;
  if (S_ISREG(status.st_mode) && status.st_size > 0) {
    bytes.reserve(static_cast<std::size_t>(status.st_size));
  }
  std::uint8_t buffer[64 * 1024];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  return std::make_shared<ArchiveBytes>(std::move(bytes));
}

std::shared_ptr<const ArchiveBytes> dataWithBytes(std::span<const std::uint8_t> bytes) {
  return std::make_shared<ArchiveBytes>(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

}  // namespace foundation
