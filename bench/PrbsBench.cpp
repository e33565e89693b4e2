// The checker on clean data as the receiver would hand it over, and the generator as the
// sender would fill its blocks, with Google Benchmark.
#include "bench/PrbsBench.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "ComTest/checks/Prbs.h"
#include "bench/VerifyBench.h"

namespace {

constexpr std::size_t ReadSize = 64 * 1024;       // the receiver's largest read
constexpr std::size_t StreamSize = 16 * 1024 * 1024;  // past the caches, as a long run goes

/// One iteration checks a fresh stream of 16 MB from its start, in reads of 64 KB; the run
/// fails unless every character after the synchronising ones is checked and clean.
void CheckClean(benchmark::State& State) {
  const int Order = static_cast<int>(State.range(0));
  const unsigned DataBits = static_cast<unsigned>(State.range(1));
  std::vector<std::uint8_t> Stream(StreamSize);
  TPrbsGenerator(Order, DataBits).Fill(Stream.data(), Stream.size());
  const std::uint64_t Seed = (Order + DataBits - 1) / DataBits;
  for (auto _ : State) {
    TPrbsChecker Checker(Order, DataBits);
    for (std::size_t K = 0; K < Stream.size(); K += ReadSize)
      Checker.Check(Stream.data() + K, std::min(ReadSize, Stream.size() - K));
    Checker.Finish();
    if (Checker.BitErrors() != 0 || Checker.Resyncs() != 0 ||
        Checker.BitsChecked() != (Stream.size() - Seed) * DataBits) {
      State.SkipWithError("the checker found faults in clean data");
      break;
    }
  }
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations() * Stream.size()));
}

/// The sender's side: blocks of 4096 characters, the size of a transmit queue.
void Fill(benchmark::State& State) {
  TPrbsGenerator Gen(static_cast<int>(State.range(0)), static_cast<unsigned>(State.range(1)));
  std::vector<std::uint8_t> Block(4096);
  for (auto _ : State) {
    Gen.Fill(Block.data(), Block.size());
    benchmark::DoNotOptimize(Block.data());
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations() * Block.size()));
}

std::string MBps(double BytesPerSecond) {
  char Buf[64];
  std::snprintf(Buf, sizeof Buf, "%.1f MB/s", BytesPerSecond / 1e6);
  return Buf;
}

}  // namespace

std::vector<TPrbsRow> PrbsRows() {
  std::cerr << "7: PRBS checker and generator (Google Benchmark)" << std::endl;
  // Registered only here, so that the verification kernel's row does not run them.
  benchmark::RegisterBenchmark("BM_PrbsCheck", CheckClean)
      ->ArgNames({"order", "data_bits"})
      ->Args({15, 8})
      ->Args({31, 8})
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_PrbsFill", Fill)
      ->ArgNames({"order", "data_bits"})
      ->Args({31, 8})
      ->Args({31, 7});
  const std::vector<TKernelRate> Rates = CollectRates("^BM_Prbs");
  std::vector<TPrbsRow> Rows;
  for (const TKernelRate& R : Rates) {
    const bool IsCheck = R.Name.find("BM_PrbsCheck") == 0;
    const auto Arg = [&R](const std::string& Key) {
      const std::size_t At = R.Name.find(Key + ":") + Key.size() + 1;
      return R.Name.substr(At, R.Name.find('/', At) - At);
    };
    const double Goal = IsCheck ? 100e6 : 300e6;
    Rows.push_back({std::string(IsCheck ? "PRBS checker, clean " : "PRBS generator, ") + "PRBS" +
                        Arg("order") + " at " + Arg("data_bits") + " data bits",
                    MBps(R.BytesPerSecond), IsCheck ? ">= 100 MB/s" : ">= 300 MB/s",
                    R.BytesPerSecond >= Goal});
  }
  return Rows;
}
