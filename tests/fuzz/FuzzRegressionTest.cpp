// Replays the inputs that fuzzing (or review) found faults with, each through the very work
// of its fuzzer: every one must end, without a crash or a sanitizer report, with a status
// that its entry may answer and, for the explorer, one well-formed message on failure.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/io/OutputStream.h"
#include "fuzz/FuzzTargets.h"
#include "gtest/gtest.h"

namespace {

namespace fs = std::filesystem;

// The inputs in fuzz/regressions/<fuzzer>/, in name order, read whole.
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> regressions(const char* fuzzer) {
  const fs::path folder = fs::path(ARCSIFT_SOURCE_DIR) / "fuzz" / "regressions" / fuzzer;
  EXPECT_TRUE(fs::is_directory(folder)) << folder;
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> inputs;
  if (!fs::is_directory(folder)) return inputs;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    inputs.emplace_back(entry.path().filename().string(), std::move(bytes));
  }
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

TEST(FuzzRegressionTest, BinaryPlistInputsOpenOrAreRefused) {
  for (const auto& [name, bytes] : regressions("fuzz_binary_plist")) {
    SCOPED_TRACE(name);
    const int status = fuzz_targets::walkBinaryPropertyList(bytes);
    EXPECT_TRUE(status == 0 || status == 1) << status;
  }
}

TEST(FuzzRegressionTest, XmlPlistInputsOpenOrAreRefused) {
  for (const auto& [name, bytes] : regressions("fuzz_xml_plist")) {
    SCOPED_TRACE(name);
    const int status = fuzz_targets::walkXmlPropertyList(bytes);
    EXPECT_TRUE(status == 0 || status == 1) << status;
  }
}

TEST(FuzzRegressionTest, ArchiveInputsEndWithADocumentedStatusAndMessage) {
  for (const auto& [name, bytes] : regressions("fuzz_arcsift")) {
    SCOPED_TRACE(name);
    std::string out, errors;
    int status;
    {
      foundation::OutputStream outStream(out);
      foundation::OutputStream errorStream(errors);
      status = fuzz_targets::crackArchive(bytes, outStream, errorStream);
    }
    if (status == 0) {
      EXPECT_EQ(errors, "");
      continue;
    }
    // One line: "arcsift: fuzz.plist: not a keyed archive: WHAT" (65), or "arcsift:
    // unhandled exception: REASON" or "arcsift: fuzz.plist: out of memory" (1).
    ASSERT_TRUE(status == 1 || status == 65) << status;
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.find('\n'), errors.size() - 1) << errors;
    if (status == 65) {
      EXPECT_EQ(errors.rfind("arcsift: fuzz.plist: not a keyed archive: ", 0), 0u) << errors;
    } else {
      EXPECT_TRUE(errors.rfind("arcsift: unhandled exception: ", 0) == 0 ||
                  errors == "arcsift: fuzz.plist: out of memory\n")
          << errors;
    }
  }
}

TEST(FuzzRegressionTest, JsonInputsGiveValidJsonOrAStatus) {
  for (const auto& [name, bytes] : regressions("fuzz_json")) {
    SCOPED_TRACE(name);
    const int status = fuzz_targets::exportJson(bytes);
    EXPECT_TRUE(status == 0 || status == 1 || status == 65) << status;
  }
}

TEST(FuzzRegressionTest, VersionFilesEndWithAStatus) {
  for (const auto& [name, bytes] : regressions("fuzz_sysversion")) {
    SCOPED_TRACE(name);
    const int status = fuzz_targets::reportVersionOf(bytes);
    EXPECT_TRUE(status == 0 || status == 1) << status;
  }
}

}  // namespace
