#include "ComTest/Reflector.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "ComPort/ComPort.h"
#include "ComTest/TestOutput.h"
#include "ComTest/checks/Checker.h"
#include "ComTest/report/Statistics.h"

using namespace platform;

TReflector::TReflector(TComPort& Port, std::int64_t Count, TTestOutput& Output,
                       std::function<bool()> MustStop, bool Dots)
    : FPort(Port), FOutput(Output), FCount(Count), FMustStop(std::move(MustStop)), FDots(Dots),
      FBuffer(ReadSize) {}

void TReflector::Run() {
  using TClock = std::chrono::steady_clock;
  std::uint64_t SinceDot = 0;
  bool Full = false;  // the last read filled the buffer: more is queued, no need to wait
  DWORD LastWrite = 0;
  while (!FMustStop() && (FCount <= 0 || FSentBack < static_cast<std::uint64_t>(FCount))) {
    if (!Full) FPort.WaitInput(50);
    // Never more than COUNT still allows: what is read is always sent back.
    DWORD Want = ReadSize;
    if (FCount > 0)
      Want = static_cast<DWORD>(
          std::min<std::uint64_t>(Want, static_cast<std::uint64_t>(FCount) - FSentBack));
    const DWORD Got = FPort.ReadQueued(FBuffer.data(), Want);
    if (Got == 0) {
      Full = false;
      continue;
    }
    const TClock::time_point Read = TClock::now();
    Full = Got == ReadSize;
    FReceived += Got;
    FPort.WriteAndWait(FBuffer.data(), Got);
    LastWrite = Got;
    const auto Delay = std::chrono::duration_cast<std::chrono::nanoseconds>(TClock::now() - Read);
    FSentBack += Got;
    {
      std::lock_guard<std::mutex> Guard(FLock);
      FDelays.Add(static_cast<std::uint64_t>(Delay.count()));
    }
    SinceDot += Got;
    if (FDots && SinceDot >= TChecker::BlockSize) {
      FOutput.Write(std::string(SinceDot / TChecker::BlockSize, '.'));
      SinceDot %= TChecker::BlockSize;
    }
  }
  // The bytes sent back last have left only once the line has sent them; behind a server, its
  // line still has the last write to send when the server has it.
  if (FMustStop()) return;
  FPort.Drain();
  if (!FPort.Drains() && LastWrite > 0) {
    const double Rate = NominalRate(FPort.FDCB);
    if (Rate > 0) Sleep(static_cast<DWORD>(LastWrite * 1000 / Rate) + 1);
  }
}

TEchoTotals TReflector::Totals() const {
  std::lock_guard<std::mutex> Guard(FLock);
  TEchoTotals T;
  T.Received = FReceived;
  T.SentBack = FSentBack;
  T.Steps = FDelays.Count();
  T.MedianUs = FDelays.PercentileUs(0.5);
  T.P99Us = FDelays.PercentileUs(0.99);
  T.MaxUs = FDelays.MaxUs();
  return T;
}
