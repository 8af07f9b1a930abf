// The buffered writer: what reaches the file and when, lines across buffer boundaries, a
// failed write, and output dropped after a failure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "foundation/io/OutputStream.h"

namespace foundation {
namespace {

TEST(OutputStream, OnlyWholeBuffersGoOutUntilFlushed) {
  struct Step {
    std::string text;
    std::size_t indent;  // written with writeLine when `line` is set
    bool line;
    std::string sinkAfter;  // what the sink holds after the step
  };
  const Step steps[] = {
      {"abc", 0, false, ""},
      {"defgh", 0, false, ""},     // fills the 8-byte buffer, which waits for the next byte
      {"x", 2, true, "abcdefgh"},  // "  x\n": four bytes held
      {"0123456789", 1, true, "abcdefgh  x\n 012"},  // a line past the buffer
      {"", 3, true, "abcdefgh  x\n 0123456789\n"},   // an empty line: indentation, line feed
  };
  std::string sink;
  OutputStream out(sink, 8);
  std::string all;
  for (const Step& step : steps) {
    if (step.line) {
      out.writeLine(step.indent, step.text);
      all += std::string(step.indent, ' ') + step.text + "\n";
    } else {
      out.write(step.text);
      all += step.text;
    }
    EXPECT_EQ(sink, step.sinkAfter) << step.text;
    EXPECT_EQ(sink.size() % 8, 0u);
    EXPECT_EQ(out.bytesWritten(), all.size());
  }
  out.flush();
  EXPECT_EQ(sink, all);
}

TEST(OutputStream, DiscardDropsWhatIsStillBuffered) {
  std::string sink;
  {
    OutputStream out(sink, 8);
    out.write("0123456789");  // one buffer goes out, "89" stays
    out.discard();
    out.write("ab");
  }  // the destructor flushes what came after
  EXPECT_EQ(sink, "01234567ab");
}

TEST(OutputStream, AFailedWriteThrowsAndWritesNothingMore) {
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    OutputStream out(fd, 8);
    out.write("1234");
    try {
      out.flush();
      ADD_FAILURE() << "a write to /dev/full succeeded";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code().value(), ENOSPC);
    }
    // Later writes are dropped; the stream does not try the device again.
    EXPECT_NO_THROW(out.write("5678"));
  }
  ::close(fd);
}

TEST(OutputStream, ADiscardingStreamAcceptsEverything) {
  OutputStream out(OutputStream::kDiscard, 8);
  for (int i = 0; i < 1000; ++i) out.writeLine(4, "line");
  EXPECT_NO_THROW(out.flush());
  EXPECT_EQ(out.bytesWritten(), 9000u);
}

}  // namespace
}  // namespace foundation
