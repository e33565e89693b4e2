#include "ComTest/checks/Prbs.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct TSequence {
  unsigned Order, Tap;
  bool Inverted;
};

constexpr TSequence Sequences[] = {
    {7, 6, false}, {9, 5, false}, {15, 14, true}, {23, 18, true}, {31, 28, true},
};

const TSequence& SequenceOf(int Order) {
  for (const TSequence& S : Sequences)
    if (static_cast<int>(S.Order) == Order) return S;
  throw std::invalid_argument("no PRBS of order " + std::to_string(Order));
}

unsigned CheckedDataBits(unsigned DataBits) {
  if (DataBits < 5 || DataBits > 8)
    throw std::invalid_argument("PRBS characters of " + std::to_string(DataBits) + " data bits");
  return DataBits;
}

std::uint32_t OrderMask(unsigned Order) { return static_cast<std::uint32_t>((1ull << Order) - 1); }

}  // namespace

bool IsPrbsOrder(int Order) {
  for (const TSequence& S : Sequences)
    if (static_cast<int>(S.Order) == Order) return true;
  return false;
}

// --- generator ---

TPrbsGenerator::TPrbsGenerator(int Order, unsigned DataBits, bool Inverted)
    : FOrder(SequenceOf(Order).Order), FTap(SequenceOf(Order).Tap),
      FDataBits(CheckedDataBits(DataBits)),
      FInvert(SequenceOf(Order).Inverted != Inverted ? ~0ull : 0) {
  unsigned Scale = 1;
  while (FTap * Scale < 64) Scale *= 2;
  FNearLag = FTap * Scale;
  FFarLag = FOrder * Scale;  // at most 144 (PRBS9): three words back, within the ring
  Restart(OrderMask(FOrder));
}

void TPrbsGenerator::Restart(std::uint32_t History) {
  // The first words bit by bit, so that the doubled lags reach only bits already made.
  std::vector<std::uint8_t> Bits(FOrder + 64 * FRing.size());
  for (unsigned K = 0; K < FOrder; ++K) Bits[K] = (History >> K) & 1;
  for (std::size_t K = FOrder; K < Bits.size(); ++K) Bits[K] = Bits[K - FTap] ^ Bits[K - FOrder];
  for (std::size_t W = 0; W < FRing.size(); ++W) {
    std::uint64_t Word = 0;
    for (unsigned B = 0; B < 64; ++B) Word |= std::uint64_t{Bits[FOrder + 64 * W + B]} << B;
    FRing[W] = Word;
  }
  FWord = 0;
  FAcc = 0;
  FAccBits = 0;
}

std::uint64_t TPrbsGenerator::NextWord() {
  const std::uint64_t W = FWord++;
  if (W < FRing.size()) return FRing[W] ^ FInvert;
  auto Window = [this](std::uint64_t Bit) {
    const std::uint64_t Lo = FRing[(Bit >> 6) & 3];
    const unsigned Shift = Bit & 63;
    return Shift == 0 ? Lo : (Lo >> Shift) | (FRing[((Bit >> 6) + 1) & 3] << (64 - Shift));
  };
  const std::uint64_t Word = Window(64 * W - FNearLag) ^ Window(64 * W - FFarLag);
  FRing[W & 3] = Word;
  return Word ^ FInvert;
}

void TPrbsGenerator::Fill(std::uint8_t* Chars, std::size_t Count) {
  std::size_t K = 0;
  if (FDataBits == 8) {
    // Whole words straight out while nothing is left over from the last call.
    for (; K < Count && FAccBits > 0; ++K) {
      Chars[K] = static_cast<std::uint8_t>(FAcc);
      FAcc >>= 8;
      FAccBits -= 8;
    }
    for (; K + 8 <= Count; K += 8) {
      const std::uint64_t Word = NextWord();
      if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(Chars + K, &Word, 8);
      } else {
        for (unsigned B = 0; B < 8; ++B) Chars[K + B] = static_cast<std::uint8_t>(Word >> (8 * B));
      }
    }
    if (K < Count) {
      FAcc = NextWord();
      FAccBits = 64;
      for (; K < Count; ++K) {
        Chars[K] = static_cast<std::uint8_t>(FAcc);
        FAcc >>= 8;
        FAccBits -= 8;
      }
    }
    return;
  }
  const unsigned D = FDataBits;
  const std::uint64_t Mask = (1u << D) - 1;
  for (; K < Count; ++K) {
    if (FAccBits >= D) {
      Chars[K] = static_cast<std::uint8_t>(FAcc & Mask);
      FAcc >>= D;
      FAccBits -= D;
    } else {
      // A character across two words.
      const std::uint64_t Word = NextWord();
      Chars[K] = static_cast<std::uint8_t>((FAcc | (Word << FAccBits)) & Mask);
      FAcc = Word >> (D - FAccBits);
      FAccBits += 64 - D;
    }
  }
}

// --- checker ---
//
// Once locked, each character is compared with the main predictor. The first character that
// differs makes the checker suspect a slip: from then on it holds back what the main predictor
// finds, and seeds the other predictor from the received characters, starting with that one.
// Whichever first sees FConfirmChars clean characters in a row decides:
// - the main predictor: the stream is still in phase, and what was held back are real errors;
// - the other one: the stream slipped; one resync, and what was held back is dropped, neither
//   errors nor checked, since it was compared out of phase.
// A seed that meets a differing character is taken again from there on. FConfirmChars holds
// at least n bits: two phases of the sequence, or a seed taken from corrupted bits, cannot agree
// over n bits in a row (the difference is itself the sequence, which has no n zeros in a row),
// so a slip is never taken for clean data nor clean data for a slip, and since the main
// predictor's run starts before the other's seed is complete, a flipped character never
// causes a resync.

TPrbsChecker::TPrbsChecker(int Order, unsigned DataBits, bool Inverted)
    : FOrder(SequenceOf(Order).Order), FDataBits(CheckedDataBits(DataBits)),
      FInverted(SequenceOf(Order).Inverted != Inverted),
      FMask(static_cast<std::uint8_t>((1u << DataBits) - 1)),
      FSeedChars((FOrder + FDataBits - 1) / FDataBits),
      FConfirmChars(std::max(3u, FSeedChars + 1)),
      FPredictors{{TPredictor(Order, DataBits, Inverted), TPredictor(Order, DataBits, Inverted)}} {}

void TPrbsChecker::TPredictor::Restart(std::uint32_t History) {
  Gen.Restart(History);
  FPos = FEnd = 0;
}

void TPrbsChecker::TPredictor::Refill() {
  Gen.Fill(FBuf.data(), FBuf.size());
  FPos = 0;
  FEnd = FBuf.size();
}

std::uint8_t TPrbsChecker::TPredictor::Next() {
  if (FPos == FEnd) Refill();
  return FBuf[FPos++];
}

bool TPrbsChecker::AddSeedChar(std::uint8_t Char) {
  FSeedAcc |= std::uint64_t{Char} << (FSeedCount * FDataBits);
  return ++FSeedCount == FSeedChars;
}

std::uint32_t TPrbsChecker::SeedHistory() const {
  const std::uint64_t Bits = FSeedAcc >> (FSeedChars * FDataBits - FOrder);
  const std::uint32_t Invert = FInverted ? ~0u : 0u;
  return (static_cast<std::uint32_t>(Bits) ^ Invert) & OrderMask(FOrder);
}

void TPrbsChecker::Check(const std::uint8_t* Chars, std::size_t Count) {
  const std::uint64_t Start = FPosition;
  FPosition += Count;
  std::size_t K = 0;
  while (K < Count) {
    const std::uint8_t Char = Chars[K] & FMask;
    switch (FState) {
      case csHunting:
        ++K;
        if (AddSeedChar(Char)) {
          FPredictors[FMain].Restart(SeedHistory());
          FState = csLocked;
        }
        break;
      case csLocked:
        K += CheckLocked(Chars + K, Count - K);
        if (K < Count) {
          FState = csSuspect;
          FSuspectAt = Start + K;
          FMainRun = 0;
          FAltSeeded = false;
          FSeedAcc = 0;
          FSeedCount = 0;
        }
        break;
      case csSuspect:
        CheckSuspect(Char, Start + K);
        ++K;
        break;
    }
  }
}

std::size_t TPrbsChecker::CheckLocked(const std::uint8_t* Chars, std::size_t Count) {
  TPredictor& P = FPredictors[FMain];
  const std::uint64_t Mask = FMask * 0x0101010101010101ull;
  std::size_t Done = 0;
  while (Done < Count) {
    if (P.FPos == P.FEnd) P.Refill();
    const std::size_t Avail = std::min(Count - Done, P.FEnd - P.FPos);
    const std::uint8_t* R = Chars + Done;
    const std::uint8_t* E = P.FBuf.data() + P.FPos;
    std::size_t J = 0;
    for (; J + 8 <= Avail; J += 8) {
      std::uint64_t A, B;
      std::memcpy(&A, R + J, 8);
      std::memcpy(&B, E + J, 8);
      if ((A ^ B) & Mask) break;
    }
    while (J < Avail && ((R[J] ^ E[J]) & FMask) == 0) ++J;
    P.FPos += J;
    Done += J;
    if (J < Avail) break;
  }
  FBitsChecked += Done * FDataBits;
  return Done;
}

void TPrbsChecker::CheckSuspect(std::uint8_t Char, std::uint64_t Offset) {
  const std::uint8_t Expected = FPredictors[FMain].Next();
  const unsigned Errors = std::popcount(static_cast<unsigned>(Char ^ Expected));
  ++FHeldChars;
  FHeldErrors += Errors;
  FHeldWrong += Errors != 0;
  if (Errors != 0) {
    TStreamFault Fault;
    Fault.Offset = Offset;
    Fault.Received = Char;
    Fault.Expected = Expected;
    FHeldFaults.Add(Fault);
  }
  FMainRun = Errors != 0 ? 0 : FMainRun + 1;
  TPredictor& Alt = FPredictors[FMain ^ 1];
  if (FAltSeeded && Char != Alt.Next()) {
    FAltSeeded = false;
    FSeedAcc = 0;
    FSeedCount = 0;
  } else if (FAltSeeded) {
    ++FAltRun;
  }
  if (!FAltSeeded && AddSeedChar(Char)) {
    Alt.Restart(SeedHistory());
    FAltSeeded = true;
    FAltRun = 0;
  }
  if (FMainRun >= FConfirmChars) {
    CommitHeld();
    FState = csLocked;
  } else if (FAltSeeded && FAltRun >= FConfirmChars) {
    ++FResyncs;
    FBitsChecked += std::uint64_t{FAltRun} * FDataBits;
    FHeldChars = FHeldErrors = FHeldWrong = 0;
    std::vector<TStreamFault> Dropped;
    FHeldFaults.Take(Dropped);
    TStreamFault Fault;
    Fault.Kind = TStreamFault::sfResync;
    Fault.Offset = FSuspectAt;
    FindSlip(Fault);
    FLostChars += Fault.Lost;
    FAddedChars += Fault.Added;
    FFaults.Add(Fault);
    FMain ^= 1;
    FState = csLocked;
  }
}

void TPrbsChecker::CommitHeld() {
  FBitsChecked += FHeldChars * FDataBits;
  FBitErrors += FHeldErrors;
  FWrongChars += FHeldWrong;
  FHeldChars = FHeldErrors = FHeldWrong = 0;
  std::vector<TStreamFault> Held;
  FFaults.Omit(FHeldFaults.Take(Held));
  for (const TStreamFault& Fault : Held) FFaults.Add(Fault);
}

void TPrbsChecker::FindSlip(TStreamFault& Fault) const {
  // Both predictors stand at the same received character. Characters lost put the received
  // stream ahead of the main phase, characters added behind it; a window of n bits or more
  // stands once in the sequence, so where it stands gives the distance, the shorter reading
  // first (the sequence repeats, so both readings exist).
  const std::size_t Window = FConfirmChars;
  const auto Ahead = [&](const TPredictor& From) {
    TPredictor P = From;
    std::vector<std::uint8_t> Chars(MaxSlip + Window);
    for (std::uint8_t& C : Chars) C = P.Next();
    return Chars;
  };
  const std::vector<std::uint8_t> Main = Ahead(FPredictors[FMain]);
  const std::vector<std::uint8_t> Alt = Ahead(FPredictors[FMain ^ 1]);
  for (std::size_t D = 1; D <= MaxSlip; ++D) {
    if (std::equal(Alt.begin(), Alt.begin() + Window, Main.begin() + D)) {
      Fault.Lost = D;
      return;
    }
    if (std::equal(Main.begin(), Main.begin() + Window, Alt.begin() + D)) {
      Fault.Added = D;
      return;
    }
  }
}

void TPrbsChecker::Finish() {
  if (FState != csSuspect) return;
  // Unconfirmed at the end: counted as received, against the phase held until then.
  CommitHeld();
  FState = csLocked;
}

std::uint64_t TPrbsChecker::BitErrors() const { return FBitErrors; }
std::uint64_t TPrbsChecker::BitsChecked() const { return FBitsChecked; }
std::uint64_t TPrbsChecker::Resyncs() const { return FResyncs; }
std::uint64_t TPrbsChecker::WrongChars() const { return FWrongChars; }
