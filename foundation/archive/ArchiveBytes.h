// The whole content of an archive file, owned, with its parsed form.
//
// The bytes are read once; the parsed property list is made on first use and shared by
// every unarchiver over these bytes (each decode pass), so an XML file is parsed once per
// run. Decoded strings and data may be views into the bytes or the parsed form: a zone that
// holds such objects keeps its `ArchiveBytes` alive.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/plist/PropertyList.h"

namespace foundation {

// Storage for a file's bytes: from the heap, and for large files a mapping of their own,
// aligned to huge pages, which the system can then fill with a few thousand times fewer
// faults and takes back whole when it is freed (`anonymousLength` is then its length); or a
// large file's own pages, mapped (`mappedLength` is then the mapping's length).
struct FreeBytes {
  std::size_t mappedLength = 0;
  std::size_t anonymousLength = 0;
  void operator()(std::uint8_t* bytes) const;
};
using ByteStorage = std::unique_ptr<std::uint8_t[], FreeBytes>;
ByteStorage allocateBytes(std::size_t size);

class ArchiveBytes {
 public:
  ArchiveBytes(ByteStorage bytes, std::size_t size) : storage_(std::move(bytes)), size_(size) {}
  // A view of bytes that `owner` keeps alive (a nested property list inside another's data):
  // nothing is copied.
  ArchiveBytes(std::shared_ptr<const void> owner, std::span<const std::uint8_t> view)
      : size_(view.size()), owner_(std::move(owner)), view_(view.data()) {}

  std::span<const std::uint8_t> bytes() const {
    return {view_ != nullptr ? view_ : storage_.get(), size_};
  }

  // True when the bytes are the file's own pages, mapped.
  bool isMapped() const { return storage_.get_deleter().mappedLength != 0; }
  // True when these bytes are a mapped file that another process truncated while they were
  // read: what was read from there on is zeros, not the file. Only this mapping's faults
  // count. Bytes read into storage never change.
  bool changedWhileRead() const;
  // Hands the pages of a mapped file's first `length` bytes (whole pages only) back to the
  // system's cache: they stop counting towards the process's memory and fault in again
  // (from the cache) where they are read next. Does nothing for bytes read into storage.
  // The bytes stay valid and unchanged.
  void releaseResidentPages(std::size_t length = SIZE_MAX) const;

  // The parsed form, made on first use and shared by every unarchiver over these bytes. A
  // document that keeps no view of the bytes (XML) lets a mapped file's pages go: they
  // would only count twice, as the file and as the document's copy of it.
  const PropertyListDocument& document() const {
    std::lock_guard lock(mutex_);
    if (!document_) {
      try {
        // The XML reader's pages go as it parses them (for a mapped file).
        document_ =
            openPropertyList(bytes(), [this](std::size_t parsed) { releaseResidentPages(parsed); });
      } catch (const NotPropertyListError&) {
        throw;
      } catch (const PropertyListError& error) {
        throw NotPropertyListError(error.what());
      }
      if (!document_->readsItsBytes()) releaseResidentPages();
    }
    return *document_;
  }

 private:
  ByteStorage storage_;
  std::size_t size_;
  std::shared_ptr<const void> owner_;  // what keeps a view's bytes alive
  const std::uint8_t* view_ = nullptr;
  mutable std::mutex mutex_;
  mutable std::unique_ptr<PropertyListDocument> document_;
};

// A file whose size or modification time differs after reading from what it was before:
// what was read may be parts of two versions of it.
class FileChangedError : public std::runtime_error {
 public:
  explicit FileChangedError(const std::string& path) : std::runtime_error(path) {}
};

// How dataWithContentsOfFile gets a large file's bytes. Mapping is for the programs, which
// own their process: it installs a SIGBUS handler for the process (see MappedFile.h). A
// library call reads, and compares the file's size and modification time before and after.
enum class FileAccess { mapLargeFiles, readOnly };

// `NSData dataWithContentsOfFile:`: the bytes of the file at `path`. Throws
// std::system_error (with the errno of the failing call, EISDIR for a directory) when it
// cannot be read, and FileChangedError when it was read (not mapped) and changed meanwhile.
std::shared_ptr<const ArchiveBytes> dataWithContentsOfFile(
    const std::string& path, FileAccess access = FileAccess::mapLargeFiles);
// The bytes that the open descriptor `fd` gives from where it stands to its end, read once
// (a pipe, a socket, a terminal, a file at an offset alike), named `name` in errors.
// `acceptsMore` is asked after each read with the bytes so far; when it answers false,
// reading stops and those bytes are the data. Throws std::system_error as
// dataWithContentsOfFile does.
std::shared_ptr<const ArchiveBytes> dataWithContentsOfDescriptor(
    int fd, const std::string& name,
    const std::function<bool(std::span<const std::uint8_t>)>& acceptsMore);
std::shared_ptr<const ArchiveBytes> dataWithBytes(std::span<const std::uint8_t> bytes);
// The same bytes without a copy, alive as long as `owner` is.
std::shared_ptr<const ArchiveBytes> dataViewingBytes(std::shared_ptr<const void> owner,
                                                     std::span<const std::uint8_t> bytes);

}  // namespace foundation
