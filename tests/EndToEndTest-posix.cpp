// Whole test runs of the built program on POSIX: Ctrl+C as a signal, and COM1 on a
// pseudo-terminal whose master the test echoes back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "EndToEnd.h"
#include "Pty-posix.h"
#include "TestUtil.h"

TEST(EndToEnd, ConsoleSendFromAFile) {
  TTempDir Dir;
  const std::string Data = Bytes(0, 255, 3) + "tail";  // chunks of 256, and 4 bytes at the end
  const int Fd = open(Dir.WriteFile("input", Data).c_str(), O_RDONLY);
  ASSERT_GE(Fd, 0);
  TRunOptions Options;
  Options.Env = {{"ZAVO_COM1", "loop:nodelay"}};
  Options.StdinFd = Fd;
  const TProgramResult R = RunProgram({"BAUD=115200"}, Options);
  close(Fd);
  EXPECT_EQ(R.Status, 0);
  EXPECT_EQ(R.Out, Data);
  ExpectErr(R.Err, Plain, "", Report(Data.size(), Data.size()), "console send from a file");
}

TEST(EndToEnd, CtrlCEndsAFillTestWithOneReport) {
  // Without line timing the sender is left waiting in a write once the stop has ended the
  // receiver: the run must end all the same.
  for (const char* Plug : {"loop", "loop:nodelay"}) {
    TRunOptions Options;
    Options.Env = {{"ZAVO_COM1", Plug}};
    Options.SignalOn = "RXBUFF=4096\r\n";
    const TProgramResult R = RunProgram({"BAUD=115200", "SEND=0x55", "COUNT=-1", "ERR"}, Options);
    EXPECT_FALSE(R.TimedOut) << Plug;
    EXPECT_EQ(R.Status, 130) << Plug;
    const auto At = R.Err.find("\r\nBYTES SEND=\t");
    ASSERT_NE(At, std::string::npos) << Plug << "\n" << R.Err;
    EXPECT_EQ(R.Err.find("BYTES SEND", At + 4), std::string::npos) << Plug << ": report written twice";
    EXPECT_NE(R.Err.find("BYTES WRONG=\t0\r\n", At), std::string::npos) << Plug << "\n" << R.Err;
  }
}

TEST(EndToEnd, PseudoTerminalLoopBack) {
  TPty Pty(true);
  TRunOptions Options;
  Options.Env = {{"ZAVO_COM1", Pty.Path()}};
  const TProgramResult R =
      RunProgram({"BAUD=115200", "SEND=0,255", "COUNT=4096", "ERR"}, Options);
  EXPECT_EQ(R.Status, 0) << R.Err;
  EXPECT_EQ(R.Out, "");
  ExpectErr(R.Err, Plain, "", Report(4096, 4096, 0), "pty loop-back");
}

TEST(EndToEnd, ReadTestWithCountOnAPseudoTerminal) {
  TPty Pty;
  TRunOptions Options;
  Options.Env = {{"ZAVO_COM1", Pty.Path()}};
  // Only once the port is open and purged does what the master writes count.
  Options.WhenErrHolds = {"RXBUFF=4096\r\n", [&Pty] {
                            const std::string Data = Bytes(0x41, 0x5A, 6);  // 156 bytes
                            (void)!write(Pty.Master(), Data.data(), Data.size());
                          }};
  const TProgramResult R = RunProgram({"BAUD=115200", "READ=", "COUNT=100"}, Options);
  EXPECT_EQ(R.Status, 0) << R.Err;
  EXPECT_EQ(R.Out, Bytes(0x41, 0x5A, 6).substr(0, 100));
  const auto At = R.Err.find("BYTES READ=\t");
  ASSERT_NE(At, std::string::npos) << R.Err;
  EXPECT_GE(std::stoul(R.Err.substr(At + 12)), 100u);
}

TEST(EndToEnd, ConsoleOutputAndInputOnATerminal) {
  // Standard input and output on a terminal: no REDIRECTED, keys sent as typed, and the
  // terminal's settings back as they were after Ctrl+C.
  TPty Console;
  termios Before;
  tcgetattr(Console.Slave(), &Before);
  Before.c_lflag |= ICANON | ECHO;
  Before.c_iflag |= ICRNL;
  tcsetattr(Console.Slave(), TCSANOW, &Before);
  TRunOptions Options;
  Options.Env = {{"ZAVO_COM1", "loop:nodelay"}};
  Options.StdinFd = Console.Slave();
  Options.StdoutFd = Console.Slave();
  Options.WhenErrHolds = {"RXBUFF=4096\r\n", [&Console] {
                            usleep(200000);  // let the console send set its input mode
                            (void)!write(Console.Master(), "ab\r", 3);
                          }};
  Options.SignalOn = "RXBUFF=4096\r\n";
  Options.SignalDelayMs = 1500;
  const TProgramResult R = RunProgram({"BAUD=115200"}, Options);
  EXPECT_EQ(R.Status, 130) << R.Err;
  EXPECT_EQ(R.Err.find("REDIRECTED"), std::string::npos);
  EXPECT_NE(R.Err.find(Report(3, 3)), std::string::npos) << R.Err;
  termios After;
  tcgetattr(Console.Slave(), &After);
  EXPECT_EQ(After.c_lflag, Before.c_lflag);
  EXPECT_EQ(After.c_iflag, Before.c_iflag);
}

// Breaks every 0.2 s through a send of some 1.7 s of line time, chunk by chunk: several, each
// received, and the result file says so.
TEST(EndToEnd, PeriodicBreaksAreEachReceived) {
  TTempDir Dir;
  const std::string Result = Dir.Path() + "/result.json";
  TRunOptions Options;
  Options.Env = {{"ZAVO_COM1", "loop"}};
  const TProgramResult R = RunProgram(
      {"BAUD=115200", "SEND=0,255", "COUNT=20000", "ERR", "BREAK=10,0.2", "REPORT=" + Result},
      Options);
  ASSERT_EQ(R.Status, 0) << R.Err;
  std::smatch M;
  const std::string Breaks = ReportValue(R.Err, "BREAKS");
  ASSERT_TRUE(std::regex_match(Breaks, M, std::regex("sent (\\d+), received (\\d+)"))) << R.Err;
  EXPECT_EQ(M[1], M[2]);
  EXPECT_GE(std::stoi(M[1]), 2);
  EXPECT_EQ(ReportValue(R.Err, "BYTES WRONG"), "0");
  const std::string Json = ReadFileText(Result);
  EXPECT_EQ(SchemaProblems(Json), "");
  EXPECT_NE(Json.find("\"breaks\": {\"sent\": " + M[1].str() + ", \"received\": " + M[1].str() + "}"),
            std::string::npos)
      << Json;
}

// A pty sends no break: a run that asks for one stops before it sends anything, saying why.
TEST(EndToEnd, ABreakOnAPtyIsRefused) {
  TPty Pty(true);
  TRunOptions Options;
  Options.Env = {{"ZAVO_COM1", Pty.Path()}};
  const TProgramResult R =
      RunProgram({"BAUD=115200", "SEND=0,255", "COUNT=100", "ERR", "BREAK=10"}, Options);
  EXPECT_EQ(R.Status, 1);
  EXPECT_NE(R.Err.find(Pty.Path() + " sends no break (a pseudo-terminal takes the request and "
                       "sends nothing): BREAK cannot be done there\r\n"),
            std::string::npos)
      << R.Err;
  EXPECT_EQ(R.Err.find("BYTES SEND"), std::string::npos) << R.Err;
  EXPECT_EQ(Pty.Echoed(), 0);
}
