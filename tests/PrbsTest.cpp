// The O.150 sequences against a plain shift register written here from the polynomials, and
// the checker fed clean streams and streams with flipped bits, lost and added characters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "ComTest/checks/Prbs.h"
#include "ComTest/SysUtils.h"

namespace {

struct TPolynomial {
  unsigned Order, Tap;  // x^Order + x^Tap + 1
  bool Inverted;
};

const TPolynomial Polynomials[] = {
    {7, 6, false}, {9, 5, false}, {15, 14, true}, {23, 18, true}, {31, 28, true},
};

const TPolynomial& PolynomialOf(unsigned Order) {
  return *std::find_if(std::begin(Polynomials), std::end(Polynomials),
                       [Order](const TPolynomial& P) { return P.Order == Order; });
}

/// The shift register as O.150 draws it: stage k holds the bit fed back k steps ago (stage 1 at
/// bit 0), all stages 1 at the start; the Tap-th and the Order-th stages are added, the sum is
/// both the bit sent and what enters stage 1. Inverted sequences send its complement.
std::vector<std::uint8_t> ReferenceBits(unsigned Order, std::size_t Count) {
  const TPolynomial& P = PolynomialOf(Order);
  const std::uint64_t Mask = (1ull << Order) - 1;
  std::uint64_t Stages = Mask;
  std::vector<std::uint8_t> Bits(Count);
  for (std::uint8_t& Bit : Bits) {
    const unsigned Sum = ((Stages >> (P.Tap - 1)) ^ (Stages >> (Order - 1))) & 1;
    Stages = ((Stages << 1) | Sum) & Mask;
    Bit = static_cast<std::uint8_t>(Sum ^ P.Inverted);
  }
  return Bits;
}

/// Bits least significant first into characters of DataBits bits.
std::vector<std::uint8_t> Pack(const std::vector<std::uint8_t>& Bits, unsigned DataBits) {
  std::vector<std::uint8_t> Chars(Bits.size() / DataBits);
  for (std::size_t K = 0; K < Chars.size(); ++K)
    for (unsigned B = 0; B < DataBits; ++B) Chars[K] |= Bits[K * DataBits + B] << B;
  return Chars;
}

std::vector<std::uint8_t> Unpack(const std::vector<std::uint8_t>& Chars, unsigned DataBits) {
  std::vector<std::uint8_t> Bits;
  for (std::uint8_t C : Chars)
    for (unsigned B = 0; B < DataBits; ++B) Bits.push_back((C >> B) & 1);
  return Bits;
}

/// Count characters from the generator, fetched in calls of varying sizes.
std::vector<std::uint8_t> Generated(unsigned Order, unsigned DataBits, std::size_t Count) {
  TPrbsGenerator Gen(static_cast<int>(Order), DataBits);
  std::vector<std::uint8_t> Chars(Count);
  const std::size_t Sizes[] = {1, 3, 8, 13, 64, 1000, 7};
  for (std::size_t K = 0, S = 0; K < Count; ++S) {
    const std::size_t N = std::min(Sizes[S % std::size(Sizes)], Count - K);
    Gen.Fill(Chars.data() + K, N);
    K += N;
  }
  return Chars;
}

unsigned SeedChars(unsigned Order, unsigned DataBits) { return (Order + DataBits - 1) / DataBits; }

// --- the generator ---

TEST(PrbsOrder, NamesTheFiveSequences) {
  for (int Order = -1; Order <= 40; ++Order)
    EXPECT_EQ(IsPrbsOrder(Order), Order == 7 || Order == 9 || Order == 15 || Order == 23 || Order == 31)
        << Order;
}

// The first bytes at 8 data bits, the first bit sent in bit 0. They follow by hand from the
// recurrence b[k] = b[k-Tap] ^ b[k-Order] with ones before the start: Tap zeros first, then
// ones up to bit Order-1, then the sequence proper; e.g. PRBS7 starts 000000 1 0000 11, bytes
// 0x40 0x30, and PRBS15, inverted, starts with 14 ones and a zero in bit 14 (0xFF 0xBF).
struct TFirstBytes {
  unsigned Order;
  std::uint8_t Bytes[8];
};

const TFirstBytes FirstBytes[] = {
    {7, {0x40, 0x30, 0x14, 0x4F, 0x34, 0x57, 0xBE, 0x70}},
    {9, {0xE0, 0x7D, 0x74, 0x26, 0x48, 0xB9, 0xC5, 0xF3}},
    {15, {0xFF, 0xBF, 0xFF, 0xCF, 0xFF, 0xEB, 0xFF, 0xF0}},
    {23, {0xFF, 0xFF, 0x83, 0xFF, 0x0F, 0xC0, 0x3F, 0xF8}},
    {31, {0xFF, 0xFF, 0xFF, 0x8F, 0xFF, 0xFF, 0xFF, 0xC0}},
};

TEST(PrbsGenerator, StartsAsDerivedFromThePolynomial) {
  for (const TFirstBytes& F : FirstBytes) {
    SCOPED_TRACE("PRBS" + std::to_string(F.Order));
    const std::vector<std::uint8_t> Want(std::begin(F.Bytes), std::end(F.Bytes));
    EXPECT_EQ(Pack(ReferenceBits(F.Order, 64), 8), Want);
    EXPECT_EQ(Generated(F.Order, 8, 8), Want);
  }
}

// Far past the generator's start-up words, at every character size, fetched in odd pieces.
TEST(PrbsGenerator, MatchesTheShiftRegisterAtEveryCharacterSize) {
  const std::size_t Bits = 200000;
  for (const TPolynomial& P : Polynomials) {
    const std::vector<std::uint8_t> Reference = ReferenceBits(P.Order, Bits);
    for (unsigned DataBits = 5; DataBits <= 8; ++DataBits) {
      SCOPED_TRACE("PRBS" + std::to_string(P.Order) + " at " + std::to_string(DataBits) + " bits");
      const std::vector<std::uint8_t> Chars = Generated(P.Order, DataBits, Bits / DataBits);
      ASSERT_EQ(Chars, Pack(Reference, DataBits));
      // The same bit stream however it is split, nothing above the data bits.
      EXPECT_TRUE(std::all_of(Chars.begin(), Chars.end(),
                              [DataBits](std::uint8_t C) { return C >> DataBits == 0; }));
    }
  }
}

// A maximal length sequence: every nonzero state once per period of 2^n - 1 bits, then the
// start again; 2^(n-1) ones in it, and O.150's longest runs of zeros (n - 1, or n inverted).
TEST(PrbsGenerator, HasThePeriodAndRunsOfAMaximalSequence) {
  for (unsigned Order : {7u, 9u, 15u, 23u}) {
    SCOPED_TRACE("PRBS" + std::to_string(Order));
    const TPolynomial& P = PolynomialOf(Order);
    const std::size_t Period = (std::size_t{1} << Order) - 1;
    const std::vector<std::uint8_t> Bits = Unpack(Generated(Order, 8, (Period + Order) / 8 + 2), 8);
    std::vector<bool> Seen(Period + 1);
    std::uint64_t Window = 0, Ones = 0;
    unsigned Run = 0, LongestZeros = 0;
    for (std::size_t K = 0; K < Period + Order; ++K) {
      Window = ((Window << 1) | (Bits[K] ^ P.Inverted)) & Period;
      if (K < Period) {
        Ones += Bits[K];
        Run = Bits[K] ? 0 : Run + 1;
        LongestZeros = std::max(LongestZeros, Run);
      }
      if (K + 1 < Order) continue;
      if (K + 1 < Period + Order) {
        ASSERT_FALSE(Seen[Window]) << "state repeats at bit " << K;
        Seen[Window] = true;
      }
    }
    EXPECT_FALSE(Seen[0]);
    EXPECT_EQ(std::count(Seen.begin(), Seen.end(), true), static_cast<long>(Period));
    // Period bits on, the sequence starts over.
    EXPECT_TRUE(std::equal(Bits.begin(), Bits.begin() + Order, Bits.begin() + Period));
    EXPECT_EQ(Ones, (std::uint64_t{1} << (Order - 1)) - P.Inverted);
    EXPECT_EQ(LongestZeros, P.Inverted ? Order : Order - 1);
  }
}

// --- the checker ---

enum TFault { fuClean, fuMidSequence, fuFlipChar, fuBitFlips, fuLost, fuTwoLosses, fuAdded,
              fuBadStart };

struct TCheckCase {
  const char* Name;
  TFault Fault;
  unsigned Size;  // characters lost or added
};

const TCheckCase CheckCases[] = {
    {"clean", fuClean, 0},
    {"starting mid-sequence", fuMidSequence, 0},
    {"flipped characters", fuFlipChar, 0},
    {"single bits far apart", fuBitFlips, 0},
    {"lost 1", fuLost, 1},
    {"lost 3", fuLost, 3},
    {"lost 100", fuLost, 100},
    {"lost 1000", fuLost, 1000},
    {"two losses", fuTwoLosses, 0},
    {"added 1", fuAdded, 1},
    {"added 5", fuAdded, 5},
    {"added 60", fuAdded, 60},
    {"fault in the synchronising characters", fuBadStart, 0},
};

void PrintTo(const TCheckCase& Case, std::ostream* S) { *S << Case.Name; }

struct TCounts {
  std::uint64_t BitErrors, BitsChecked, Resyncs, WrongChars;
  std::vector<std::string> Faults;  // as HEX shows them
  bool operator==(const TCounts&) const = default;
};

std::ostream& operator<<(std::ostream& S, const TCounts& C) {
  S << "{errors " << C.BitErrors << ", checked " << C.BitsChecked << ", resyncs " << C.Resyncs
    << ", wrong " << C.WrongChars;
  for (const std::string& F : C.Faults) S << ", " << F;
  return S << "}";
}

TCounts Checked(unsigned Order, unsigned DataBits, const std::vector<std::uint8_t>& Received,
                std::size_t Piece) {
  TPrbsChecker Checker(static_cast<int>(Order), DataBits);
  std::vector<TStreamFault> Faults;
  for (std::size_t K = 0; K < Received.size(); K += Piece) {
    Checker.Check(Received.data() + K, std::min(Piece, Received.size() - K));
    EXPECT_EQ(Checker.TakeFaults(Faults), 0u);
  }
  Checker.Finish();
  EXPECT_EQ(Checker.TakeFaults(Faults), 0u);
  TCounts Counts{Checker.BitErrors(), Checker.BitsChecked(), Checker.Resyncs(), Checker.WrongChars(), {}};
  for (const TStreamFault& F : Faults) Counts.Faults.push_back(StreamFaultLine(F));
  return Counts;
}

/// How a resync reads a slip of Count characters: the shorter way round the sequence's period
/// in characters.
std::string SlipText(unsigned Order, unsigned DataBits, std::uint64_t Count, bool Lost) {
  std::uint64_t Period = (std::uint64_t{1} << Order) - 1;
  Period /= std::gcd(Period, std::uint64_t{DataBits});
  std::uint64_t Forward = (Lost ? Count : Period - Count % Period) % Period;
  const auto Bytes = [](std::uint64_t N) { return std::to_string(N) + (N == 1 ? " byte" : " bytes"); };
  return Period - Forward < Forward ? Bytes(Period - Forward) + " added" : Bytes(Forward) + " lost";
}

class PrbsChecker : public testing::TestWithParam<std::tuple<unsigned, unsigned, TCheckCase>> {};

TEST_P(PrbsChecker, CountsWhatTheStreamCarries) {
  const auto [Order, DataBits, Case] = GetParam();
  const std::uint8_t All = static_cast<std::uint8_t>((1u << DataBits) - 1);
  const std::size_t Length = 10000, Seed = SeedChars(Order, DataBits);
  const std::uint64_t Period = (std::uint64_t{1} << Order) - 1;
  std::vector<std::uint8_t> Stream = Generated(Order, DataBits, Length + 20000), Rx;
  std::mt19937 Random(Order * 100 + DataBits);
  auto Lose = [&](std::size_t At, std::size_t Count) {
    // A loss of whole periods would be invisible.
    ASSERT_NE(Count * DataBits % Period, 0u);
    Rx.erase(Rx.begin() + At, Rx.begin() + At + Count);
  };
  std::size_t Dropped = 0;  // characters not checked besides the first synchronisation
  TCounts Want{0, 0, 0, 0, {}};
  Rx.assign(Stream.begin(), Stream.begin() + Length);
  // A slip shows at the first character from From on that differs from the stream it follows,
  // Shift characters on; that is where the resync is.
  const auto SlipAt = [&](std::size_t From, std::ptrdiff_t Shift) {
    std::size_t At = From;
    while (Rx[At] == Stream[At + Shift]) ++At;
    return std::to_string(At);
  };
  const auto BitErrorsAt = [&](std::size_t At) {
    return Format("bit errors at %zu: received %02X, expected %02X", At, Rx[At], Stream[At]);
  };
  switch (Case.Fault) {
    case fuClean:
      break;
    case fuMidSequence:
      Rx.assign(Stream.begin() + 12345, Stream.begin() + 12345 + Length);
      break;
    case fuFlipChar:
      for (std::size_t At : {std::size_t{100}, std::size_t{2000}, 2001 + 2 * Seed + 4, std::size_t{7000}}) {
        Rx[At] ^= All;
        Want.Faults.push_back(BitErrorsAt(At));
      }
      Want.BitErrors = 4 * DataBits;
      Want.WrongChars = 4;
      break;
    case fuBitFlips:
      for (unsigned K = 0; K < 5; ++K) {
        Rx[1000 + 1500 * K] ^= 1u << (K % DataBits);
        Want.Faults.push_back(BitErrorsAt(1000 + 1500 * K));
      }
      Want.BitErrors = Want.WrongChars = 5;
      break;
    case fuLost:
      Lose(3000, Case.Size);
      Want.Resyncs = 1;
      Want.Faults = {"resync at " + SlipAt(3000, 0) + ": " + SlipText(Order, DataBits, Case.Size, true)};
      Dropped = Seed;
      break;
    case fuTwoLosses:
      Lose(6000, 100);
      Lose(2000, 3);
      Want.Resyncs = 2;
      Want.Faults = {"resync at " + SlipAt(2000, 0) + ": " + SlipText(Order, DataBits, 3, true),
                     "resync at " + SlipAt(5997, 3) + ": " + SlipText(Order, DataBits, 100, true)};
      Dropped = 2 * Seed;
      break;
    case fuAdded: {
      std::vector<std::uint8_t> Garbage(Case.Size);
      for (std::uint8_t& C : Garbage) C = static_cast<std::uint8_t>(Random() & All);
      Rx.insert(Rx.begin() + 3000, Garbage.begin(), Garbage.end());
      Want.Resyncs = 1;
      Want.Faults = {"resync at " + SlipAt(3000, 0) + ": " + SlipText(Order, DataBits, Case.Size, false)};
      break;
    }
    case fuBadStart:
      Rx[0] ^= All;
      Want.Resyncs = 1;
      break;
  }
  const TCounts Got = Checked(Order, DataBits, Rx, Rx.size());
  // How the reads split changes nothing.
  for (std::size_t Piece : {1, 7, 4099}) EXPECT_EQ(Checked(Order, DataBits, Rx, Piece), Got) << Piece;
  EXPECT_EQ(Got.BitErrors, Want.BitErrors);
  EXPECT_EQ(Got.WrongChars, Want.WrongChars);
  EXPECT_EQ(Got.Resyncs, Want.Resyncs);
  // Where each fault is, as a fact of its own; a start on corrupted bits is one resync from a
  // phase that was never the stream's, so by no size in particular.
  if (Case.Fault == fuBadStart)
    EXPECT_EQ(Got.Faults.size(), 1u) << Got;
  else
    EXPECT_EQ(Got.Faults, Want.Faults);
  const std::uint64_t Full = (Rx.size() - Seed) * DataBits;
  if (Case.Fault == fuAdded || Case.Fault == fuBadStart) {
    // Characters that happen to match before the slip shows are checked, the rest until the
    // new phase is found are not; the new phase is found within a few seeds.
    EXPECT_LT(Got.BitsChecked, Full);
    EXPECT_GE(Got.BitsChecked, Full - (Case.Size + 6 * Seed + 4) * DataBits);
  } else {
    EXPECT_EQ(Got.BitsChecked, Full - Dropped * DataBits);
  }
}

INSTANTIATE_TEST_SUITE_P(
    , PrbsChecker,
    testing::Combine(testing::Values(7u, 9u, 15u, 23u, 31u), testing::Values(8u, 7u, 5u),
                     testing::ValuesIn(CheckCases)),
    [](const auto& Info) {
      std::string Name = "PRBS" + std::to_string(std::get<0>(Info.param)) + "_" +
                         std::to_string(std::get<1>(Info.param)) + "bits_" + std::get<2>(Info.param).Name;
      for (char& C : Name)
        if (!std::isalnum(static_cast<unsigned char>(C))) C = '_';
      return Name;
    });

// A flipped character is held back until the characters after it show it was no slip; at the
// end of the test Finish counts it.
TEST(PrbsCheckerFinish, CountsWhatIsHeldBack) {
  for (unsigned DataBits : {7u, 8u}) {
    std::vector<std::uint8_t> Rx = Generated(15, DataBits, 1000);
    Rx.back() ^= static_cast<std::uint8_t>((1u << DataBits) - 1);
    TPrbsChecker Checker(15, DataBits);
    Checker.Check(Rx.data(), Rx.size());
    EXPECT_EQ(Checker.BitErrors(), 0u);
    Checker.Finish();
    EXPECT_EQ(Checker.BitErrors(), DataBits);
    EXPECT_EQ(Checker.WrongChars(), 1u);
    EXPECT_EQ(Checker.Resyncs(), 0u);
    EXPECT_EQ(Checker.BitsChecked(), (1000 - SeedChars(15, DataBits)) * DataBits);
  }
}

// Bits above the data bits are not the sequence's: a line of 7 data bits read into bytes.
TEST(PrbsCheckerFinish, IgnoresBitsAboveTheDataBits) {
  std::vector<std::uint8_t> Rx = Generated(9, 7, 1000);
  for (std::uint8_t& C : Rx) C |= 0x80;
  TPrbsChecker Checker(9, 7);
  Checker.Check(Rx.data(), Rx.size());
  Checker.Finish();
  EXPECT_EQ(Checker.BitErrors(), 0u);
  EXPECT_EQ(Checker.Resyncs(), 0u);
}

}  // namespace
