// TIME and IDLE end a test by themselves, with the report and the verdict as exit code, on the
// simulated plug: the same on every system. Without them these tests would run until killed.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "EndToEnd.h"
#include "TestUtil.h"

namespace {

// The cases name only the members that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

struct TCase {
  const char* Name;
  std::vector<std::string> Args;
  std::string Com1;
  int Status;
  long Missing = 0;       // BYTES SEND less BYTES READ
  double AtLeast = 0;     // DURATION (with STATS) is at least this
  std::string ErrStart;   // an invalid command: standard error starts with it
};

}  // namespace

TEST(TimeLimit, EndsASendOrReadTestWithItsVerdict) {
  const TCase Cases[] = {
      {"TIME ends an endless verified fill, every byte back", {"BAUD=115200", "SEND=0x55", "TIME=1", "ERR"},
       "loop", 0},
      {"TIME ends an endless PRBS", {"BAUD=115200", "SEND=PRBS15", "TIME=1", "ERR"}, "loop", 0},
      {"TIME ends an unverified fill, the data on standard output", {"BAUD=115200", "SEND=0x41", "TIME=1"},
       "loop", 0},
      {"TIME comes before COUNT", {"BAUD=9600", "SEND=0,255", "COUNT=1000000", "TIME=1.5", "ERR"},
       "loop", 0},
      {"COUNT comes before TIME", {"BAUD=115200", "SEND=0x55", "COUNT=600", "TIME=600", "ERR"},
       "loop:nodelay", 0},
      {"a fault found in a timed test is its exit code", {"BAUD=115200", "SEND=0x55", "TIME=1", "ERR"},
       "loop:lose=100+5", 2, 5},
      {"TIME ends a read test on a silent line", {"BAUD=115200", "READ=", "TIME=1"}, "loop", 0},
      {"IDLE ends a read test on a silent line", {"BAUD=115200", "READ=", "IDLE=1"}, "loop", 0},
      {"IDLE before TIME", {"BAUD=115200", "READ=", "IDLE=0.5", "TIME=600"}, "loop", 0},
      {"TIME=2.5 runs that long", {"BAUD=115200", "SEND=0x55", "TIME=2.5", "ERR", "STATS"}, "loop", 0,
       0, 2.5},
      {"TIME of a read test with COUNT", {"BAUD=115200", "READ=", "COUNT=10", "TIME=1.5", "STATS"},
       "loop", 0, 0, 1.5},
      {"invalid TIME", {"BAUD=115200", "TIME=ABC", "SEND=0x41", "COUNT=10"}, "loop:nodelay", 1, 0, 0,
       "Invalid command: TIME=ABC (TIME takes a number of seconds above 0)\r\n" + SeeHelp},
      {"TIME of 0", {"BAUD=115200", "TIME=0", "SEND=0x41", "COUNT=10"}, "loop:nodelay", 1, 0, 0,
       "Invalid command: TIME=0 (TIME takes a number of seconds above 0)\r\n" + SeeHelp},
      {"IDLE in a send test", {"BAUD=115200", "IDLE=1", "SEND=0x41", "COUNT=10"}, "loop:nodelay", 1, 0,
       0, "Invalid command: IDLE=1 (IDLE is for a read test, READ=)\r\n" + SeeHelp},
  };
  // All at once: each mostly waits on its time and grace.
  std::vector<std::future<TProgramResult>> Runs;
  for (const TCase& C : Cases)
    Runs.push_back(std::async(std::launch::async, [&C] {
      TRunOptions Options;
      Options.Env = {{"ZAVO_COM1", C.Com1}};
      Options.TimeoutMs = 30000;
      return RunProgram(C.Args, Options);
    }));
  for (std::size_t I = 0; I < std::size(Cases); ++I) {
    const TCase& C = Cases[I];
    const TProgramResult R = Runs[I].get();
    EXPECT_FALSE(R.TimedOut) << C.Name;
    EXPECT_EQ(R.Status, C.Status) << C.Name << "\n" << R.Err;
    if (!C.ErrStart.empty()) {  // typed on the command line: the run stops before it starts
      EXPECT_EQ(R.Err, C.ErrStart) << C.Name;
      continue;
    }
    const std::string Sent = ReportValue(R.Err, "BYTES SEND"), Read = ReportValue(R.Err, "BYTES READ");
    ASSERT_FALSE(Sent.empty() || Read.empty()) << C.Name << "\n" << R.Err;
    const bool Sends = std::find(C.Args.begin(), C.Args.end(), "READ=") == C.Args.end();
    if (Sends) {
      EXPECT_GT(std::stol(Sent), 0) << C.Name;
    }
    EXPECT_EQ(std::stol(Sent) - std::stol(Read), C.Missing) << C.Name << "\n" << R.Err;
    const bool Verified = std::find(C.Args.begin(), C.Args.end(), "ERR") != C.Args.end();
    EXPECT_EQ(R.Out.size(), Verified ? 0 : std::stoul(Read)) << C.Name;
    if (Verified) {
      EXPECT_EQ(ReportValue(R.Err, "BYTES WRONG"), "0") << C.Name;
    }
    if (C.AtLeast > 0) {
      EXPECT_GE(std::stod(ReportValue(R.Err, "DURATION")), C.AtLeast) << C.Name;
    }
  }
}
