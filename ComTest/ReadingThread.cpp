#include "ComTest/ReadingThread.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "ComPort/ComPort.h"
#include "ComTest/CommandLine.h"
#include "ComTest/TestOutput.h"
#include "ComTest/checks/ExpectedData.h"
#include "ComTest/checks/StreamCheck.h"
#include "ComTest/SysUtils.h"

using namespace platform;

namespace {
// How long the receiver waits on the port before it looks at Terminated again. Input ends the
// wait at once, and a stop has the one-second grace of Finish, so this only sets how often an
// idle receiver wakes: at 5 ms those wake-ups took most of a percent of a core.
constexpr DWORD PollMilliseconds = 20;

// Room for a read's worth of expected data beside the look-ahead's and what is left over.
constexpr unsigned ExpectedSize = 2 * TReadingThread::ReadSize;

std::int64_t SteadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

/// How many of the first Count bytes of A and B are equal before the first that differs.
unsigned Matching(const std::uint8_t* A, const std::uint8_t* B, unsigned Count) {
  // Clean data is the rule: one comparison of everything, then, only after a fault, steps.
  if (std::memcmp(A, B, Count) == 0) return Count;
  constexpr unsigned Step = 256;
  unsigned I = 0;
  while (I + Step <= Count && std::memcmp(A + I, B + I, Step) == 0) I += Step;
  while (A[I] == B[I]) ++I;
  return I;
}
}  // namespace

TReadingThread::TReadingThread(TTestOutput& Output)
    : FOutput(Output), FRxBuf(ReadSize + 1), FExpBuf(ExpectedSize) {}

TReadingThread::~TReadingThread() { Stop(); }

void TReadingThread::PublishStreamCounts() {
  FWrong = FStreamCheck->WrongChars();
  FBitErrors = FStreamCheck->BitErrors();
  FBitsChecked = FStreamCheck->BitsChecked();
  FResyncs = FStreamCheck->Resyncs();
}

void TReadingThread::TakeStreamFaults() {
  std::vector<TStreamFault> Found;
  const std::uint64_t Omitted = FStreamCheck->TakeFaults(Found);
  for (const TStreamFault& S : Found) {
    TFault Fault;
    Fault.Kind = S.Kind == TStreamFault::sfResync ? TFault::fkResync : TFault::fkBitErrors;
    Fault.Offset = S.Offset;
    Fault.CharsLost = S.Lost;
    Fault.CharsAdded = S.Added;
    Fault.Received = S.Received;
    Fault.Expected = S.Expected;
    if (FHexFaults) ErrLine(StreamFaultLine(S));
    NoteFault(Fault);
  }
  if (Omitted > 0) {
    std::lock_guard<std::mutex> Guard(FFaultLock);
    FFaultsOmitted += Omitted;
  }
}

void TReadingThread::CheckStream(unsigned Got) {
  const std::int64_t Count = FCommandLine->FReadMode ? FCommandLine->FCount : 0;
  bool Done = false;
  for (unsigned At = 0; At < Got && !Done;) {
    unsigned N = std::min(BlockSize, Got - At);
    FTotal += N;
    if (Count > 0 && FTotal >= static_cast<std::uint64_t>(Count)) {
      // A read test ends at its COUNT; the bytes after it are counted, as without a check.
      const std::uint64_t Excess = FTotal - static_cast<std::uint64_t>(Count);
      N = Excess < N ? N - static_cast<unsigned>(Excess) : 0;
      Done = true;
    }
    const std::uint64_t Before = FStreamCheck->WrongChars() + FStreamCheck->Resyncs();
    FStreamCheck->Check(FRxBuf.data() + At, N);
    TakeStreamFaults();
    if (FStreamCheck->WrongChars() + FStreamCheck->Resyncs() == Before) Dot();
    At += std::min(BlockSize, Got - At);
  }
  PublishStreamCounts();
  FlushErr();
  if (Done) EndAtCount();
}

void TReadingThread::EndAtCount() {
  Terminate();
  // A console send longer than the COUNT may be waiting in a write for room that only this
  // receiver would make (a pty, the plug without line timing): emptied once, the queue takes
  // that write, after which the sender sees the stop. The bytes past the COUNT are not shown.
  FPort->Purge({poIgnoreError, poRxClear});
}

void TReadingThread::Execute() {
  FStdOut = GetStdHandle(STD_OUTPUT_HANDLE);
  if (!SetConsoleMode(FStdOut, ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT)) {
    FRedirected = true;
    FOutput.Write("REDIRECTED\r\n");
  }
  if (FCommandLine->FForceDTR) {
    FPort->Purge({poRxClear});
    FPort->SetDTR(false);
  }
  FDots = FCommandLine->FStatsInterval == 0;
  FHexFaults = FCommandLine->FHexFaults;
  // With STATS on a terminal the status line stays open: a line of its own must start anew.
  FStatusInPlace = !FDots && FOutput.InPlace();
  FStreamCheck = CreateStreamCheck(*FCommandLine, FPort->FDCB.ByteSize);
  FReadyAt = SteadyNanoseconds();
  SignalReady();
  const bool Check = FCommandLine->FCheckErrors;
  unsigned Held = 0;
  while (!Terminated()) {
    // A read takes whatever is queued and never waits, so the queue length need not be asked.
    FPort->Read(FRxBuf.data() + Held, ReadSize);
    DWORD Got = 0;
    if (!FPort->WaitRead(Got, true) || Got == 0) {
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
    if (FStreamCheck)
      CheckStream(Got);
    else if (Check)
      Held = VerifyReceived(Held, Got);
    else
      CopyReceived(Got);
  }
  if (FStreamCheck) {
    FStreamCheck->Finish();
    TakeStreamFaults();
    FlushErr();
    PublishStreamCounts();
  }
  // A byte held back for its successor is decided now, before the report is written.
  if (Check && Held > 0) {
    FRxPos = 0;
    CompareReceived(Held, true);
    FlushErr();
  }
}

void TReadingThread::CopyReceived(unsigned Got) {
  const std::int64_t Count = FCommandLine->FCount;
  unsigned Shown = 0;
  bool Done = false;
  // Block by block, as if each had been a read of its own: the COUNT limit cuts the block that
  // reaches it, and the blocks after it are neither counted nor shown.
  for (unsigned At = 0; At < Got && !Done;) {
    unsigned N = std::min(BlockSize, Got - At);
    At += N;
    FTotal += N;
    if (FRedirected) Dot();
    if (Count > 0 && FTotal >= static_cast<std::uint64_t>(Count)) {
      const std::uint64_t Excess = FTotal - static_cast<std::uint64_t>(Count);
      N = Excess < N ? N - static_cast<unsigned>(Excess) : 0;
      Done = true;
    }
    Shown += N;
  }
  FlushErr();
  DWORD Written = 0;
  // The data is what this test puts out: once no one reads it, the test is over.
  if (!WriteFile(FStdOut, FRxBuf.data(), Shown, &Written, nullptr) &&
      IsBrokenPipe(GetLastError())) {
    FOutputClosed = true;
    Done = true;
  }
  if (Done) EndAtCount();
}

unsigned TReadingThread::VerifyReceived(unsigned Held, unsigned Got) {
  FRxPos = 0;
  unsigned End = Held;
  for (unsigned At = 0; At < Got;) {
    const unsigned N = std::min(BlockSize, Got - At);
    At += N;
    End += N;
    FTotal += N;
    if (!CompareReceived(End, false)) Dot();
  }
  FlushErr();
  const unsigned Left = End - FRxPos;
  std::memmove(FRxBuf.data(), FRxBuf.data() + FRxPos, Left);
  FRxPos = 0;
  return Left;
}

void TReadingThread::Dot() {
  if (!FDots) return;
  FErrText += '.';
  FErrLineOpen = true;
}

void TReadingThread::ErrLine(const std::string& Line) {
  if (FErrLineOpen || FStatusInPlace) FErrText += "\r\n";
  FErrText += Line;
  FErrText += "\r\n";
  FErrLineOpen = false;
}

void TReadingThread::NoteFault(const TFault& Fault) {
  std::lock_guard<std::mutex> Guard(FFaultLock);
  if (FFaults.size() < TTestResult::MaxFaults)
    FFaults.push_back(Fault);
  else
    ++FFaultsOmitted;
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

bool TReadingThread::MeasuredRate(double& Rate) const {
  const std::int64_t Span = FLastReadAt - FFirstReadAt;
  if (FFirstReadAt == 0 || Span <= 0 || FReadAfterFirst == 0) return false;
  Rate = FReadAfterFirst * 1e9 / static_cast<double>(Span);
  return true;
}

void TReadingThread::FlushErr() {
  if (FErrText.empty()) return;
  FOutput.Write(FErrText);
  FErrText.clear();
}

unsigned TReadingThread::NeedExpected(unsigned Want, bool Wait) {
  while (FExpPending < Want && !FExpEnded) {
    if (FExpPos > 0 && FExpPos + FExpPending + ReadSize > FExpBuf.size()) {
      std::memmove(FExpBuf.data(), FExpBuf.data() + FExpPos, FExpPending);
      FExpPos = 0;
    }
    const bool Ended = FExpected->Ended();  // before the fetch, which then sees everything
    std::uint64_t From = FExpNext;
    const unsigned Room = static_cast<unsigned>(FExpBuf.size()) - FExpPos - FExpPending;
    const unsigned Got = FExpected->Fetch(From, FExpBuf.data() + FExpPos + FExpPending, Room);
    if (From != FExpNext) {
      // Nothing came back for so long that the oldest bytes sent were dropped: what is still
      // pending here cannot come back either.
      FExpPos = FExpPending = 0;
      FExpNext = From;
      continue;
    }
    if (Got > 0) {
      FExpPending += Got;
      FExpNext += Got;
      continue;
    }
    if (Ended) {
      FExpEnded = true;
      break;
    }
    // Only bytes that arrive beyond what was sent (a noisy line) get here, and only until
    // the sender sends on, stops, or this thread is told to stop.
    if (!Wait || FExpPending > 0 || Terminated()) break;
    Sleep(1);
  }
  return FExpPending;
}

std::uint8_t TReadingThread::NextExpected(unsigned Pos, unsigned End, std::string& Skipped,
                                          std::uint64_t& Offset) {
  const std::uint8_t Received = FRxBuf[Pos];
  if (Received != FExpBuf[FExpPos] && Pos + 1 < End) {
    // A lost stretch shows as the received pair standing further on in the expected data; one
    // matching byte alone is not enough, so that a corrupted byte is not taken for a loss. The
    // true place of the pair is among what was published: nothing comes back before that.
    const std::uint8_t Following = FRxBuf[Pos + 1];
    const unsigned Available = NeedExpected(MaxLoss + 2, false);
    const std::uint8_t* E = FExpBuf.data() + FExpPos;
    for (unsigned I = 1; I <= MaxLoss && I + 1 < Available; ++I)
      if (E[I] == Received && E[I + 1] == Following) {
        Skipped.assign(reinterpret_cast<const char*>(E), I);
        Offset = ExpectedOffset() + I;
        FExpPos += I + 1;
        FExpPending -= I + 1;
        FLost += I;
        return Received;
      }
  }
  const std::uint8_t Expected = FExpBuf[FExpPos];
  Offset = ExpectedOffset();
  ++FExpPos;
  --FExpPending;
  return Expected;
}

void TReadingThread::ReportLost(const std::string& Skipped, std::uint64_t Offset) {
  TFault Fault;
  Fault.Kind = TFault::fkLost;
  Fault.Offset = Offset;
  Fault.Lost = Skipped;
  NoteFault(Fault);
  if (!FHexFaults) {
    FErrText += "\r\n";
    FErrText += Skipped;
    FErrLineOpen = true;
    return;
  }
  std::string Line = Format("lost %zu bytes at %llu:", Skipped.size(),
                            static_cast<unsigned long long>(Offset));
  for (const char C : Skipped) Line += Format(" %02X", static_cast<unsigned char>(C));
  ErrLine(Line);
}

void TReadingThread::ReportWrong(std::uint8_t Received, std::uint8_t Expected,
                                 std::uint64_t Offset) {
  ++FWrong;
  TFault Fault;
  Fault.Kind = TFault::fkWrong;
  Fault.Offset = Offset;
  Fault.Received = Received;
  Fault.Expected = Expected;
  NoteFault(Fault);
  // On a console both streams show in one line: what stands before the byte goes first.
  FlushErr();
  DWORD Written = 0;
  WriteFile(FStdOut, &Received, 1, &Written, nullptr);
  if (FHexFaults) {
    // Raw bytes on standard error can upset a terminal; the data itself stays on standard output.
    ErrLine(Format("wrong byte at %llu: received %02X, expected %02X",
                   static_cast<unsigned long long>(Offset), Received, Expected));
    return;
  }
  if (FRedirected) FErrText += static_cast<char>(Received);
  FErrText += static_cast<char>(Expected);
  FErrLineOpen = true;
}

bool TReadingThread::CompareReceived(unsigned End, bool Final) {
  bool Reported = false;
  unsigned K = FRxPos;
  while (K < End) {
    if (NeedExpected(1, true) == 0) {  // the sender has finished: nothing to compare with
      ++K;
      continue;
    }
    const unsigned Run = std::min(End - K, FExpPending);
    const unsigned Same = Matching(FRxBuf.data() + K, FExpBuf.data() + FExpPos, Run);
    K += Same;
    FExpPos += Same;
    FExpPending -= Same;
    if (Same == Run) continue;  // all of them matched, or the expected data needs a refill
    const std::uint8_t Received = FRxBuf[K];
    // A mismatch needs its successor to tell a loss from a corrupted byte; wait for it.
    if (!Final && K + 1 == End) break;
    std::string Skipped;
    std::uint64_t Offset = 0;
    const std::uint8_t Expected = NextExpected(K, End, Skipped, Offset);
    if (!Skipped.empty()) {
      ReportLost(Skipped, Offset - Skipped.size());
      Reported = true;
    }
    if (Expected != Received) {
      ReportWrong(Received, Expected, Offset);
      Reported = true;
    }
    ++K;
  }
  FRxPos = K;
  return Reported;
}
