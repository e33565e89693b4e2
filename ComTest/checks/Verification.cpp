#include "ComTest/checks/Verification.h"

#include <algorithm>
#include <cstring>

#include "ComTest/checks/ExpectedData.h"
#include "platform/Platform.h"

namespace {
// Room for a fetch's worth of expected data beside the look-ahead's and what is left over.
constexpr unsigned ExpectedSize = 2 * TVerification::FetchSize;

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

TVerification::TVerification(TExpectedData& Expected, TCheckListener& Listener,
                             std::function<bool()> Stopped)
    : FExpected(Expected), FListener(Listener), FStopped(std::move(Stopped)),
      FExpBuf(ExpectedSize) {}

bool TVerification::Take(const std::uint8_t* Data, unsigned Count) {
  unsigned At = 0;  // the first byte of Data not decided
  for (unsigned Start = 0; Start < Count;) {
    const unsigned End = Start + std::min(BlockSize, Count - Start);
    bool Found = false;
    if (FHeld) {
      // The byte held from the last read, with its successor to tell a loss from a wrong byte.
      const std::uint8_t Pair[2] = {FHeldByte, Data[0]};
      unsigned K = 0;
      Found = Compare(Pair, K, 1, 2, false);
      FHeld = false;
    }
    if (Compare(Data, At, End, End, false)) Found = true;
    FListener.Block(!Found);
    Start = End;
  }
  if (At < Count) {  // only the last byte stays undecided
    FHeld = true;
    FHeldByte = Data[At];
  }
  return true;
}

void TVerification::Finish() {
  if (!FHeld) return;
  unsigned K = 0;
  Compare(&FHeldByte, K, 1, 1, true);
  FHeld = false;
}

TCheckCounts TVerification::Counts() const {
  TCheckCounts Counts;
  Counts.Wrong = FWrong;
  Counts.Lost = FLost;
  return Counts;
}

unsigned TVerification::NeedExpected(unsigned Want, bool Wait) {
  while (FExpPending < Want && !FExpEnded) {
    if (FExpPos > 0 && FExpPos + FExpPending + FetchSize > FExpBuf.size()) {
      std::memmove(FExpBuf.data(), FExpBuf.data() + FExpPos, FExpPending);
      FExpPos = 0;
    }
    const bool Ended = FExpected.Ended();  // before the fetch, which then sees everything
    std::uint64_t From = FExpNext;
    const unsigned Room = static_cast<unsigned>(FExpBuf.size()) - FExpPos - FExpPending;
    const unsigned Got = FExpected.Fetch(From, FExpBuf.data() + FExpPos + FExpPending, Room);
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
    // the sender sends on, stops, or the receiver is told to stop.
    if (!Wait || FExpPending > 0 || FStopped()) break;
    platform::Sleep(1);
  }
  return FExpPending;
}

std::uint8_t TVerification::NextExpected(const std::uint8_t* Rx, unsigned Pos, unsigned Count,
                                         std::string& Skipped, std::uint64_t& Offset) {
  const std::uint8_t Received = Rx[Pos];
  if (Received != FExpBuf[FExpPos] && Pos + 1 < Count) {
    // A lost stretch shows as the received pair standing further on in the expected data; one
    // matching byte alone is not enough, so that a corrupted byte is not taken for a loss. The
    // true place of the pair is among what was published: nothing comes back before that.
    const std::uint8_t Following = Rx[Pos + 1];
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

bool TVerification::Compare(const std::uint8_t* Rx, unsigned& At, unsigned Decide, unsigned Count,
                            bool Final) {
  bool Found = false;
  unsigned K = At;
  while (K < Decide) {
    if (NeedExpected(1, true) == 0) {  // the sender has finished: nothing to compare with
      ++K;
      continue;
    }
    const unsigned Run = std::min(Decide - K, FExpPending);
    const unsigned Same = Matching(Rx + K, FExpBuf.data() + FExpPos, Run);
    K += Same;
    FExpPos += Same;
    FExpPending -= Same;
    if (Same == Run) continue;  // all of them matched, or the expected data needs a refill
    const std::uint8_t Received = Rx[K];
    // A mismatch needs its successor to tell a loss from a corrupted byte; wait for it.
    if (!Final && K + 1 == Count) break;
    std::string Skipped;
    std::uint64_t Offset = 0;
    const std::uint8_t Expected = NextExpected(Rx, K, Count, Skipped, Offset);
    if (!Skipped.empty()) {
      TFault Fault;
      Fault.Kind = TFault::fkLost;
      Fault.Offset = Offset - Skipped.size();
      Fault.Lost = Skipped;
      FListener.Fault(Fault);
      Found = true;
    }
    if (Expected != Received) {
      ++FWrong;
      TFault Fault;
      Fault.Kind = TFault::fkWrong;
      Fault.Offset = Offset;
      Fault.Received = Received;
      Fault.Expected = Expected;
      FListener.Fault(Fault);
      Found = true;
    }
    ++K;
  }
  At = K;
  return Found;
}
