// ECHO: the far end of a test. What arrives goes straight back, unchanged, so that a zavo at
// the near end can run a verified or a latency test through a cable or a network port.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "ComTest/report/LatencyReport.h"
#include "ComTest/report/LatencyStats.h"

class TComPort;
class TTestOutput;

/// Threads: Run on the test's main thread; Totals from any.
class TReflector {
public:
  /// Count: the bytes to send back; 0 or below: until MustStop, which is asked at least every
  /// 50 ms. Dots: a progress dot per block of bytes sent back.
  TReflector(TComPort& Port, std::int64_t Count, TTestOutput& Output,
             std::function<bool()> MustStop, bool Dots = true);

  void Run();
  TEchoTotals Totals() const;
  std::uint64_t Received() const { return FReceived; }
  std::uint64_t SentBack() const { return FSentBack; }

  /// The most one read takes, and so the most one write sends back.
  static constexpr unsigned ReadSize = 4096;

private:
  TComPort& FPort;
  TTestOutput& FOutput;
  const std::int64_t FCount;
  const std::function<bool()> FMustStop;
  const bool FDots;
  std::atomic<std::uint64_t> FReceived{0}, FSentBack{0};
  mutable std::mutex FLock;  // guards FDelays
  TLatencyStats FDelays;
  std::vector<std::uint8_t> FBuffer;
};
