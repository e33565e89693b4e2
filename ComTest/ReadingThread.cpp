#include "ComTest/ReadingThread.h"

#include <algorithm>
#include <chrono>

#include "ComPort/ComPort.h"
#include "ComTest/CommandLine.h"
#include "ComTest/OutputCopy.h"
#include "ComTest/TestOutput.h"
#include "ComTest/checks/PatternChecker.h"
#include "ComTest/checks/StreamCheck.h"
#include "ComTest/report/Progress.h"

using namespace platform;

namespace {
// How long the receiver waits on the port before it looks at Terminated again. Input ends the
// wait at once, and a stop has the one-second grace of Finish, so this only sets how often an
// idle receiver wakes: at 5 ms those wake-ups took most of a percent of a core.
constexpr DWORD PollMilliseconds = 20;
// SLOWREAD reads in bursts of this many seconds' worth and pauses between them: an XOFF per
// pause at 20 a second, and no pause so long that a stop waits for it.
constexpr double PauseSeconds = 0.05;

std::int64_t SteadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

TReadingThread::TReadingThread(TTestOutput& Output) : FOutput(Output), FRxBuf(ReadSize) {}

TReadingThread::~TReadingThread() { Stop(); }

void TReadingThread::Fault(const TFault& Fault) {
  {
    std::lock_guard<std::mutex> Guard(FFaultLock);
    if (FFaults.size() < TTestResult::MaxFaults)
      FFaults.push_back(Fault);
    else
      ++FFaultsOmitted;
  }
  FProgress->Fault(Fault);
}

void TReadingThread::FaultsOmitted(std::uint64_t Count) {
  std::lock_guard<std::mutex> Guard(FFaultLock);
  FFaultsOmitted += Count;
}

void TReadingThread::Block(bool Clean) { FProgress->Checked(Clean); }

void TReadingThread::PublishCounts() {
  const TCheckCounts Counts = FChecker->Counts();
  FWrong = Counts.Wrong;
  FLost = Counts.Lost;
  FAdded = Counts.Added;
  FSlipPeriod = Counts.SlipPeriod;
  FReconciled = Counts.Reconciled;
  FBitErrors = Counts.BitErrors;
  FBitsChecked = Counts.BitsChecked;
  FResyncs = Counts.Resyncs;
}

void TReadingThread::EndAtCount() {
  Terminate();
  // A console send longer than the COUNT may be waiting in a write for room that only this
  // receiver would make (a pty, the plug without line timing): emptied once, the queue takes
  // that write, after which the sender sees the stop. The bytes past the COUNT are not shown.
  FPort->Purge({poIgnoreError, poRxClear});
}

void TReadingThread::Execute() {
  const HANDLE StdOut =
      FCommandLine->FDataToStdOut ? GetStdHandle(STD_OUTPUT_HANDLE) : INVALID_HANDLE_VALUE;
  TProgressStyle Style;
  Style.Redirected = TProgress::SayRedirected(FOutput, StdOut);
  if (FCommandLine->FForceDTR) {
    FPort->Purge({poRxClear});
    FPort->SetDTR(false);
  }
  Style.Dots = FCommandLine->FStatsInterval == 0;
  Style.HexFaults = FCommandLine->FHexFaults;
  // With STATS on a terminal the status line stays open: a line of its own must start anew.
  Style.StatusInPlace = !Style.Dots && FOutput.InPlace();
  FProgress = std::make_unique<TProgress>(FOutput, StdOut, Style);
  TCheckListener& Listener = *this;
  if (std::unique_ptr<TStreamCheck> Stream =
          CreateStreamCheck(*FCommandLine, FPort->FDCB.ByteSize, FReceivesOther)) {
    FChecker = std::make_unique<TPatternChecker>(std::move(Stream), Listener);
    // A read test ends at its COUNT; a sent stream is as long as the sender makes it.
    if (FCommandLine->FReadMode && FCommandLine->FCount > 0) FCountLimit = FCommandLine->FCount;
  } else if (FCommandLine->FCheckErrors) {
    FChecker = std::make_unique<TVerification>(*FExpected, Listener, [this] { return Terminated(); });
  } else {
    FChecker = std::make_unique<TOutputCopy>(*FProgress, StdOut);
    if (FCommandLine->FCount > 0) FCountLimit = FCommandLine->FCount;
  }
  const bool Paced = FCommandLine->FSlowRead > 0;
  if (Paced) {
    FPauseBytes = std::max(1.0, FCommandLine->FSlowRead * PauseSeconds);
    FAllowed = FPauseBytes;
    FAllowedAt = SteadyNanoseconds();
    FSendsXoff = FPort->Flag(fInX);
  }
  FFirstBytes.reserve(FOwnStart.size());  // never moved: ReceivesOwnStream may read it
  FReadyAt = SteadyNanoseconds();
  SignalReady();
  while (!Terminated()) {
    DWORD Want = ReadSize;
    if (Paced && (Want = std::min(ReadSize, Allowance())) == 0) {
      Pause();
      continue;
    }
    // A read takes whatever is queued and never waits, so the queue length need not be asked.
    const DWORD Got = FPort->ReadQueued(FRxBuf.data(), Want);
    if (Paced) FAllowed -= Got;
    if (Got == 0) {
      FPort->WaitInput(PollMilliseconds);
      continue;
    }
    if (Terminated()) break;  // bytes read after the stop are neither counted nor shown
    const std::int64_t Now = SteadyNanoseconds();
    if (FFirstReadAt == 0)
      FFirstReadAt = Now;
    else
      FReadAfterFirst += Got;
    FLastReadAt = Now;
    unsigned Taken = Got;
    bool AtCount = false;
    if (FCountLimit > 0 && FTotal + Got >= FCountLimit) {
      // Block by block, as if each had been a read of its own: the block that reaches the COUNT
      // is counted whole but taken only up to the COUNT, and the blocks after it are neither
      // counted nor taken.
      Taken = static_cast<unsigned>(FCountLimit - FTotal);
      FTotal += std::min<unsigned>(Got, (Taken + BlockSize - 1) / BlockSize * BlockSize);
      AtCount = true;
    } else {
      FTotal += Got;
    }
    if (const std::size_t Kept = FFirstKept; Kept < FOwnStart.size()) {
      const std::size_t More = std::min<std::size_t>(FOwnStart.size() - Kept, Taken);
      FFirstBytes.insert(FFirstBytes.end(), FRxBuf.data(), FRxBuf.data() + More);
      FFirstKept.store(Kept + More, std::memory_order_release);
    }
    bool GoesOn = false;
    try {
      GoesOn = FChecker->Take(FRxBuf.data(), Taken);
    } catch (const EOutputFailed&) {
      FOutputFailed = true;
      throw;
    }
    PublishCounts();
    FProgress->Flush();
    if (!GoesOn) FOutputClosed = true;
    if (!GoesOn || AtCount) EndAtCount();
  }
  // What a checker holds back is decided now, before the report is written.
  FChecker->Finish();
  FProgress->Flush();
  PublishCounts();
}

bool TReadingThread::ReceivesOwnStream() const {
  const std::size_t Kept = FFirstKept.load(std::memory_order_acquire);
  if (FOwnStart.empty() || Kept < std::min<std::size_t>(MinOwnStart, FOwnStart.size())) return false;
  const unsigned Mask = (1u << FPort->FDCB.ByteSize) - 1;
  for (std::size_t K = 0; K < Kept; ++K)
    if ((FFirstBytes[K] ^ FOwnStart[K]) & Mask) return false;
  return true;
}

void TReadingThread::Reconcile(std::uint64_t Sent) {
  if (!FChecker) return;
  FChecker->Reconcile(Sent);
  PublishCounts();
}

DWORD TReadingThread::Allowance() {
  const std::int64_t Now = SteadyNanoseconds();
  FAllowed = std::min(FPauseBytes, FAllowed + (Now - FAllowedAt) * 1e-9 * FCommandLine->FSlowRead);
  FAllowedAt = Now;
  return FAllowed < 1 ? 0 : static_cast<DWORD>(FAllowed);
}

void TReadingThread::Pause() {
  // The XOFF is this receiver's own, so that it knows when it went: a driver's own XOFF
  // (IXOFF) goes unseen. What was queued at the XOFF is not overshoot.
  DWORD QueuedAtXoff = 0;
  bool Xoff = FSendsXoff;
  if (Xoff) {
    Xoff = FPort->SendFlowControl(true);
    if (!Xoff) FSendsXoff = false;  // the device cannot: no overshoot to tell
    // Read once the XOFF has gone: what came before it, however long this thread waited to
    // send it, is no overshoot.
    if (Xoff) QueuedAtXoff = FPort->InputQueued();
  }
  while (!Terminated() && (Allowance(), FAllowed < FPauseBytes)) {
    const double Ms = (FPauseBytes - FAllowed) * 1000 / FCommandLine->FSlowRead;
    Sleep(static_cast<DWORD>(std::clamp(Ms, 1.0, PauseSeconds * 1000)));
  }
  if (!Xoff) return;
  const DWORD Queued = FPort->InputQueued();
  const std::uint64_t Over = Queued > QueuedAtXoff ? Queued - QueuedAtXoff : 0;
  {
    std::lock_guard<std::mutex> Guard(FOvershootLock);
    ++FOvershoot.Xoffs;
    FOvershoot.Bytes += Over;
    FOvershoot.Most = std::max(FOvershoot.Most, Over);
  }
  FPort->SendFlowControl(false);
}

bool TReadingThread::Overshoot(TXoffOvershoot& Overshoot) const {
  std::lock_guard<std::mutex> Guard(FOvershootLock);
  Overshoot = FOvershoot;
  return FSendsXoff || FOvershoot.Xoffs > 0;
}

std::vector<TFault> TReadingThread::Faults(std::uint64_t& Omitted) const {
  std::lock_guard<std::mutex> Guard(FFaultLock);
  Omitted = FFaultsOmitted;
  return FFaults;
}

double TReadingThread::QuietSeconds() const {
  const std::int64_t Since = std::max<std::int64_t>(FReadyAt, FLastReadAt);
  return static_cast<double>(SteadyNanoseconds() - Since) / 1e9;
}

bool TReadingThread::MeasuredRate(double& Rate, TRateSpan& Span) const {
  const std::int64_t Ns = FLastReadAt - FFirstReadAt;
  if (FFirstReadAt == 0 || Ns <= 0 || FReadAfterFirst == 0) return false;
  Span.Bytes = FReadAfterFirst;
  Span.Seconds = static_cast<double>(Ns) / 1e9;
  Rate = FReadAfterFirst * 1e9 / static_cast<double>(Ns);
  return true;
}
