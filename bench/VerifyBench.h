// The verification kernel's benchmarks (Google Benchmark), run inside the benchmark table.
#pragma once

#include <string>
#include <vector>

struct TKernelRate {
  std::string Name;  // as Google Benchmark names the run
  double BytesPerSecond;
};

/// Runs the benchmarks that benchmark::Initialize selected; one rate per run.
std::vector<TKernelRate> RunVerifyBenchmarks();

/// Runs the registered benchmarks whose names match Filter (null: those benchmark::Initialize
/// selected) and collects their bytes_per_second counters; a run that failed raises.
std::vector<TKernelRate> CollectRates(const char* Filter);
