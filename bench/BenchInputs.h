// The inputs of the micro-benchmarks: archives that bench/generate.py wrote.
//
// The folder is $ARCSIFT_BENCH_WORKLOADS when set, else bench/workloads in the source tree.
// Each file is read once per process and kept for its whole life; callers get a view of
// its bytes, or nothing (and a message to skip with) when the file is missing.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <string>

namespace arcsift_bench {

// The bytes of workload file `name` (for example "M1.bplist"). When it cannot be read,
// marks `state` skipped with the command that makes it and answers an empty span.
std::span<const std::uint8_t> loadWorkload(const std::string& name, benchmark::State& state);

// The path of workload file `name`, for benchmarks that read the file themselves.
std::string workloadPath(const std::string& name);

}  // namespace arcsift_bench
