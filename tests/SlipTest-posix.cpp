// Lost, added and corrupted bytes through the program on the simulated plug: each verdict
// against the counts the injected fault gives, never against what the program printed.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "EndToEnd.h"
#include "TestUtil.h"
#include "platform/devices/LoopbackDevice.h"

using namespace platform;

namespace {

using TEnv = std::map<std::string, std::string>;

std::uint64_t Count(const TProgramResult& R, const std::string& Key) {
  const std::string Value = ReportValue(R.Err, Key);
  EXPECT_FALSE(Value.empty()) << Key << " missing in:\n" << R.Err;
  return Value.empty() ? ~std::uint64_t(0) : std::stoull(Value);
}

struct TSlipCase {
  const char* Name;
  const char* Plug;  // ZAVO_COM1
  std::vector<std::string> Args;
  std::uint64_t Sent, Read, Wrong, Lost, Added;
  std::string Out;    // standard output: the bytes received that were not the stream's
  std::string Shown;  // with HEX: the line that names the slip
};

// SEND=0,255: byte i of the stream is i mod 256; add=POS+N sends N times the inverse of byte POS.
const TSlipCase SlipCases[] = {
    {"LongLoss", "loop:nodelay,lose=300+100", {"SEND=0,255", "COUNT=10000", "ERR"},
     10000, 9900, 0, 100, 0, "", "lost 100 bytes at 300: 2C 2D"},
    {"LossAtTheEnd", "loop:nodelay,lose=2990+10", {"SEND=0,255", "COUNT=3000", "ERR"},
     3000, 2990, 0, 10, 0, "", ""},
    {"Insertion", "loop:nodelay,add=500+66", {"SEND=0,255", "COUNT=10000", "ERR"},
     10000, 10066, 0, 0, 66, std::string(66, '\x0B'), "66 bytes added at 500: 0B 0B"},
    {"OneAddedAtTheStart", "loop:nodelay,add=0+1", {"SEND=0,255", "COUNT=3000", "ERR"},
     3000, 3001, 0, 0, 1, "\xFF", "1 bytes added at 0: FF"},
    {"InsertionAndLossAtATimedRate", "loop:add=700+5,lose=2000+40",
     {"BAUD=115200", "SEND=0,255", "COUNT=4000", "ERR"}, 4000, 3965, 0, 40, 5, std::string(5, '\x43'),
     "5 bytes added at 700: 43"},
};

class SlipTest : public ::testing::TestWithParam<TSlipCase> {};

TEST_P(SlipTest, CountsWhatTheFaultInjected) {
  const TSlipCase& C = GetParam();
  std::vector<std::string> Args = C.Args;
  Args.push_back("STATS");
  const TProgramResult R = RunProgram(Args, TEnv{{"ZAVO_COM1", C.Plug}});
  EXPECT_EQ(R.Status, 2) << R.Err;
  EXPECT_EQ(Count(R, "BYTES SEND"), C.Sent);
  EXPECT_EQ(Count(R, "BYTES READ"), C.Read);
  EXPECT_EQ(Count(R, "BYTES WRONG"), C.Wrong);
  EXPECT_EQ(Count(R, "BYTES LOST"), C.Lost);
  EXPECT_EQ(Count(R, "BYTES ADDED"), C.Added);
  EXPECT_EQ(R.Out, C.Out);
  if (!C.Shown.empty()) {
    Args.push_back("HEX");
    const TProgramResult H = RunProgram(Args, TEnv{{"ZAVO_COM1", C.Plug}});
    EXPECT_NE(H.Err.find("\r\n" + C.Shown), std::string::npos) << H.Err;
  }
}

INSTANTIATE_TEST_SUITE_P(Plug, SlipTest, ::testing::ValuesIn(SlipCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// How many of Count bytes of SEND=0,255 the plug with Options corrupts, as the plug itself
// hands them back.
std::uint64_t CorruptedByThePlug(const std::string& Options, std::uint64_t Count) {
  std::string Bad;
  auto Plug = OpenLoopbackDevice(Options, Bad);
  EXPECT_TRUE(Plug) << Bad;
  if (!Plug) return 0;
  std::uint64_t Corrupted = 0;
  std::vector<BYTE> Out(1000), In(1000);
  for (std::uint64_t Done = 0; Done < Count; Done += Out.size()) {
    for (std::size_t K = 0; K < Out.size(); ++K) Out[K] = static_cast<BYTE>(Done + K);
    DWORD Written = 0;
    EXPECT_TRUE(Plug->Write(Out.data(), static_cast<DWORD>(Out.size()), Written));
    for (DWORD Got = 0, Part = 0; Got < Written; Got += Part)
      if (!Plug->Read(In.data() + Got, Written - Got, Part) || Part == 0) return Corrupted;
    for (std::size_t K = 0; K < Out.size(); ++K) Corrupted += In[K] != Out[K];
  }
  return Corrupted;
}

// Heavy corruption never slips the stream: every corrupted byte is one wrong byte, and no
// stretch of them passes for a loss or an addition.
TEST(SlipTest, HeavyCorruptionIsWrongBytesOnly) {
  for (const char* Options : {"nodelay,corrupt=0.05,seed=1", "nodelay,corrupt=0.2,seed=3"}) {
    constexpr std::uint64_t Sent = 100000;
    const std::uint64_t Corrupted = CorruptedByThePlug(Options, Sent);
    ASSERT_GT(Corrupted, 0u) << Options;
    const TProgramResult R = RunProgram({"SEND=0,255", "COUNT=100000", "ERR", "STATS"},
                                        TEnv{{"ZAVO_COM1", std::string("loop:") + Options}});
    EXPECT_EQ(R.Status, 2) << Options;
    EXPECT_EQ(Count(R, "BYTES SEND"), Sent) << Options;
    EXPECT_EQ(Count(R, "BYTES READ"), Sent) << Options;
    EXPECT_EQ(Count(R, "BYTES WRONG"), Corrupted) << Options;
    EXPECT_EQ(Count(R, "BYTES LOST"), 0u) << Options;
    EXPECT_EQ(Count(R, "BYTES ADDED"), 0u) << Options;
  }
}

// A direction of a pair whose sending end is dead: everything it sent is lost.
TEST(SlipTest, ADeadDirectionOfAPairLosesAllItSent) {
  const TProgramResult R =
      RunProgram({"PAIR", "loop", "loop:dead", "BAUD=115200", "SEND=0,255", "COUNT=2000", "ERR"});
  EXPECT_EQ(R.Status, 2) << R.Err;
  std::smatch M;
  const std::string Err = R.Err;
  ASSERT_TRUE(std::regex_search(Err, M, std::regex("\r\n2 loop:dead -> 1 loop +(\\d+) +(\\d+) +(\\d+) +(\\d+) ")))
      << Err;
  EXPECT_EQ(M[1].str(), "2000");
  EXPECT_EQ(M[2].str(), "0");
  EXPECT_EQ(M[3].str(), "0");
  EXPECT_EQ(M[4].str(), "2000");
  ASSERT_TRUE(std::regex_search(Err, M, std::regex("\r\n1 loop -> 2 loop:dead +(\\d+) +(\\d+) +(\\d+) +(\\d+) ")));
  EXPECT_EQ(M[1].str(), "2000");
  EXPECT_EQ(M[2].str(), "2000");
  EXPECT_EQ(M[4].str(), "0");
}

// A PRBS stream that lost 3 bytes resynchronises, and the JSON counts them.
TEST(SlipTest, APrbsResyncCountsItsLossInTheJson) {
  TTempDir Dir;
  const std::string Json = Dir.Path() + "/run.json";
  const TProgramResult R = RunProgram({"SEND=PRBS15", "COUNT=5000", "ERR", "REPORT=" + Json},
                                      TEnv{{"ZAVO_COM1", "loop:nodelay,lose=1000+3"}});
  EXPECT_EQ(R.Status, 2) << R.Err;
  const std::string Text = ReadFileText(Json);
  EXPECT_NE(Text.find("\"counts\": {\"sent\": 5000, \"read\": 4997, \"wrong\": 0, \"lost\": 3"), std::string::npos)
      << Text;
}

// A real overrun: a receive queue of 256 bytes read slowly loses what overflows it, counted by
// the plug as overruns; the verification counts those as lost, none as wrong or added.
TEST(SlipTest, AnOverrunIsCountedAsLost) {
  const TProgramResult R = RunProgram(
      {"BAUD=115200", "SEND=0,255", "COUNT=3000", "ERR", "SLOWREAD=2000", "STATS"},
      TEnv{{"ZAVO_COM1", "loop:queue=256"}});
  EXPECT_EQ(R.Status, 2) << R.Err;
  std::smatch M;
  const std::string Err = R.Err;
  ASSERT_TRUE(std::regex_search(Err, M, std::regex("\r\nLINE ERRORS=\tframing \\d+, parity \\d+, overrun (\\d+),"))) << Err;
  const std::uint64_t Overruns = std::stoull(M[1].str());
  EXPECT_GT(Overruns, 0u);
  EXPECT_EQ(Count(R, "BYTES SEND"), 3000u);
  EXPECT_EQ(Count(R, "BYTES READ"), 3000u - Overruns);
  EXPECT_EQ(Count(R, "BYTES WRONG"), 0u);
  EXPECT_EQ(Count(R, "BYTES LOST"), Overruns);
  EXPECT_EQ(Count(R, "BYTES ADDED"), 0u);
}

}  // namespace
