// A long verified run on the line-timed simulated plug with a few hundred faults injected at
// random places: the program must find each one exactly once, report nothing else, count right,
// and keep its memory flat. Run by ./dev soak (ZAVO_SOAK_SECONDS sets the length); skipped
// otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace {

struct TFault {
  std::uint64_t Pos;  // of the byte written
  unsigned Lost;      // bytes lost from Pos on; 0: the byte at Pos comes back inverted
};

double EnvNumber(const char* Name, double Default) {
  const char* Value = std::getenv(Name);
  return Value && *Value ? std::atof(Value) : Default;
}

/// One fault in each of Count equal stretches of [Margin, Total - Margin), so that faults stand
/// far apart: the look-ahead must see clean bytes around each to tell a loss from a flip.
std::vector<TFault> PlaceFaults(std::uint64_t Total, unsigned Count, std::mt19937_64& Random) {
  constexpr std::uint64_t Margin = 1000, Apart = 600;
  const std::uint64_t Stretch = (Total - 2 * Margin) / Count;
  std::vector<TFault> Faults;
  for (unsigned K = 0; K < Count; ++K) {
    const std::uint64_t Start = Margin + K * Stretch;
    const std::uint64_t Pos =
        Start + std::uniform_int_distribution<std::uint64_t>(0, Stretch - 64 - Apart)(Random);
    const bool Loss = Random() % 2 == 0;
    Faults.push_back({Pos, Loss ? std::uniform_int_distribution<unsigned>(1, 64)(Random) : 0});
  }
  return Faults;
}

/// The byte written at Pos: SEND=0,255 repeats the values 0 to 255.
char Sent(std::uint64_t Pos) { return static_cast<char>(Pos % 256); }

long RssKilobytes(int Pid) {
  std::ifstream Status("/proc/" + std::to_string(Pid) + "/status");
  for (std::string Line; std::getline(Status, Line);)
    if (Line.rfind("VmRSS:", 0) == 0) return std::atol(Line.c_str() + 6);
  return -1;
}

std::uint64_t ReportValue(const std::string& Err, const std::string& Label) {
  const auto At = Err.rfind(Label);
  return At == std::string::npos ? ~0ull : std::stoull(Err.substr(At + Label.size()));
}

}  // namespace

TEST(Soak, EveryInjectedFaultIsFoundOnceAndMemoryStaysFlat) {
  const double Seconds = EnvNumber("ZAVO_SOAK_SECONDS", 0);
  if (Seconds <= 0) GTEST_SKIP() << "a long run: ./dev soak [MINUTES]";
  const unsigned Baud = static_cast<unsigned>(EnvNumber("ZAVO_SOAK_BAUD", 460800));
  const std::uint64_t Seed =
      static_cast<std::uint64_t>(EnvNumber("ZAVO_SOAK_SEED", std::random_device()()));
  // 8N1: ten bits a byte. COUNT is 32-bit and makes the run end by itself.
  const std::uint64_t Total = static_cast<std::uint64_t>(Seconds * Baud / 10);
  ASSERT_LT(Total, 0x7FFFFFFFull) << "too long for COUNT at this rate";
  const unsigned Count = 300;
  ASSERT_GT(Total, Count * 1000ull) << "too short for the faults";
  std::mt19937_64 Random(Seed);
  const std::vector<TFault> Faults = PlaceFaults(Total, Count, Random);

  // What the program must show: each loss as a line break and the lost bytes; each flip as the
  // received byte (on standard output, and on standard error as output is redirected) followed
  // by the expected one.
  // Queues of 16 KB give the receiver a third of a second's slack at 460 800 baud, as 4 KB do
  // at 115 200: a machine shared with others can hold a thread back that long.
  std::string Plug = "loop:queue=16384,";
  std::vector<std::string> Shown;
  std::string Wrong;
  std::uint64_t LostBytes = 0, Flips = 0;
  for (const TFault& F : Faults) {
    Plug += (F.Lost ? "lose=" + std::to_string(F.Pos) + "+" + std::to_string(F.Lost)
                    : "flip=" + std::to_string(F.Pos)) + ",";
    if (F.Lost) {
      std::string S = "\r\n";
      for (std::uint64_t P = F.Pos; P < F.Pos + F.Lost; ++P) S += Sent(P);
      Shown.push_back(S);
      LostBytes += F.Lost;
    } else {
      const char Received = static_cast<char>(~Sent(F.Pos));
      Shown.push_back(std::string{Received, Sent(F.Pos)});
      Wrong += Received;
      ++Flips;
    }
  }
  Plug.pop_back();

  std::vector<long> Rss;
  TRunOptions Options;
  Options.Env = {{"ZAVO_COM1", Plug}};
  Options.TimeoutMs = static_cast<int>(Seconds * 1500) + 30000;
  Options.WhileRunning = {1000, [&Rss](int Pid) { Rss.push_back(RssKilobytes(Pid)); }};
  const TProgramResult R = RunProgram({"BAUD=" + std::to_string(Baud), "PARITY=N", "DATA=8", "STOP=1",
                                   "SEND=0,255", "COUNT=" + std::to_string(Total), "ERR"},
                                  Options);
  SCOPED_TRACE("seed " + std::to_string(Seed) + " (ZAVO_SOAK_SEED repeats the run)");
  ASSERT_FALSE(R.TimedOut);
  EXPECT_EQ(R.Status, 2);
  EXPECT_EQ(R.Out, Wrong);

  // Between the announcement and the report: progress dots, and the faults in order.
  const std::string Start = "REDIRECTED\r\n", End = "\r\nBYTES SEND=\t";
  const auto From = R.Err.find(Start), To = R.Err.rfind(End);
  ASSERT_NE(From, std::string::npos) << R.Err.substr(0, 2000);
  ASSERT_NE(To, std::string::npos);
  const std::string Middle = R.Err.substr(From + Start.size(), To - From - Start.size());
  std::size_t At = 0, K = 0;
  while (At < Middle.size()) {
    if (K < Shown.size() && Middle.compare(At, Shown[K].size(), Shown[K]) == 0) {
      At += Shown[K++].size();
    } else if (Middle[At] == '.') {
      ++At;
    } else {
      ADD_FAILURE() << "unexpected report after " << K << " faults, before the fault at "
                    << (K < Faults.size() ? Faults[K].Pos : 0) << ": "
                    << testing::PrintToString(Middle.substr(At, 80));
      break;
    }
  }
  EXPECT_EQ(K, Shown.size()) << "a fault not shown, at byte " << (K < Faults.size() ? Faults[K].Pos : 0);

  EXPECT_EQ(ReportValue(R.Err, "BYTES SEND=\t"), Total);
  EXPECT_EQ(ReportValue(R.Err, "BYTES SEND=\t") - ReportValue(R.Err, "BYTES READ=\t"), LostBytes)
      << "more lost than injected: the receive queue overflowed, the receiver fell behind the line";
  EXPECT_EQ(ReportValue(R.Err, "BYTES WRONG=\t"), Flips);

  // Memory: what the run holds after its start-up must not grow through the run.
  ASSERT_GE(Rss.size(), 10u);
  const std::size_t Fifth = Rss.size() / 5;
  const long Early = *std::max_element(Rss.begin() + 1, Rss.begin() + 1 + Fifth);
  const long Late = *std::max_element(Rss.end() - Fifth, Rss.end());
  EXPECT_LE(Late - Early, 1024) << "VmRSS grew from " << Early << " kB to " << Late << " kB";
  RecordProperty("VmRSSkB", std::to_string(Late));
}
