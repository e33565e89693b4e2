// The verification on its own: the expected data the sender publishes, and the comparison fed
// reads of chosen sizes, so that how the reads split is the test's to choose; and the progress
// that shows what it decides.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ComTest/TestOutput.h"
#include "ComTest/checks/ExpectedData.h"
#include "ComTest/checks/PatternChecker.h"
#include "ComTest/checks/StreamCheck.h"
#include "ComTest/checks/Verification.h"
#include "ComTest/report/Progress.h"
#include "EndToEnd.h"
#include "TestUtil.h"

namespace {

/// Feeds the verification reads and shows what it decides, as the receiver does.
class TShownVerification : public TCheckListener {
public:
  TShownVerification(TExpectedData& Expected, TTestOutput& Output, const TProgressStyle& Style)
      : FProgress(Output, platform::GetStdHandle(platform::STD_OUTPUT_HANDLE), Style),
        FVerification(Expected, *this, [] { return false; }) {}
  void Receive(const std::string& Data) {
    FVerification.Take(reinterpret_cast<const std::uint8_t*>(Data.data()),
                       static_cast<unsigned>(Data.size()));
    FProgress.Flush();
  }
  /// What the receiver does once it is told to stop.
  void Finish() {
    FVerification.Finish();
    FProgress.Flush();
  }

  std::vector<TFault> FFaults;
  TProgress FProgress;
  TVerification FVerification;

private:
  void Fault(const TFault& Fault) override {
    FFaults.push_back(Fault);
    FProgress.Fault(Fault);
  }
  void FaultsOmitted(std::uint64_t) override { ADD_FAILURE() << "the verification keeps no list"; }
  void Block(bool Clean) override { FProgress.Checked(Clean); }
};

/// Sent with a corrupted byte (at 1500: DC received as 23) and a lost stretch (700 to 704).
struct TFaultyStream {
  std::string Sent = Bytes(0, 255, 8);
  std::string Received;
  TFaultyStream() : Received(Sent) {
    Received[1500] = static_cast<char>(~Received[1500]);
    Received.erase(700, 5);  // bytes 700 to 704 of the stream: 188 to 192
  }
  /// Sent, published whole and ended.
  std::unique_ptr<TPatternData> Expected() const {
    auto Data = std::make_unique<TPatternData>(std::vector<std::uint8_t>(Sent.begin(), Sent.begin() + 256));
    Data->Publish(nullptr, static_cast<unsigned>(Sent.size()));
    Data->End();
    return Data;
  }
};

std::string Fetched(TExpectedData& Data, std::uint64_t Offset, unsigned Max) {
  std::string S(Max, '\0');
  const unsigned Got = Data.Fetch(Offset, reinterpret_cast<std::uint8_t*>(S.data()), Max);
  S.resize(Got);
  return S;
}

}  // namespace

TEST(ExpectedData, APatternIsTheStreamByOffsetAsFarAsItWasPublished) {
  const std::vector<std::uint8_t> Period = {'a', 'b', 'c', 'd', 'e', 'f', 'g'};
  TPatternData Data(Period);
  EXPECT_EQ(Fetched(Data, 0, 10), "");  // nothing published yet
  Data.Publish(nullptr, 1'000'000);
  std::string Stream;
  for (int I = 0; I < 1'000'000; ++I) Stream += static_cast<char>(Period[I % 7]);
  struct TCase {
    std::uint64_t Offset;
    unsigned Max;
  };
  // Inside one period, across periods, longer than the copy buffer, and up to the published end.
  for (const TCase& C : {TCase{0, 10}, TCase{5, 3}, TCase{699'999, 300'000}, TCase{999'990, 64}})
    EXPECT_EQ(Fetched(Data, C.Offset, C.Max), Stream.substr(C.Offset, C.Max)) << C.Offset;
  EXPECT_EQ(Fetched(Data, 1'000'000, 10), "");
}

TEST(ExpectedData, AQueueDropsItsOldestBytesOnlyWhenItIsFull) {
  TQueuedData Data(8);
  Data.Publish(reinterpret_cast<const std::uint8_t*>("abcdef"), 6);
  EXPECT_EQ(Fetched(Data, 0, 100), "abcdef");
  Data.Publish(reinterpret_cast<const std::uint8_t*>("ghij"), 4);  // wraps; "ab" make room
  EXPECT_EQ(Fetched(Data, 2, 100), "cdefghij");
  EXPECT_EQ(Fetched(Data, 9, 100), "j");
  std::uint64_t Offset = 1;
  std::uint8_t Buf[8];
  EXPECT_EQ(Data.Fetch(Offset, Buf, 8), 0u);  // dropped: the offset moves up to what is kept
  EXPECT_EQ(Offset, 2u);
  Data.Publish(reinterpret_cast<const std::uint8_t*>("0123456789ABCDEFGHIJ"), 20);  // more than it holds
  EXPECT_EQ(Fetched(Data, 22, 100), "CDEFGHIJ");
}

// The same stream, with a lost stretch and a corrupted byte, split into reads in different ways:
// the faults shown and counted do not depend on the split, and reads that are whole blocks show
// the same dots as blocks read one by one.
TEST(Verification, FaultsAndDotsDoNotDependOnHowTheReadsSplit) {
  const TFaultyStream Stream;
  const std::string& Received = Stream.Received;
  // Redirected: the wrong byte on standard output and standard error, then the expected one.
  const std::string Faults = "\r\n" + Bytes(188, 192) + "\x23" + "\xDC";
  struct TCase {
    const char* Name;
    std::vector<unsigned> Reads;  // sizes, repeated until the data runs out
  };
  const TCase Cases[] = {
      {"one read", {65536}},      {"blocks of 256", {256}}, {"single bytes", {1}},
      {"reads of 100", {100}},    {"uneven", {3, 700, 1, 255, 2000, 17}},
  };
  std::string WholeBlocksErr;
  for (const TCase& C : Cases) {
    const std::unique_ptr<TPatternData> Expected = Stream.Expected();
    TTextOutput Err;
    TProgressStyle Style;
    Style.Redirected = true;
    // Made inside the capture: the progress keeps the standard output it finds when it is made.
    std::optional<TShownVerification> Made;
    std::string OutText, ErrText;
    {
      TFdCapture Out(1);
      TShownVerification& Shown = Made.emplace(*Expected, Err, Style);
      for (std::size_t At = 0, K = 0; At < Received.size(); ++K) {
        const std::size_t N = std::min<std::size_t>(C.Reads[K % C.Reads.size()], Received.size() - At);
        Shown.Receive(Received.substr(At, N));
        At += N;
      }
      Shown.Finish();
      OutText = Out.Text();
    }
    ErrText = Err.Text();
    const TShownVerification& Shown = *Made;
    EXPECT_EQ(Shown.FVerification.Lost(), 5u) << C.Name;
    EXPECT_EQ(Shown.FVerification.Wrong(), 1u) << C.Name;
    ASSERT_EQ(Shown.FFaults.size(), 2u) << C.Name;
    EXPECT_EQ(Shown.FFaults[0].Kind, TFault::fkLost) << C.Name;
    EXPECT_EQ(Shown.FFaults[0].Offset, 700u) << C.Name;
    EXPECT_EQ(Shown.FFaults[0].Lost, Bytes(188, 192)) << C.Name;
    EXPECT_EQ(Shown.FFaults[1].Kind, TFault::fkWrong) << C.Name;
    EXPECT_EQ(Shown.FFaults[1].Offset, 1500u) << C.Name;
    EXPECT_EQ(Shown.FFaults[1].Received, 0x23) << C.Name;
    EXPECT_EQ(Shown.FFaults[1].Expected, 0xDC) << C.Name;
    EXPECT_EQ(OutText, "\x23") << C.Name;
    EXPECT_EQ(WithoutDots(ErrText), Faults) << C.Name;
    if (C.Reads.size() == 1 && C.Reads[0] % 256 == 0) {
      if (WholeBlocksErr.empty()) WholeBlocksErr = ErrText;
      EXPECT_EQ(ErrText, WholeBlocksErr) << C.Name;
    }
  }
  // Eight blocks: the one with the loss and the one with the wrong byte show no dot.
  EXPECT_EQ(std::count(WholeBlocksErr.begin(), WholeBlocksErr.end(), '.'), 6) << WholeBlocksErr;
}

// The same faults as each way of showing them shows them: the wrong byte always goes to standard
// output, and HEX lines start on a line of their own after dots and beside a status line.
TEST(Progress, ShowsTheVerificationsFaultsAsTheStyleAsks) {
  const TFaultyStream Stream;
  const std::string Lost = "lost 5 bytes at 700: BC BD BE BF C0\r\n";
  const std::string Wrong = "wrong byte at 1500: received 23, expected DC\r\n";
  struct TCase {
    const char* Name;
    TProgressStyle Style;  // Dots, HexFaults, Redirected, StatusInPlace
    std::string Err;
  };
  const TCase Cases[] = {
      {"console", {true, false, false, false}, "..\r\n" + Bytes(188, 192) + "..\xDC.."},
      {"redirected", {true, false, true, false}, "..\r\n" + Bytes(188, 192) + "..\x23\xDC.."},
      {"HEX", {true, true, true, false}, "..\r\n" + Lost + "..\r\n" + Wrong + ".."},
      {"HEX with STATS on a terminal", {false, true, false, true}, "\r\n" + Lost + "\r\n" + Wrong},
      {"HEX with STATS redirected", {false, true, true, false}, Lost + Wrong},
      {"STATS", {false, false, false, false}, "\r\n" + Bytes(188, 192) + "\xDC"},
  };
  for (const TCase& C : Cases) {
    const std::unique_ptr<TPatternData> Expected = Stream.Expected();
    TTextOutput Err;
    std::string OutText;
    {
      TFdCapture Out(1);  // first: the progress keeps the standard output it finds when it is made
      TShownVerification Shown(*Expected, Err, C.Style);
      Shown.Receive(Stream.Received);
      Shown.Finish();
      OutText = Out.Text();
    }
    EXPECT_EQ(OutText, "\x23") << C.Name;
    EXPECT_EQ(Err.Text(), C.Err) << C.Name;
  }
}

// The pattern check read by read: a fault is handed on as the check decides it, and only the
// block it falls in goes without its dot, however the reads split.
TEST(PatternChecker, HandsOnEachFaultAndTheVerdictOfItsBlock) {
  struct TListener : TCheckListener {
    std::vector<TFault> Faults;
    std::vector<bool> Blocks;
    void Fault(const TFault& Fault) override { Faults.push_back(Fault); }
    void FaultsOmitted(std::uint64_t) override { ADD_FAILURE() << "nothing to omit"; }
    void Block(bool Clean) override { Blocks.push_back(Clean); }
  };
  std::string Received = Bytes(0, 255, 4);
  Received[600] ^= 0x01;  // 600 is 0x58, received as 0x59
  for (const unsigned Read : {1024u, 256u}) {
    TListener Listener;
    TPatternChecker Checker(std::make_unique<TRangeCheck>(0, 255, 8), Listener);
    for (unsigned At = 0; At < Received.size(); At += Read)
      EXPECT_TRUE(Checker.Take(reinterpret_cast<const std::uint8_t*>(Received.data()) + At, Read));
    Checker.Finish();
    EXPECT_EQ(Listener.Blocks, (std::vector<bool>{true, true, false, true})) << Read;
    ASSERT_EQ(Listener.Faults.size(), 1u) << Read;
    EXPECT_EQ(Listener.Faults[0].Kind, TFault::fkBitErrors) << Read;
    EXPECT_EQ(Listener.Faults[0].Offset, 600u) << Read;
    EXPECT_EQ(Listener.Faults[0].Received, 0x59) << Read;
    EXPECT_EQ(Listener.Faults[0].Expected, 0x58) << Read;
    const TCheckCounts Counts = Checker.Counts();
    EXPECT_EQ(Counts.Wrong, 1u) << Read;
    EXPECT_EQ(Counts.BitErrors, 1u) << Read;
    EXPECT_EQ(Counts.Resyncs, 0u) << Read;
  }
}

namespace {

/// A fault the test puts into a received copy of the sent stream, by offset in what was sent.
struct TInjected {
  enum TKind { ikLose, ikAdd, ikCorrupt } Kind;
  std::uint64_t At;      // offset in the sent stream
  std::uint64_t Length;  // bytes lost or added; ikCorrupt: 1
};

/// What the verification is to find, computed from the faults: every corrupted byte wrong,
/// every lost and added byte counted as such once the counts are reconciled.
struct TExpectedCounts {
  std::uint64_t Wrong = 0, Lost = 0, Added = 0;
};

/// A range of Period bytes sent Size long, received with Faults (in order, apart from each
/// other by more than the run of agreement a slip needs); added bytes are a repeat of the
/// stretch before them when Repeat, else text that no range holds.
std::string Received(const std::string& Sent, const std::vector<TInjected>& Faults, bool Repeat,
                     TExpectedCounts& Counts) {
  std::string R;
  std::uint64_t From = 0;
  for (const TInjected& F : Faults) {
    R.append(Sent, From, F.At - From);
    From = F.At;
    switch (F.Kind) {
      case TInjected::ikLose:
        From += F.Length;
        Counts.Lost += F.Length;
        break;
      case TInjected::ikAdd:
        for (std::uint64_t K = 0; K < F.Length; ++K)
          R += Repeat ? Sent[F.At - F.Length + K] : static_cast<char>("Welcome, sir! "[K % 14] | 0x80);
        Counts.Added += F.Length;
        break;
      case TInjected::ikCorrupt:
        R += static_cast<char>(Sent[From] ^ 0x5A);
        ++From;
        ++Counts.Wrong;
        break;
    }
  }
  R.append(Sent, From, std::string::npos);
  return R;
}

/// Feeds Received to a verification of a range 0..Last sent Size long, in reads of ReadSize,
/// and reconciles the counts with what was sent.
TCheckCounts Verify(unsigned Last, std::uint64_t Size, const std::string& Data, unsigned ReadSize) {
  std::vector<std::uint8_t> Period;
  for (unsigned B = 0; B <= Last; ++B) Period.push_back(static_cast<std::uint8_t>(B));
  TPatternData Expected(Period);
  Expected.Publish(nullptr, static_cast<unsigned>(Size));
  Expected.End();
  struct TQuiet : TCheckListener {
    void Fault(const TFault&) override {}
    void FaultsOmitted(std::uint64_t) override {}
    void Block(bool) override {}
  } Listener;
  TVerification V(Expected, Listener, [] { return false; });
  for (std::size_t At = 0; At < Data.size(); At += ReadSize)
    V.Take(reinterpret_cast<const std::uint8_t*>(Data.data()) + At,
           static_cast<unsigned>(std::min<std::size_t>(ReadSize, Data.size() - At)));
  V.Finish();
  V.Reconcile(Size);
  return V.Counts();
}

std::string Range(unsigned Last, std::uint64_t Size) {
  std::string S(Size, '\0');
  for (std::uint64_t K = 0; K < Size; ++K) S[K] = static_cast<char>(K % (Last + 1));
  return S;
}

}  // namespace

// A loss of any length at any phase of the range is found as a loss, with nothing wrong after
// it; one longer than the period is counted whole once the counts are reconciled.
TEST(Verification, FindsALossOfAnyLengthAtAnyPhase) {
  constexpr std::uint64_t Size = 12000;
  const std::string Sent = Range(255, Size);
  for (const std::uint64_t Length : {1u, 2u, 31u, 63u, 64u, 65u, 100u, 255u, 256u, 257u, 300u, 512u, 1000u, 2000u})
    for (std::uint64_t Phase = 0; Phase < 256; Phase += 17) {
      TExpectedCounts Want;
      const std::string R = Received(Sent, {{TInjected::ikLose, 3000 + Phase, Length}}, false, Want);
      const TCheckCounts Got = Verify(255, Size, R, 4096);
      EXPECT_EQ(Got.Wrong, 0u) << Length << " at phase " << Phase;
      EXPECT_EQ(Got.Lost, Want.Lost) << Length << " at phase " << Phase;
      EXPECT_EQ(Got.Added, 0u) << Length << " at phase " << Phase;
    }
}

// Added bytes, text or a repeat of what went before, are found as added and skipped.
TEST(Verification, FindsAddedBytesAsAdded) {
  constexpr std::uint64_t Size = 20000;
  const std::string Sent = Range(255, Size);
  struct TCase {
    std::uint64_t At, Length;
    bool Repeat;
  } Cases[] = {{0, 17, false}, {5000, 17, true}, {5000, 66, false}, {5000, 66, true},
               {7001, 200, true}, {7001, 1000, false}, {9000, 4000, false}, {333, 1, false}};
  for (const TCase& C : Cases)
    for (const unsigned ReadSize : {1u, 100u, 65536u}) {
      TExpectedCounts Want;
      const std::string R = Received(Sent, {{TInjected::ikAdd, C.At, C.Length}}, C.Repeat, Want);
      const TCheckCounts Got = Verify(255, Size, R, ReadSize);
      const std::string Name = std::to_string(C.Length) + " at " + std::to_string(C.At) +
                               (C.Repeat ? " repeated" : " text") + ", reads of " + std::to_string(ReadSize);
      EXPECT_EQ(Got.Wrong, 0u) << Name;
      EXPECT_EQ(Got.Lost, 0u) << Name;
      EXPECT_EQ(Got.Added, Want.Added) << Name;
    }
}

// Seeded corruption, light to heavy, is counted byte for byte and never taken for a slip; mixed
// with losses and added bytes, each is counted as what it is.
TEST(Verification, CountsCorruptionAsWrongAndNeverAsASlip) {
  constexpr std::uint64_t Size = 100000;
  const std::string Sent = Range(255, Size);
  struct TCase {
    double Rate;
    std::uint64_t Seed;
    bool Slips;  // losses and added bytes in clean stretches as well
  } Cases[] = {{0.001, 1, false}, {0.01, 2, false}, {0.05, 1, false}, {0.1, 4, false},
               {0.2, 3, false},   {0.3, 5, false},  {0.001, 6, true}, {0.01, 7, true},
               {0.05, 8, true}};
  for (const TCase& C : Cases) {
    std::vector<TInjected> Faults;
    std::uint64_t State = C.Seed * 0x9E3779B97F4A7C15ull;
    const auto Draw = [&State] {
      State ^= State << 13;
      State ^= State >> 7;
      State ^= State << 17;
      return static_cast<double>(State >> 11) * 0x1.0p-53;
    };
    for (std::uint64_t K = 0; K < Size; ++K) {
      if (C.Slips && K % 10000 == 5000) {
        // Clean around it, so that each slip has its run of agreement on either side.
        const bool Lose = (K / 10000) % 2 == 0;
        Faults.push_back({Lose ? TInjected::ikLose : TInjected::ikAdd, K, Lose ? 37 + K / 1000 : 17});
        K += 200;
        continue;
      }
      if (C.Slips && K % 10000 >= 4900 && K % 10000 < 5000) continue;
      if (Draw() < C.Rate) Faults.push_back({TInjected::ikCorrupt, K, 1});
    }
    TExpectedCounts Want;
    const std::string R = Received(Sent, Faults, false, Want);
    const TCheckCounts Got = Verify(255, Size, R, 65536);
    EXPECT_EQ(Got.Wrong, Want.Wrong) << C.Rate << " seed " << C.Seed;
    EXPECT_EQ(Got.Lost, Want.Lost) << C.Rate << " seed " << C.Seed;
    EXPECT_EQ(Got.Added, Want.Added) << C.Rate << " seed " << C.Seed;
  }
}
