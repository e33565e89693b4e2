#include "ComTest/checks/Verification.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "ComTest/checks/ExpectedData.h"
#include "platform/Platform.h"

namespace {
// Room for a fetch's worth of expected data beside the look-ahead's and what is left over.
constexpr unsigned ExpectedSize = 2 * TVerification::FetchSize;

/// How many of the first Count bytes of A and B are equal before the first that differs.
unsigned Matching(const std::uint8_t* A, const std::uint8_t* B, unsigned Count) {
  // Clean data is the rule: one comparison of everything, then, only after a fault, words.
  if (std::memcmp(A, B, Count) == 0) return Count;
  unsigned I = 0;
  for (; I + 8 <= Count; I += 8) {
    std::uint64_t X, Y;
    std::memcpy(&X, A + I, 8);
    std::memcpy(&Y, B + I, 8);
    if (const std::uint64_t D = X ^ Y) {
      if constexpr (std::endian::native == std::endian::little)
        return I + static_cast<unsigned>(std::countr_zero(D)) / 8;
      else
        return I + static_cast<unsigned>(std::countl_zero(D)) / 8;
    }
  }
  while (A[I] == B[I]) ++I;
  return I;
}

/// Where Needle's first N bytes first stand whole in Hay's first Len bytes; null when nowhere.
const std::uint8_t* Find(const std::uint8_t* Hay, std::size_t Len, const std::uint8_t* Needle,
                         std::size_t N) {
  if (N == 0 || Len < N) return nullptr;
  const std::uint8_t* Last = Hay + (Len - N);
  for (const std::uint8_t* P = Hay; P <= Last; ++P) {
    P = static_cast<const std::uint8_t*>(std::memchr(P, Needle[0], static_cast<std::size_t>(Last - P) + 1));
    if (P == nullptr) return nullptr;
    if (std::memcmp(P, Needle, N) == 0) return P;
  }
  return nullptr;
}

/// Received bytes a byte that differs may need behind it before it is decided.
constexpr unsigned MaxAhead = TVerification::MaxAdded + TVerification::ConfirmBytes + 1;
}  // namespace

TVerification::TVerification(TExpectedData& Expected, TCheckListener& Listener,
                             std::function<bool()> Stopped)
    : FExpected(Expected), FListener(Listener), FStopped(std::move(Stopped)),
      FPeriod(Expected.Period()), FExpBuf(ExpectedSize) {
  if (FPeriod > 1) {
    FTurnableLosses.assign(FPeriod, 0);
    FTurnableAdds.assign(FPeriod, 0);
  }
}

bool TVerification::Take(const std::uint8_t* Data, unsigned Count) {
  FReceived += Count;
  unsigned At = 0;  // the first byte of Data not decided
  for (unsigned Start = 0; Start < Count;) {
    const unsigned End = Start + std::min(BlockSize, Count - Start);
    FListener.Block(!Feed(Data, Count, At, End));
    Start = End;
  }
  if (At < Count && FHeld.empty()) FHeld.assign(Data + At, Data + Count);
  return true;
}

bool TVerification::Feed(const std::uint8_t* Data, unsigned Count, unsigned& At, unsigned Decide) {
  bool Found = false;
  // What was held back is decided first, with as much of this read behind it as it needs; once
  // it is all decided, the rest is compared where it lies.
  while (!FHeld.empty() && At < Decide) {
    const std::size_t Old = FHeld.size();
    const unsigned Add = std::min(Count - At, MaxAhead);
    FHeld.insert(FHeld.end(), Data + At, Data + At + Add);
    const unsigned Size = static_cast<unsigned>(FHeld.size());
    unsigned K = 0;
    if (Compare(FHeld.data(), K, Size, Size, false)) Found = true;
    if (K >= Old) {
      At += static_cast<unsigned>(K - Old);
      FHeld.clear();
    } else {
      FHeld.erase(FHeld.begin(), FHeld.begin() + K);
      At += Add;
    }
  }
  if (FHeld.empty() && At < Decide && Compare(Data, At, Decide, Count, false)) Found = true;
  return Found;
}

void TVerification::Finish() {
  if (FHeld.empty()) return;
  const unsigned Size = static_cast<unsigned>(FHeld.size());
  unsigned K = 0;
  Compare(FHeld.data(), K, Size, Size, true);
  FHeld.clear();
}

TCheckCounts TVerification::Counts() const {
  TCheckCounts Counts;
  Counts.Wrong = FWrong;
  Counts.Lost = FLost;
  Counts.Added = FAdded;
  Counts.SlipPeriod = FModulo ? FPeriod : 0;
  Counts.Reconciled = FReconciled;
  return Counts;
}

void TVerification::Reconcile(std::uint64_t Sent) {
  // What was read less what was sent is exactly what was added less what was lost: a slip of a
  // repeating pattern read the wrong way round, or longer by whole periods, and bytes that
  // never came at the end, show as the difference.
  std::int64_t Missing = static_cast<std::int64_t>(FAdded - FLost) -
                         (static_cast<std::int64_t>(FReceived) - static_cast<std::int64_t>(Sent));
  const auto Period = static_cast<std::int64_t>(FPeriod);
  if (FPeriod > 1) {
    // A stretch sent twice reads as a loss of the rest of the period just as well, and then
    // leaves a period more at the end than was sent: read the other way round, it is none.
    for (std::uint64_t D = FPeriod - 1; D > 0 && FBeyondEnd >= FPeriod; --D)
      for (; FTurnableLosses[D] > 0 && FBeyondEnd >= FPeriod; --FTurnableLosses[D]) {
        FLost -= D;
        FAdded -= D;
        FBeyondEnd -= FPeriod;
        ++FTurnableAdds[FPeriod - D];
        FReconciled = true;
      }
  }
  if (Missing == 0) return;
  FReconciled = true;
  if (FPeriod > 1) {
    // The largest first: turned round, each makes the smallest slip the other way.
    for (std::uint64_t D = FPeriod - 1; D > 0 && Missing <= -Period; --D)
      for (; FTurnableLosses[D] > 0 && Missing <= -Period; --FTurnableLosses[D]) {
        FLost -= D;
        FAdded += FPeriod - D;
        ++FTurnableAdds[FPeriod - D];
        Missing += Period;
      }
    for (std::uint64_t A = FPeriod - 1; A > 0 && Missing >= Period; --A)
      for (; FTurnableAdds[A] > 0 && Missing >= Period; --FTurnableAdds[A]) {
        FAdded -= A;
        FLost += FPeriod - A;
        ++FTurnableLosses[FPeriod - A];
        Missing -= Period;
      }
  }
  if (Missing > 0)
    FLost += static_cast<std::uint64_t>(Missing);
  else
    FAdded += static_cast<std::uint64_t>(-Missing);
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

bool TVerification::DecideAt(const std::uint8_t* Rx, unsigned& K, unsigned Count, bool Final,
                             bool& Found) {
  constexpr unsigned M = ConfirmBytes;
  const unsigned Ahead = Count - K;  // received bytes from the one that differs on
  if (!Final && Ahead <= M) return false;
  // Enough of the expected stream for a loss within a period, or an addition, to be found.
  const unsigned Want = FPeriod > 0 ? static_cast<unsigned>(std::min<std::uint64_t>(FPeriod, FetchSize)) + MaxAhead
                                    : FetchSize;
  const unsigned Avail = NeedExpected(Want, false);
  const std::uint8_t* E = FExpBuf.data() + FExpPos;
  const std::uint8_t* R = Rx + K;
  // The bytes after it agree where they stand: one wrong byte.
  const unsigned InPhase = std::min({M, Ahead - 1, Avail - 1});
  bool Wrong = std::memcmp(R + 1, E + 1, InPhase) == 0;
  unsigned Loss = 0, Add = 0;
  // At the end, what is left stands for the run of agreement: a loss in the last bytes is still
  // one, as long as at least two bytes confirm it.
  const unsigned W = Final ? std::min(M, Ahead) : M;
  if (!Wrong && W >= 2 && Avail > W) {
    // Lost: the received bytes from here stand further on in the expected stream; in a pattern
    // that repeats, within a period (any farther reads the same).
    const std::uint64_t Reach = FPeriod > 0 ? std::min<std::uint64_t>(FPeriod - 1, Avail - W) : Avail - W;
    if (const std::uint8_t* P = Find(E + 1, static_cast<std::size_t>(Reach) + W - 1, R, W))
      Loss = static_cast<unsigned>(P - E);
    // Added: the expected bytes from here stand further on in what was received; only a
    // shorter one than the loss found is read so.
    unsigned AddReach = Loss > 0 ? std::min(Loss - 1, MaxAdded) : MaxAdded;
    // A run of agreement in place after it says the stream never slipped there: bytes added
    // beyond it would be another slip's, farther on.
    unsigned Run = 0;
    bool InPlace = false;
    for (unsigned J = 1; AddReach > 0 && J <= AddReach + M && J < Ahead && J < Avail; ++J) {
      Run = R[J] == E[J] ? Run + 1 : 0;
      if (Run == M) {
        AddReach = std::min(AddReach, J - M);
        InPlace = true;
        break;
      }
    }
    if (!Final && !InPlace && AddReach > 0 && Ahead < AddReach + M) return false;
    const unsigned Reachable = std::min(AddReach, Ahead - W);
    for (const std::uint8_t* From = R + 1; Reachable > 0;) {
      const std::uint8_t* P = Find(From, static_cast<std::size_t>(R + 1 + Reachable + W - 1 - From), E, W);
      if (P == nullptr) break;
      const unsigned A = static_cast<unsigned>(P - R);
      // Where the expected stream itself repeats, the bytes agree in place as well: no slip.
      const bool Repeats = (FPeriod > 0 && A % FPeriod == 0) || (A + W <= Avail && std::memcmp(E + A, E, W) == 0);
      if (!Repeats) {
        Add = A;
        break;
      }
      From = P + 1;
    }
  }
  if (Add > 0) {
    TFault Fault;
    Fault.Kind = TFault::fkAdded;
    Fault.Offset = ExpectedOffset();
    Fault.Added.assign(reinterpret_cast<const char*>(R), Add);
    FListener.Fault(Fault);
    FAdded += Add;
    // In a pattern that repeats, what agrees as an addition agrees as a loss of the rest of
    // the period as well.
    if (FPeriod > 1 && Loss + Add == FPeriod) {
      FModulo = true;
      ++FTurnableAdds[Add];
    }
    K += Add;
    Found = true;
    return true;
  }
  if (Loss > 0) {
    TFault Fault;
    Fault.Kind = TFault::fkLost;
    Fault.Offset = ExpectedOffset();
    Fault.Lost.assign(reinterpret_cast<const char*>(E), Loss);
    FListener.Fault(Fault);
    FLost += Loss;
    if (FPeriod > 1) {
      FModulo = true;
      ++FTurnableLosses[Loss];
    }
    FExpPos += Loss;
    FExpPending -= Loss;
    Found = true;
    return true;
  }
  ++FWrong;
  TFault Fault;
  Fault.Kind = TFault::fkWrong;
  Fault.Offset = ExpectedOffset();
  Fault.Received = R[0];
  Fault.Expected = E[0];
  FListener.Fault(Fault);
  ++K;
  ++FExpPos;
  --FExpPending;
  Found = true;
  return true;
}

bool TVerification::Compare(const std::uint8_t* Rx, unsigned& At, unsigned Decide, unsigned Count,
                            bool Final) {
  bool Found = false;
  unsigned K = At;
  while (K < Decide) {
    if (NeedExpected(1, true) == 0) {
      // Beyond the end of what was sent: nothing they could be but added.
      TFault Fault;
      Fault.Kind = TFault::fkAdded;
      Fault.Offset = ExpectedOffset();
      Fault.Added.assign(reinterpret_cast<const char*>(Rx + K), Decide - K);
      FListener.Fault(Fault);
      FAdded += Decide - K;
      FBeyondEnd += Decide - K;
      K = Decide;
      Found = true;
      break;
    }
    const unsigned Run = std::min(Decide - K, FExpPending);
    const unsigned Same = Matching(Rx + K, FExpBuf.data() + FExpPos, Run);
    K += Same;
    FExpPos += Same;
    FExpPending -= Same;
    if (Same == Run) continue;  // all of them matched, or the expected data needs a refill
    if (!DecideAt(Rx, K, Count, Final, Found)) break;
  }
  At = K;
  return Found;
}
