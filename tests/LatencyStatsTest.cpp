// The figures of a latency test: percentiles by nearest rank, the histogram's buckets, the
// frames' sequence numbers.
#include <gtest/gtest.h>

#include <set>

#include "ComTest/LatencyTest.h"
#include "ComTest/report/LatencyReport.h"
#include "ComTest/report/LatencyStats.h"

TEST(LatencyStats, PercentilesAreNearestRankOfEverySample) {
  TLatencyStats Stats;
  // 1 to 1000 microseconds, added out of order.
  for (int I = 1000; I >= 1; --I) Stats.Add(static_cast<std::uint64_t>(I) * 1000);
  EXPECT_TRUE(Stats.Exact());
  const struct {
    double Q, Us;
  } Rows[] = {{0.5, 500}, {0.9, 900}, {0.99, 990}, {0.999, 999}, {1, 1000}, {0.0001, 1}};
  for (const auto& Row : Rows) EXPECT_DOUBLE_EQ(Stats.PercentileUs(Row.Q), Row.Us) << Row.Q;
  EXPECT_DOUBLE_EQ(Stats.MinUs(), 1);
  EXPECT_DOUBLE_EQ(Stats.MaxUs(), 1000);
  EXPECT_DOUBLE_EQ(Stats.MeanUs(), 500.5);
  // Added after a percentile was asked: still every sample.
  Stats.Add(0);
  EXPECT_DOUBLE_EQ(Stats.PercentileUs(0.0001), 0);
}

TEST(LatencyStats, BeyondTheKeptSamplesPercentilesStayWithinHalfAPercent) {
  TLatencyStats Stats;
  // Two values, a quarter of the samples at 100 us and the rest at 3333.3 us.
  const std::size_t All = TLatencyStats::MaxKept + 1000;
  for (std::size_t I = 0; I < All; ++I) Stats.Add(I % 4 == 0 ? 100000 : 3333300);
  EXPECT_FALSE(Stats.Exact());
  EXPECT_NEAR(Stats.PercentileUs(0.1), 100, 0.5);
  EXPECT_NEAR(Stats.PercentileUs(0.5), 3333.3, 3333.3 * 0.005);
  EXPECT_NEAR(Stats.PercentileUs(0.999), 3333.3, 3333.3 * 0.005);
  EXPECT_DOUBLE_EQ(Stats.MaxUs(), 3333.3);
}

TEST(LatencyStats, BucketsAreOneTwoFivePerDecadeFromTheShortestToTheLongest) {
  TLatencyStats Stats;
  for (const std::uint64_t Ns : {150000u, 180000u, 450000u, 999999u, 1000000u, 12000000u})
    Stats.Add(Ns);
  const std::vector<TLatencyBucket> B = Stats.Buckets();
  const struct {
    double From, To;
    std::uint64_t Count;
  } Expected[] = {{100, 200, 2}, {200, 500, 1}, {500, 1000, 1}, {1000, 2000, 1},
                  {2000, 5000, 0}, {5000, 10000, 0}, {10000, 20000, 1}};
  ASSERT_EQ(B.size(), std::size(Expected));
  for (std::size_t I = 0; I < B.size(); ++I) {
    EXPECT_DOUBLE_EQ(B[I].FromUs, Expected[I].From) << I;
    EXPECT_DOUBLE_EQ(B[I].ToUs, Expected[I].To) << I;
    EXPECT_EQ(B[I].Count, Expected[I].Count) << I;
  }
  const std::string Text = HistogramText("Title", B);
  // Every bucket with a sample shows a mark, however small its share; an empty one none.
  EXPECT_NE(Text.find("      100 -       200 us |########################################|"),
            std::string::npos)
      << Text;
  EXPECT_NE(Text.find("     1000 -      2000 us |####################                    |"),
            std::string::npos)
      << Text;
  EXPECT_NE(Text.find("     2000 -      5000 us |                                        |"),
            std::string::npos)
      << Text;
  EXPECT_TRUE(TLatencyStats().Buckets().empty());
}

TEST(LatencyFrames, EachFrameCarriesItsSequenceNumberInItsDataBits) {
  std::uint8_t Frame[8];
  TLatencyTest::FrameBytes(0x0A0B0C0D, 6, 8, Frame);
  EXPECT_EQ(std::vector<std::uint8_t>(Frame, Frame + 6),
            (std::vector<std::uint8_t>{0x0D, 0x0C, 0x0B, 0x0A, 0x11, 0x12}));
  // Five data bits: five bits of the number in each byte, nothing above them.
  TLatencyTest::FrameBytes(0x3FF, 2, 5, Frame);
  EXPECT_EQ(Frame[0], 0x1F);
  EXPECT_EQ(Frame[1], 0x1F);
  // Frames in a row differ in their first byte, so that an echo of one is not the next.
  for (const unsigned Bits : {5u, 6u, 7u, 8u}) {
    std::set<std::uint8_t> Firsts;
    for (std::uint64_t S = 0; S < (1u << Bits); ++S) {
      TLatencyTest::FrameBytes(S, 1, Bits, Frame);
      Firsts.insert(Frame[0]);
    }
    EXPECT_EQ(Firsts.size(), 1u << Bits) << Bits;
  }
}

TEST(LatencyReport, NamesTheLatencyTimerWhenItMakesTheMedian) {
  TLatencyTotals T;
  T.DriverKnown = true;
  T.Driver.HasTimer = true;
  T.Driver.TimerMs = 16;
  T.Driver.HasLowLatency = true;
  T.TtyName = "ttyUSB0";
  T.LineTimed = true;
  TLatencySummary S;
  S.FrameBytes = 1;
  S.RoundTrips = S.Timed = 10;
  S.MedianUs = 15800;
  S.LineUs = 86.8;
  T.Sizes.push_back(S);
  const auto Text = [&] {
    std::string All;
    for (const std::string& Piece : LatencyReportText(T)) All += Piece;
    return All;
  };
  EXPECT_NE(Text().find("DRIVER LATENCY=\tlatency timer 16 ms, low-latency flag off\r\n"
                        "The median is mostly the adapter's latency timer (16 ms): lower it "
                        "(echo 1 > /sys/class/tty/ttyUSB0/device/latency_timer) or run with "
                        "LOWLATENCY\r\n"),
            std::string::npos)
      << Text();
  // A timer of one millisecond is not what a round trip of 15 ms is made of: no advice.
  T.Driver.TimerMs = 1;
  EXPECT_EQ(Text().find("The median is mostly"), std::string::npos);
  // Nor is a 16 ms timer what a round trip of 2 ms is made of.
  T.Driver.TimerMs = 16;
  T.Sizes[0].MedianUs = 2000;
  EXPECT_EQ(Text().find("The median is mostly"), std::string::npos);
}
