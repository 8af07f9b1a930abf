// Temporary files and directories for the tests, under the system's temporary folder.
//
// TemporaryDirectory never removes recursively: it unlinks the files and symlinks and
// removes the directories it made or named (pathOf: what the code under test writes
// there), newest first, and leaves alone anything else. A directory that is still a mount point (or
// holds anything foreign) therefore stays, instead of having someone else's files deleted through
// it.
//
// Every failure to set one up throws std::system_error, which fails the test using it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  const std::string& path() const { return path_; }
  // `relative` is below path(); parents must exist (or be made first). Whatever is at that
  // path when the directory goes (a file, a symlink, an empty directory) goes with it.
  std::string pathOf(std::string_view relative) const;
  std::string makeDirectory(std::string_view relative);
  // Creates the file, which must not exist yet, holding `bytes`.
  std::string writeFile(std::string_view relative, std::string_view bytes);
  std::string makeSymlink(std::string_view relative, const std::string& target);
  // Makes a FIFO; the caller opens it.
  std::string makeFifo(std::string_view relative);

 private:
  std::string path_;
  mutable std::vector<std::string> created_;  // made or named, in that order
};

// One file holding the given bytes, removed when it goes. Its descriptor stays open, so the
// file can be truncated under a reader.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string_view bytes);
  explicit TemporaryFile(std::span<const std::uint8_t> bytes)
      : TemporaryFile(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())) {
  }
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const std::string& path() const { return path_; }
  void truncate(off_t size) const;

 private:
  int fd_ = -1;
  std::string path_;
};

// Reads a whole file; std::nullopt when it cannot be opened.
std::optional<std::string> readWholeFile(const std::string& path);

}  // namespace test_support
