// The tree printer over a decoded graph, writing into a stream that discards its output:
// the walk, the key ordering and the leaf texts, without the cost of the write calls.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "arcsift/Delvix.h"
#include "arcsift/DelvixPrinting.h"
#include "bench/BenchInputs.h"
#include "foundation/archive/ArchiveBytes.h"
#include "foundation/archive/KeyedUnarchiver.h"
#include "foundation/io/OutputStream.h"

namespace {

void BM_PrintTree(benchmark::State& state, const std::string& file) {
  std::span<const std::uint8_t> bytes = arcsift_bench::loadWorkload(file, state);
  if (bytes.empty()) return;
  auto delvix = std::make_shared<arcsift::Delvix>();
  foundation::ObjectRef root = delvix->crackData(foundation::dataWithBytes(bytes));
  std::size_t written = 0;
  for (auto _ : state) {
    foundation::OutputStream out(foundation::OutputStream::kDiscard);
    arcsift::logYourself(root.object, out);
    out.flush();
    written = out.bytesWritten();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * written));
  state.counters["output_bytes"] = static_cast<double>(written);
}
BENCHMARK_CAPTURE(BM_PrintTree, binary, std::string("M1.bplist"))->Unit(benchmark::kMillisecond);

}  // namespace
