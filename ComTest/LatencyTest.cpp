#include "ComTest/LatencyTest.h"

#include <algorithm>
#include <numeric>

#include "ComPort/ComPort.h"
#include "ComTest/SysUtils.h"
#include "ComTest/TestOutput.h"
#include "ComTest/report/Statistics.h"

using namespace platform;

namespace {
// The longest a wait on the port lasts before the stop is looked at again. Input ends the wait
// at once, so this costs nothing while frames come back.
constexpr std::chrono::milliseconds StopSlice(50);
// A dot per this many frames back as sent, so that a long run shows that it runs.
constexpr std::uint64_t FramesPerDot = 100;
}  // namespace

TLatencyTest::TLatencyTest(TComPort& Port, const std::vector<unsigned>& Sizes, std::int64_t Count,
                           double FrameTimeoutSeconds, TTestOutput& Output,
                           std::function<bool()> MustStop, bool Dots)
    : FPort(Port),
      FOutput(Output),
      FCount(Count),
      FFrameTimeout(std::chrono::nanoseconds(static_cast<std::int64_t>(FrameTimeoutSeconds * 1e9))),
      FMustStop(std::move(MustStop)),
      FDots(Dots),
      FDataBits(std::clamp<unsigned>(Port.FDCB.ByteSize, 5, 8)),
      FLineUsPerByte(1e6 / NominalRate(Port.FDCB)) {
  for (const unsigned Bytes : Sizes) {
    FSizes.emplace_back();
    FSizes.back().Bytes = Bytes;
  }
  unsigned Largest = 1;
  for (const unsigned Bytes : Sizes) Largest = std::max(Largest, Bytes);
  FFrame.resize(Largest);
  FBack.resize(Largest);
  FRxBuf.resize(std::max(Largest * 2, 4096u));
}

void TLatencyTest::FrameBytes(std::uint64_t Sequence, unsigned Size, unsigned DataBits,
                              std::uint8_t* Out) {
  const std::uint64_t Mask = (1u << DataBits) - 1;
  for (unsigned K = 0; K < Size; ++K) {
    const unsigned Shift = DataBits * K;
    Out[K] = static_cast<std::uint8_t>(
        (K < 4 && Shift < 64 ? Sequence >> Shift : Sequence + K) & Mask);
  }
}

void TLatencyTest::Run() {
  const bool Unlimited = FCount <= 0;
  if (Unlimited) {
    // Every size gets its samples, whenever the run is stopped.
    for (std::size_t I = 0; !FMustStop(); I = (I + 1) % FSizes.size())
      if (!RoundTrip(FSizes[I]) || LineDead()) break;
    return;
  }
  for (TSize& Size : FSizes)
    for (std::int64_t N = 0; N < FCount; ++N)
      if (FMustStop() || !RoundTrip(Size) || LineDead()) return;
}

bool TLatencyTest::LineDead() {
  if (FSilentLosses < DeadFrames) return false;
  // A line that returns nothing would otherwise take a frame time-out for every round trip.
  FOutput.Write(Format("\r\nNothing came back for %u frames in a row: the line is dead or not "
                       "looped back (a far end needs ECHO); the test ends\r\n",
                       DeadFrames));
  return true;
}

bool TLatencyTest::RoundTrip(TSize& Size) {
  const unsigned N = Size.Bytes;
  const std::uint64_t Sequence = FSequence++;
  const std::uint64_t Offset = FSent;  // of the frame in the stream sent
  FrameBytes(Sequence, N, FDataBits, FFrame.data());
  unsigned Have = 0;
  std::uint64_t Late = 0;
  bool Complete = false;
  const TClock::time_point Start = TClock::now();
  const TClock::time_point Deadline = Start + FFrameTimeout;
  FPort.WriteAndWait(FFrame.data(), N);
  FSent += N;
  TClock::time_point Back;
  while (!Complete) {
    const TClock::time_point Now = TClock::now();
    if (Now >= Deadline) break;
    if (FMustStop()) return false;
    const auto Left = std::chrono::ceil<std::chrono::milliseconds>(Deadline - Now);
    FPort.WaitInput(static_cast<DWORD>(std::min(Left, StopSlice).count()));
    const DWORD Got = FPort.ReadQueued(FRxBuf.data(), static_cast<DWORD>(FRxBuf.size()));
    if (Got == 0) continue;
    Back = TClock::now();
    FRead += Got;
    for (DWORD I = 0; I < Got; ++I) {
      const std::uint8_t B = FRxBuf[I];
      // Once a frame was lost its bytes may still come: they are set aside until one starts
      // the frame awaited. Bytes after a whole frame belong to none.
      if (Complete || (Have == 0 && FLateMayCome && B != FFrame[0])) {
        ++Late;
        continue;
      }
      FBack[Have++] = B;
      Complete = Have == N;
    }
  }
  std::lock_guard<std::mutex> Guard(FLock);
  FLateBytes += Late;
  if (Late > 0) FLateMayCome = true;
  ++Size.RoundTrips;
  FSilentLosses = !Complete && Have == 0 && Late == 0 ? FSilentLosses + 1 : 0;
  if (!Complete) {
    ++Size.Lost;
    FLostBytes += N - Have;
    FLateMayCome = true;
    TFault F;
    F.Kind = TFault::fkLost;
    F.Offset = Offset + Have;
    F.Lost.assign(FFrame.begin() + Have, FFrame.begin() + N);
    Fault(F, Format("\r\nFrame %llu (%u bytes) lost: %u of its bytes came back within %g s\r\n",
                    static_cast<unsigned long long>(Sequence), N, Have,
                    std::chrono::duration<double>(FFrameTimeout).count()));
    return true;
  }
  const auto Differs = std::mismatch(FBack.begin(), FBack.begin() + N, FFrame.begin());
  if (Differs.first != FBack.begin() + N) {
    ++Size.Wrong;
    const auto Wrong = std::inner_product(FBack.begin(), FBack.begin() + N, FFrame.begin(),
                                          std::uint64_t(0), std::plus<>(),
                                          [](std::uint8_t A, std::uint8_t B) { return A != B; });
    FWrongBytes += Wrong;
    TFault F;
    F.Kind = TFault::fkWrong;
    const unsigned At = static_cast<unsigned>(Differs.first - FBack.begin());
    F.Offset = Offset + At;
    F.Received = *Differs.first;
    F.Expected = *Differs.second;
    Fault(F, Format("\r\nFrame %llu (%u bytes) came back wrong: %llu of its bytes %s; the "
                    "first, byte %u: received %02X, expected %02X\r\n",
                    static_cast<unsigned long long>(Sequence), N,
                    static_cast<unsigned long long>(Wrong), Wrong == 1 ? "differs" : "differ", At,
                    F.Received, F.Expected));
    return true;
  }
  FLateMayCome = false;
  Size.Times.Add(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Back - Start).count()));
  if (FDots && ++FTimedSinceDot == FramesPerDot) {
    FTimedSinceDot = 0;
    FOutput.Write(".");
  }
  return true;
}

void TLatencyTest::Fault(const TFault& Fault, const std::string& Text) {
  if (FFaults.size() < TTestResult::MaxFaults)
    FFaults.push_back(Fault);
  else
    ++FFaultsOmitted;
  FOutput.Write(Text);
}

TLatencyTotals TLatencyTest::Totals() const {
  std::lock_guard<std::mutex> Guard(FLock);
  TLatencyTotals T;
  for (const TSize& S : FSizes)
    T.Sizes.push_back(
        Summarize(S.Times, S.Bytes, S.RoundTrips, S.Lost, S.Wrong, S.Bytes * FLineUsPerByte));
  T.LateBytes = FLateBytes;
  T.FrameTimeout = std::chrono::duration<double>(FFrameTimeout).count();
  return T;
}

std::vector<TFault> TLatencyTest::Faults(std::uint64_t& Omitted) const {
  std::lock_guard<std::mutex> Guard(FLock);
  Omitted = FFaultsOmitted;
  return FFaults;
}
