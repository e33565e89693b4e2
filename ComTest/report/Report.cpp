/*
 * Turns a test's final totals into the console report, which ReportText returns as separate
 * pieces, each meant for one write. Echo and latency tests get their own report, closed by the
 * line errors and the duration. Other tests get their counts, then stream and slip figures,
 * missing bytes, statistics, breaks and XOFF overshoot, as Shape and the totals call for them. The
 * three predicates judge the totals for faults, and LineErrorsCounted leaves out the breaks the
 * test sent itself.
 */
#include "ComTest/report/Report.h"

#include "ComTest/SysUtils.h"
#include "ComTest/report/Statistics.h"

namespace {

std::string StreamReport(const TTestTotals& T) {
  const std::uint64_t Errors = T.BitErrors, Checked = T.BitsChecked;
  std::string Text = Format("BIT ERRORS=\t%llu\r\nBITS CHECKED=\t%llu\r\n",
                            static_cast<unsigned long long>(Errors),
                            static_cast<unsigned long long>(Checked));
  // BER is errors over bits checked: 3 errors in 1,000,000 bits print 3.000e-06. With no bits
  // checked there is no ratio to print.
  Text += Checked > 0 ? Format("BER=\t%.3e\r\n", static_cast<double>(Errors) / Checked)
                      : std::string("BER=\tnot measured\r\n");
  return Text + Format("RESYNCS=\t%llu\r\n", static_cast<unsigned long long>(T.Resyncs));
}

std::string AddedReport(const TTestTotals& T) {
  return Format("BYTES ADDED=\t%llu\r\n", static_cast<unsigned long long>(T.Added));
}

/// With STATS: BYTES LOST= and BYTES ADDED=, and what a repeating pattern leaves unknown of them.
std::string SlipReport(const TTestTotals& T) {
  std::string Text = Format("BYTES LOST=\t%llu\r\n", static_cast<unsigned long long>(T.Lost));
  Text += AddedReport(T);
  // A nonzero period means a slip was found in a repeating pattern; Reconciled adds a note on how
  // LOST and ADDED were set.
  if (T.SlipPeriod > 0)
    Text += Format("SLIPS=\tthe pattern repeats every %llu bytes: a slip is known in it only modulo "
                   "that%s\r\n",
                   static_cast<unsigned long long>(T.SlipPeriod),
                   T.Reconciled ? "; LOST and ADDED are made to agree with the bytes sent and read"
                                : "");
  return Text;
}

std::string StatsReport(const TTestTotals& T, const TReportShape& Shape) {
  std::string Text;
  if (Shape.CheckErrors) Text += SlipReport(T);
  Text += "LINE ERRORS=\t" + LineErrorsText(T.LineErrorsAvailable, T.LineErrors) + "\r\n";
  Text += Format("DURATION=\t%.3f s\r\n", T.Duration);
  // RateNotJudged takes precedence over RateMeasured, and either of them ends the report before
  // the rate and deviation lines.
  if (T.RateNotJudged) return Text + "RATE=\t" + RateNotJudgedText(T.RateSpan) + "\r\n";
  if (!T.RateMeasured) return Text + "RATE=\tnot measured\r\n";
  Text += Format("RATE=\t%.0f B/s (the settings give %.0f B/s)\r\n", T.MeasuredRate,
                 T.NominalRate);
  // Only a line that runs at its rate says anything about the rate the driver really runs.
  if (Shape.LineTimed) Text += RateDeviation(T.MeasuredRate, T.NominalRate);
  return Text;
}

std::string SentAndRead(const TTestTotals& T) {
  return Format("\r\nBYTES SEND=\t%llu\r\nBYTES READ=\t%llu\r\n",
                static_cast<unsigned long long>(T.Sent), static_cast<unsigned long long>(T.Read));
}

}  // namespace

bool LineErrorsCounted(const TTestTotals& Totals) {
  const platform::TLineErrorCounts& C = Totals.LineErrors;
  // The breaks the test sent are expected; one beyond them came from the line.
  const std::uint64_t Breaks = C.Break > Totals.BreaksSent ? C.Break - Totals.BreaksSent : 0;
  return Totals.LineErrorsAvailable &&
         C.Frame + C.Parity + C.Overrun + C.BufferOverrun + Breaks > 0;
}

bool ReadTestShort(const TTestTotals& Totals) { return Totals.Missing > 0 || Totals.NothingChecked; }

bool BreaksMissing(const TTestTotals& Totals) {
  // This needs both a BREAK test and counts from the driver; without the counts no break can be
  // said to be missing.
  return Totals.HasBreaks && Totals.LineErrorsAvailable &&
         Totals.LineErrors.Break < Totals.BreaksSent;
}

std::vector<std::string> ReportText(const TTestTotals& T, const TReportShape& Shape) {
  std::vector<std::string> Pieces;
  // A round-trip test and a reflector have reports of their own, each with the line's errors
  // and the time it took.
  const std::string Closing = "LINE ERRORS=\t" + LineErrorsText(T.LineErrorsAvailable, T.LineErrors) +
                              Format("\r\nDURATION=\t%.3f s\r\n", T.Duration);
  if (T.HasEcho) {
    Pieces.push_back(EchoReportText(T.Echo) + Closing);
    return Pieces;
  }
  if (T.HasLatency) {
    Pieces.push_back(SentAndRead(T));
    for (std::string& Piece : LatencyReportText(T.Latency)) Pieces.push_back(std::move(Piece));
    Pieces.push_back(Closing);
    return Pieces;
  }
  Pieces.push_back(SentAndRead(T));
  // Every other test starts with the sent and read counts. BYTES ADDED comes with BYTES WRONG only
  // when STATS will not print it in its slip report.
  if (Shape.Verified)
    Pieces.push_back(Format("BYTES WRONG=\t%llu\r\n", static_cast<unsigned long long>(T.Wrong)) +
                     (Shape.CheckErrors && !Shape.Stats && T.Added > 0 ? AddedReport(T) : ""));
  if (Shape.StreamChecked) Pieces.push_back(StreamReport(T));
  // What a read test did not get to check: the line went quiet, or TIME or IDLE ended it.
  if (T.Missing > 0)
    Pieces.push_back(Format("BYTES MISSING=\t%llu (COUNT not reached)\r\n",
                            static_cast<unsigned long long>(T.Missing)));
  else if (T.NothingChecked)
    Pieces.push_back("BYTES MISSING=\tall (nothing of the stream arrived to be checked)\r\n");
  if (T.OwnStream)
    Pieces.push_back("Warning: this end receives its own stream: the port is looped back to "
                     "itself, not joined to the other end\r\n");
  // Without STATS, line errors are printed only when the test verified data and the driver counted
  // some beyond the breaks sent; STATS prints them always.
  if (Shape.Stats)
    Pieces.push_back(StatsReport(T, Shape));
  else if (Shape.Verified && LineErrorsCounted(T))  // the fault the exit code names
    Pieces.push_back("LINE ERRORS=\t" + LineErrorsText(true, T.LineErrors) + "\r\n");
  // Received breaks are the driver's Break counter, so without line-error counts their number is
  // unknown.
  if (T.HasBreaks)
    Pieces.push_back(
        Format("BREAKS=\tsent %llu, received ", static_cast<unsigned long long>(T.BreaksSent)) +
        (T.LineErrorsAvailable
             ? Format("%llu\r\n", static_cast<unsigned long long>(T.LineErrors.Break))
             : std::string("not counted (the device keeps no line-error counts)\r\n")));
  // The Xoffs count picks singular or plural: 1 prints "XOFF", 2 prints "XOFFs".
  if (T.HasOvershoot)
    Pieces.push_back(Format("XOFF OVERSHOOT=\t%s after %llu XOFF%s (most %llu after one)\r\n",
                            ByteCount(T.Overshoot.Bytes).c_str(),
                            static_cast<unsigned long long>(T.Overshoot.Xoffs),
                            T.Overshoot.Xoffs == 1 ? "" : "s",
                            static_cast<unsigned long long>(T.Overshoot.Most)));
  return Pieces;
}
