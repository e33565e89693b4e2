// TIME and IDLE on a pseudo-terminal and on a console input that never ends: without them
// these tests would run until killed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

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
