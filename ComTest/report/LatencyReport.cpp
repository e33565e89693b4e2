/*
 * Turns what a latency test and a reflector measured into console text. Summarize copies a
 * TLatencyStats' counts and percentiles into one TLatencySummary per frame size. LatencyReportText
 * then gives, per size, a histogram piece when there are buckets and a figures piece that ends
 * with the line share. It closes with one tail piece: the frame time-out, the late frames and
 * bytes, and the driver's latency setting with advice when its timer seems to make up the median.
 * Faulty gives the verdict from the same totals, and EchoReportText reports a reflector's counts
 * and echo delays.
 */
#include "ComTest/report/LatencyReport.h"

#include "ComTest/SysUtils.h"

namespace {

// Picks the word from N alone: 1 gives "1 byte" and 16 gives "16 bytes"; a caller that wants one
// word for both passes it twice.
std::string Plural(std::uint64_t N, const char* One, const char* Many) {
  return Format("%llu %s", static_cast<unsigned long long>(N), N == 1 ? One : Many);
}

std::string Figures(const TLatencySummary& S) {
  // With no timed sample every figure is zero, so none is printed.
  if (S.Timed == 0) return "none came back as sent";
  return Format("min %.1f, median %.1f, 90 %% %.1f, 99 %% %.1f, 99.9 %% %.1f, max %.1f, "
                "mean %.1f (%s)",
                S.MinUs, S.MedianUs, S.P90Us, S.P99Us, S.P999Us, S.MaxUs, S.MeanUs,
                S.Exact ? "exact: every sample kept"
                        : "from a histogram of 1 % steps: within 0.5 % of the value");
}

std::string LineShare(const TLatencySummary& S, bool LineTimed) {
  std::string Text = Format("LINE SHARE US=\t%.1f", S.LineUs);
  if (!LineTimed)
    return Text + " (at the settings' rate; this device does not pace its bytes, so none of "
                  "the time is the line's)\r\n";
  // A zero median would divide by zero, so the share is left out. For example, LineUs 86.8 against
  // a median of 1000 gives 8.7 %.
  if (S.Timed == 0 || S.MedianUs <= 0) return Text + "\r\n";
  return Text + Format(" (%.1f %% of the median: the rest is the driver's, the adapter's and "
                       "the host's)\r\n",
                       100 * S.LineUs / S.MedianUs);
}

}  // namespace

// Timed is the number of samples Stats holds, which can be below RoundTrips by the lost and wrong
// frames; each percentile is a separate PercentileUs call.
TLatencySummary Summarize(const TLatencyStats& Stats, unsigned FrameBytes,
                          std::uint64_t RoundTrips, std::uint64_t Lost, std::uint64_t Wrong,
                          double LineUs) {
  TLatencySummary S;
  S.FrameBytes = FrameBytes;
  S.RoundTrips = RoundTrips;
  S.Lost = Lost;
  S.Wrong = Wrong;
  S.Timed = Stats.Count();
  S.Exact = Stats.Exact();
  S.MinUs = Stats.MinUs();
  S.MedianUs = Stats.PercentileUs(0.5);
  S.P90Us = Stats.PercentileUs(0.9);
  S.P99Us = Stats.PercentileUs(0.99);
  S.P999Us = Stats.PercentileUs(0.999);
  S.MaxUs = Stats.MaxUs();
  S.MeanUs = Stats.MeanUs();
  S.LineUs = LineUs;
  S.Buckets = Stats.Buckets();
  return S;
}

// LateFrames is not consulted here; only late bytes and lost or wrong frames make the test faulty.
bool TLatencyTotals::Faulty() const {
  if (LateBytes > 0) return true;
  for (const TLatencySummary& S : Sizes)
    if (S.Lost > 0 || S.Wrong > 0) return true;
  return false;
}

// Empty when the driver reports neither a timer nor a low-latency flag.
std::string DriverLatencyText(const platform::TLatencySetting& Setting) {
  std::string Text;
  if (Setting.HasTimer) Text = Format("latency timer %d ms", Setting.TimerMs);
  if (Setting.HasLowLatency)
    Text += std::string(Text.empty() ? "" : ", ") + "low-latency flag " +
            (Setting.LowLatency ? "on" : "off");
  return Text;
}

std::vector<std::string> LatencyReportText(const TLatencyTotals& T) {
  std::vector<std::string> Pieces;
  for (const TLatencySummary& S : T.Sizes) {
    // Buckets is empty when nothing was timed, and then no histogram piece is added.
    if (!S.Buckets.empty())
      Pieces.push_back(HistogramText(
          "\r\nRound trips of " + Plural(S.FrameBytes, "byte", "bytes") + " (" +
              Plural(S.Timed, "timed", "timed") + "), in microseconds:",
          S.Buckets));
    Pieces.push_back(Format("\r\nFRAME BYTES=\t%u\r\nROUND TRIPS=\t%llu\r\nFRAMES LOST=\t%llu\r\n"
                            "FRAMES WRONG=\t%llu\r\nROUND TRIP US=\t",
                            S.FrameBytes, static_cast<unsigned long long>(S.RoundTrips),
                            static_cast<unsigned long long>(S.Lost),
                            static_cast<unsigned long long>(S.Wrong)) +
                     Figures(S) + "\r\n" + LineShare(S, T.LineTimed));
  }
  std::string Tail = Format("FRAME TIMEOUT=\t%g s (WAIT=SECONDS sets it)\r\n", T.FrameTimeout);
  if (T.LateFrames > 0)
    Tail += Format("LATE FRAMES=\t%llu (lost frames whose bytes came back after their time-out: "
                   "set aside, not taken for the frame then awaited)\r\n",
                   static_cast<unsigned long long>(T.LateFrames));
  if (T.LateBytes > 0)
    Tail += Format("LATE BYTES=\t%llu (they came while no frame awaited them: echoes of lost "
                   "frames, or bytes the line added)\r\n",
                   static_cast<unsigned long long>(T.LateBytes));
  if (T.DriverKnown) {
    Tail += "DRIVER LATENCY=\t" + DriverLatencyText(T.Driver) + "\r\n";
    // A timer of a millisecond or less cannot be what a round trip is made of.
    const double TimerUs = T.Driver.TimerMs * 1000.0;
    // A size counts when its median is at least half the timer and its own line time is under half
    // its median. For example, a 16 ms timer gives 16000 us; a median of 15900 is above 8000 and a
    // line time of 87 is below 7950, so the timer dominates.
    bool Dominated = false;
    for (const TLatencySummary& S : T.Sizes)
      Dominated = Dominated || (S.Timed > 0 && S.MedianUs >= TimerUs / 2 && S.LineUs < S.MedianUs / 2);
    if (T.Driver.HasTimer && T.Driver.TimerMs >= 2 && Dominated)
      Tail += Format("The median is mostly the adapter's latency timer (%d ms): lower it "
                     "(echo 1 > /sys/class/tty/%s/device/latency_timer) or run with "
                     "LOWLATENCY\r\n",
                     T.Driver.TimerMs, T.TtyName.empty() ? "TTY" : T.TtyName.c_str());
  }
  Pieces.push_back(Tail);
  return Pieces;
}

std::string EchoReportText(const TEchoTotals& T) {
  std::string Text = Format("\r\nBYTES RECEIVED=\t%llu\r\nBYTES SENT BACK=\t%llu\r\n",
                            static_cast<unsigned long long>(T.Received),
                            static_cast<unsigned long long>(T.SentBack));
  // Steps is zero only when no read brought bytes, so no delay can be given.
  if (T.Steps == 0) return Text + "ECHO DELAY US=\tnot measured (nothing arrived)\r\n";
  return Text + Format("ECHO DELAY US=\tmedian %.1f, 99 %% %.1f, max %.1f (from each read's "
                       "return to the return of the write that sent its bytes back; %llu "
                       "steps)\r\n",
                       T.MedianUs, T.P99Us, T.MaxUs, static_cast<unsigned long long>(T.Steps));
}
