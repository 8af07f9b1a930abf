#include "foundation/MappedFile.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace foundation {
namespace {

// The guarded mappings. The handler reads this table and nothing else, so it needs no lock:
// a slot is published by storing its length, then its start, and withdrawn in the reverse
// order.
struct Region {
  std::atomic<std::uintptr_t> start{0};
  std::atomic<std::size_t> length{0};
};
constexpr std::size_t kRegions = 64;
Region gRegions[kRegions];

std::atomic<std::uint64_t> gChanges{0};
std::uintptr_t gPageSize = 4096;
struct sigaction gPrevious;

void onBusError(int signal, siginfo_t* info, void* context) {
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (Region& region : gRegions) {
    const std::uintptr_t start = region.start.load(std::memory_order_acquire);
    const std::size_t length = region.length.load(std::memory_order_acquire);
    if (start == 0 || address < start || address - start >= length) continue;
    // The file ends before this page now, so every page from here on is gone too.
    const std::uintptr_t from = address & ~(gPageSize - 1);
    void* zeros = ::mmap(reinterpret_cast<void*>(from), start + length - from, PROT_READ,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (zeros == MAP_FAILED) break;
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
  for (Region& region : gRegions) {
    std::size_t free = 0;
    if (!region.length.compare_exchange_strong(free, length, std::memory_order_acq_rel)) continue;
    region.start.store(start, std::memory_order_release);
    return true;
  }
  return false;
}

void unguard(std::uintptr_t start) {
  for (Region& region : gRegions) {
    if (region.start.load(std::memory_order_acquire) != start) continue;
    region.start.store(0, std::memory_order_release);
    region.length.store(0, std::memory_order_release);
    return;
  }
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
  unguard(reinterpret_cast<std::uintptr_t>(bytes));
  ::munmap(const_cast<std::uint8_t*>(bytes), length);
}

std::uint64_t mappedFileChanges() {
  return gChanges.load(std::memory_order_relaxed);
}

}  // namespace foundation
