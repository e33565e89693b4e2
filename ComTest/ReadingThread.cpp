#include "ComTest/ReadingThread.h"

#include <algorithm>
#include <cstring>

#include "ComPort/ComPort.h"
#include "ComTest/CommandLine.h"
#include "ComTest/Common.h"

using namespace platform;

namespace {
// How long the receiver waits on the port before it looks at Terminated again.
constexpr DWORD PollMilliseconds = 20;
}  // namespace

TReadingThread::~TReadingThread() { Stop(); }

void TReadingThread::Execute() {
  FStdOut = GetStdHandle(STD_OUTPUT_HANDLE);
  if (!SetConsoleMode(FStdOut, ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT)) {
    FRedirected = true;
    WriteErr("REDIRECTED\r\n");
  }
  if (FCommandLine->FForceDTR) {
    FPort->Purge({poRxClear});
    FPort->SetDTR(false);
  }
  SignalReady();
  const bool Check = FCommandLine->FCheckErrors;
  const std::int64_t Count = FCommandLine->FCount;
  while (!Terminated()) {
    while (FPort->HasInput()) {
      const DWORD N = std::min<DWORD>(256, FPort->FComStat.cbInQue);
      FPort->Read(&FRxBuf[FRxHeld], N);
      DWORD Got = 0;
      if (!FPort->WaitRead(Got, true) || Got == 0) continue;
      if (Terminated()) break;  // a block after the stop is neither counted nor shown
      FTotal += Got;
      if (Check) {
        FRxHeld += Got;
        if (!CompareReceived(false)) WriteErr(".");
        continue;
      }
      if (FRedirected) WriteErr(".");
      if (Count > 0 && FTotal >= static_cast<std::uint64_t>(Count)) {
        const std::uint64_t Excess = FTotal - static_cast<std::uint64_t>(Count);
        Got = Excess < Got ? Got - static_cast<DWORD>(Excess) : 0;
        Terminate();
      }
      DWORD Written = 0;
      WriteFile(FStdOut, FRxBuf.data(), Got, &Written, nullptr);
      if (Terminated()) break;
    }
    if (!Terminated()) FPort->WaitInput(PollMilliseconds);
  }
  // A byte held back for its successor is decided now, before the report is written.
  if (Check && FRxHeld > 0) CompareReceived(true);
}

unsigned TReadingThread::NeedExpected(unsigned Want) {
  while (FExpPending < Want && !FExpEnded) {
    if (FExpPos + FExpPending + 256 > FExpBuf.size()) {
      std::memmove(FExpBuf.data(), FExpBuf.data() + FExpPos, FExpPending);
      FExpPos = 0;
    }
    DWORD Got = 0;
    // Blocks until the sender records more; the zero-length write of Finish ends it.
    if (!ReadFile(FPipeRead, FExpBuf.data() + FExpPos + FExpPending, 256, &Got, nullptr) ||
        Got == 0) {
      FExpEnded = true;
      break;
    }
    FExpPending += Got;
  }
  return FExpPending;
}

std::uint8_t TReadingThread::NextExpected(unsigned Pos, std::string& Skipped) {
  const std::uint8_t Received = FRxBuf[Pos];
  const std::uint8_t First = FExpBuf[FExpPos];
  if (Received != First && Pos + 1 < FRxHeld) {
    // A lost stretch shows as the received pair standing further on in the expected data; one
    // matching byte alone is not enough, so that a corrupted byte is not taken for a loss.
    const std::uint8_t Following = FRxBuf[Pos + 1];
    const unsigned Available = NeedExpected(MaxLoss + 2);
    const std::uint8_t* E = FExpBuf.data() + FExpPos;
    for (unsigned I = 1; I <= MaxLoss && I + 1 < Available; ++I)
      if (E[I] == Received && E[I + 1] == Following) {
        Skipped.assign(reinterpret_cast<const char*>(E), I);
        FExpPos += I + 1;
        FExpPending -= I + 1;
        FLost += I;
        return Received;
      }
  }
  const std::uint8_t Expected = FExpBuf[FExpPos];
  ++FExpPos;
  --FExpPending;
  return Expected;
}

void TReadingThread::ReportWrong(std::uint8_t Received, std::uint8_t Expected) {
  ++FWrong;
  DWORD Written = 0;
  WriteFile(FStdOut, &Received, 1, &Written, nullptr);
  if (FRedirected) WriteErr(std::string(1, static_cast<char>(Received)));
  WriteErr(std::string(1, static_cast<char>(Expected)));
}

bool TReadingThread::CompareReceived(bool Final) {
  if (FPipeRead == 0) {
    FRxHeld = 0;
    return false;
  }
  bool Reported = false;
  unsigned K = 0;
  for (; K < FRxHeld; ++K) {
    if (NeedExpected(1) == 0) continue;  // the sender has finished: nothing to compare with
    const std::uint8_t Received = FRxBuf[K];
    // A mismatch needs its successor to tell a loss from a corrupted byte; wait for it.
    if (!Final && K + 1 == FRxHeld && Received != FExpBuf[FExpPos]) break;
    std::string Skipped;
    const std::uint8_t Expected = NextExpected(K, Skipped);
    if (!Skipped.empty()) {
      WriteErr("\r\n" + Skipped);
      Reported = true;
    }
    if (Expected != Received) {
      ReportWrong(Received, Expected);
      Reported = true;
    }
  }
  std::memmove(FRxBuf.data(), FRxBuf.data() + K, FRxHeld - K);
  FRxHeld -= K;
  return Reported;
}
