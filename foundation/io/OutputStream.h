// A buffered writer for one file descriptor: the program's standard output and error.
//
// Everything written goes through one buffer that is flushed when it fills, on `flush` and
// when the stream goes: until then only whole buffers are written. A failed write throws
// `std::system_error` (from `write` or `flush`), after which the stream writes nothing more.
// A stream over descriptor -1 discards everything, for fuzzers and benchmarks that want the
// work without the output; one over a string appends to it, for tests; one over a writer
// hands it each buffer, for library callers that stream (an exception the writer throws
// reaches the caller of `write` or `flush`, and the stream writes nothing more).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace foundation {

// What the programs say when their output cannot be written: "write error: REASON", REASON
// the text of the errno value `error`.
std::string writeErrorMessage(int error);

// Writes all of `bytes` to the descriptor `fd`, carrying on after partial and interrupted
// writes; answers 0, or the errno of the write that failed.
int writeAll(int fd, std::string_view bytes);

class OutputStream {
 public:
  static constexpr int kDiscard = -1;

  explicit OutputStream(int fd, std::size_t bufferSize = 1 << 16);
  explicit OutputStream(std::string& sink, std::size_t bufferSize = 1 << 16);
  using Writer = std::function<void(std::string_view)>;
  explicit OutputStream(Writer writer, std::size_t bufferSize = 1 << 16);
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;
  ~OutputStream();  // flushes, ignoring failures: call flush() to see them

  void write(std::string_view text) {
    if (text.size() <= capacity_ - used_) {
      std::copy(text.begin(), text.end(), buffer_.get() + used_);
      used_ += text.size();
    } else {
      writeSlow(text);
    }
  }
  void put(char c) {
    if (used_ == capacity_) drain();
    buffer_[used_++] = c;
  }
  void writeSpaces(std::size_t count);
  // One line: `indent` spaces, `text` and a line feed.
  void writeLine(std::size_t indent, std::string_view text) {
    if (indent + text.size() < capacity_ - used_) {
      char* at = buffer_.get() + used_;
      std::memset(at, ' ', indent);
      if (!text.empty()) std::memcpy(at + indent, text.data(), text.size());  // data may be null
      at[indent + text.size()] = '\n';
      used_ += indent + text.size() + 1;
      return;
    }
    writeSpaces(indent);
    write(text);
    put('\n');
  }
  void flush();
  // Drops what the buffer holds and has not written: the end of output that a failure cut
  // short. Only whole buffers of it have gone out.
  void discard() { used_ = 0; }

  std::size_t bytesWritten() const { return written_ + used_; }

 private:
  void writeSlow(std::string_view text);
  void drain();

  int fd_;
  std::string* sink_ = nullptr;
  Writer writer_;
  std::unique_ptr<char[]> buffer_;  // capacity_ bytes, not cleared: only used_ of them are read
  std::size_t capacity_;
  std::size_t used_ = 0;
  std::size_t written_ = 0;
  bool failed_ = false;
  int error_ = 0;
};

}  // namespace foundation
