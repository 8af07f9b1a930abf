// The version-reporting procedure, driven through reportProductVersion on temporary fixture
// files: each table row is the version file's bytes (or no file), the exact bytes the
// procedure must write, and its status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sysversion/ProductVersion.h"
#include "tests/support/TempFile.h"

namespace sysversion {
namespace {

using namespace std::string_literals;
using test_support::TemporaryDirectory;

const std::string kKey = "<key>ProductVersion</key>";

struct Outcome {
  std::string output;
  int status = -1;
};

// Runs the procedure on `fileBytes` written to a fresh file (no file at all for
// std::nullopt) and collects what it wrote to its output stream.
Outcome runOn(const std::optional<std::string>& fileBytes) {
  TemporaryDirectory directory;
  std::string path = fileBytes ? directory.writeFile("SystemVersion.plist", *fileBytes)
                               : directory.pathOf("SystemVersion.plist");
  std::FILE* out = std::tmpfile();
  if (out == nullptr) throw std::runtime_error("tmpfile");
  Outcome run;
  run.status = reportProductVersion(path.c_str(), out);
  std::rewind(out);
  int c;
  while ((c = std::fgetc(out)) != EOF) run.output.push_back(static_cast<char>(c));
  std::fclose(out);
  return run;
}

struct Row {
  std::string name;
  std::optional<std::string> file;
  std::string expectedOutput;
  int expectedStatus;
};

std::ostream& operator<<(std::ostream& os, const Row& row) {
  return os << row.name;
}

// `count` bytes of filler: no digit, no stop byte, no newline, no key text.
std::string filler(std::size_t count, char byte = 'x') {
  return std::string(count, byte);
}

const char* kRealisticPlist =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "\t<key>ProductBuildVersion</key>\n"
    "\t<string>20D91</string>\n"
    "\t<key>ProductCopyright</key>\n"
    "\t<string>1983-2021 Apple Inc.</string>\n"
    "\t<key>ProductName</key>\n"
    "\t<string>macOS</string>\n"
    "\t<key>ProductUserVisibleVersion</key>\n"
    "\t<string>11.2</string>\n"
    "\t<key>ProductVersion</key>\n"
    "\t<string>11.2.3</string>\n"
    "\t<key>iOSSupportVersion</key>\n"
    "\t<string>14.4</string>\n"
    "</dict>\n"
    "</plist>\n";

std::string crlf(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string crOnly(std::string text) {
  for (char& c : text) {
    if (c == '\n') c = '\r';
  }
  return text;
}

std::vector<Row> table() {
  const std::string value = "\t<string>11.2.3</string>\n";
  std::vector<Row> rows = {
      // Whether there is a value chunk at all.
      {"NoFile", std::nullopt, "", 1},
      {"EmptyFile", ""s, "", 1},
      {"NoKey", "<dict>\n\t<key>ProductName</key>\n\t<string>macOS</string>\n</dict>\n"s, "", 1},
      {"KeyOnLastLineWithNewline", "<dict>\n\t<key>ProductVersion</key>\n"s, "", 1},
      {"KeyOnLastLineWithoutNewline", "<dict>\n\t<key>ProductVersion</key>"s, "", 1},
      {"RealisticFile", std::string(kRealisticPlist), "11.2.3\n", 0},
      {"RealisticFileWithCrlf", crlf(kRealisticPlist), "11.2.3\n", 0},
      {"TabStringElement", kKey + "\n" + value, "11.2.3\n", 0},
      {"ValueLineWithoutNewlineAtEnd", kKey + "\n\t<string>11.2.3</string>", "11.2.3\n", 0},
      {"ValueWithoutDigit", kKey + "\n\t<string>macOS</string>\n", "\n", 0},
      {"EmptyValueLine", kKey + "\n\n<string>1.0</string>\n", "\n", 0},
      // Key and value on one line: the rest of the key's chunk is ignored.
      {"KeyAndValueOnOneLineNextWithoutDigits",
       kKey + "<string>11.2.3</string>\n<key>ProductBuildVersion</key>\n<string>20D91</string>\n",
       "\n", 0},
      {"KeyAndValueOnOneLineNextWithDigits",
       kKey + "<string>11.2.3</string>\n\t<string>20D91</string>\n", "20D91\n", 0},
      {"KeyTextAnywhereInChunk",
       "  <dict><key>ProductVersion</key></dict>  \n<string>3.1</string>\n"s, "3.1\n", 0},
      // Before the first digit everything is skipped.
      {"LeadingLetterV", kKey + "\n\t<string>v11.2</string>\n", "11.2\n", 0},
      {"LeadingMinus", kKey + "\n\t<string>-1.5</string>\n", "1.5\n", 0},
      {"LettersAndDotsAfterFirstDigitKept", kKey + "\n<string>10.16-beta.2a</string>\n",
       "10.16-beta.2a\n", 0},
      // Stop bytes.
      {"StopAtSpace", kKey + "\n\t<string>1.2 beta</string>\n", "1.2\n", 0},
      {"StopAtCarriageReturn", kKey + "\n\t1.2\r\n", "1.2\n", 0},
      {"StopAtLessThan", kKey + "\n<string>1.2<b>3</string>\n", "1.2\n", 0},
      {"StopAtGreaterThan", kKey + "\n<string>1.2>3</string>\n", "1.2\n", 0},
      {"StopAtTab", kKey + "\n1.2\t3\n", "1.2\n", 0},
      {"StopAtVerticalTab", kKey + "\n1.2\v3\n", "1.2\n", 0},
      {"StopAtFormFeed", kKey + "\n1.2\f3\n", "1.2\n", 0},
      {"StopAtNewline", kKey + "\n1.2\n3\n", "1.2\n", 0},
      // Bytes 0x80-0xFF neither start nor end the version text.
      {"NoBreakSpaceInsideVersion",
       kKey + "\n\t<string>1.2\xC2\xA0"
              "3</string>\n",
       "1.2\xC2\xA0"
       "3\n",
       0},
      {"HighBytesInsideVersion",
       kKey + "\n<string>1\x85\xFF\x80"
              "2</string>\n",
       "1\x85\xFF\x80"
       "2\n",
       0},
      {"HighBytesDoNotStartVersion",
       kKey + "\n<string>\xB2\xB3\xB9\xC2\xB2"
              "4</string>\n",
       "4\n", 0},
      {"HighBytesOnlyNoDigit", kKey + "\n<string>\xB2\xB3\xB9\xA0</string>\n", "\n", 0},
      // The key text matches byte for byte only.
      {"KeyLowerCase", "<key>productversion</key>\n<string>1.0</string>\n"s, "", 1},
      {"KeyTagUpperCase", "<KEY>ProductVersion</KEY>\n<string>1.0</string>\n"s, "", 1},
      {"KeySpaceAfterOpenTag", "<key> ProductVersion</key>\n<string>1.0</string>\n"s, "", 1},
      {"KeySpaceBeforeCloseTag", "<key>ProductVersion </key>\n<string>1.0</string>\n"s, "", 1},
      {"KeySpaceInsideBracket", "< key>ProductVersion</key>\n<string>1.0</string>\n"s, "", 1},
      {"KeyTabInsideName", "<key>Product\tVersion</key>\n<string>1.0</string>\n"s, "", 1},
      {"KeyNameBeginsWithProductVersion", "<key>ProductVersionExtra</key>\n<string>1.0</string>\n"s,
       "", 1},
      {"KeyNameEndsWithProductVersion", "<key>iOSProductVersion</key>\n<string>1.0</string>\n"s, "",
       1},
      {"KeyNameProductUserVisibleVersion",
       "<key>ProductUserVisibleVersion</key>\n<string>1.0</string>\n"s, "", 1},
      // Long lines and the chunk limits (scan 254 bytes, value 253 bytes).
      {"KeyEndsExactlyAtScanChunkEnd", filler(229) + kKey + "\n<string>1.0</string>\n", "\n", 0},
      {"KeyBeginsTheSecondScanChunk", filler(254) + kKey + "\n<string>1.0</string>\n", "1.0\n", 0},
      {"ValueFromContinuationOfLongKeyLine",
       kKey + filler(229) + "<string>9.9</string>\n<string>1.0</string>\n", "9.9\n", 0},
      {"ValueChunkOf253BytesWithoutStopByte",
       kKey + "\n1" + filler(252, 'a') + "tail 7.7\n" + kKey + "\n<string>2.0</string>\n",
       "1" + filler(252, 'a') + "\n", 0},
      {"ValueChunkOf253BytesEndsInDigitRun", kKey + "\n" + filler(250, 'a') + "12345\n", "123\n",
       0},
      {"FirstDigitBeyondValueChunk", kKey + "\n" + filler(253, 'a') + "1.0\n", "\n", 0},
      // Zero bytes end the chunk text.
      {"ZeroByteBeforeFirstDigit", kKey + "\n\t<string>\0"s + "1.2</string>\n", "\n", 0},
      {"ZeroByteInsideVersion", kKey + "\n\t<string>1.2\0"s + "3</string>\n", "1.2\n", 0},
      {"ZeroByteBeforeKey", "abc\0"s + kKey + "\n<string>1.2</string>\n", "", 1},
      {"ZeroByteAfterKey", kKey + "\0<string>9</string>\n"s + "<string>1.2</string>\n", "1.2\n", 0},
      // Lines that end in a carriage return alone form one long line.
      {"CarriageReturnLinesShortFile", crOnly(kKey + "\n" + value), "", 1},
      // 526 bytes: the key lies in the second scan chunk (bytes 254-507) together with its
      // string element; the value chunk is the file's last 18 bytes, which hold no digit.
      {"CarriageReturnLinesRealisticFile", crOnly(kRealisticPlist), "\n", 0},
      {"CarriageReturnLinesValueInNextChunk",
       crOnly(kKey + "\n" + filler(228) + value + "</dict>\n</plist>\n"), "11.2.3\n", 0},
      // The first key line decides.
      {"SeveralKeyLines", kKey + "\n<string>1.0</string>\n" + kKey + "\n<string>2.0</string>\n",
       "1.0\n", 0},
      {"SeveralKeyLinesFirstWithoutDigit",
       kKey + "\n<string>none</string>\n" + kKey + "\n<string>2.0</string>\n", "\n", 0},
      {"KeyLineAsValueOfKeyLine", kKey + "\n" + kKey + "\n<string>2.0</string>\n", "\n", 0},
  };
  // The scan chunk boundary inside the key text: that occurrence is not found.
  for (std::size_t inKey = 1; inKey < kKey.size(); ++inKey) {
    rows.push_back({"ScanChunkBoundaryAfterKeyByte" + std::to_string(inKey),
                    filler(254 - inKey) + kKey + "\n<string>1.0</string>\n", "", 1});
  }
  return rows;
}

// The carriage-return rows depend on where the chunk boundaries fall in this fixture.
TEST(ProductVersionFixtures, RealisticPlistLayoutIsPinned) {
  const std::string plist = kRealisticPlist;
  EXPECT_EQ(plist.size(), 526u);
  EXPECT_EQ(plist.find(kKey), 405u);
}

class ProductVersionTable : public ::testing::TestWithParam<Row> {};

TEST_P(ProductVersionTable, WritesExpectedBytesAndStatus) {
  const Row& row = GetParam();
  Outcome run = runOn(row.file);
  EXPECT_EQ(run.output, row.expectedOutput);
  EXPECT_EQ(run.status, row.expectedStatus);
}

INSTANTIATE_TEST_SUITE_P(Table, ProductVersionTable, ::testing::ValuesIn(table()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

// Every byte value, under every locale the machine has: the digit class is exactly
// 0x30-0x39, the stop class exactly the six white-space bytes and '<', '>'.
class ByteClasses : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    const char* previous = std::setlocale(LC_ALL, nullptr);
    saved_ = previous ? previous : "C";
    if (std::setlocale(LC_ALL, GetParam()) == nullptr)
      GTEST_SKIP() << "locale not available: " << GetParam();
  }
  void TearDown() override { std::setlocale(LC_ALL, saved_.c_str()); }

 private:
  std::string saved_;
};

bool isPosixDigit(int byte) {
  return byte >= 0x30 && byte <= 0x39;
}
bool isStop(int byte) {
  return (byte >= 0x09 && byte <= 0x0D) || byte == 0x20 || byte == '<' || byte == '>';
}

TEST_P(ByteClasses, OnlyPosixDigitsStartTheVersion) {
  for (int byte = 1; byte <= 0xFF; ++byte) {
    const std::string b(1, static_cast<char>(byte));
    Outcome run = runOn(kKey + "\n" + b + "\n");
    EXPECT_EQ(run.output, isPosixDigit(byte) ? b + "\n" : "\n"s) << "byte " << byte;
    EXPECT_EQ(run.status, 0) << "byte " << byte;
  }
}

TEST_P(ByteClasses, OnlyStopBytesEndTheVersion) {
  for (int byte = 1; byte <= 0xFF; ++byte) {
    const std::string b(1, static_cast<char>(byte));
    Outcome run = runOn(kKey + "\n7" + b + "8\n");
    EXPECT_EQ(run.output, isStop(byte) ? "7\n"s : "7" + b + "8\n") << "byte " << byte;
    EXPECT_EQ(run.status, 0) << "byte " << byte;
  }
}

INSTANTIATE_TEST_SUITE_P(Locales, ByteClasses,
                         ::testing::Values("C", "POSIX", "C.UTF-8", "C.utf8", ""),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = *info.param ? info.param : "Environment";
                           for (char& c : name) {
                             if (c == '.' || c == '-') c = '_';
                           }
                           return name;
                         });

// The line must reach the output's file; a write that cannot is status 1, an empty version
// line included.
TEST(ProductVersionOutput, FullDeviceGivesStatusOne) {
  for (const std::string& contents : {std::string(kRealisticPlist), kKey + "\n\n"}) {
    TemporaryDirectory directory;
    std::string path = directory.writeFile("SystemVersion.plist", contents);
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(reportProductVersion(path.c_str(), full), 1) << contents;
    std::fclose(full);
  }
}

TEST(ProductVersionOutput, ReaderGoneGivesStatusOne) {
  TemporaryDirectory directory;
  std::string path = directory.writeFile("SystemVersion.plist", kRealisticPlist);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  auto previous = std::signal(SIGPIPE, SIG_IGN);
  std::FILE* out = ::fdopen(fds[1], "w");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(reportProductVersion(path.c_str(), out), 1);
  std::fclose(out);
  std::signal(SIGPIPE, previous);
}

TEST(ProductVersionOutput, LineIsFlushedBeforeReturn) {
  TemporaryDirectory directory;
  std::string path = directory.writeFile("SystemVersion.plist", kRealisticPlist);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::FILE* out = ::fdopen(fds[1], "w");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(std::setvbuf(out, nullptr, _IOFBF, 4096), 0);
  EXPECT_EQ(reportProductVersion(path.c_str(), out), 0);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  char buffer[64];
  ssize_t got = ::read(fds[0], buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0), "11.2.3\n");
  std::fclose(out);
  ::close(fds[0]);
}

TEST(ProductVersionOutput, FailureWritesNothing) {
  TemporaryDirectory directory;
  std::string path = directory.writeFile("SystemVersion.plist", "<dict>\n" + kKey + "\n");
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(reportProductVersion(path.c_str(), full), 1);
  // Nothing was even attempted: the stream holds no error.
  EXPECT_EQ(std::ferror(full), 0);
  EXPECT_EQ(std::fflush(full), 0);
  std::fclose(full);
}

// Nothing of the file is read after the value chunk: the version file is a FIFO whose
// writer stays open, so one more read would wait until the watchdog gives up.
TEST(ProductVersionReading, StopsAfterValueChunk) {
  TemporaryDirectory directory;
  std::string fifo = directory.makeFifo("SystemVersion.plist");
  int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // does not wait for a reader
  ASSERT_GE(writer, 0);
  const std::string bytes = "<dict>\n" + kKey + "\n\t<string>11.2.3</string>\n";
  ASSERT_EQ(::write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));

  std::promise<void> finished;
  std::atomic<bool> watchdogFired{false};
  std::thread watchdog([&, done = finished.get_future()]() {
    if (done.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
      watchdogFired = true;
      ::close(writer);  // ends the reader's wait with end of file
    }
  });
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  int status = reportProductVersion(fifo.c_str(), out);
  finished.set_value();
  watchdog.join();
  if (!watchdogFired) ::close(writer);

  EXPECT_FALSE(watchdogFired) << "the procedure read on after the value chunk";
  EXPECT_EQ(status, 0);
  std::rewind(out);
  char line[32] = {};
  EXPECT_NE(std::fgets(line, sizeof line, out), nullptr);
  EXPECT_STREQ(line, "11.2.3\n");
  std::fclose(out);
}

TEST(ProductVersionReading, DirectoryAsVersionFileGivesStatusOne) {
  TemporaryDirectory directory;
  std::string path = directory.makeDirectory("SystemVersion.plist");
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(reportProductVersion(path.c_str(), out), 1);
  EXPECT_EQ(std::ftell(out), 0);
  std::fclose(out);
}

}  // namespace
}  // namespace sysversion
