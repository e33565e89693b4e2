// Round-trip times: every sample kept for exact percentiles, and the log-spaced buckets that
// the histogram shows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

/// One bucket of the shown histogram: the times from FromUs up to (not including) ToUs.
struct TLatencyBucket {
  double FromUs = 0, ToUs = 0;
  std::uint64_t Count = 0;
};

/// The times of one frame size. Not thread-safe: the test guards it.
class TLatencyStats {
public:
  /// Samples beyond this many (32 MB of them) are counted in a fine histogram only, and the
  /// percentiles then come from it: within half a percent of the value.
  static constexpr std::size_t MaxKept = std::size_t(1) << 22;

  void Add(std::uint64_t Nanoseconds);
  std::uint64_t Count() const { return FCount; }
  /// Every sample is kept: the percentiles are exact (nearest rank).
  bool Exact() const { return FSamples.size() == FCount; }
  /// In microseconds; 0 without samples.
  double MinUs() const;
  double MaxUs() const;
  double MeanUs() const;
  /// The Q-th quantile (0 < Q <= 1) by nearest rank: the smallest sample with at least Q of
  /// all at or below it. In microseconds; 0 without samples.
  double PercentileUs(double Q) const;
  /// The histogram in 1-2-5 buckets per decade of microseconds (a first one below 1 us), from
  /// the bucket of the shortest time to that of the longest; empty without samples.
  std::vector<TLatencyBucket> Buckets() const;

private:
  std::uint64_t FCount = 0, FMin = 0, FMax = 0;
  long double FSum = 0;
  mutable std::vector<std::uint64_t> FSamples;
  mutable bool FSorted = true;
  std::vector<std::uint64_t> FFine;  // by FineIndex, for the samples beyond MaxKept too
  std::vector<std::uint64_t> FShown;  // by ShownIndex
};

/// The histogram as lines for a terminal: each bucket's range, a bar scaled to the fullest
/// bucket, the count and its share. Title heads it.
std::string HistogramText(const std::string& Title, const std::vector<TLatencyBucket>& Buckets);
