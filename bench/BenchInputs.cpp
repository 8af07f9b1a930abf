#include "bench/BenchInputs.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <vector>

namespace arcsift_bench {

namespace {

std::string workloadFolder() {
  const char* override = std::getenv("ARCSIFT_BENCH_WORKLOADS");
  return override != nullptr && *override != '\0' ? override : ARCSIFT_BENCH_WORKLOADS;
}

}  // namespace

std::string workloadPath(const std::string& name) {
  return workloadFolder() + "/" + name;
}

std::span<const std::uint8_t> loadWorkload(const std::string& name, benchmark::State& state) {
  // Files stay loaded for the process, so a benchmark repeated by the library reads its
  // input once and every repetition measures the same bytes.
  static std::mutex mutex;
  static std::map<std::string, std::vector<std::uint8_t>> loaded;
  std::lock_guard lock(mutex);
  auto found = loaded.find(name);
  if (found == loaded.end()) {
    std::string path = workloadPath(name);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::string stem = name.substr(0, name.find('.'));
      state.SkipWithError(
          (path + " is missing: run bench/generate.py bench/workloads " + stem).c_str());
      return {};
    }
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    found = loaded.emplace(name, std::move(bytes)).first;
  }
  return found->second;
}

}  // namespace arcsift_bench
