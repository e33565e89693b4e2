// The test's totals at its end, and the report the console gets of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ComTest/report/LatencyReport.h"
#include "ComTest/report/TestResult.h"
#include "platform/Comm.h"

/// The counts of a test, taken once at its end (once the receiver has stopped or its grace is
/// over): the console report, the result file and the exit code are all made from them.
struct TTestTotals {
  std::uint64_t Sent = 0, Read = 0, Wrong = 0, Lost = 0;
  std::uint64_t Added = 0;       // bytes that arrived beyond what was sent
  // A slip found in a pattern that repeats every SlipPeriod bytes: its size is known only
  // modulo that (0: none such); Reconciled: Lost and Added agree with the bytes sent and read.
  std::uint64_t SlipPeriod = 0;
  bool Reconciled = false;
  std::uint64_t BitErrors = 0, BitsChecked = 0, Resyncs = 0;
  // A read test that checks a stream: the bytes short of its COUNT when it ended before it, and
  // (without a COUNT) whether it checked nothing at all. Either is a fault.
  std::uint64_t Missing = 0;
  bool NothingChecked = false;
  // PAIR: a fault was found and the first bytes received were this end's own stream: the port
  // is looped back to itself.
  bool OwnStream = false;
  bool LineErrorsAvailable = false;
  platform::TLineErrorCounts LineErrors;  // since the start of the test
  double Duration = 0;                    // seconds from the announcement to the end
  double NominalRate = 0;                 // bytes/s that the settings give
  bool RateMeasured = false;
  double MeasuredRate = 0;                // bytes/s while data flowed
  // Data flowed over too little to tell a rate (RateJudgeable): RateMeasured is then false.
  bool RateNotJudged = false;
  TRateSpan RateSpan;
  std::vector<TFault> Faults;             // the first TTestResult::MaxFaults
  std::uint64_t FaultsOmitted = 0;
  bool OutputClosed = false;              // the reader of the received data went away
  bool HasLatency = false;                // LATENCY: the round trips, in place of the counts
  TLatencyTotals Latency;
  bool HasEcho = false;                   // ECHO: what was reflected
  TEchoTotals Echo;
  bool HasBreaks = false;                 // BREAK: the breaks sent, received as LineErrors.Break
  std::uint64_t BreaksSent = 0;
  bool HasOvershoot = false;              // SLOWREAD with XON=ON: the XOFFs the receiver sent
  TXoffOvershoot Overshoot;
};

/// What the report holds beside the counts, as the command line and the port decide it.
struct TReportShape {
  bool Verified = false;       // ERR or a stream checked: BYTES WRONG
  bool StreamChecked = false;  // against the stream's own pattern: bit errors, BER, resyncs
  bool Stats = false;          // STATS: lost, line errors, duration and rate
  bool CheckErrors = false;    // ERR: with STATS, the bytes lost too
  bool LineTimed = false;      // the line runs at its rate: the measured rate is compared
};

/// The driver counted line errors during the test, beyond the breaks the test itself sent.
bool LineErrorsCounted(const TTestTotals& Totals);

/// A read test that checks a stream ended short of its COUNT, or checked nothing.
bool ReadTestShort(const TTestTotals& Totals);

/// BREAK: the receiver counted fewer breaks than were sent.
bool BreaksMissing(const TTestTotals& Totals);

/// The console report, in the pieces it is written in (each one write).
std::vector<std::string> ReportText(const TTestTotals& Totals, const TReportShape& Shape);
