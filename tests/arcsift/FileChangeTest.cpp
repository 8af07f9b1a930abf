// A mapped file that another process truncates is the change of the document that reads it,
// and of no other: decodes of other bytes meanwhile report their own outcome.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "arcsift/DelvixMain.h"
#include "foundation/archive/ArchiveBytes.h"
#include "foundation/plist/PropertyList.h"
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

}  // namespace
}  // namespace arcsift
