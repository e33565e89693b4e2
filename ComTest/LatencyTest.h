// The round-trip test: one frame out, wait until all of it is back and verified, time it, the
// next. Sequence numbers in the frames keep a late echo from being taken for the frame awaited.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "ComTest/report/LatencyReport.h"
#include "ComTest/report/TestResult.h"

class TComPort;
class TTestOutput;

/// Threads: Run on the test's main thread; Totals, Faults, Sent and Read from any.
class TLatencyTest {
public:
  /// Count: round trips of each size, in turn; 0 or below: the sizes take turns until MustStop.
  /// MustStop is asked between round trips and while one waits, at least every 50 ms: the
  /// round trip in progress is then dropped, counted neither way. Dots: a progress dot per
  /// hundred frames back as sent (STATS shows status lines instead).
  TLatencyTest(TComPort& Port, const std::vector<unsigned>& Sizes, std::int64_t Count,
               double FrameTimeoutSeconds, TTestOutput& Output, std::function<bool()> MustStop,
               bool Dots = true);

  void Run();

  /// The figures so far, for the report and the result file.
  TLatencyTotals Totals() const;
  std::vector<TFault> Faults(std::uint64_t& Omitted) const;
  std::uint64_t Sent() const { return FSent; }
  std::uint64_t Read() const { return FRead; }
  /// Bytes of wrong frames that differed, and bytes of lost frames that never came.
  std::uint64_t WrongBytes() const { return FWrongBytes; }
  std::uint64_t LostBytes() const { return FLostBytes; }

  /// The bytes of frame Sequence, of Size bytes with DataBits bits each: its first bytes carry
  /// the sequence number, DataBits bits in each, lowest first; the rest count on from it.
  static void FrameBytes(std::uint64_t Sequence, unsigned Size, unsigned DataBits,
                         std::uint8_t* Out);

private:
  struct TSize {
    unsigned Bytes;
    std::uint64_t RoundTrips = 0, Lost = 0, Wrong = 0;
    TLatencyStats Times;
  };
  using TClock = std::chrono::steady_clock;

  /// Frames lost in a row with not one byte back, after which the line counts as dead.
  static constexpr unsigned DeadFrames = 3;

  /// One frame out and back; false when MustStop cut it short.
  bool RoundTrip(TSize& Size);
  /// DeadFrames frames in a row brought nothing back: says so, and the test ends.
  bool LineDead();
  void Fault(const TFault& Fault, const std::string& Text);

  TComPort& FPort;
  TTestOutput& FOutput;
  const std::int64_t FCount;
  const std::chrono::nanoseconds FFrameTimeout;
  const std::function<bool()> FMustStop;
  const bool FDots;
  const unsigned FDataBits;
  const double FLineUsPerByte;

  mutable std::mutex FLock;  // guards FSizes, FFaults, FFaultsOmitted, FLateBytes
  std::vector<TSize> FSizes;
  std::vector<TFault> FFaults;
  std::uint64_t FFaultsOmitted = 0;
  std::uint64_t FLateBytes = 0;

  std::atomic<std::uint64_t> FSent{0}, FRead{0}, FWrongBytes{0}, FLostBytes{0};
  std::uint64_t FSequence = 0;
  bool FLateMayCome = false;  // a frame was lost: its bytes may still arrive
  unsigned FSilentLosses = 0;  // frames lost in a row with nothing back
  std::vector<std::uint8_t> FFrame, FBack, FRxBuf;
  std::uint64_t FTimedSinceDot = 0;
};
