// The cracker: decoding a generated archive whose four record classes the process lacks.
//
// Placeholder classes are registered process-wide and never removed, so only the first
// crack of an archive in a process restarts (once per missing class); every later crack
// finds the classes and decodes in one pass. These benchmarks crack once before timing and
// so measure that steady state: one decode pass. The cost of the restarts themselves is
// what bench/run's W3 workload shows, each run being a fresh process.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "arcsift/Delvix.h"
#include "bench/BenchInputs.h"
#include "foundation/archive/ArchiveBytes.h"
#include "foundation/archive/KeyedUnarchiver.h"

namespace {

// Cracks `data` once to register its missing classes. Answers the passes that the first
// crack of `file` in this process took: the library calls a benchmark several times, and
// only the first call meets missing classes.
std::size_t warmUp(const std::string& file,
                   const std::shared_ptr<const foundation::ArchiveBytes>& data) {
  static std::map<std::string, std::size_t> firstPasses;
  auto delvix = std::make_shared<arcsift::Delvix>();
  foundation::ObjectRef root = delvix->crackData(data);
  return firstPasses.try_emplace(file, delvix->decodePasses()).first->second;
}

// Everything the program does before printing: copy the bytes, parse them, decode.
void BM_CrackFromBytes(benchmark::State& state, const std::string& file) {
  std::span<const std::uint8_t> bytes = arcsift_bench::loadWorkload(file, state);
  if (bytes.empty()) return;
  std::size_t firstPasses = warmUp(file, foundation::dataWithBytes(bytes));
  std::size_t passes = 0;
  for (auto _ : state) {
    auto delvix = std::make_shared<arcsift::Delvix>();
    foundation::ObjectRef root = delvix->crackData(foundation::dataWithBytes(bytes));
    benchmark::DoNotOptimize(root.object);
    passes = delvix->decodePasses();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["first_crack_passes"] = static_cast<double>(firstPasses);
  state.counters["passes"] = static_cast<double>(passes);
}
BENCHMARK_CAPTURE(BM_CrackFromBytes, binary, std::string("M1.bplist"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CrackFromBytes, xml, std::string("M2.xml.plist"))
    ->Unit(benchmark::kMillisecond);

// One decode pass over a document parsed already (the bytes object caches it), with the
// pass's objects freed at the end of each iteration: what each restart costs.
void BM_DecodePass(benchmark::State& state, const std::string& file) {
  std::span<const std::uint8_t> bytes = arcsift_bench::loadWorkload(file, state);
  if (bytes.empty()) return;
  std::shared_ptr<const foundation::ArchiveBytes> data = foundation::dataWithBytes(bytes);
  warmUp(file, data);
  std::size_t zoneBytes = 0;
  for (auto _ : state) {
    auto delvix = std::make_shared<arcsift::Delvix>();
    foundation::ObjectRef root = delvix->crackData(data);
    benchmark::DoNotOptimize(root.object);
    zoneBytes = root.zone->bytesAllocated();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["zone_bytes"] = static_cast<double>(zoneBytes);
}
BENCHMARK_CAPTURE(BM_DecodePass, binary, std::string("M1.bplist"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecodePass, xml, std::string("M2.xml.plist"))->Unit(benchmark::kMillisecond);

}  // namespace
