// The position table over keys that a hash of less than their whole value would send to one
// slot: each key is found, an equal key at another address finds it, a key that is no key
// finds nothing, and the slots examined stay a small multiple of the operations.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/runtime/PlatformClasses.h"
#include "foundation/runtime/PositionTable.h"
#include "foundation/runtime/Values.h"

namespace {

using foundation::NSData;
using foundation::NSNumber;
using foundation::NSObject;
using foundation::PositionTable;

// Objects and the bytes that data objects view, kept alive for one family of keys.
struct Keys {
  std::vector<std::unique_ptr<std::vector<std::uint8_t>>> bytes;
  std::vector<std::unique_ptr<NSObject>> objects;

  NSObject* data(std::vector<std::uint8_t> content) {
    bytes.push_back(std::make_unique<std::vector<std::uint8_t>>(std::move(content)));
    objects.push_back(
        std::make_unique<NSData>(foundation::platformClasses().NSData, *bytes.back()));
    return objects.back().get();
  }
  NSObject* number(NSNumber::Type type, std::uint64_t bits) {
    objects.push_back(
        std::make_unique<NSNumber>(foundation::platformClasses().NSNumber, type, bits));
    return objects.back().get();
  }
};

// 200 bytes whose 64 first and 64 last bytes are zero, `i` in the middle.
std::vector<std::uint8_t> sameEnds(std::size_t i) {
  std::vector<std::uint8_t> bytes(200, 0);
  for (std::size_t at = 0; at < 8; ++at) bytes[96 + at] = static_cast<std::uint8_t>(i >> (8 * at));
  return bytes;
}

struct CollidingFamily {
  const char* name;
  // The i-th distinct key, made into `keys`; called twice per i for an equal probe.
  std::function<NSObject*(Keys& keys, std::size_t i)> make;
};

const CollidingFamily kFamilies[] = {
    {"data of one length alike at both ends",
     [](Keys& keys, std::size_t i) { return keys.data(sameEnds(i)); }},
    // Below 2^64 a double holds every 4096th integer: these round to few doubles.
    {"unsigned integers just below 2^64",
     [](Keys& keys, std::size_t i) {
       return keys.number(NSNumber::Type::Unsigned, ~std::uint64_t{0} - i);
     }},
    {"signed integers just above -2^63",
     [](Keys& keys, std::size_t i) {
       return keys.number(NSNumber::Type::Signed, (std::uint64_t{1} << 63) + i);
     }},
};

TEST(PositionTable, KeysThatShareTheirEndsOrTheirRoundedValueStayApartInLinearWork) {
  constexpr std::size_t kCount = 4096;
  for (const CollidingFamily& family : kFamilies) {
    SCOPED_TRACE(family.name);
    Keys keys;
    std::vector<NSObject*> stored;
    PositionTable table;
    const auto keyAt = [&stored](std::size_t i) { return stored[i]; };
    std::size_t operations = 0;
    for (std::size_t i = 0; i < kCount; ++i) {
      NSObject* key = family.make(keys, i);
      if (table.built()) {
        ASSERT_EQ(table.find(key, keyAt), PositionTable::kNoPosition) << i;
        ++operations;
      }
      stored.push_back(key);
      if (table.built()) {
        table.add(i, keyAt);
      } else if (stored.size() == 16) {
        table.build(stored.size(), keyAt);
      }
      ++operations;
    }
    for (std::size_t i = 0; i < kCount; ++i) {
      // An equal key that is another object.
      const NSObject* probe = family.make(keys, i);
      ASSERT_NE(probe, stored[i]);
      EXPECT_EQ(table.find(probe, keyAt), i) << i;
      ++operations;
    }
    EXPECT_EQ(table.find(family.make(keys, kCount), keyAt), PositionTable::kNoPosition);
    ++operations;
    // A table at most half full, under a hash that sets these keys apart, examines about
    // two slots per operation (the doublings add as many again); under a hash of the ends
    // or of the rounded value, every insertion passed the keys before it: millions of slots.
    EXPECT_LE(table.probes(), 8 * operations) << operations << " operations";
  }
}

TEST(PositionTable, FindsEqualKeysOfEveryFamilyThroughTheTable) {
  // Keys equal by value across types and addresses; each row's probe finds its key.
  Keys keys;
  constexpr std::uint64_t kMinusZero = std::uint64_t{1} << 63;
  const std::uint64_t one = std::bit_cast<std::uint64_t>(1.0);
  const std::uint64_t nan = std::bit_cast<std::uint64_t>(std::nan(""));
  const std::uint64_t otherNan = nan | 1;
  const std::uint64_t twoTo63 = std::bit_cast<std::uint64_t>(9223372036854775808.0);
  struct Row {
    NSObject* key;
    NSObject* probe;
  };
  const Row rows[] = {
      {keys.number(NSNumber::Type::Signed, 1), keys.number(NSNumber::Type::Real, one)},
      {keys.number(NSNumber::Type::Real, kMinusZero), keys.number(NSNumber::Type::Unsigned, 0)},
      {keys.number(NSNumber::Type::Real, nan), keys.number(NSNumber::Type::Real, otherNan)},
      {keys.number(NSNumber::Type::Unsigned, std::uint64_t{1} << 63),
       keys.number(NSNumber::Type::Real, twoTo63)},
      {keys.data(sameEnds(7)), keys.data(sameEnds(7))},
      {keys.data({}), keys.data({})},
  };
  std::vector<NSObject*> stored;
  for (const Row& row : rows) stored.push_back(row.key);
  // Padding that is no probe's equal: -1, and data of one length alike at both ends.
  stored.push_back(keys.number(NSNumber::Type::Signed, ~std::uint64_t{0}));
  for (std::size_t i = 100; i < 140; ++i) stored.push_back(keys.data(sameEnds(i)));
  PositionTable table;
  const auto keyAt = [&stored](std::size_t i) { return stored[i]; };
  table.build(stored.size(), keyAt);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(table.find(rows[i].probe, keyAt), i) << rows[i].probe->description();
  }
  // true is 1, the number; 2^64 - 1 is not -1.
  EXPECT_EQ(table.find(foundation::NSNumber::boolean(true), keyAt), 0u);
  EXPECT_EQ(table.find(keys.number(NSNumber::Type::Unsigned, ~std::uint64_t{0}), keyAt),
            PositionTable::kNoPosition);
}

}  // namespace
