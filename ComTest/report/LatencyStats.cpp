/*
 * Gathers round-trip times in nanoseconds and answers with figures in microseconds. Add keeps the
 * minimum, maximum, count and sum, up to MaxKept raw samples, a fine logarithmic histogram and a
 * coarse 1-2-5 one. PercentileUs takes its rank from the samples, sorted once on demand, while
 * Exact() holds, and otherwise from the middles of the fine buckets. Buckets lists the coarse
 * histogram from the minimum's bucket upwards, and HistogramText draws such a list as bars.
 */
#include "ComTest/report/LatencyStats.h"

#include <algorithm>
#include <cmath>

#include "ComTest/SysUtils.h"

namespace {

// The fine histogram: bucket I above 0 holds [1.01^(I-1), 1.01^I) nanoseconds, so that its
// middle is within half a percent of every sample in it.
constexpr double FineStep = 1.01;
constexpr std::size_t FineBuckets = 3200;  // up to an hour and more

// Bucket of Ns in the fine histogram. For example, 1000 ns gives floor(6.908 / 0.00995) + 1 = 695;
// 1 ns gives 1; anything past the last bucket stays in it.
std::size_t FineIndex(std::uint64_t Ns) {
  if (Ns == 0) return 0;
  const double I = std::floor(std::log(static_cast<double>(Ns)) / std::log(FineStep)) + 1;
  return std::min<std::size_t>(static_cast<std::size_t>(I), FineBuckets - 1);
}

// The geometric middle of the bucket, 1.01^(I-0.5), is within about half a percent of both edges.
double FineMiddleNs(std::size_t Index) {
  return Index == 0 ? 0 : std::pow(FineStep, static_cast<double>(Index) - 0.5);
}

/// The lower edge of shown bucket Index in microseconds: 0, then 1, 2, 5, 10, 20, 50 ...
double ShownFromUs(std::size_t Index) {
  if (Index == 0) return 0;
  static const double Steps[] = {1, 2, 5};
  // Index 1, 2 and 3 give 1, 2 and 5; index 4 gives 1 * 10^1 = 10.
  return Steps[(Index - 1) % 3] * std::pow(10.0, static_cast<double>((Index - 1) / 3));
}

// Walks up from 0. For example, 3500 ns is 3.5 us, which is below ShownFromUs(3) = 5, so it lands
// in bucket 2, [2, 5).
std::size_t ShownIndex(std::uint64_t Ns) {
  const double Us = static_cast<double>(Ns) / 1000;
  std::size_t Index = 0;
  while (Us >= ShownFromUs(Index + 1)) ++Index;
  return Index;
}

}  // namespace

void TLatencyStats::Add(std::uint64_t Ns) {
  FMin = FCount == 0 ? Ns : std::min(FMin, Ns);
  FMax = std::max(FMax, Ns);
  ++FCount;
  FSum += Ns;
  if (FSamples.size() < MaxKept) {
    // Remembers whether the kept samples came in ascending order, so that PercentileUs can skip
    // the sort.
    FSorted = FSorted && (FSamples.empty() || FSamples.back() <= Ns);
    FSamples.push_back(Ns);
  }
  if (FFine.empty()) FFine.resize(FineBuckets);
  ++FFine[FineIndex(Ns)];
  const std::size_t Shown = ShownIndex(Ns);
  // The coarse histogram grows only up to the highest bucket a sample has reached.
  if (FShown.size() <= Shown) FShown.resize(Shown + 1);
  ++FShown[Shown];
}

double TLatencyStats::MinUs() const { return static_cast<double>(FMin) / 1000; }
double TLatencyStats::MaxUs() const { return static_cast<double>(FMax) / 1000; }

double TLatencyStats::MeanUs() const {
  // The sum is divided as an integer, so the mean drops its fraction of a nanosecond.
  return FCount == 0 ? 0 : static_cast<double>(FSum / FCount) / 1000;
}

double TLatencyStats::PercentileUs(double Q) const {
  if (FCount == 0) return 0;
  // Nearest rank: 10 samples at Q 0.9 give rank 9, and at Q 0.999 give ceil(9.99) = 10. The clamp
  // turns Q 0 into rank 1.
  const std::uint64_t Rank =
      std::clamp<std::uint64_t>(static_cast<std::uint64_t>(std::ceil(Q * FCount)), 1, FCount);
  if (Exact()) {
    if (!FSorted) {
      std::sort(FSamples.begin(), FSamples.end());
      FSorted = true;
    }
    return static_cast<double>(FSamples[Rank - 1]) / 1000;
  }
  std::uint64_t Seen = 0;
  for (std::size_t I = 0; I < FFine.size(); ++I) {
    Seen += FFine[I];
    // Clamped to what was seen, so that the figure never leaves the samples' range.
    if (Seen >= Rank)
      return std::clamp(FineMiddleNs(I), static_cast<double>(FMin), static_cast<double>(FMax)) /
             1000;
  }
  // Only reached when the fine buckets hold fewer than Rank samples.
  return MaxUs();
}

std::vector<TLatencyBucket> TLatencyStats::Buckets() const {
  std::vector<TLatencyBucket> Buckets;
  if (FCount == 0) return Buckets;
  // Starting at the minimum's bucket leaves out the empty ones below it; empty buckets between the
  // minimum and the maximum still show, with 0.
  for (std::size_t I = ShownIndex(FMin); I < FShown.size(); ++I)
    Buckets.push_back({ShownFromUs(I), ShownFromUs(I + 1), FShown[I]});
  return Buckets;
}

std::string HistogramText(const std::string& Title, const std::vector<TLatencyBucket>& Buckets) {
  constexpr int BarWidth = 40;
  std::uint64_t Fullest = 0, All = 0;
  for (const TLatencyBucket& B : Buckets) {
    Fullest = std::max(Fullest, B.Count);
    All += B.Count;
  }
  std::string Text = Title + "\r\n";
  for (const TLatencyBucket& B : Buckets) {
    // A bucket that holds anything shows at least one mark, so that no sample goes unseen.
    const int Marks = Fullest == 0 ? 0
                      : B.Count == 0
                          ? 0
                          : std::max(1, static_cast<int>(std::lround(
                                            static_cast<double>(B.Count) * BarWidth / Fullest)));
    // Each bar is scaled to the fullest bucket. With a fullest of 200, a count of 100 gives 20
    // marks and a count of 1 gives round(0.2) = 0, raised to 1. The %-*s pads every bar to
    // BarWidth so that the counts line up.
    Text += Format("  %9.0f - %9.0f us |%-*s| %10llu %5.1f %%\r\n", B.FromUs, B.ToUs, BarWidth,
                   std::string(static_cast<std::size_t>(Marks), '#').c_str(),
                   static_cast<unsigned long long>(B.Count),
                   All == 0 ? 0.0 : 100.0 * static_cast<double>(B.Count) / All);
  }
  return Text;
}
