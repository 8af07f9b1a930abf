// Finds objects by value among the items of a collection: an open-addressing table of the
// items' 32-bit positions, hashed by valueHash and compared with isEqual, probed linearly
// and kept at most half full by doubling. Items are never removed, so no slot is ever
// cleared.
//
// The table holds positions only; the collection owns the items and passes, to each call,
// `keyAt(position)`, the object that stands for the item at `position`. Keys of distinct
// positions are never equal. The table owns its slots on the heap: a collection in a zone
// that builds one hands itself to the zone to be destroyed (see ObjectZone::make).
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/runtime/Object.h"
#include "foundation/runtime/Values.h"

namespace foundation {

class PositionTable {
 public:
  static constexpr std::uint32_t kNoPosition = UINT32_MAX;

  bool built() const { return slots_ != nullptr; }

  // Indexes the first `count` items, whose keys are distinct, in a table at most half full.
  template <typename KeyAt>
  void build(std::size_t count, KeyAt keyAt) {
    std::size_t slotCount = kMinimumSlots;
    while (slotCount < 2 * count) slotCount *= 2;
    rehash(slotCount, count, keyAt);
  }

  // The position of the item whose key equals `key`, else kNoPosition.
  template <typename KeyAt>
  std::uint32_t find(const NSObject* key, KeyAt keyAt) const {
    return slots_[slotFor(key, keyAt)];
  }

  // Indexes the item at `position` (the count of items indexed so far), whose key equals
  // no other's, doubling the table first if it would pass half full.
  template <typename KeyAt>
  void add(std::size_t position, KeyAt keyAt) {
    if (2 * (position + 1) > slotCount_) {
      rehash(2 * slotCount_, position + 1, keyAt);
      return;
    }
    slots_[emptySlotFor(*keyAt(position))] = static_cast<std::uint32_t>(position);
  }

 private:
  static constexpr std::size_t kMinimumSlots = 32;

  // Fibonacci hashing spreads hashes that differ in their high bits only, and small
  // integers, over the whole table.
  std::size_t home(const NSObject& key) const {
    const auto hash = static_cast<std::uint64_t>(valueHash(key));
    return static_cast<std::size_t>((hash * 0x9E3779B97F4A7C15ull) >> (64 - slotBits_));
  }
  template <typename KeyAt>
  std::size_t slotFor(const NSObject* key, KeyAt keyAt) const {
    std::size_t slot = home(*key);
    while (slots_[slot] != kNoPosition && !keyAt(slots_[slot])->isEqual(key)) {
      slot = (slot + 1) & (slotCount_ - 1);
    }
    return slot;
  }
  std::size_t emptySlotFor(const NSObject& key) const {
    std::size_t slot = home(key);
    while (slots_[slot] != kNoPosition) slot = (slot + 1) & (slotCount_ - 1);
    return slot;
  }
  template <typename KeyAt>
  void rehash(std::size_t slotCount, std::size_t count, KeyAt keyAt) {
    slots_ = std::make_unique<std::uint32_t[]>(slotCount);
    std::fill_n(slots_.get(), slotCount, kNoPosition);
    slotCount_ = slotCount;
    slotBits_ = std::countr_zero(slotCount);
    for (std::size_t i = 0; i < count; ++i) {
      slots_[emptySlotFor(*keyAt(i))] = static_cast<std::uint32_t>(i);
    }
  }

  std::unique_ptr<std::uint32_t[]> slots_;
  std::size_t slotCount_ = 0;  // a power of two once built
  int slotBits_ = 0;           // log2 of slotCount_
};

}  // namespace foundation
