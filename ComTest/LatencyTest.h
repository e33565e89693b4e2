// The round-trip test: one frame out, wait until all of it is back and verified, time it, the
// next. Sequence numbers in the frames keep a late echo from being taken for the frame awaited.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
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
  /// A lost frame whose bytes from Next on may still come back.
  struct TLateFrame {
    std::uint64_t Sequence = 0;
    std::vector<std::uint8_t> Bytes;
    unsigned Next = 0;
    bool Seen = false;  // some of its bytes came late: counted in FLateFrames
  };
  /// How far the bytes read match a late frame.
  struct TLateMatch {
    std::size_t Frame = 0;  // in FLate
    unsigned Length = 0;    // bytes that match its bytes from Next on; 0: none matches
    bool Claims = false;  // enough to tell it: as many as the sequence number takes, or its rest
    bool Open = false;    // every byte read matched, and more of it may follow
  };
  using TClock = std::chrono::steady_clock;

  /// Frames lost in a row with not one byte back, after which the line counts as dead.
  static constexpr unsigned DeadFrames = 3;
  /// The lost frames whose late bytes are looked for: the latest ones. More would only let a
  /// changed byte of a short frame pass for a late echo.
  static constexpr std::size_t LateFramesKept = 8;

  /// One frame out and back; false when MustStop cut it short.
  bool RoundTrip(TSize& Size);
  /// Tells apart the bytes in FPending for the frame awaited (FFrame, N bytes, Have of them
  /// back): its own go to FBack, a late frame's and strays to Late. Stops at bytes that the
  /// next read must tell apart, unless Final.
  void Sort(unsigned N, unsigned& Have, std::uint64_t& Late, bool Final);
  /// The late frame that the Count bytes at Data match furthest.
  TLateMatch MatchLate(const std::uint8_t* Data, std::size_t Count);
  /// Sets Match's bytes aside as its frame's.
  void TakeLate(const TLateMatch& Match);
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

  mutable std::mutex FLock;  // guards FSizes, FFaults, FFaultsOmitted, FLateBytes, FLateFrames
  std::vector<TSize> FSizes;
  std::vector<TFault> FFaults;
  std::uint64_t FFaultsOmitted = 0;
  std::uint64_t FLateBytes = 0;
  std::uint64_t FLateFrames = 0;  // lost frames of which bytes came back after all

  std::atomic<std::uint64_t> FSent{0}, FRead{0}, FWrongBytes{0}, FLostBytes{0};
  std::uint64_t FSequence = 0;
  bool FLateMayCome = false;  // a frame was lost: its bytes may still arrive
  unsigned FSilentLosses = 0;  // frames lost in a row with nothing back
  std::vector<std::uint8_t> FFrame, FBack, FRxBuf;
  std::vector<std::uint8_t> FPending;  // bytes read and not yet told apart
  std::deque<TLateFrame> FLate;        // the lost frames looked for, the latest last
  std::uint64_t FTimedSinceDot = 0;
};
