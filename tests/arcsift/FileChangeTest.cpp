// A mapped file that another process truncates is the change of the document that reads it,
// and of no other: decodes of other bytes meanwhile report their own outcome.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "arcsift/DecodeStack.h"
#include "arcsift/DelvixMain.h"
#include "arcsift/JsonMain.h"
#include "foundation/archive/ArchiveBytes.h"
#include "foundation/io/OutputStream.h"
#include "foundation/plist/PropertyList.h"
#include "tests/support/BinaryPlistWriter.h"
#include "tests/support/TempFile.h"

namespace arcsift {
namespace {

TEST(FileChange, AMappedFileLosingPagesIsOnlyItsOwnReadersChange) {
  const std::size_t size = std::size_t{8} << 20;  // mapped: 4 MiB and more
  test_support::TemporaryFile file(std::string(size, 'x'));
  const auto mapped = foundation::dataWithContentsOfFile(file.path());
  ASSERT_TRUE(mapped->isMapped());
  const std::string text = "not a property list";
  const auto inMemory =
      foundation::dataWithBytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  file.truncate(0);

  // Another document's decode, during which the truncated mapping is read (and faults).
  const FileOutcome other = decodeThenWrite(
      "memory", "not a property list",
      [&] {
        EXPECT_EQ(mapped->bytes()[size - 1], 0);  // the lost page reads as zeros
        throw foundation::NotPropertyListError("no header");
      },
      [] {}, [&] { return inMemory->changedWhileRead(); });
  EXPECT_EQ(other.status, kStatusDataError);
  EXPECT_EQ(other.failure, Failure::notPropertyList);
  EXPECT_EQ(other.message, "memory: not a property list: no header");

  // The mapping's own reader sees the change, in place of the damage the zeros seem to be.
  EXPECT_TRUE(mapped->changedWhileRead());
  const FileOutcome own = decodeThenWrite(
      file.path(), "not a keyed archive",
      [&] { throw foundation::PropertyListError("offset 0 is past the end"); }, [] {},
      [&] { return mapped->changedWhileRead(); });
  EXPECT_EQ(own.status, kStatusNoInput);
  EXPECT_EQ(own.failure, Failure::changedWhileRead);
  EXPECT_EQ(own.message, file.path() + ": the file changed while it was being read");

  // After a complete write too.
  const FileOutcome written = decodeThenWrite(
      file.path(), "not a keyed archive", [] {}, [] {}, [&] { return mapped->changedWhileRead(); });
  EXPECT_EQ(written.failure, Failure::changedWhileRead);
  EXPECT_TRUE(written.duringWrite);
}

TEST(FileChange, ALibraryReadNeverMapsAndReportsAChangeItself) {
  const std::size_t size = std::size_t{8} << 20;
  test_support::TemporaryFile file(std::string(size, 'x'));
  const auto read =
      foundation::dataWithContentsOfFile(file.path(), foundation::FileAccess::readOnly);
  EXPECT_FALSE(read->isMapped());
  EXPECT_EQ(read->bytes().size(), size);
  file.truncate(0);
  EXPECT_EQ(read->bytes()[size - 1], 'x');  // the library's own copy
  EXPECT_FALSE(read->changedWhileRead());
}

// arcsift-json's JSON Lines: a file truncated while its record is written. Its data is read
// in place from the mapping as it is written, so the record comes out whole but for zeros
// where the file was lost; the error record after it tells a reader of the stream, and the
// stream goes on with the next file.
TEST(FileChange, AJsonLinesRecordOfAFileTruncatedWhileWrittenIsFollowedByAnErrorRecord) {
  test_support::BinaryPlistWriter writer;
  writer.data(std::vector<std::uint8_t>(std::size_t{8} << 20, 0xAB));  // mapped, read in place
  const test_support::TemporaryFile file(writer.build());
  const test_support::TemporaryFile other(
      std::string_view("<plist version=\"1.0\"><array><integer>2</integer></array></plist>"));

  struct Run {
    std::vector<std::string> arguments;
    std::string out;
    std::string errors;
    const test_support::TemporaryFile* truncated;
    int status = -1;
  } run{{"arcsift-json", "--lines", file.path(), other.path()}, {}, {}, &file};
  const int status = runOnDecodeStack(
      "arcsift-json",
      [](void* context) {
        Run& run = *static_cast<Run*>(context);
        // The first piece of output leaves the buffer while the data is being written: the
        // file loses its pages then.
        foundation::OutputStream out([&run](std::string_view text) {
          if (run.out.empty()) run.truncated->truncate(0);
          run.out.append(text);
        });
        foundation::OutputStream errors(run.errors);
        std::vector<char*> argv;
        for (std::string& argument : run.arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        run.status = jsonMain(static_cast<int>(argv.size() - 1), argv.data(), out, errors);
        out.flush();
        errors.flush();
        return run.status;
      },
      &run);
  EXPECT_EQ(status, 66);
  const std::string message = file.path() + ": the file changed while it was being read";
  EXPECT_EQ(run.errors, "arcsift-json: " + message + "\n");

  std::vector<std::string> lines;
  for (std::size_t at = 0; at < run.out.size();) {
    const std::size_t end = run.out.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "a line without its end";
    lines.push_back(run.out.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 3u);
  // The record whole, its data partly what the lost pages read as (zeros: "AAAA").
  const std::string head = "{\"file\":\"" + file.path() + "\",\"value\":{\"$data\":\"q6ur";
  EXPECT_EQ(lines[0].substr(0, head.size()), head);
  EXPECT_NE(lines[0].find("AAAAAAAA"), std::string::npos);
  EXPECT_EQ(lines[0].substr(lines[0].size() - 3), "\"}}");
  EXPECT_EQ(lines[1], "{\"file\":\"" + file.path() + "\",\"error\":{\"status\":66,\"message\":\"" +
                          message + "\"}}");
  EXPECT_EQ(lines[2], "{\"file\":\"" + other.path() + "\",\"value\":[2]}");
}

}  // namespace
}  // namespace arcsift
