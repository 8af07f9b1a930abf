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
#include <utility>
#include <vector>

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

namespace {

// An XML keyed archive whose root is one collection of class `className` in the indexed
// form, `count` elements (and, for a dictionary, as many keys) written in shuffled order.
std::string indexedArchive(const std::string& className, std::size_t count) {
  std::vector<std::size_t> order(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = i;
  std::uint64_t state = 2001;
  for (std::size_t i = count; i > 1; --i) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    std::swap(order[i - 1], order[(state >> 33) % i]);
  }
  const bool dictionary = className == "NSDictionary";
  std::string form = "<dict><key>$class</key><dict><key>CF$UID</key><integer>2</integer></dict>";
  for (std::size_t i : order) {
    const std::string n = std::to_string(i);
    if (dictionary) form += "<key>NS.key." + n + "</key><string>k" + n + "</string>";
    form += "<key>NS.object." + n + "</key><integer>" + n + "</integer>";
  }
  form += "</dict>";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
         "<key>$archiver</key><string>NSKeyedArchiver</string><key>$objects</key><array>"
         "<string>$null</string>" +
         form + "<dict><key>$classname</key><string>" + className +
         "</string><key>$classes</key><array><string>" + className +
         "</string></array></dict></array><key>$top</key><dict><key>root</key><dict>"
         "<key>CF$UID</key><integer>1</integer></dict></dict></dict></plist>";
}

// Decoding a collection stored in the indexed form, keys in any order: linear in the
// number of keys (the level's index answers each lookup that the in-order hint misses).
void BM_IndexedForm(benchmark::State& state, const std::string& className) {
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  const std::string xml = indexedArchive(className, count);
  std::shared_ptr<const foundation::ArchiveBytes> data =
      foundation::dataWithBytes({reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size()});
  for (auto _ : state) {
    auto delvix = std::make_shared<arcsift::Delvix>();
    foundation::ObjectRef root = delvix->crackData(data);
    benchmark::DoNotOptimize(root.object);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK_CAPTURE(BM_IndexedForm, array, std::string("NSArray"))
    ->RangeMultiplier(4)
    ->Range(1 << 10, 1 << 17)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_IndexedForm, dictionary, std::string("NSDictionary"))
    ->RangeMultiplier(4)
    ->Range(1 << 10, 1 << 17)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

}  // namespace
