// The seeded hashes: every byte and the length count, equal bytes anywhere hash alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/runtime/Hashing.h"
#include "tests/support/Subprocess.h"

namespace {

using foundation::hashBytes;
using foundation::hashText;
using foundation::hashWords;

// The key is drawn per process: this test, run again as a child process, hashes one text
// differently (two keys agree on it once in 2^64 runs). Told so by the environment, the child
// prints its hash and nothing else.
constexpr const char* kPrintHash = "ARCSIFT_TEST_PRINT_HASH";

TEST(Hashing, EachProcessHashesOneTextDifferently) {
  const std::string text = "the same text in every process";
  if (std::getenv(kPrintHash) != nullptr) {
    std::printf("hash %016llx\n", static_cast<unsigned long long>(hashText(text)));
    return;
  }
  char hash[32];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(hashText(text)));
  std::set<std::string> seen{hash};
  ::setenv(kPrintHash, "1", 1);
  for (int child = 0; child < 2; ++child) {
    test_support::ProcessOptions options;
    options.inheritEnvironment = true;
    const test_support::ProcessResult run = test_support::runProcess(
        "/proc/self/exe",
        {"hashing_tests", "--gtest_filter=Hashing.EachProcessHashesOneTextDifferently"}, options);
    ASSERT_TRUE(run.exited) << run.err;
    const std::size_t at = run.out.find("hash ");
    ASSERT_NE(at, std::string::npos) << run.out;
    seen.insert(run.out.substr(at + 5, 16));
  }
  ::unsetenv(kPrintHash);
  EXPECT_EQ(seen.size(), 3u) << "a hash key shared by two processes";
}

TEST(Hashing, EveryByteAndTheLengthCount) {
  // A text of 200 bytes, then each of its bytes changed in turn, then each of its prefixes:
  // all distinct hashes (by chance two would share one once in 2^48 runs).
  const std::string base(200, 'x');
  std::set<std::uint64_t> hashes{hashText(base)};
  std::size_t made = 1;
  for (std::size_t at = 0; at < base.size(); ++at) {
    std::string changed = base;
    changed[at] = 'y';
    hashes.insert(hashText(changed));
    ++made;
  }
  for (std::size_t length = 0; length < base.size(); ++length) {
    hashes.insert(hashText(std::string(length, 'x')));
    ++made;
  }
  // Zero bytes of different lengths, which a hash that pads with zeros would confuse.
  for (std::size_t length = 1; length <= 16; ++length) {
    hashes.insert(hashText(std::string(length, '\0')));
    ++made;
  }
  EXPECT_EQ(hashes.size(), made);
}

TEST(Hashing, EqualBytesAtDifferentAddressesHashAlike) {
  for (std::size_t length : {0, 1, 7, 8, 9, 64, 1000}) {
    std::vector<std::uint8_t> first(length), second(length + 3);
    for (std::size_t i = 0; i < length; ++i)
      first[i] = second[i + 3] = static_cast<std::uint8_t>(i * 31);
    EXPECT_EQ(hashBytes(first.data(), length), hashBytes(second.data() + 3, length)) << length;
    EXPECT_EQ(foundation::TextHash{}(
                  std::string_view(reinterpret_cast<const char*>(first.data()), length)),
              hashBytes(first.data(), length))
        << length;
  }
}

TEST(Hashing, WordSequencesOfDifferentLengthsDiffer) {
  const std::vector<std::uint64_t> zeros(4, 0), ones(4, 1);
  std::set<std::uint64_t> hashes;
  for (std::size_t length = 0; length <= 4; ++length) {
    hashes.insert(hashWords({zeros.data(), length}));
    hashes.insert(hashWords({ones.data(), length}));
  }
  EXPECT_EQ(hashes.size(), 9u);  // the two empty sequences are one
}

// Numbers a file chooses, all multiples of the bucket count: the identity hash puts them in
// one bucket, the seeded hash spreads them (the fullest of about 2,000 buckets holds a few;
// 32 or more comes by chance far less than once in 2^64 runs).
TEST(Hashing, WordHashSpreadsMultiplesOfTheBucketCount) {
  std::unordered_map<std::uint64_t, int, foundation::WordHash> map;
  map.reserve(2000);
  const std::uint64_t buckets = map.bucket_count();
  for (std::uint64_t i = 0; i < 2000; ++i) map.emplace(i * buckets, 0);
  ASSERT_EQ(map.bucket_count(), buckets);  // no rehash moved them
  std::size_t fullest = 0;
  for (std::size_t b = 0; b < map.bucket_count(); ++b)
    fullest = std::max(fullest, map.bucket_size(b));
  EXPECT_LT(fullest, 32u);
}

}  // namespace
