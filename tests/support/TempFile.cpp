/*
 * Creates uniquely named files and directories for tests and removes them in the destructors. A
 * TemporaryDirectory passes each name through pathOf, which records it before anything is created,
 * and its destructor walks that record backwards. A TemporaryFile instead keeps one open
 * descriptor beside its path. Both kinds of file are filled by the same write loop.
 */
#include "tests/support/TempFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace test_support {
namespace {

[[noreturn]] void throwSystemError(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

std::string pattern(const char* name) {
  return (std::filesystem::temp_directory_path() / name).string();
}

// Loops because write may take only part of the data: if 4 of 10 bytes go out, the next call
// starts at byte 4 and asks for 6. Empty input makes no call.
void writeAll(int fd, std::string_view bytes, const std::string& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwSystemError("write " + path);
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

TemporaryDirectory::TemporaryDirectory() {
  // mkdtemp replaces the X characters in place, so the name is final only after the call.
  std::string name = pattern("arcsift-test-XXXXXX");
  if (::mkdtemp(name.data()) == nullptr) throwSystemError("mkdtemp " + name);
  path_ = name;
}

TemporaryDirectory::~TemporaryDirectory() {
  // Newest first empties a directory before its own rmdir; rmdir fails on one that still has
  // entries, and that failure is ignored.
  for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
    struct stat info {};
    // lstat does not follow symlinks, so a link to a directory is unlinked itself. Names that were
    // never created, or were recorded twice and are already gone, are skipped here.
    if (::lstat(it->c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      ::rmdir(it->c_str());
    } else {
      ::unlink(it->c_str());
    }
  }
  ::rmdir(path_.c_str());
}

std::string TemporaryDirectory::pathOf(std::string_view relative) const {
  std::string full = path_ + "/" + std::string(relative);
  created_.push_back(full);
  return full;
}

std::string TemporaryDirectory::makeDirectory(std::string_view relative) {
  std::string full = pathOf(relative);
  if (::mkdir(full.c_str(), 0755) != 0) throwSystemError("mkdir " + full);
  return full;
}

std::string TemporaryDirectory::writeFile(std::string_view relative, std::string_view bytes) {
  std::string full = pathOf(relative);
  int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throwSystemError("create " + full);
  // Only the descriptor needs releasing on failure; the partial file is already recorded for the
  // destructor.
  try {
    writeAll(fd, bytes, full);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  return full;
}

std::string TemporaryDirectory::makeSymlink(std::string_view relative, const std::string& target) {
  std::string full = pathOf(relative);
  if (::symlink(target.c_str(), full.c_str()) != 0) throwSystemError("symlink " + full);
  return full;
}

std::string TemporaryDirectory::makeFifo(std::string_view relative) {
  std::string full = pathOf(relative);
  if (::mkfifo(full.c_str(), 0600) != 0) throwSystemError("mkfifo " + full);
  return full;
}

TemporaryFile::TemporaryFile(std::string_view bytes) {
  std::string name = pattern("arcsift-test-XXXXXX");
  fd_ = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0) throwSystemError("mkstemp " + name);
  path_ = name;
  // A constructor that throws gets no destructor call, so the descriptor and the file are released
  // here.
  try {
    writeAll(fd_, bytes, path_);
  } catch (...) {
    ::close(fd_);
    ::unlink(path_.c_str());
    throw;
  }
}

TemporaryFile::~TemporaryFile() {
  ::close(fd_);
  ::unlink(path_.c_str());
}

void TemporaryFile::truncate(off_t size) const {
  // Works on the open descriptor, so it reaches the same file even if the path has been renamed or
  // unlinked.
  if (::ftruncate(fd_, size) != 0) throwSystemError("ftruncate " + path_);
}

std::optional<std::string> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // An empty file still gives an empty string, not std::nullopt.
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace test_support
