// One call of the library on a small archive, as a program that decodes the blobs of a
// database does it thousands of times: Document::fromBytes, and the JSON of the document.
// What a call costs beyond the decoding itself (threads, tables, pools) shows here.
#include <arcsift/arcsift.h>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/BenchInputs.h"

namespace {

std::span<const std::uint8_t> inputOf(const std::string& file, benchmark::State& state) {
  if (file != "contact.bplist") return arcsift_bench::loadWorkload(file, state);
  static const std::vector<std::uint8_t> example = [] {
    std::ifstream in(ARCSIFT_EXAMPLES "/contact.bplist", std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
  }();
  if (example.empty()) state.SkipWithError("examples/contact.bplist cannot be read");
  return example;
}

void BM_DocumentFromBytes(benchmark::State& state, const std::string& file) {
  std::span<const std::uint8_t> bytes = inputOf(file, state);
  if (bytes.empty()) return;
  for (auto _ : state) {
    arcsift::Document document = arcsift::Document::fromBytes(bytes);
    benchmark::DoNotOptimize(document.topCount());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_DocumentJson(benchmark::State& state, const std::string& file) {
  std::span<const std::uint8_t> bytes = inputOf(file, state);
  if (bytes.empty()) return;
  for (auto _ : state) {
    std::string json = arcsift::Document::fromBytes(bytes).json();
    benchmark::DoNotOptimize(json.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK_CAPTURE(BM_DocumentFromBytes, contact, std::string("contact.bplist"));
BENCHMARK_CAPTURE(BM_DocumentFromBytes, S1_6KB, std::string("S1.bplist"));
BENCHMARK_CAPTURE(BM_DocumentFromBytes, S2_57KB, std::string("S2.bplist"));
BENCHMARK_CAPTURE(BM_DocumentJson, contact, std::string("contact.bplist"));
BENCHMARK_CAPTURE(BM_DocumentJson, S1_6KB, std::string("S1.bplist"));
BENCHMARK_CAPTURE(BM_DocumentJson, S2_57KB, std::string("S2.bplist"));

}  // namespace
