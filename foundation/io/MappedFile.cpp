#include "foundation/io/MappedFile.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace foundation {
namespace {

// The guarded mappings. The handler reads this table and nothing else, so it needs no lock.
// Each slot is one word, so that a handler running at any moment sees a whole range or
// none, never the start of one mapping with the length of another: the start's 4 KiB unit
// in the high bits, the length in 4 KiB units (rounded up) in the low kLengthBits. A mapping
// that does not fit (a start above 2^48, a length of 1 TiB or more) is not guarded, and the
// caller reads the file instead.
constexpr unsigned kUnitShift = 12;
constexpr unsigned kLengthBits = 28;
constexpr std::uint64_t kLengthMask = (std::uint64_t{1} << kLengthBits) - 1;

struct Range {
  std::uintptr_t start;
  std::uintptr_t end;
};

// 0 for a start or length that a slot cannot hold (mmap never answers address 0).
std::uint64_t packRange(std::uintptr_t start, std::size_t length) {
  const std::uint64_t startUnit = start >> kUnitShift;
  const std::uint64_t units = (std::uint64_t{length} + (1u << kUnitShift) - 1) >> kUnitShift;
  if ((start & ((1u << kUnitShift) - 1)) != 0 || startUnit >> (64 - kLengthBits) != 0 ||
      units > kLengthMask || units == 0) {
    return 0;
  }
  return startUnit << kLengthBits | units;
}

Range unpackRange(std::uint64_t word) {
  const std::uintptr_t start = static_cast<std::uintptr_t>(word >> kLengthBits) << kUnitShift;
  return {start, start + (static_cast<std::uintptr_t>(word & kLengthMask) << kUnitShift)};
}

constexpr std::size_t kRegions = 64;
std::atomic<std::uint64_t> gRegions[kRegions];
// Beside each slot, whether its mapping lost pages under a reader: cleared before the slot
// is freed, so that the next mapping in it starts clean.
std::atomic<bool> gLostPages[kRegions];
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

std::atomic<std::uint64_t> gChanges{0};
std::uintptr_t gPageSize = 4096;
struct sigaction gPrevious;

void onBusError(int signal, siginfo_t* info, void* context) {
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (std::size_t slot = 0; slot < kRegions; ++slot) {
    const std::uint64_t word = gRegions[slot].load(std::memory_order_acquire);
    if (word == 0) continue;
    const Range range = unpackRange(word);
    if (address < range.start || address >= range.end) continue;
    // The file ends before this page now, so every page from here on is gone too.
    const std::uintptr_t from = address & ~(gPageSize - 1);
    void* zeros = ::mmap(reinterpret_cast<void*>(from), range.end - from, PROT_READ,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (zeros == MAP_FAILED) break;
    gLostPages[slot].store(true, std::memory_order_release);
    gChanges.fetch_add(1, std::memory_order_relaxed);
    return;  // the read is tried again, and finds zeros
  }
  // Not one of ours: what would have happened without this handler.
  if (gPrevious.sa_flags & SA_SIGINFO) {
    gPrevious.sa_sigaction(signal, info, context);
    return;
  }
  if (gPrevious.sa_handler != SIG_DFL && gPrevious.sa_handler != SIG_IGN) {
    gPrevious.sa_handler(signal);
    return;
  }
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  ::sigemptyset(&fallback.sa_mask);
  ::sigaction(SIGBUS, &fallback, nullptr);  // the fault repeats, and ends the process
}

bool installHandler() {
  static std::once_flag once;
  static bool installed = false;
  std::call_once(once, [] {
    long page = ::sysconf(_SC_PAGESIZE);
    if (page > 0) gPageSize = static_cast<std::uintptr_t>(page);
    struct sigaction action = {};
    action.sa_sigaction = onBusError;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    ::sigemptyset(&action.sa_mask);
    installed = ::sigaction(SIGBUS, &action, &gPrevious) == 0;
  });
  return installed;
}

bool guard(std::uintptr_t start, std::size_t length) {
  const std::uint64_t word = packRange(start, length);
  if (word == 0) return false;
  for (std::atomic<std::uint64_t>& region : gRegions) {
    std::uint64_t free = 0;
    if (region.compare_exchange_strong(free, word, std::memory_order_acq_rel)) return true;
  }
  return false;
}

// The slot that guards the mapping at `start`, or kRegions.
std::size_t slotOf(std::uintptr_t start, std::size_t length) {
  const std::uint64_t word = packRange(start, length);
  if (word == 0) return kRegions;
  for (std::size_t slot = 0; slot < kRegions; ++slot) {
    if (gRegions[slot].load(std::memory_order_acquire) == word) return slot;
  }
  return kRegions;
}

void unguard(std::uintptr_t start, std::size_t length) {
  const std::size_t slot = slotOf(start, length);
  if (slot == kRegions) return;
  gLostPages[slot].store(false, std::memory_order_release);
  gRegions[slot].store(0, std::memory_order_release);
}

}  // namespace

const std::uint8_t* mapFile(int fd, std::size_t length) {
  if (length == 0 || !installHandler()) return nullptr;
  void* memory = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (memory == MAP_FAILED) return nullptr;
  if (!guard(reinterpret_cast<std::uintptr_t>(memory), length)) {
    ::munmap(memory, length);
    return nullptr;
  }
  return static_cast<const std::uint8_t*>(memory);
}

void releaseMappedPages(const std::uint8_t* bytes, std::size_t length) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  length -= length % page;  // a mapping starts on a page
  if (length != 0) ::madvise(const_cast<std::uint8_t*>(bytes), length, MADV_DONTNEED);
}

void unmapFile(const std::uint8_t* bytes, std::size_t length) {
  unguard(reinterpret_cast<std::uintptr_t>(bytes), length);
  ::munmap(const_cast<std::uint8_t*>(bytes), length);
}

bool mappingLostPages(const std::uint8_t* bytes, std::size_t length) {
  const std::size_t slot = slotOf(reinterpret_cast<std::uintptr_t>(bytes), length);
  return slot != kRegions && gLostPages[slot].load(std::memory_order_acquire);
}

std::uint64_t mappedFileChanges() {
  return gChanges.load(std::memory_order_relaxed);
}

}  // namespace foundation
