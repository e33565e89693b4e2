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
  FPending.clear();
  const TClock::time_point Start = TClock::now();
  // WAIT counts once the frame is on the line: a line that paces its bytes, here or behind a
  // server, takes its line time to send it, and as long again where a far end sends it back
  // whole.
  TClock::time_point Deadline = Start + FFrameTimeout;
  if (FPort.LineTimed() || !FPort.Drains())
    Deadline += std::chrono::nanoseconds(static_cast<std::int64_t>(2e3 * N * FLineUsPerByte));
  FPort.WriteAndWait(FFrame.data(), N);
  FSent += N;
  TClock::time_point Back;
  while (Have < N) {
    const TClock::time_point Now = TClock::now();
    if (Now >= Deadline) break;
    if (FMustStop()) return false;
    const auto Left = std::chrono::ceil<std::chrono::milliseconds>(Deadline - Now);
    FPort.WaitInput(static_cast<DWORD>(std::min(Left, StopSlice).count()));
    const DWORD Got = FPort.ReadQueued(FRxBuf.data(), static_cast<DWORD>(FRxBuf.size()));
    if (Got == 0) continue;
    Back = TClock::now();
    FRead += Got;
    FPending.insert(FPending.end(), FRxBuf.begin(), FRxBuf.begin() + Got);
    Sort(N, Have, Late, false);
  }
  // Bytes held back for the next read to tell apart are decided on what came.
  if (!FPending.empty()) Sort(N, Have, Late, true);
  const bool Complete = Have == N;
  std::lock_guard<std::mutex> Guard(FLock);
  FLateBytes += Late;
  if (Late > 0) FLateMayCome = true;
  ++Size.RoundTrips;
  FSilentLosses = !Complete && Have == 0 && Late == 0 ? FSilentLosses + 1 : 0;
  if (!Complete) {
    ++Size.Lost;
    FLostBytes += N - Have;
    FLateMayCome = true;
    // Its missing bytes may still come, whenever: they are then told for its own.
    TLateFrame Lost;
    Lost.Sequence = Sequence;
    Lost.Bytes.assign(FFrame.begin(), FFrame.begin() + N);
    Lost.Next = Have;
    FLate.push_back(std::move(Lost));
    if (FLate.size() > LateFramesKept) FLate.pop_front();
    TFault F;
    F.Kind = TFault::fkLost;
    F.Offset = Offset + Have;
    F.Lost.assign(FFrame.begin() + Have, FFrame.begin() + N);
    Fault(F, Format("\r\nFrame %llu (%s) lost: %u of its bytes came back within %g s\r\n",
                    static_cast<unsigned long long>(Sequence), ByteCount(N).c_str(), Have,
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
    Fault(F, Format("\r\nFrame %llu (%s) came back wrong: %llu of its bytes %s; the "
                    "first, byte %u: received %02X, expected %02X\r\n",
                    static_cast<unsigned long long>(Sequence), ByteCount(N).c_str(),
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

TLatencyTest::TLateMatch TLatencyTest::MatchLate(const std::uint8_t* Data, std::size_t Count) {
  TLateMatch Best;
  for (std::size_t K = 0; K < FLate.size(); ++K) {
    const TLateFrame& F = FLate[K];
    const std::size_t Rest = F.Bytes.size() - F.Next;
    if (Data[0] != F.Bytes[F.Next]) continue;
    const std::size_t Length =
        std::mismatch(Data, Data + std::min(Count, Rest), F.Bytes.begin() + F.Next).first - Data;
    if (Length <= Best.Length) continue;
    Best.Frame = K;
    Best.Length = static_cast<unsigned>(Length);
    // Four bytes carry a frame's sequence number, and four of the count that follows it are as
    // unlikely to be another frame's at that point.
    Best.Claims = Length >= std::min<std::size_t>(4, Rest);
    Best.Open = Length == Count && Length < Rest;
  }
  return Best;
}

void TLatencyTest::TakeLate(const TLateMatch& Match) {
  TLateFrame& F = FLate[Match.Frame];
  if (!F.Seen) {
    F.Seen = true;
    std::lock_guard<std::mutex> Guard(FLock);
    ++FLateFrames;
  }
  F.Next += Match.Length;
  if (F.Next == F.Bytes.size())
    FLate.erase(FLate.begin() + static_cast<std::ptrdiff_t>(Match.Frame));
}

void TLatencyTest::Sort(unsigned N, unsigned& Have, std::uint64_t& Late, bool Final) {
  std::size_t I = 0;
  while (I < FPending.size()) {
    const std::uint8_t* Data = FPending.data() + I;
    const std::size_t Count = FPending.size() - I;
    const TLateMatch Match = FLate.empty() ? TLateMatch() : MatchLate(Data, Count);
    if (Have == N) {
      // Nothing is awaited after a whole frame: what follows is late, a late frame's where it
      // matches one, the start of one too, whose rest the next read may bring.
      const bool Theirs = Match.Claims || Match.Open;
      if (Theirs) TakeLate(Match);
      const unsigned Taken = Theirs ? Match.Length : 1;
      Late += Taken;
      I += Taken;
      continue;
    }
    if (Match.Length > 0) {
      // A late frame's bytes may come at any point of the frame awaited, even inside its own:
      // they are the late frame's where they match it further than they match the awaited.
      const std::size_t Own =
          std::mismatch(Data, Data + std::min<std::size_t>(Count, N - Have), FFrame.begin() + Have)
              .first -
          Data;
      if (Match.Claims && Match.Length > Own) {
        TakeLate(Match);
        Late += Match.Length;
        I += Match.Length;
        continue;
      }
      // Too few to tell yet, and not the rest of the frame awaited: the next read tells.
      if (!Final && Match.Open && !Match.Claims && Own < N - Have) break;
    }
    // Once a frame was lost its bytes may still come: those that no late frame claims are set
    // aside until one starts the frame awaited.
    const std::uint8_t B = *Data;
    ++I;
    if (Have == 0 && FLateMayCome && B != FFrame[0])
      ++Late;
    else
      FBack[Have++] = B;
  }
  FPending.erase(FPending.begin(), FPending.begin() + I);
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
  T.LateFrames = FLateFrames;
  T.FrameTimeout = std::chrono::duration<double>(FFrameTimeout).count();
  return T;
}

std::vector<TFault> TLatencyTest::Faults(std::uint64_t& Omitted) const {
  std::lock_guard<std::mutex> Guard(FLock);
  Omitted = FFaultsOmitted;
  return FFaults;
}
