// Getting a large archive's bytes into memory: mapping the file against reading it into
// fresh storage, both with every page touched once, as a decode pass would. The file is in
// the page cache after the first run, as it is for a user who runs the program twice.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

#include "bench/BenchInputs.h"
#include "foundation/io/MappedFile.h"

namespace {

constexpr std::size_t kPage = 4096;

std::uint64_t touchEveryPage(const std::uint8_t* bytes, std::size_t length) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < length; i += kPage) sum += bytes[i];
  return sum;
}

// Opens the workload and answers its descriptor and size, or skips the benchmark.
int openWorkload(benchmark::State& state, std::size_t& length) {
  const std::string path = arcsift_bench::workloadPath("W1.bplist");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info = {};
  if (fd < 0 || ::fstat(fd, &info) != 0) {
    state.SkipWithError((path + " is missing: run bench/generate.py bench/workloads W1").c_str());
    if (fd >= 0) ::close(fd);
    return -1;
  }
  length = static_cast<std::size_t>(info.st_size);
  return fd;
}

void BM_FileInMemoryMapped(benchmark::State& state) {
  std::size_t length = 0;
  int fd = openWorkload(state, length);
  if (fd < 0) return;
  for (auto _ : state) {
    const std::uint8_t* bytes = foundation::mapFile(fd, length);
    if (bytes == nullptr) {
      state.SkipWithError("the system would not map the file");
      break;
    }
    benchmark::DoNotOptimize(touchEveryPage(bytes, length));
    foundation::unmapFile(bytes, length);
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * length));
}
BENCHMARK(BM_FileInMemoryMapped)->Unit(benchmark::kMillisecond);

void BM_FileInMemoryRead(benchmark::State& state) {
  std::size_t length = 0;
  int fd = openWorkload(state, length);
  if (fd < 0) return;
  for (auto _ : state) {
    std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[length]);
    std::size_t done = 0;
    while (done < length) {
      ssize_t got = ::pread(fd, bytes.get() + done, length - done, static_cast<off_t>(done));
      if (got <= 0) break;
      done += static_cast<std::size_t>(got);
    }
    benchmark::DoNotOptimize(touchEveryPage(bytes.get(), length));
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * length));
}
BENCHMARK(BM_FileInMemoryRead)->Unit(benchmark::kMillisecond);

}  // namespace
