// The instruments of STATS: what the line can carry, the status line of a running test, the
// line errors, and the report's extra lines.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "ComTest/Thread.h"
#include "ComTest/report/TestResult.h"
#include "platform/Comm.h"

class TTestOutput;

/// The bits one byte takes on the line: start, data, parity and stop bits.
double FrameBits(const platform::DCB& Dcb);
/// The bytes per second that the settings let through: baud / FrameBits.
double NominalRate(const platform::DCB& Dcb);

/// Now less Base, counter by counter (a counter that went back counts 0).
platform::TLineErrorCounts Since(const platform::TLineErrorCounts& Now,
                                 const platform::TLineErrorCounts& Base);

/// The line errors as the report names them ("framing 0, parity 1, overrun 0, buffer overrun
/// 0, break 0"), or "not available".
std::string LineErrorsText(bool Available, const platform::TLineErrorCounts& Counts);

/// A running test's counts at one moment.
struct TStatsSample {
  double Elapsed = 0;  // seconds since the announcement
  std::uint64_t Sent = 0, Read = 0, Lost = 0, Wrong = 0;
  std::uint64_t Added = 0;  // shown when not 0
  bool LineErrorsAvailable = false;
  platform::TLineErrorCounts LineErrors;  // since the start of the test
};

/// One status line (no line end): elapsed time, bytes sent and read, the receive rate over the
/// last interval in bytes/s and as a share of Nominal (left out where Nominal is 0: a device
/// that does not pace), lost (and, when any, added) and wrong bytes, line errors.
std::string StatusLine(const TStatsSample& Now, double Rate, double Nominal);

/// The measured rate against the nominal one: a line for the report when they differ by more
/// than 5 %, else "".
std::string RateDeviation(double Measured, double Nominal);

/// The least a rate measured over Span is judged on: at least this many bytes over at least
/// this many seconds.
std::uint64_t RateMinBytes();
double RateMinSeconds(const TRateSpan& Span);
/// Span is enough to tell a rate within a couple of percent.
bool RateJudgeable(const TRateSpan& Span);
/// Why a rate measured over Span is not judged, for the report's RATE= line.
std::string RateNotJudgedText(const TRateSpan& Span);

/// Writes a status line every Interval seconds on Output until terminated: on a terminal
/// rewritten in place, otherwise one line each, so that a log reads well.
class TStatsThread : public TThread {
public:
  TStatsThread(std::function<TStatsSample()> Sample, int IntervalSeconds, double Nominal,
               TTestOutput& Output);
  ~TStatsThread() override;

protected:
  void Execute() override;

private:
  std::function<TStatsSample()> FSample;
  int FInterval;
  double FNominal;
  TTestOutput& FOutput;
};
