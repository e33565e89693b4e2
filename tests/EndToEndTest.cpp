// Whole test runs of the built program, with COM1 on the simulated plug or on a pseudo-terminal
// whose master the test echoes back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "TestUtil.h"

namespace {

std::string Settings(const std::string& Baud, const std::string& Cts = "OFF",
                     const std::string& Dtr = "ON", const std::string& Rts = "ON",
                     const std::string& Stop = "1") {
  return "Baud:            " + Baud + "\r\nParity:          NO\r\nData Bits:       8\r\n" +
         "Stop Bits:       " + Stop + "\r\nCTS handshaking: " + Cts +
         "\r\nDSR handshaking: OFF\r\nDSR sensitivity: OFF\r\nDTR circuit:     " + Dtr +
         "\r\nRTS circuit:     " + Rts + "\r\n";
}

std::string Announcement(const std::string& SettingsText, const std::string& Test = "",
                         const std::string& Port = "COM1") {
  return "Performing " + Test + " test on " + Port + "\r\n" + SettingsText +
         "TXBUFF=4096\r\nRXBUFF=4096\r\n";
}

std::string Report(unsigned long Sent, unsigned long Read, long Wrong = -1) {
  std::string R = "\r\nBYTES SEND=\t" + std::to_string(Sent) + "\r\nBYTES READ=\t" +
                  std::to_string(Read) + "\r\n";
  if (Wrong >= 0) R += "BYTES WRONG=\t" + std::to_string(Wrong) + "\r\n";
  return R;
}

std::string Bytes(int First, int Last, int Times = 1) {
  std::string S;
  for (int T = 0; T < Times; ++T)
    for (int B = First; B <= Last; ++B) S += static_cast<char>(B);
  return S;
}

std::string WithoutDots(std::string S) {
  std::erase(S, '.');
  return S;
}

// Standard error is: what comes before the announcement, the announcement, "REDIRECTED", the
// progress dots with the faults found among them, the report, and what follows it. The dots
// depend on how the bytes happened to arrive, so the middle is compared without them, and must
// hold the faults as one piece.
void ExpectErr(const std::string& Err, const std::string& Head, const std::string& Faults,
               const std::string& Tail, const std::string& Name) {
  ASSERT_GE(Err.size(), Head.size() + Tail.size()) << Name << "\n" << Err;
  EXPECT_EQ(Err.substr(0, Head.size()), Head) << Name;
  EXPECT_EQ(Err.substr(Err.size() - Tail.size()), Tail) << Name;
  const std::string Middle = Err.substr(Head.size(), Err.size() - Head.size() - Tail.size());
  EXPECT_EQ(WithoutDots(Middle), WithoutDots(Faults)) << Name;
  EXPECT_NE(Middle.find(Faults), std::string::npos) << Name;
}

struct TCase {
  const char* Name;
  std::vector<std::string> Args;
  std::string Com1;
  std::string Input;
  int Status;
  std::string Out;
  std::string Head;    // standard error up to the progress dots
  std::string Faults;  // lost and wrong bytes shown among the dots
  std::string Tail;    // the report and what follows
};

// Runs every case at once (each mostly waits on its grace times), then checks them in order.
void RunCases(const std::vector<TCase>& Cases) {
  std::vector<std::future<TRunResult>> Runs;
  for (const TCase& C : Cases)
    Runs.push_back(std::async(std::launch::async, [&C] {
      TRunOptions Options;
      Options.Env = {{"ZAVO_COM1", C.Com1}};
      Options.Input = C.Input;
      return RunProgram(C.Args, Options);
    }));
  for (size_t I = 0; I < Cases.size(); ++I) {
    const TCase& C = Cases[I];
    const TRunResult R = Runs[I].get();
    EXPECT_FALSE(R.TimedOut) << C.Name;
    EXPECT_EQ(R.Status, C.Status) << C.Name << "\n" << R.Err;
    EXPECT_EQ(R.Out, C.Out) << C.Name;
    ExpectErr(R.Err, C.Head, C.Faults, C.Tail, C.Name);
  }
}

const std::string Plain = Announcement(Settings("115200")) + "REDIRECTED\r\n";

}  // namespace

TEST(EndToEnd, TransmitModesOnThePlug) {
  RunCases({
      {"fill of 600 in chunks of 256, 256 and 88", {"BAUD=115200", "SEND=0x55", "COUNT=600", "ERR"},
       "loop:nodelay", "", 0, "", Plain, "", Report(600, 600, 0)},
      {"range 0 to 255", {"BAUD=115200", "SEND=0,255", "COUNT=512"}, "loop:nodelay", "", 0,
       Bytes(0, 255, 2), Plain, "", Report(512, 512)},
      {"range of one value", {"BAUD=115200", "SEND=7,7", "COUNT=5"}, "loop:nodelay", "", 0,
       std::string(5, '\7'), Plain, "", Report(5, 5)},
      {"range 0 to 255, line-timed", {"BAUD=115200", "SEND=0,255", "COUNT=2000", "ERR"}, "loop",
       "", 0, "", Plain, "", Report(2000, 2000, 0)},
      {"console send from a pipe", {"BAUD=115200", "ERR"}, "loop:nodelay", "hello, world\r\n", 0,
       "", Plain, "", Report(14, 14, 0)},
  });
}

TEST(EndToEnd, ConsoleSendFromAFile) {
  TTempDir Dir;
  const std::string Data = Bytes(0, 255, 3) + "tail";  // chunks of 256, and 4 bytes at the end
  const int Fd = open(Dir.WriteFile("input", Data).c_str(), O_RDONLY);
  ASSERT_GE(Fd, 0);
  TRunOptions Options;
  Options.Env = {{"ZAVO_COM1", "loop:nodelay"}};
  Options.StdinFd = Fd;
  const TRunResult R = RunProgram({"BAUD=115200"}, Options);
  close(Fd);
  EXPECT_EQ(R.Status, 0);
  EXPECT_EQ(R.Out, Data);
  ExpectErr(R.Err, Plain, "", Report(Data.size(), Data.size()), "console send from a file");
}

TEST(EndToEnd, VerificationFindsFaults) {
  RunCases({
      {"lost stretch inside a chunk", {"BAUD=115200", "SEND=0x41,0x5A", "COUNT=520", "ERR"},
       "loop:nodelay,lose=10+3", "", 2, "", Plain, "\r\nKLM", Report(520, 517, 0)},
      {"lost stretch across chunks", {"BAUD=115200", "SEND=0x41,0x5A", "COUNT=520", "ERR"},
       "loop:nodelay,lose=24+4", "", 2, "", Plain, "\r\nYZAB", Report(520, 516, 0)},
      {"lost stretch across 256-byte chunks", {"BAUD=115200", "SEND=0,255", "COUNT=1024", "ERR"},
       "loop:nodelay,lose=510+5", "", 2, "", Plain, "\r\n" + Bytes(254, 255) + Bytes(0, 2),
       Report(1024, 1019, 0)},
      {"64 bytes lost", {"BAUD=115200", "SEND=0,255", "COUNT=1024", "ERR"},
       "loop:nodelay,lose=300+64", "", 2, "", Plain, "\r\n" + Bytes(44, 107),
       Report(1024, 960, 0)},
      {"lost stretch at a low baud rate, near the end", {"BAUD=9600", "SEND=0x41,0x5A", "COUNT=200", "ERR"},
       "loop:lose=190+2", "", 2, "", Announcement(Settings("9600")) + "REDIRECTED\r\n",
       "\r\nIJ", Report(200, 198, 0)},
      {"corrupted byte", {"BAUD=115200", "SEND=0x41,0x5A", "COUNT=52", "ERR"},
       "loop:nodelay,flip=5", "", 2, "\xB9", Plain, "\xB9" "F", Report(52, 52, 1)},
      {"corrupted last byte", {"BAUD=115200", "SEND=0x41,0x5A", "COUNT=52", "ERR"},
       "loop:nodelay,flip=51", "", 2, "\xA5", Plain, "\xA5" "Z", Report(52, 52, 1)},
      {"nothing comes back", {"BAUD=115200", "SEND=0x55", "COUNT=600", "ERR"}, "loop:dead", "", 2,
       "", Plain, "", Report(600, 0, 0)},
  });
}

TEST(EndToEnd, LineModesOnThePlug) {
  RunCases({
      {"/DEF profile: RTS toggle with CTS handshaking lets data through",
       {"/DEF", "SEND=0x55", "COUNT=300", "ERR"}, "loop", "", 0, "",
       Announcement(Settings("230400", "ON", "OFF", "TOGGLE", "2")) + "REDIRECTED\r\n", "",
       Report(300, 300, 0)},
      {"RTS=FRC and OCTS=FRC: each byte waits for a CTS change",
       {"BAUD=115200", "RTS=FRC", "OCTS=FRC", "SEND=0x55", "COUNT=20", "ERR"},
       "loop:nodelay,ctsclock=2", "", 0, "",
       Announcement(Settings("115200", "ON", "ON", "OFF")) + "REDIRECTED\r\n", "",
       Report(20, 20, 0)},
      {"DTR=FRC lowers DTR at the start", {"BAUD=115200", "DTR=FRC", "SEND=0x55", "COUNT=100", "ERR"},
       "loop:nodelay", "", 0, "", Plain, "", Report(100, 100, 0)},
  });
}

TEST(EndToEnd, Errors) {
  RunCases({
      {"descending range", {"BAUD=115200", "SEND=5,1"}, "loop:nodelay", "", 1, "", Plain, "",
       Report(0, 0) + "Invalid range: 5,1\r\n"},
      {"mistyped setting", {"BAUD=96OO", "SEND=0x55", "COUNT=10"}, "loop:nodelay", "", 0, "UUUUUUUUUU",
       "Invalid port settings: BAUD=96OO\r\n" + Announcement(Settings("9600")) + "REDIRECTED\r\n",
       "", Report(10, 10)},
      {"bad plug option", {"SEND=0x55"}, "loop:nodelay,bogus", "", 1, "", "", "",
       "Invalid loop-back option: bogus\r\n"},
      {"missing device", {"SEND=0x55"}, "/nonexistent/tty", "", 1, "", "", "",
       "System Error.  Code: 2.\r\nNo such file or directory: /nonexistent/tty"},
  });
}

TEST(EndToEnd, CtrlCEndsAFillTestWithOneReport) {
  TRunOptions Options;
  Options.Env = {{"ZAVO_COM1", "loop"}};
  Options.SignalOn = "RXBUFF=4096\r\n";
  const TRunResult R = RunProgram({"BAUD=115200", "SEND=0x55", "COUNT=-1", "ERR"}, Options);
  EXPECT_EQ(R.Status, 130);
  const auto At = R.Err.find("\r\nBYTES SEND=\t");
  ASSERT_NE(At, std::string::npos) << R.Err;
  EXPECT_EQ(R.Err.find("BYTES SEND", At + 4), std::string::npos) << "report written twice";
  EXPECT_NE(R.Err.find("BYTES WRONG=\t0\r\n", At), std::string::npos) << R.Err;
}

namespace {

// A pseudo-terminal whose master sends back what it receives, like a loop-back plug.
class TPtyEcho {
public:
  TPtyEcho() {
    char Name[128];
    if (openpty(&FMaster, &FSlave, Name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    termios T;
    tcgetattr(FSlave, &T);
    cfmakeraw(&T);
    tcsetattr(FSlave, TCSANOW, &T);
    FPath = Name;
  }
  ~TPtyEcho() {
    StopEcho();
    close(FMaster);
    close(FSlave);
  }
  void StartEcho() {
    FEcho = std::thread([this] {
      char Buf[4096];
      while (!FStopping) {
        pollfd P{FMaster, POLLIN, 0};
        if (poll(&P, 1, 20) <= 0) continue;
        const ssize_t N = read(FMaster, Buf, sizeof Buf);
        if (N <= 0) continue;
        for (ssize_t Done = 0; Done < N;) {
          const ssize_t W = write(FMaster, Buf + Done, static_cast<size_t>(N - Done));
          if (W > 0) Done += W;
        }
      }
    });
  }
  void StopEcho() {
    FStopping = true;
    if (FEcho.joinable()) FEcho.join();
  }
  const std::string& Path() const { return FPath; }
  int Master() const { return FMaster; }
  int Slave() const { return FSlave; }

private:
  int FMaster = -1, FSlave = -1;
  std::string FPath;
  std::thread FEcho;
  std::atomic<bool> FStopping{false};
};

}  // namespace

TEST(EndToEnd, PseudoTerminalLoopBack) {
  TPtyEcho Pty;
  Pty.StartEcho();
  TRunOptions Options;
  Options.Env = {{"ZAVO_COM1", Pty.Path()}};
  const TRunResult R =
      RunProgram({"BAUD=115200", "SEND=0,255", "COUNT=4096", "ERR"}, Options);
  EXPECT_EQ(R.Status, 0) << R.Err;
  EXPECT_EQ(R.Out, "");
  ExpectErr(R.Err, Plain, "", Report(4096, 4096, 0), "pty loop-back");
}

TEST(EndToEnd, ReadTestWithCountOnAPseudoTerminal) {
  TPtyEcho Pty;
  TRunOptions Options;
  Options.Env = {{"ZAVO_COM1", Pty.Path()}};
  // Only once the port is open and purged does what the master writes count.
  Options.WhenErrHolds = {"RXBUFF=4096\r\n", [&Pty] {
                            const std::string Data = Bytes(0x41, 0x5A, 6);  // 156 bytes
                            (void)!write(Pty.Master(), Data.data(), Data.size());
                          }};
  const TRunResult R = RunProgram({"BAUD=115200", "READ=", "COUNT=100"}, Options);
  EXPECT_EQ(R.Status, 0) << R.Err;
  EXPECT_EQ(R.Out, Bytes(0x41, 0x5A, 6).substr(0, 100));
  const auto At = R.Err.find("BYTES READ=\t");
  ASSERT_NE(At, std::string::npos) << R.Err;
  EXPECT_GE(std::stoul(R.Err.substr(At + 12)), 100u);
}

TEST(EndToEnd, ReceiverErrorEndsTheTest) {
  TPtyEcho Pty;  // a pty has no modem lines: lowering DTR fails on the receiver thread
  TRunOptions Options;
  Options.Env = {{"ZAVO_COM1", Pty.Path()}};
  const TRunResult R = RunProgram({"BAUD=115200", "DTR=FRC", "READ="}, Options);
  EXPECT_FALSE(R.TimedOut);
  EXPECT_EQ(R.Status, 1);
  EXPECT_NE(R.Err.find(Report(0, 0) + "System Error.  Code: "), std::string::npos) << R.Err;
}

TEST(EndToEnd, ConsoleOutputAndInputOnATerminal) {
  // Standard input and output on a terminal: no REDIRECTED, keys sent as typed, and the
  // terminal's settings back as they were after Ctrl+C.
  TPtyEcho Console;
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
  const TRunResult R = RunProgram({"BAUD=115200"}, Options);
  EXPECT_EQ(R.Status, 130) << R.Err;
  EXPECT_EQ(R.Err.find("REDIRECTED"), std::string::npos);
  EXPECT_NE(R.Err.find(Report(3, 3)), std::string::npos) << R.Err;
  termios After;
  tcgetattr(Console.Slave(), &After);
  EXPECT_EQ(After.c_lflag, Before.c_lflag);
  EXPECT_EQ(After.c_iflag, Before.c_iflag);
}
