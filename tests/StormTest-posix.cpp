// Ctrl+C at random moments of many runs: during set-up, sending, the grace wait or the report.
// Every run must end soon after the signal, write its report at most once, and leave the
// terminal on its standard input as it found it. Run by ./dev storm (ZAVO_STORM_RUNS runs);
// skipped otherwise.
#include <gtest/gtest.h>

#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace {

using TClock = std::chrono::steady_clock;

struct TKind {
  const char* Name;
  std::vector<std::string> Args;
  int LatestSignalMs;  // signals are sent from 0 to this long after the start
};

// A console send runs until Ctrl+C while keys are typed; a fill of 6000 bytes at 115200 baud
// sends for half a second, then waits its grace times and reports, ending after about 2.6 s,
// so that some signals come late and find it ended.
const TKind Kinds[] = {
    {"console send", {"BAUD=115200", "ERR"}, 1500},
    {"fill", {"BAUD=115200", "SEND=0x55", "COUNT=6000", "ERR"}, 3000},
};

bool SameSettings(const termios& A, const termios& B) {
  return A.c_iflag == B.c_iflag && A.c_oflag == B.c_oflag && A.c_cflag == B.c_cflag &&
         A.c_lflag == B.c_lflag && A.c_cc[VMIN] == B.c_cc[VMIN] && A.c_cc[VTIME] == B.c_cc[VTIME];
}

}  // namespace

TEST(Storm, CtrlCAtAnyMomentEndsTheRunPromptlyAndCleanly) {
  const char* RunsText = std::getenv("ZAVO_STORM_RUNS");
  const int Runs = RunsText ? std::atoi(RunsText) : 0;
  if (Runs <= 0) GTEST_SKIP() << "many runs: ./dev storm [RUNS]";
  const char* SeedText = std::getenv("ZAVO_STORM_SEED");
  const unsigned Seed = SeedText ? static_cast<unsigned>(std::atol(SeedText)) : std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(Seed) + " (ZAVO_STORM_SEED repeats the storm)");
  std::mt19937 Random(Seed);

  for (int Run = 0; Run < Runs; ++Run) {
    const TKind& Kind = Kinds[Run % 2];
    const int DelayMs = std::uniform_int_distribution<int>(0, Kind.LatestSignalMs)(Random);
    const std::string Name = std::string(Kind.Name) + ", run " + std::to_string(Run) +
                             ", Ctrl+C after " + std::to_string(DelayMs) + " ms";

    // A terminal set as a shell leaves it: line editing and echo on.
    int Master, Slave;
    ASSERT_EQ(openpty(&Master, &Slave, nullptr, nullptr, nullptr), 0);
    termios Before;
    tcgetattr(Slave, &Before);
    Before.c_lflag |= ICANON | ECHO | ISIG;
    Before.c_iflag |= ICRNL;
    tcsetattr(Slave, TCSANOW, &Before);
    tcgetattr(Slave, &Before);

    const TClock::time_point Start = TClock::now();
    TClock::time_point SignalledAt{};
    bool Signalled = false;
    TRunOptions Options;
    Options.Env = {{"ZAVO_COM1", "loop"}};
    Options.StdinFd = Slave;
    Options.TimeoutMs = 20000;
    int Typed = 0;
    Options.WhileRunning = {5, [&](int Pid) {
                              const auto Elapsed = TClock::now() - Start;
                              if (!Signalled && Elapsed >= std::chrono::milliseconds(DelayMs)) {
                                kill(Pid, SIGINT);
                                SignalledAt = TClock::now();
                                Signalled = true;
                              }
                              // A key every 50 ms or so, echoed by the terminal until the
                              // console send turns echo off.
                              if (Elapsed / std::chrono::milliseconds(50) > Typed) {
                                ++Typed;
                                (void)!write(Master, "k", 1);
                              }
                            }};
    const TProgramResult R = RunProgram({Kind.Args}, Options);
    const TClock::time_point Ended = TClock::now();

    EXPECT_FALSE(R.TimedOut) << Name;
    if (Signalled) {
      EXPECT_LE(Ended - SignalledAt, std::chrono::seconds(3)) << Name << "\n" << R.Err;
    }
    EXPECT_TRUE(R.Status == 130 || R.Status == 0) << Name << ": status " << R.Status << "\n"
                                                  << R.Err;
    EXPECT_LE(Occurrences(R.Err, "BYTES SEND=\t"), 1u) << Name;
    if (R.Status == 0) {
      EXPECT_EQ(Occurrences(R.Err, "BYTES SEND=\t"), 1u) << Name;
    }
    termios After;
    tcgetattr(Slave, &After);
    EXPECT_TRUE(SameSettings(Before, After)) << Name << ": terminal left changed";
    close(Master);
    close(Slave);
    if (HasFailure()) break;  // one failing run tells enough; its seed repeats it
  }
}
