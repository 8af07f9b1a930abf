// The two property-list readers on their own, without the unarchiver: the binary reader
// opening an archive and reading every node it holds, and the XML reader building its node
// table.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/BenchInputs.h"
#include "foundation/plist/PropertyList.h"

namespace {

using foundation::NodeId;
using foundation::NodeKind;
using foundation::PropertyListDocument;

// Reads every node reachable from the root, each once per reference, with an explicit
// stack. Answers the number of nodes read; folds every value read into `sum` so that none
// of the reads can be optimised away.
std::size_t walkEveryNode(const PropertyListDocument& document, std::uint64_t& sum) {
  std::vector<NodeId> pending{document.root()};
  std::size_t nodes = 0;
  while (!pending.empty()) {
    NodeId node = pending.back();
    pending.pop_back();
    ++nodes;
    switch (document.kind(node)) {
      case NodeKind::Null:
        break;
      case NodeKind::Boolean:
        sum += document.boolean(node) ? 1 : 0;
        break;
      case NodeKind::Integer:
        sum += document.integer(node).bits;
        break;
      case NodeKind::Real:
      case NodeKind::Date:
        sum += static_cast<std::uint64_t>(document.real(node));
        break;
      case NodeKind::Data:
        sum += document.data(node).size();
        break;
      case NodeKind::String:
        sum += document.string(node).bytes.size();
        break;
      case NodeKind::Uid:
        sum += document.uid(node);
        break;
      case NodeKind::Array:
      case NodeKind::Set:
      case NodeKind::OrderedSet: {
        std::size_t count = document.count(node);
        for (std::size_t i = 0; i < count; ++i) pending.push_back(document.element(node, i));
        break;
      }
      case NodeKind::Dictionary: {
        std::size_t count = document.count(node);
        for (std::size_t i = 0; i < count; ++i) {
          pending.push_back(document.key(node, i));
          pending.push_back(document.value(node, i));
        }
        break;
      }
    }
  }
  return nodes;
}

void BM_BinaryReaderOpenAndWalk(benchmark::State& state) {
  std::span<const std::uint8_t> bytes = arcsift_bench::loadWorkload("M1.bplist", state);
  std::size_t nodes = 0;
  for (auto _ : state) {
    auto document = foundation::openBinaryPropertyList(bytes);
    std::uint64_t sum = 0;
    nodes = walkEveryNode(*document, sum);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * nodes));
  state.counters["nodes"] = static_cast<double>(nodes);
}
BENCHMARK(BM_BinaryReaderOpenAndWalk)->Unit(benchmark::kMillisecond);

void BM_XmlReaderParse(benchmark::State& state) {
  std::span<const std::uint8_t> bytes = arcsift_bench::loadWorkload("M2.xml.plist", state);
  for (auto _ : state) {
    auto document = foundation::openXmlPropertyList(bytes);
    benchmark::DoNotOptimize(document->root());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_XmlReaderParse)->Unit(benchmark::kMillisecond);

// The XML reader's node table walked once parsed: what every decode pass reads from it.
void BM_XmlReaderWalk(benchmark::State& state) {
  std::span<const std::uint8_t> bytes = arcsift_bench::loadWorkload("M2.xml.plist", state);
  if (bytes.empty()) return;
  auto document = foundation::openXmlPropertyList(bytes);
  std::size_t nodes = 0;
  for (auto _ : state) {
    std::uint64_t sum = 0;
    nodes = walkEveryNode(*document, sum);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * nodes));
  state.counters["nodes"] = static_cast<double>(nodes);
}
BENCHMARK(BM_XmlReaderWalk)->Unit(benchmark::kMillisecond);

}  // namespace
