/*
 * Collects text in a fixed-size buffer and passes it on in order to a descriptor, a string or a
 * callback. The write calls fill the buffer and call drain() only when it is full and more bytes
 * arrive; flush() drains a partly filled one. drain() picks the destination and records the first
 * failure in failed_ and error_, which later drains and flushes consult.
 */
#include "foundation/io/OutputStream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "foundation/runtime/Interruption.h"

namespace foundation {

std::string writeErrorMessage(int error) {
  return std::string("write error: ") + std::strerror(error);
}

int writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A short write moves the view on: if 4 of 10 bytes are taken, the next pass offers the other
    // 6.
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return 0;
}

OutputStream::OutputStream(int fd, std::size_t bufferSize)
    : fd_(fd), buffer_(new char[bufferSize]), capacity_(bufferSize) {}

OutputStream::OutputStream(std::string& sink, std::size_t bufferSize)
    : fd_(kDiscard), sink_(&sink), buffer_(new char[bufferSize]), capacity_(bufferSize) {}

OutputStream::OutputStream(Writer writer, std::size_t bufferSize)
    : fd_(kDiscard),
      writer_(std::move(writer)),
      buffer_(new char[bufferSize]),
      capacity_(bufferSize) {}

OutputStream::~OutputStream() {
  try {
    flush();
  } catch (...) {
    // Reported to whoever called flush() (a failed write, memory running out, a writer's
    // own exception); a stream going away stays silent.
  }
}

void OutputStream::drain() {
  // After a failure, later text is dropped here without a throw; flush() is what raises the stored
  // error again.
  if (failed_) {
    used_ = 0;
    return;
  }
  pollInterruption();
  if (sink_ != nullptr) {
    try {
      sink_->append(buffer_.get(), used_);
    } catch (...) {
      // The string cannot grow: what it holds stays, and nothing more goes to it.
      failed_ = true;
      error_ = ENOMEM;
      used_ = 0;
      throw;
    }
  }
  if (writer_) {
    const std::size_t pending = used_;
    // Emptied before the call, so bytes the writer threw on are not offered to it again.
    used_ = 0;
    try {
      writer_(std::string_view(buffer_.get(), pending));
    } catch (...) {
      failed_ = true;
      error_ = EIO;
      throw;
    }
    written_ += pending;
    return;
  }
  if (fd_ != kDiscard) {
    if (const int error = writeAll(fd_, {buffer_.get(), used_}); error != 0) {
      error_ = error;
      failed_ = true;
      used_ = 0;
      throw std::system_error(error_, std::generic_category(), "write");
    }
  }
  written_ += used_;
  used_ = 0;
}

void OutputStream::writeSlow(std::string_view text) {
  while (!text.empty()) {
    // With capacity 8 and 6 bytes used, a 5-byte text puts 2 in, drains 8 and leaves 3 buffered.
    if (used_ == capacity_) drain();
    std::size_t part = std::min(text.size(), capacity_ - used_);
    std::copy(text.begin(), text.begin() + part, buffer_.get() + used_);
    used_ += part;
    text.remove_prefix(part);
  }
}

void OutputStream::writeSpaces(std::size_t count) {
  while (count > 0) {
    if (used_ == capacity_) drain();
    std::size_t part = std::min(count, capacity_ - used_);
    std::fill_n(buffer_.get() + used_, part, ' ');
    used_ += part;
    count -= part;
  }
}

void OutputStream::flush() {
  if (used_ > 0) drain();
  // Checked even when the buffer is empty, so each flush after a failure throws.
  if (failed_) throw std::system_error(error_, std::generic_category(), "write");
}

}  // namespace foundation
