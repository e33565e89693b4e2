// The verification on its own, with Google Benchmark: received reads compared with the expected
// data that the sender would have published, its verdicts shown as the receiver shows them.
#include "bench/VerifyBench.h"

#include <benchmark/benchmark.h>

#include <numeric>
#include <stdexcept>

#include "ComTest/ReadingThread.h"
#include "ComTest/TestOutput.h"
#include "ComTest/checks/ExpectedData.h"
#include "ComTest/checks/Verification.h"
#include "ComTest/report/Progress.h"
#include "platform/Platform.h"

using namespace platform;

namespace {

/// Shows the verification's verdicts, as the receiver does, without keeping its faults.
class TShown : public TCheckListener {
public:
  explicit TShown(TProgress& Progress) : FProgress(Progress) {}
  void Fault(const TFault& Fault) override { FProgress.Fault(Fault); }
  void FaultsOmitted(std::uint64_t) override {}
  void Block(bool Clean) override { FProgress.Checked(Clean); }

private:
  TProgress& FProgress;
};

/// The SEND=0,255 stream: byte i of the expected data is i mod 256. With LossEvery above 0,
/// expected byte LossEvery-1 of every LossEvery never arrives. One iteration is one period of
/// both patterns, handed over in reads of the receiver's largest size.
void BM_CompareReceived(benchmark::State& State) {
  const unsigned LossEvery = static_cast<unsigned>(State.range(0));
  const unsigned Period = LossEvery == 0 ? 1024 * 256 : std::lcm(256u, LossEvery) * 4;
  std::vector<std::uint8_t> Pattern(256), Received;
  std::iota(Pattern.begin(), Pattern.end(), 0);
  for (unsigned I = 0; I < Period; ++I)
    if (LossEvery == 0 || I % LossEvery != LossEvery - 1) Received.push_back(static_cast<std::uint8_t>(I));
  std::uint64_t Lost = 0, Wrong = 0;
  {
    TPatternData Expected(Pattern);
    TTextOutput Output;
    TProgress Progress(Output, GetStdHandle(STD_OUTPUT_HANDLE), TProgressStyle());
    TShown Shown(Progress);
    TVerification Verification(Expected, Shown, [] { return false; });
    for (auto _ : State) {
      // The sender's side is a count: published as the sender would, before the bytes go out.
      Expected.Publish(nullptr, Period);
      for (std::size_t K = 0; K < Received.size(); K += TReadingThread::ReadSize) {
        const unsigned N = static_cast<unsigned>(
            std::min<std::size_t>(TReadingThread::ReadSize, Received.size() - K));
        Verification.Take(Received.data() + K, N);
        Progress.Flush();
      }
    }
    Lost = Verification.Lost();
    Wrong = Verification.Wrong();
    State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations() * Received.size()));
    Expected.End();
  }
  const std::uint64_t WantLost = LossEvery == 0 ? 0 : State.iterations() * (Period / LossEvery);
  // The last period's final loss is found only with the next byte, which never comes.
  if (Wrong != 0 || (Lost != WantLost && Lost + 1 != WantLost))
    State.SkipWithError("the verification found other faults than the losses injected");
}
BENCHMARK(BM_CompareReceived)->ArgName("loss_every")->Arg(0)->Arg(1000);

class TCollector : public benchmark::BenchmarkReporter {
public:
  explicit TCollector(std::vector<TKernelRate>& Rates) : FRates(Rates) {}
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& Runs) override {
    for (const Run& R : Runs) {
      if (R.error_occurred) throw std::runtime_error(R.benchmark_name() + ": " + R.error_message);
      const auto It = R.counters.find("bytes_per_second");
      FRates.push_back({R.benchmark_name(), It == R.counters.end() ? 0 : It->second.value});
    }
  }

private:
  std::vector<TKernelRate>& FRates;
};

}  // namespace

std::vector<TKernelRate> CollectRates(const char* Filter) {
  std::vector<TKernelRate> Rates;
  TCollector Collector(Rates);
  if (Filter)
    benchmark::RunSpecifiedBenchmarks(&Collector, Filter);
  else
    benchmark::RunSpecifiedBenchmarks(&Collector);
  return Rates;
}

std::vector<TKernelRate> RunVerifyBenchmarks() { return CollectRates(nullptr); }
