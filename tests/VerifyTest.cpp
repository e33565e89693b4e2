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
