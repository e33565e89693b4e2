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
