// SLOWREAD on the simulated plug: a receiver slower than the line, with each kind of flow
// control, and what is lost without one.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "EndToEnd.h"
#include "TestUtil.h"

namespace {

constexpr double ReadRate = 2000;  // SLOWREAD=2000, a sixth of 115200 baud

std::uint64_t Number(const std::string& Text) { return Text.empty() ? 0 : std::stoull(Text); }

// "N bytes after X XOFFs (most M after one)": M, or -1 without the line.
long MostOvershoot(const std::string& Err) {
  const std::string Line = ReportValue(Err, "XOFF OVERSHOOT");
  const std::size_t At = Line.find("(most ");
  return At == std::string::npos ? -1 : std::stol(Line.substr(At + 6));
}

}  // namespace

TEST(SlowRead, FlowControlHoldsTheSenderBackAndWithoutItTheQueueOverruns) {
  const struct {
    const char* Name;
    std::string Plug;
    std::vector<std::string> Flow;
    bool Held;             // nothing lost, the sender kept to the receiver's rate
    long MostAtLeast = -1;  // -1: no XOFF OVERSHOOT line
    long MostAtMost = -1;
  } Rows[] = {
      {"RTS/CTS", "loop:queue=64", {"RTS=HSK", "OCTS=ON"}, true},
      // Its XOFF goes out after the byte on the line: that byte, at most, overshoots.
      {"XON/XOFF", "loop:queue=64,xonxoff", {"XON=ON"}, true, 0, 2},
      // 2 ms each way at 11520 B/s: some 46 bytes leave before the XOFF is back.
      {"XON/XOFF over a delay", "loop:queue=256,xonxoff,delay=2000", {"XON=ON"}, true, 10, 64},
      {"XON/XOFF ignored", "loop:queue=64,noxoff", {"XON=ON"}, false, 32, 64},
      {"no flow control", "loop:queue=64", {}, false},
  };
  std::vector<std::future<TProgramResult>> Runs;
  for (const auto& Row : Rows)
    Runs.push_back(std::async(std::launch::async, [&Row] {
      std::vector<std::string> Args = {"BAUD=115200", "SEND=0x20,0x7E", "COUNT=3000", "ERR", "STATS=600",
                                       "SLOWREAD=2000"};
      Args.insert(Args.end(), Row.Flow.begin(), Row.Flow.end());
      TRunOptions Options;
      Options.Env = {{"ZAVO_COM1", Row.Plug}};
      return RunProgram(Args, Options);
    }));
  for (std::size_t I = 0; I < std::size(Rows); ++I) {
    const auto& Row = Rows[I];
    SCOPED_TRACE(Row.Name);
    const TProgramResult R = Runs[I].get();
    ASSERT_FALSE(R.TimedOut);
    const std::uint64_t Overruns =
        Number(ReportValue(R.Err, "LINE ERRORS").substr(std::string("framing 0, parity 0, overrun ").size()));
    if (Row.Held) {
      EXPECT_EQ(R.Status, 0) << R.Err;
      EXPECT_EQ(ReportValue(R.Err, "BYTES READ"), "3000") << R.Err;
      EXPECT_EQ(ReportValue(R.Err, "BYTES LOST"), "0");
      EXPECT_EQ(Overruns, 0u) << R.Err;
      // Pacing, not speed: a receiver held to its rate never reads much faster.
      EXPECT_LE(std::stod(ReportValue(R.Err, "RATE")), 1.5 * ReadRate) << R.Err;
      EXPECT_EQ(ReportValue(R.Err, "RATE WARNING"), "");  // the receiver set that rate
    } else {
      EXPECT_NE(R.Status, 0) << R.Err;
      EXPECT_GT(Overruns, 0u) << R.Err;
      EXPECT_GT(Number(ReportValue(R.Err, "BYTES LOST")), 0u) << R.Err;
    }
    const long Most = MostOvershoot(R.Err);
    if (Row.MostAtLeast < 0) {
      EXPECT_EQ(Most, -1) << R.Err;
    } else {
      EXPECT_GE(Most, Row.MostAtLeast) << R.Err;
      EXPECT_LE(Most, Row.MostAtMost) << R.Err;
    }
  }
}

TEST(SlowRead, ARateThatIsNoneOrATestWithoutItsReceiverStopsTheRun) {
  const struct {
    std::vector<std::string> Args;
    std::string Said;
  } Rows[] = {
      {{"SLOWREAD=0"}, "Invalid command: SLOWREAD=0 (SLOWREAD takes the bytes a second the receiver "
                       "reads, a whole number above 0, as SLOWREAD=1000)\r\n"},
      {{"SLOWREAD=X"}, "Invalid command: SLOWREAD=X (SLOWREAD takes"},
      {{"SLOWREAD"}, "Invalid command: SLOWREAD (SLOWREAD takes"},
      {{"SLOWREAD=-5"}, "Invalid command: SLOWREAD=-5 (SLOWREAD takes"},
      {{"SLOWREAD=100", "LATENCY"}, "SLOWREAD paces the receiver of a data test: it cannot go with LATENCY\r\n"},
      {{"ECHO", "SLOWREAD=100"}, "SLOWREAD paces the receiver of a data test: it cannot go with ECHO\r\n"},
      {{"SLOWREAD=100", "WIRES"}, "SLOWREAD paces the receiver of a data test: it cannot go with WIRES\r\n"},
  };
  for (const auto& Row : Rows) {
    TRunOptions Options;
    Options.Env = {{"ZAVO_COM1", "loop"}};
    const TProgramResult R = RunProgram(Row.Args, Options);
    EXPECT_EQ(R.Status, 1) << Row.Args[0] << "\n" << R.Err;
    EXPECT_NE(R.Err.find(Row.Said), std::string::npos) << Row.Args[0] << "\n" << R.Err;
    EXPECT_EQ(R.Err.find("Performing"), std::string::npos) << Row.Args[0];
  }
}
