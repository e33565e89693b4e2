// TIME and IDLE on a pseudo-terminal and on a console input that never ends: without them
// these tests would run until killed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "EndToEnd.h"
#include "Pty-posix.h"
#include "TestUtil.h"

TEST(TimeLimit, EndsTestsOnAPseudoTerminalAndAConsoleInputThatNeverEnds) {
  {  // a line that never goes quiet: only TIME ends the read test
    TPty Pty;
    TRunOptions Options;
    Options.Env = {{"ZAVO_COM1", Pty.Path()}};
    Options.TimeoutMs = 20000;
    TProgramResult R;
    {
      TPtyFeeder Feeder(Pty, 'B');
      R = RunProgram({"BAUD=115200", "READ=", "TIME=1", "IDLE=0.5"}, Options);
    }
    EXPECT_FALSE(R.TimedOut);
    EXPECT_EQ(R.Status, 0) << R.Err;
    const std::string Read = ReportValue(R.Err, "BYTES READ");
    ASSERT_FALSE(Read.empty()) << R.Err;
    EXPECT_GT(std::stoul(Read), 0u);
    EXPECT_EQ(R.Out, std::string(std::stoul(Read), 'B'));
  }
  {  // IDLE waits while bytes keep coming, each within the limit, and ends after the last
    TPty Pty;
    std::thread Trickle;
    TRunOptions Options;
    Options.Env = {{"ZAVO_COM1", Pty.Path()}};
    Options.TimeoutMs = 20000;
    Options.WhenErrHolds = {"RXBUFF=4096\r\n", [&Pty, &Trickle] {
                              Trickle = std::thread([&Pty] {
                                for (char C = 'a'; C < 'i'; ++C) {
                                  usleep(200000);
                                  (void)!write(Pty.Master(), &C, 1);
                                }
                              });
                            }};
    const TProgramResult R = RunProgram({"BAUD=115200", "READ=", "IDLE=2"}, Options);
    if (Trickle.joinable()) Trickle.join();
    EXPECT_FALSE(R.TimedOut);
    EXPECT_EQ(R.Status, 0) << R.Err;
    EXPECT_EQ(R.Out, "abcdefgh");
    EXPECT_EQ(ReportValue(R.Err, "BYTES READ"), "8") << R.Err;
  }
  {  // a silent pty
    TPty Pty;
    TRunOptions Options;
    Options.Env = {{"ZAVO_COM1", Pty.Path()}};
    Options.TimeoutMs = 20000;
    const TProgramResult R = RunProgram({"BAUD=115200", "READ=", "IDLE=1"}, Options);
    EXPECT_FALSE(R.TimedOut);
    EXPECT_EQ(R.Status, 0) << R.Err;
    EXPECT_TRUE(EndsWith(R.Err, Report(0, 0))) << R.Err;
  }
  {  // a verified send on a pty loop-back
    TPty Pty(true);
    TRunOptions Options;
    Options.Env = {{"ZAVO_COM1", Pty.Path()}};
    Options.TimeoutMs = 20000;
    const TProgramResult R = RunProgram({"BAUD=115200", "SEND=0,255", "TIME=1", "ERR"}, Options);
    EXPECT_FALSE(R.TimedOut);
    EXPECT_EQ(R.Status, 0) << R.Err;
    const std::string Sent = ReportValue(R.Err, "BYTES SEND");
    EXPECT_EQ(ReportValue(R.Err, "BYTES READ"), Sent) << R.Err;
    EXPECT_NE(Sent, "0");
  }
  {  // a console send whose input stays open and quiet
    int In[2];
    ASSERT_EQ(pipe2(In, O_CLOEXEC), 0);
    ASSERT_EQ(write(In[1], "hello\r\n", 7), 7);
    TRunOptions Options;
    Options.Env = {{"ZAVO_COM1", "loop:nodelay"}};
    Options.StdinFd = In[0];
    Options.TimeoutMs = 20000;
    const TProgramResult R = RunProgram({"BAUD=115200", "TIME=1", "ERR"}, Options);
    close(In[0]);
    close(In[1]);
    EXPECT_FALSE(R.TimedOut);
    EXPECT_EQ(R.Status, 0) << R.Err;
    EXPECT_TRUE(EndsWith(R.Err, Report(7, 7, 0))) << R.Err;
  }
}

namespace {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool Sanitized = true;  // slower: the bounds below leave it room
#else
constexpr bool Sanitized = false;
#endif
}  // namespace

// A slow line takes a write in its own time: TIME and BREAK are looked at between writes, so a
// write, and what the driver queues ahead of it, must be a small part of a second of line.
TEST(TimeLimit, TimeAndBreaksKeepTimeAtSlowRates) {
  struct TCase {
    const char* Name;
    std::vector<std::string> Args;
    // TIME, a write's line time and the driver's queue, the drain, and room for a busy host:
    // far below what writes of 4 KB took (10.5 s at 9600, minutes at 300).
    double MaxSeconds;
    std::string Breaks;  // the report's BREAKS value; "" for none
  } Cases[] = {
      {"TIME=1 at 9600", {"BAUD=9600", "SEND=0,255", "TIME=1", "ERR"}, 3.0, ""},
      {"TIME=1 at 300, a write of a byte", {"BAUD=300", "SEND=0,255", "TIME=1", "ERR"}, 3.5, ""},
      {"a break every second at 9600", {"BAUD=9600", "SEND=0,255", "TIME=2.5", "ERR", "BREAK=20,1"},
       4.5, "sent 3, received 3"},
  };
  for (const TCase& C : Cases) {
    TRunOptions Options;
    Options.Env = {{"ZAVO_COM1", "loop"}};
    const auto Start = std::chrono::steady_clock::now();
    const TProgramResult R = RunProgram(C.Args, Options);
    const double Seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    EXPECT_EQ(R.Status, 0) << C.Name << "\n" << R.Err;
    EXPECT_LT(Seconds, Sanitized ? 3 * C.MaxSeconds : C.MaxSeconds) << C.Name;
    EXPECT_EQ(ReportValue(R.Err, "BYTES READ"), ReportValue(R.Err, "BYTES SEND")) << C.Name;
    EXPECT_EQ(ReportValue(R.Err, "BREAKS"), C.Breaks) << C.Name << "\n" << R.Err;
  }
}

// The waits at the end are for the last bytes: with all of them back a run ends at once, the
// same report and the same verdict; with some outstanding, or in a read test, it waits.
TEST(TimeLimit, TheEndWaitsOnlyForBytesThatAreStillOutstanding) {
  struct TCase {
    const char* Name;
    std::string Plug;
    std::vector<std::string> Args;
    int Status;
    std::string Report;  // how the report ends
    double MinSeconds, MaxSeconds;  // the upper bounds below the two seconds waited before
  } Cases[] = {
      {"all back", "loop", {"BAUD=115200", "SEND=0,255", "COUNT=100", "ERR"}, 0,
       "\r\nBYTES SEND=\t100\r\nBYTES READ=\t100\r\nBYTES WRONG=\t0\r\n", 0, 1.5},
      {"TIME, all back", "loop", {"BAUD=115200", "SEND=0,255", "TIME=2", "ERR"}, 0, "", 2, 3.5},
      {"unverified, all back", "loop", {"BAUD=115200", "SEND=0x41", "COUNT=100"}, 0,
       "\r\nBYTES SEND=\t100\r\nBYTES READ=\t100\r\n", 0, 1.5},
      {"the last 10 lost: their grace, then the receiver's", "loop:lose=90+10",
       {"BAUD=115200", "SEND=0,255", "COUNT=100", "ERR"}, 2,
       "\r\nBYTES SEND=\t100\r\nBYTES READ=\t90\r\nBYTES WRONG=\t0\r\n", 2, 4.5},
      {"a read test keeps its waits", "loop", {"BAUD=115200", "READ=", "TIME=0.5"}, 0,
       "\r\nBYTES SEND=\t0\r\nBYTES READ=\t0\r\n", 1.5, 3.5},
  };
  for (const TCase& C : Cases) {
    TRunOptions Options;
    Options.Env = {{"ZAVO_COM1", C.Plug}};
    const auto Start = std::chrono::steady_clock::now();
    const TProgramResult R = RunProgram(C.Args, Options);
    const double Seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    EXPECT_EQ(R.Status, C.Status) << C.Name << "\n" << R.Err;
    EXPECT_TRUE(EndsWith(R.Err, C.Report)) << C.Name << "\n" << R.Err;
    EXPECT_GE(Seconds, C.MinSeconds) << C.Name;
    EXPECT_LT(Seconds, Sanitized ? 3 * C.MaxSeconds : C.MaxSeconds) << C.Name;
  }
}
