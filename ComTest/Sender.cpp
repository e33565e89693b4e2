#include "ComTest/Sender.h"

#include <algorithm>
#include <limits>

#include "ComPort/ComPort.h"
#include "ComTest/ReadingThread.h"
#include "ComTest/SysUtils.h"
#include "ComTest/checks/ExpectedData.h"
#include "ComTest/checks/Prbs.h"
#include "ComTest/report/Statistics.h"

using namespace platform;

namespace {
// On a line that paces its bytes, a write takes this much of its line time: TIME and BREAK are
// looked at between writes, and at 9600 baud a write of 4 KB is 4.3 s of line.
constexpr double WriteSeconds = 0.05;
// What may be on the way over a port that cannot drain, in seconds of the line's rate.
constexpr double InFlightSeconds = 0.5;
// Nothing of the stream has come back for this long with bytes on the way: they are taken as
// lost, and the sender goes on as if they had come back.
constexpr double GiveUpSeconds = 0.5;
// How often the rate at which the stream comes back is measured.
constexpr double RateSpanSeconds = 0.1;
}  // namespace

TSender::TSender(TComPort& Port, TExpectedData* Expected, const TSendControl& Control)
    : FPort(Port), FExpected(Expected), FControl(Control) {}

void TSender::LimitInFlight(std::function<std::uint64_t()> Returned) {
  FReturned = std::move(Returned);
}

bool TSender::MustStop() const {
  return FControl.StopAsked() || FControl.ReceiverTerminated() || FControl.ReceiverFailed() ||
         FControl.TimeUp();
}

bool TSender::CutShort() const {
  return FControl.ReceiverFailed() || FControl.OutputClosed() || FControl.TimeUp();
}

void TSender::SendConsole() {
  const HANDLE Input = GetStdHandle(STD_INPUT_HANDLE);
  SetConsoleMode(Input, ENABLE_PROCESSED_INPUT);
  while (!MustStop()) {
    // A quiet keyboard must not keep the test from ending when the receiver failed.
    if (!WaitForStdInput(100)) continue;
    DWORD Got = 0;
    Win32Check(ReadFile(Input, FTxBuf.data(), 256, &Got, nullptr));
    if (Got == 0) break;
    SendChunk(Got);
  }
  RestoreConsole();
  FinishSending();
}

void TSender::SendFill(std::uint8_t Value, std::int64_t Count) {
  std::fill(FTxBuf.begin(), FTxBuf.end(), Value);
  SendLoop(256, Count);
}

void TSender::SendRange(std::uint8_t First, std::uint8_t Last, std::int64_t Count) {
  if (Last < First) throw Exception(Format("Invalid range: %d,%d\r\n", First, Last));
  for (unsigned K = 0; K <= static_cast<unsigned>(Last - First); ++K)
    FTxBuf[K] = static_cast<std::uint8_t>(First + K);
  SendLoop(Last - First + 1u, Count);
}

void TSender::SendPeriod(const std::vector<std::uint8_t>& Period, std::int64_t Count) {
  if (Period.size() == 1) return SendFill(Period[0], Count);
  std::copy(Period.begin(), Period.end(), FTxBuf.begin());
  SendLoop(static_cast<unsigned>(Period.size()), Count);
}

void TSender::SendPrbs(int Order, std::int64_t Count, bool Inverted) {
  TPrbsGenerator Generator(Order, FPort.FDCB.ByteSize, Inverted);
  const unsigned Chunk = ChunkSize(256);
  FTxBuf.resize(std::max<std::size_t>(FTxBuf.size(), Chunk));
  const bool Unlimited = Count <= 0;
  while (Unlimited ? !FControl.StopAsked() && !CutShort() : Count > 0 && !CutShort()) {
    unsigned N = Chunk;
    if (!Unlimited && N > Count) N = static_cast<unsigned>(Count);
    Generator.Fill(FTxBuf.data(), N);
    const unsigned Sent = SendChunk(N);
    if (!Unlimited) Count -= Sent;
  }
  FinishSending();
}

unsigned TSender::ChunkSize(unsigned Size) const {
  // Where the program switches RTS around each write or gates each byte on CTS, a write's
  // edges are part of the test. Elsewhere a write takes as many whole periods as the port's
  // transmit queue holds: the system calls per byte are what limits a fast line.
  if (FPort.FSoftRTS || FPort.FCtsPerByte) return Size;
  const unsigned Queue =
      std::clamp<unsigned>(FPort.FCommProp.dwCurrentTxQueue, Size, TReadingThread::ReadSize);
  const unsigned Periods = std::max(Size, Queue / Size * Size);
  // A line that paces its bytes takes a write in its own time: no more than some tens of
  // milliseconds of it, and from any phase of the period. Behind a server the window of bytes
  // in flight cuts a write to what the line can take.
  if (!FPort.LineTimed()) return Periods;
  const double LineBytes = NominalRate(FPort.FDCB) * WriteSeconds;
  return static_cast<unsigned>(std::clamp<double>(LineBytes, 1, Periods));
}

void TSender::SendLoop(unsigned Size, std::int64_t Count) {
  const unsigned Chunk = ChunkSize(Size);
  // The period repeated far enough that a write may start at any phase of it.
  FTxBuf.resize(std::max<std::size_t>(FTxBuf.size(), Chunk + Size));
  for (unsigned K = Size; K < Chunk + Size; ++K) FTxBuf[K] = FTxBuf[K - Size];
  unsigned Phase = 0;
  const bool Unlimited = Count <= 0;
  // A limited send runs until its bytes are out, unless CutShort says otherwise.
  while (Unlimited ? !FControl.StopAsked() && !CutShort() : Count > 0 && !CutShort()) {
    unsigned N = Chunk;
    if (!Unlimited && N > Count) N = static_cast<unsigned>(Count);
    const unsigned Sent = SendChunk(N, Phase);
    Phase = (Phase + Sent) % Size;
    if (!Unlimited) Count -= Sent;
    // No yield between chunks: the port's write blocks while its queue is full, which paces
    // this loop, and the scheduler gives the receiver its own core or its turn. A yield here
    // and in SendChunk cost a system call, and often a context switch, per chunk.
  }
  FinishSending();
}

void TSender::FinishSending() {
  // The expected data ends here: the receiver's look-ahead need not wait for more.
  if (FExpected) FExpected->End();
  FCompleted = !FControl.StopAsked() && !FControl.ReceiverTerminated() &&
               !FControl.ReceiverFailed() && !FControl.OutputClosed();
  // The test's wait for the last bytes counts from the last bit on the line; with the receiver
  // failed or the data's reader gone nothing is waited for.
  if (!FControl.ReceiverFailed() && !FControl.OutputClosed()) FPort.Drain();
  FEnded = true;
}

void TSender::AwaitQueue(unsigned Bytes) {
  // A driver takes a write into its transmit queue and returns: kilobytes, seconds of a slow
  // line, which TIME, BREAK and a stop would have to wait out. The queue is kept to about one
  // write beyond the one that goes, which still never lets the line run dry.
  if (!FPort.LineTimed()) return;
  const double Rate = NominalRate(FPort.FDCB);
  while (!FControl.StopAsked() && !CutShort()) {
    const DWORD Queued = FPort.OutputQueued();
    if (Queued <= Bytes || Rate <= 0) return;
    Sleep(static_cast<DWORD>(std::clamp((Queued - Bytes) * 1000 / Rate, 1.0, 10.0)));
  }
}

void TSender::AwaitReturned() {
  if (!FReturned) return;
  using TClock = std::chrono::steady_clock;
  std::uint64_t LastBack = FReturned();
  TClock::time_point Progress = TClock::now();
  while (!FControl.StopAsked() && !CutShort() && FSent > FReturned() + FWrittenOff) {
    const std::uint64_t Back = FReturned();
    if (Back != LastBack) {
      LastBack = Back;
      Progress = TClock::now();
    } else if (TClock::now() - Progress >= std::chrono::duration<double>(GiveUpSeconds)) {
      FWrittenOff = FSent - Back;
      return;
    }
    Sleep(1);
  }
}

unsigned TSender::AwaitRoom(unsigned Bytes) {
  if (!FReturned) return Bytes;
  using TClock = std::chrono::steady_clock;
  std::uint64_t LastBack = FReturned();
  TClock::time_point Progress = TClock::now();
  if (FRateAt == TClock::time_point()) FRateAt = Progress;
  // A stop does not wait: the write goes at once. The end of TIME ends the send: nothing goes.
  while (!FControl.StopAsked() && !CutShort()) {
    const TClock::time_point Now = TClock::now();
    const std::uint64_t Back = FReturned();
    const double SinceRate = std::chrono::duration<double>(Now - FRateAt).count();
    if (SinceRate >= RateSpanSeconds) {
      FReturnRate = Back > FReturnedAt ? (Back - FReturnedAt) / SinceRate : 0;
      FRateAt = Now;
      FReturnedAt = Back;
    }
    if (Back != LastBack) {
      LastBack = Back;
      Progress = Now;
    }
    const std::uint64_t Accounted = Back + FWrittenOff;
    const std::uint64_t InFlight = FSent > Accounted ? FSent - Accounted : 0;
    // A far end quicker than the settings (an echo that does not pace) widens the window.
    const double Window =
        InFlightSeconds * std::max(NominalRate(FPort.FDCB), FReturnRate);
    if (InFlight + 1 <= Window || InFlight == 0)
      return static_cast<unsigned>(std::clamp<double>(Window - InFlight, 1, Bytes));
    if (std::chrono::duration<double>(Now - Progress).count() >= GiveUpSeconds) {
      FWrittenOff += InFlight;  // lost on the way: the verification will say so
      return Bytes;
    }
    Sleep(1);
  }
  return CutShort() ? 0 : Bytes;
}

void TSender::SetBreaks(unsigned Ms, double EverySeconds) {
  FBreakMs = Ms;
  FBreakEvery = EverySeconds;
}

void TSender::BreakIfDue() {
  if (FBreakMs == 0) return;
  using TClock = std::chrono::steady_clock;
  const TClock::time_point Now = TClock::now();
  // Over a port that cannot drain, the server would start the break with bytes still ahead of
  // it: what is on the way comes back first, which takes up to the window's line time, so the
  // wait for it starts that much before the break is due.
  const double Lead = FReturned ? InFlightSeconds : 0;
  const TClock::time_point Due =
      FLastBreak + std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(FBreakEvery));
  if (FBreaksSent > 0 &&
      (FBreakEvery <= 0 || std::chrono::duration<double>(Due - Now).count() > Lead))
    return;
  FPort.Drain();
  AwaitReturned();
  FPort.SetBreak(true);
  Sleep(FBreakMs);
  FPort.SetBreak(false);
  // Every EverySeconds from the first, however long each wait before it took.
  FLastBreak = FBreaksSent == 0 || TClock::now() > Due + (Due - FLastBreak) ? Now : Due;
  ++FBreaksSent;
}

unsigned TSender::SendChunk(unsigned N, unsigned Offset) {
  AwaitQueue(N);
  unsigned Done = 0;
  while (Done < N) {
    // In pieces where the bytes in flight are held to a window; TIME ends it between them, and
    // a break due comes between them.
    BreakIfDue();
    const unsigned Piece = AwaitRoom(N - Done);
    if (Piece == 0) break;
    const std::uint8_t* const Data = FTxBuf.data() + Offset + Done;
    // Published first, so that no byte can come back before the receiver knows what it should
    // be.
    if (FExpected) FExpected->Publish(Data, Piece);
    // What went before a write failed is on its way all the same: the receiver may count it.
    DWORD Went = 0;
    try {
      FPort.Write(Data, Piece, Went);
    } catch (...) {
      FSent += std::min<DWORD>(Went, Piece);
      throw;
    }
    FSent += Piece;
    Done += Piece;
    DWORD Count = Piece;
    try {
      FPort.WaitWrite(Count, true);
    } catch (...) {
      if (Count < Piece) FSent -= Piece - Count;
      throw;
    }
  }
  return Done;
}
