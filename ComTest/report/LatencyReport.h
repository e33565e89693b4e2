// What a latency test and a reflector found, and the report the console gets of it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ComTest/report/LatencyStats.h"
#include "platform/Comm.h"

/// The round trips of one frame size, as reported.
struct TLatencySummary {
  unsigned FrameBytes = 0;
  std::uint64_t RoundTrips = 0;  // frames sent
  std::uint64_t Lost = 0;        // not back whole within the frame time-out
  std::uint64_t Wrong = 0;       // back whole, but not as sent
  std::uint64_t Timed = 0;       // back as sent: the samples of the figures
  bool Exact = true;             // the percentiles from every sample (else within 0.5 %)
  double MinUs = 0, MedianUs = 0, P90Us = 0, P99Us = 0, P999Us = 0, MaxUs = 0, MeanUs = 0;
  double LineUs = 0;  // the frame's own time on the line at the settings' rate
  std::vector<TLatencyBucket> Buckets;
};

/// Summary of Stats, with the counts and the frame's line time.
TLatencySummary Summarize(const TLatencyStats& Stats, unsigned FrameBytes,
                          std::uint64_t RoundTrips, std::uint64_t Lost, std::uint64_t Wrong,
                          double LineUs);

/// A latency test's totals.
struct TLatencyTotals {
  std::vector<TLatencySummary> Sizes;
  std::uint64_t LateBytes = 0;  // bytes that came while no frame awaited them
  std::uint64_t LateFrames = 0; // lost frames of which bytes came back after all, set aside
  double FrameTimeout = 1;      // seconds
  bool DriverKnown = false;
  platform::TLatencySetting Driver;
  std::string TtyName;          // for the advice on the latency timer: "ttyUSB0"
  bool LineTimed = false;       // the device paces its bytes, so the line share is real
  /// Any frame lost or wrong, or a byte that belonged to no frame.
  bool Faulty() const;
};

/// A reflector's totals.
struct TEchoTotals {
  std::uint64_t Received = 0, SentBack = 0;
  /// From each read's return to the return of the write that sent its bytes back.
  std::uint64_t Steps = 0;
  double MedianUs = 0, P99Us = 0, MaxUs = 0;
};

/// The driver's setting as the report names it: "latency timer 16 ms, low-latency flag off",
/// with only what the driver has.
std::string DriverLatencyText(const platform::TLatencySetting& Setting);

/// The console report of a latency test: per frame size the histogram (its own piece) and the
/// figures; then the driver's setting and, where the median is mostly its latency timer, what
/// to change.
std::vector<std::string> LatencyReportText(const TLatencyTotals& Totals);

/// The console report of a reflector.
std::string EchoReportText(const TEchoTotals& Totals);
