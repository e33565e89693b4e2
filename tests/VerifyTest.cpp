// The verification on its own: the expected data the sender publishes, and the receiver's
// comparison fed reads of chosen sizes, so that how the reads split is the test's to choose.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ComTest/checks/ExpectedData.h"
#include "ComTest/ReadingThread.h"
#include "ComTest/TestOutput.h"
#include "EndToEnd.h"
#include "TestUtil.h"

/// Hands received reads to the receiver's verification, as its loop would.
class TReadingThreadProbe {
public:
  TReadingThreadProbe(TReadingThread& Reader, TExpectedData& Expected) : FReader(Reader) {
    FReader.FExpected = &Expected;
    FReader.FStdOut = platform::GetStdHandle(platform::STD_OUTPUT_HANDLE);
    FReader.FRedirected = true;
  }
  void Receive(const std::string& Data) {
    std::copy(Data.begin(), Data.end(), FReader.FRxBuf.begin() + FHeld);
    FHeld = FReader.VerifyReceived(FHeld, static_cast<unsigned>(Data.size()));
  }
  /// What the receiver does once it is told to stop.
  void Finish() {
    FReader.FRxPos = 0;
    if (FHeld > 0) FReader.CompareReceived(FHeld, true);
    FReader.FlushErr();
  }

private:
  TReadingThread& FReader;
  unsigned FHeld = 0;
};

namespace {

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
  const std::string Sent = Bytes(0, 255, 8);
  std::string Received = Sent;
  Received[1500] = static_cast<char>(~Received[1500]);
  Received.erase(700, 5);  // bytes 700 to 704 of the stream: 188 to 192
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
    TPatternData Expected(std::vector<std::uint8_t>(Sent.begin(), Sent.begin() + 256));
    Expected.Publish(nullptr, static_cast<unsigned>(Sent.size()));
    Expected.End();
    TTextOutput Err;
    TReadingThread Reader(Err);
    std::string OutText, ErrText;
    {
      TFdCapture Out(1);
      TReadingThreadProbe Probe(Reader, Expected);
      for (std::size_t At = 0, K = 0; At < Received.size(); ++K) {
        const std::size_t N = std::min<std::size_t>(C.Reads[K % C.Reads.size()], Received.size() - At);
        Probe.Receive(Received.substr(At, N));
        At += N;
      }
      Probe.Finish();
      OutText = Out.Text();
    }
    ErrText = Err.Text();
    EXPECT_EQ(Reader.FLost, 5u) << C.Name;
    EXPECT_EQ(Reader.FWrong, 1u) << C.Name;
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
