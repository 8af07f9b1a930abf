// Asks the system to back a large region with transparent huge pages where it can: a region
// filled once from start to end (a file's bytes, a table built while parsing) then takes one
// fault per two megabytes instead of one per page. Only a hint: nothing changes when the
// system declines, and small regions are left alone.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace foundation {

inline void adviseHugePages(const void* start, std::size_t bytes) {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  auto begin = (reinterpret_cast<std::uintptr_t>(start) + kHugePage - 1) & ~(kHugePage - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(start) + bytes) & ~(kHugePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace foundation
