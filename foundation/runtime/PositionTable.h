// Finds objects by value among the items of a collection: an open-addressing table of the
// items' 32-bit positions, hashed by valueHash and compared with isEqual, probed linearly
// and kept at most half full by doubling. Items are never removed, so no slot is ever
// cleared. valueHash is seeded and covers all that isEqual compares, so a probe passes only
// keys that collide by chance: the work stays linear in the items whatever the file holds,
// and the table counts the slots it examines (probes()) to show it.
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
#include <cstring>
#include <memory>

#include "foundation/runtime/Object.h"
#include "foundation/runtime/Values.h"

namespace foundation {

class PositionTable {
 public:
  static constexpr std::uint32_t kNoPosition = UINT32_MAX;

  bool built() const { return slots_ != nullptr; }

  // The slots examined by every lookup and insertion since the table was built, rebuilding
  // included: one per operation when no keys collide.
  std::uint64_t probes() const {
    std::uint64_t count;
    std::memcpy(&count, slots_.get() + 1, sizeof count);
    return count;
  }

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
    return table()[slotFor(key, keyAt)];
  }

  // Indexes the item at `position` (the count of items indexed so far), whose key equals
  // no other's, doubling the table first if it would pass half full.
  template <typename KeyAt>
  void add(std::size_t position, KeyAt keyAt) {
    if (2 * (position + 1) > slotCount()) {
      rehash(2 * slotCount(), position + 1, keyAt);
      return;
    }
    table()[emptySlotFor(*keyAt(position))] = static_cast<std::uint32_t>(position);
  }

 private:
  static constexpr std::size_t kMinimumSlots = 32;

  // The storage: log2 of the number of slots, the count of probes (two words), then the
  // slots: a collection that never builds a table pays one pointer.
  static constexpr std::size_t kHeaderWords = 3;
  int slotBits() const { return static_cast<int>(slots_[0]); }
  std::size_t slotCount() const { return std::size_t{1} << slotBits(); }
  std::uint32_t* table() const { return slots_.get() + kHeaderWords; }
  void countProbes(std::uint64_t count) const {
    count += probes();
    std::memcpy(slots_.get() + 1, &count, sizeof count);
  }
  // A key's first slot: the high bits of its hash times 2^64 / phi (Fibonacci hashing).
  std::size_t home(const NSObject& key) const {
    const std::uint64_t hash = valueHash(key);
    return static_cast<std::size_t>((hash * 0x9E3779B97F4A7C15ull) >> (64 - slotBits()));
  }
  template <typename KeyAt>
  std::size_t slotFor(const NSObject* key, KeyAt keyAt) const {
    const std::uint32_t* slots = table();
    const std::size_t mask = slotCount() - 1;
    std::size_t slot = home(*key);
    std::uint64_t examined = 1;
    while (slots[slot] != kNoPosition && !keyAt(slots[slot])->isEqual(key)) {
      slot = (slot + 1) & mask;
      ++examined;
    }
    countProbes(examined);
    return slot;
  }
  std::size_t emptySlotFor(const NSObject& key) const {
    const std::uint32_t* slots = table();
    const std::size_t mask = slotCount() - 1;
    std::size_t slot = home(key);
    std::uint64_t examined = 1;
    while (slots[slot] != kNoPosition) {
      slot = (slot + 1) & mask;
      ++examined;
    }
    countProbes(examined);
    return slot;
  }
  template <typename KeyAt>
  void rehash(std::size_t slotCount, std::size_t count, KeyAt keyAt) {
    const std::uint64_t probesBefore = built() ? probes() : 0;
    slots_ = std::make_unique<std::uint32_t[]>(slotCount + kHeaderWords);
    slots_[0] = static_cast<std::uint32_t>(std::countr_zero(slotCount));
    std::memcpy(slots_.get() + 1, &probesBefore, sizeof probesBefore);
    std::fill_n(table(), slotCount, kNoPosition);
    for (std::size_t i = 0; i < count; ++i) {
      table()[emptySlotFor(*keyAt(i))] = static_cast<std::uint32_t>(i);
    }
  }

  std::unique_ptr<std::uint32_t[]> slots_;  // null until built
};

}  // namespace foundation
