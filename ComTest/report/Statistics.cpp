#include "ComTest/report/Statistics.h"

#include <cmath>

#include "ComTest/TestOutput.h"
#include "ComTest/SysUtils.h"

using namespace platform;

double FrameBits(const DCB& Dcb) {
  const double Stop = Dcb.StopBits == TWOSTOPBITS ? 2 : Dcb.StopBits == ONE5STOPBITS ? 1.5 : 1;
  return 1 + Dcb.ByteSize + (Dcb.Parity != NOPARITY ? 1 : 0) + Stop;
}

double NominalRate(const DCB& Dcb) { return Dcb.BaudRate / FrameBits(Dcb); }

TLineErrorCounts Since(const TLineErrorCounts& Now, const TLineErrorCounts& Base) {
  // A driver's counters only grow; one that was reset meanwhile must not show as billions.
  auto Less = [](std::uint64_t A, std::uint64_t B) { return A > B ? A - B : 0; };
  return {Less(Now.Frame, Base.Frame), Less(Now.Parity, Base.Parity),
          Less(Now.Overrun, Base.Overrun), Less(Now.BufferOverrun, Base.BufferOverrun),
          Less(Now.Break, Base.Break)};
}

std::string LineErrorsText(bool Available, const TLineErrorCounts& C) {
  if (!Available) return "not available";
  return Format("framing %llu, parity %llu, overrun %llu, buffer overrun %llu, break %llu",
                static_cast<unsigned long long>(C.Frame), static_cast<unsigned long long>(C.Parity),
                static_cast<unsigned long long>(C.Overrun),
                static_cast<unsigned long long>(C.BufferOverrun),
                static_cast<unsigned long long>(C.Break));
}

namespace {

/// The status line's short form: only the counters that are not 0.
std::string LineErrorsBrief(bool Available, const TLineErrorCounts& C) {
  if (!Available) return "not available";
  std::string Text;
  const struct {
    const char* Name;
    std::uint64_t Count;
  } Counters[] = {{"framing", C.Frame},
                  {"parity", C.Parity},
                  {"overrun", C.Overrun},
                  {"buffer overrun", C.BufferOverrun},
                  {"break", C.Break}};
  for (const auto& Counter : Counters)
    if (Counter.Count > 0)
      Text += Format("%s%s %llu", Text.empty() ? "" : ", ", Counter.Name,
                     static_cast<unsigned long long>(Counter.Count));
  return Text.empty() ? "none" : Text;
}

}  // namespace

std::string StatusLine(const TStatsSample& Now, double Rate, double Nominal) {
  // A device that does not pace (a pty, the plug without its line timing, a network port)
  // moves bytes far above its settings' rate: a share of that line would say nothing.
  const std::string Share = Nominal > 0 ? Format(" (%.1f %% of line)", 100.0 * Rate / Nominal) : "";
  const std::string Added =
      Now.Added > 0 ? Format("  added %llu", static_cast<unsigned long long>(Now.Added)) : "";
  return Format("%8.1f s  sent %llu  read %llu  %.0f B/s%s  lost %llu%s  wrong %llu  "
                "line errors: %s",
                Now.Elapsed, static_cast<unsigned long long>(Now.Sent),
                static_cast<unsigned long long>(Now.Read), Rate, Share.c_str(),
                static_cast<unsigned long long>(Now.Lost), Added.c_str(),
                static_cast<unsigned long long>(Now.Wrong),
                LineErrorsBrief(Now.LineErrorsAvailable, Now.LineErrors).c_str());
}

std::string RateDeviation(double Measured, double Nominal) {
  if (!(Nominal > 0) || std::fabs(Measured - Nominal) <= 0.05 * Nominal) return "";
  const double Percent = 100.0 * (Measured - Nominal) / Nominal;
  return Format("RATE WARNING=\tmeasured %.0f B/s is %.1f %% %s the %.0f B/s of the settings\r\n",
                Measured, std::fabs(Percent), Percent < 0 ? "below" : "above", Nominal);
}

// A rate is the bytes after the first read over the time from the first read to the last. The
// count is exact: the first read's bytes arrived before the span began and the last read's
// within it, however a device bundles them. The span is not: each of its ends is the moment a
// read returned, which may lag the arrival of its bytes, and by a different amount at each end.
// A span of T off by up to a lag L reads the rate off by up to L / T. Two lags make it so:
// - one of time: the plug wakes its reader once a millisecond, and a busy host adds about as
//   much again; a USB adapter holds a part packet up to its latency timer (16 ms on an FTDI);
// - one of characters: a UART hands over the bytes below its FIFO's trigger only at its
//   time-out, four characters' time after the last, which is 133 ms at 300 baud. Four
//   characters late over a span that holds B characters is off by 4 / B.
// The warning says 5 %: a measurement that may itself be 2 % off is the most it can rest on.
// A read's granularity in bytes (a FIFO's trigger, USB's 64 to 512-byte packets, the plug's
// millisecond of bytes) sets no bound of its own: those bytes arrive at the line's pace.
namespace {
constexpr double RatePrecision = 0.02;
constexpr double HostLagSeconds = 0.002;
constexpr double FifoTimeoutCharacters = 4;
}  // namespace

std::uint64_t RateMinBytes() {
  return static_cast<std::uint64_t>(std::ceil(FifoTimeoutCharacters / RatePrecision));
}

double RateMinSeconds(const TRateSpan& Span) {
  return (HostLagSeconds + Span.LagSeconds) / RatePrecision;
}

bool RateJudgeable(const TRateSpan& Span) {
  return Span.Bytes >= RateMinBytes() && Span.Seconds >= RateMinSeconds(Span);
}

namespace {
std::string Duration(double Seconds) {
  return Seconds < 1 ? Format("%.1f ms", Seconds * 1000) : Format("%.2f s", Seconds);
}
}  // namespace

std::string RateNotJudgedText(const TRateSpan& Span) {
  return Format("not judged: %llu %s in %s is too little to measure a rate on (it takes %llu "
                "bytes over %s)",
                static_cast<unsigned long long>(Span.Bytes), Span.Bytes == 1 ? "byte" : "bytes",
                Duration(Span.Seconds).c_str(), static_cast<unsigned long long>(RateMinBytes()),
                Duration(RateMinSeconds(Span)).c_str());
}

TStatsThread::TStatsThread(std::function<TStatsSample()> Sample, int IntervalSeconds,
                           double Nominal, TTestOutput& Output)
    : FSample(std::move(Sample)), FInterval(IntervalSeconds), FNominal(Nominal), FOutput(Output) {}

TStatsThread::~TStatsThread() { Stop(); }

void TStatsThread::Execute() {
  const bool InPlace = FOutput.InPlace();
  TStatsSample Last;
  std::size_t Shown = 0;  // the length of the line in place, to blank what a shorter one leaves
  for (;;) {
    WaitForTerminated(static_cast<DWORD>(FInterval) * 1000);
    if (Terminated()) return;
    const TStatsSample Now = FSample();
    const double Span = Now.Elapsed - Last.Elapsed;
    const double Rate = Span > 0 ? (Now.Read - Last.Read) / Span : 0;
    Last = Now;
    std::string Line = StatusLine(Now, Rate, FNominal);
    if (InPlace) {
      const std::size_t Length = Line.size();
      if (Length < Shown) Line.append(Shown - Length, ' ');
      Shown = Length;
      FOutput.Write("\r" + Line);
    } else {
      FOutput.Write(Line + "\r\n");
    }
  }
}
