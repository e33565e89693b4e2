// The device servers the network device is tested against, checked as fixtures: if one of
// them stops echoing, greeting or dying when told, the network device's tests would blame
// the device.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "RemoteServers-posix.h"

namespace {

constexpr char IAC = '\xff', SB = '\xfa', SE = '\xf0', WILL = '\xfb', DO = '\xfd';
constexpr char ComPort = 44;

enum TServerKind { skSer2net, skPortManager };

const char* KindName(TServerKind Kind) { return Kind == skSer2net ? "Ser2net" : "PortManager"; }

#define SKIP_WITHOUT(Kind)                                                                    \
  do {                                                                                        \
    if ((Kind) == skSer2net && !Ser2netInstalled()) GTEST_SKIP() << "ser2net is not installed"; \
    if ((Kind) == skPortManager && !PyserialInstalled())                                      \
      GTEST_SKIP() << "/usr/bin/python3 has no pyserial (python3-serial)";                    \
  } while (0)

/// A pty echo behind one RFC 2217 server of either kind.
struct TServedPty {
  explicit TServedPty(TServerKind Kind) {
    if (Kind == skSer2net) Ser2net = std::make_unique<TSer2net>(Pty.Path());
    else Manager = std::make_unique<TPortManager>(Pty.Path());
  }
  int Rfc2217Port() const { return Ser2net ? Ser2net->Rfc2217Port() : Manager->Port(); }
  TServerProcess& Process() { return Ser2net ? Ser2net->Process() : Manager->Process(); }

  TPtyEcho Pty;
  std::unique_ptr<TSer2net> Ser2net;
  std::unique_ptr<TPortManager> Manager;
};

std::string AllBytes() {
  std::string Bytes;
  for (int B = 0; B < 256; ++B) Bytes += static_cast<char>(B);
  return Bytes;
}

/// Data as it travels inside Telnet: IAC doubled.
std::string TelnetEscaped(const std::string& Data) {
  std::string Out;
  for (char C : Data) {
    Out += C;
    if (C == IAC) Out += IAC;
  }
  return Out;
}

std::string ComPortCommand(char Code, const std::string& Value) {
  return std::string{IAC, SB, ComPort, Code} + TelnetEscaped(Value) + std::string{IAC, SE};
}

/// Reads until Wanted has arrived (true) or TimeoutMs pass; Got collects everything read.
bool ReceiveUntil(TTcpClient& Client, const std::string& Wanted, std::string& Got, int TimeoutMs = 3000) {
  for (int Waited = 0; Got.find(Wanted) == std::string::npos; Waited += 50) {
    if (Waited >= TimeoutMs || Client.Closed()) return false;
    Got += Client.ReceiveFor(50);
  }
  return true;
}

class Rfc2217Servers : public testing::TestWithParam<TServerKind> {};

INSTANTIATE_TEST_SUITE_P(RemoteServers, Rfc2217Servers, testing::Values(skSer2net, skPortManager),
                         [](const testing::TestParamInfo<TServerKind>& Info) { return KindName(Info.param); });

// Both offer the com port option at once: a device that waits for it must see it come.
TEST_P(Rfc2217Servers, GreetWithTheComPortOption) {
  SKIP_WITHOUT(GetParam());
  TServedPty Served(GetParam());
  TTcpClient Client(Served.Rfc2217Port());
  const std::string Offer = GetParam() == skSer2net ? std::string{IAC, DO, ComPort} : std::string{IAC, WILL, ComPort};
  std::string Greeting;
  EXPECT_TRUE(ReceiveUntil(Client, Offer, Greeting)) << testing::PrintToString(Greeting);
  EXPECT_FALSE(Client.Closed());
}

TEST_P(Rfc2217Servers, EchoEveryByteThroughTheRfc2217Port) {
  SKIP_WITHOUT(GetParam());
  TServedPty Served(GetParam());
  TTcpClient Client(Served.Rfc2217Port());
  Client.ReceiveFor(300);  // the greeting
  const std::string Data = TelnetEscaped(AllBytes());
  ASSERT_TRUE(Client.Send(Data));
  std::string Got;
  EXPECT_TRUE(ReceiveUntil(Client, Data, Got)) << Got.size() << " bytes came back";
  EXPECT_EQ(Served.Pty.Echoed(), 256);
}

// The rate and the stop bits are what a pty keeps of the line: the server's answer must be
// what it really set, or the device's tests of those answers prove nothing.
TEST_P(Rfc2217Servers, SetTheLineThePtyReports) {
  SKIP_WITHOUT(GetParam());
  TServedPty Served(GetParam());
  TTcpClient Client(Served.Rfc2217Port());
  Client.ReceiveFor(300);
  ASSERT_TRUE(Client.Send(std::string{IAC, WILL, ComPort}));
  const std::string Rate{'\x00', '\x01', '\xe2', '\x40'};  // 123456
  ASSERT_TRUE(Client.Send(ComPortCommand(1, Rate) + ComPortCommand(4, "\x02") + ComPortCommand(5, "\x03")));
  std::string Got;
  ASSERT_TRUE(ReceiveUntil(Client, ComPortCommand(101, Rate) + ComPortCommand(104, "\x02") + ComPortCommand(105, "\x03"), Got))
      << testing::PrintToString(Got);
  const TPtyLine Line = Served.Pty.Termios();
  EXPECT_EQ(Line.Baud, 123456u);
  EXPECT_TRUE(Line.TwoStopBits);
  EXPECT_TRUE(Line.RtsCts);
}

TEST_P(Rfc2217Servers, KillingTheServerClosesTheClient) {
  SKIP_WITHOUT(GetParam());
  TServedPty Served(GetParam());
  TTcpClient Client(Served.Rfc2217Port());
  Client.ReceiveFor(300);
  Served.Process().Kill();
  EXPECT_FALSE(Served.Process().Running());
  Client.ReceiveFor(3000);
  EXPECT_TRUE(Client.Closed());
}

TEST(RemoteServersSer2net, RawAccepterEchoesEveryByteUntouched) {
  SKIP_WITHOUT(skSer2net);
  TPtyEcho Pty;
  TSer2net Server(Pty.Path());
  TTcpClient Client(Server.RawPort());
  ASSERT_TRUE(Client.Send(AllBytes()));
  EXPECT_EQ(Client.ReceiveAtLeast(256, 3000), AllBytes());
  EXPECT_EQ(Pty.Echoed(), 256);
}

// The benchmark sizes ser2net's buffers: a size must reach every accepter and still carry the
// data whole, and no size must leave ser2net's own.
TEST(RemoteServersSer2net, BuffersOfTheSizeAskedCarryEveryByte) {
  SKIP_WITHOUT(skSer2net);
  std::string Data;
  for (int K = 0; K < 16; ++K) Data += AllBytes();
  const struct {
    unsigned BufSize;
    std::size_t Lines;  // of each kind in the configuration
  } Cases[] = {{0, 0}, {256, 3}};
  for (const auto& Case : Cases) {
    SCOPED_TRACE("BufSize " + std::to_string(Case.BufSize));
    TPtyEcho Pty;
    TSer2net Server(Pty.Path(), Case.BufSize);
    const std::string Config = ReadFileText(Server.ConfigPath());
    for (const char* Key : {"dev-to-net-bufsize: ", "net-to-dev-bufsize: "}) {
      std::size_t Found = 0;
      for (auto At = Config.find(Key); At != std::string::npos; At = Config.find(Key, At + 1)) {
        ++Found;
        EXPECT_EQ(Config.compare(At + std::strlen(Key), 4, "256\n"), 0) << Config;
      }
      EXPECT_EQ(Found, Case.Lines) << Key;
    }
    TTcpClient Client(Server.RawPort());
    ASSERT_TRUE(Client.Send(Data));
    EXPECT_EQ(Client.ReceiveAtLeast(Data.size(), 5000), Data);
  }
}

// The plain Telnet accepter is a server without the com port option: it must not offer it.
TEST(RemoteServersSer2net, TelnetAccepterNeverOffersTheComPortOption) {
  SKIP_WITHOUT(skSer2net);
  TPtyEcho Pty;
  TSer2net Server(Pty.Path());
  TTcpClient Client(Server.TelnetPort());
  const std::string Greeting = Client.ReceiveFor(500);
  EXPECT_NE(Greeting.find(IAC), std::string::npos) << "no Telnet negotiation at all";
  EXPECT_EQ(Greeting.find(std::string{IAC, DO, ComPort}), std::string::npos);
  EXPECT_EQ(Greeting.find(std::string{IAC, WILL, ComPort}), std::string::npos);
}

TEST(RemoteServersSer2net, NeverStartsOnTheMachinesConfiguration) {
  SKIP_WITHOUT(skSer2net);
  TPtyEcho Pty;
  TSer2net Server(Pty.Path());
  const std::string CommandLine = ReadFileText("/proc/" + std::to_string(Server.Pid()) + "/cmdline");
  EXPECT_NE(CommandLine.find(std::string("-c") + '\0'), std::string::npos);
  EXPECT_EQ(CommandLine.find("/etc/ser2net"), std::string::npos);
}

// The rows of a device whose server is busy or whose line is gone rest on these two.
TEST(RemoteServersSer2net, TurnsAwayASecondClient) {
  SKIP_WITHOUT(skSer2net);
  TPtyEcho Pty;
  TSer2net Server(Pty.Path());
  TTcpClient First(Server.Rfc2217Port());
  First.ReceiveFor(300);
  TTcpClient Second(Server.Rfc2217Port());
  std::string Got;
  EXPECT_TRUE(ReceiveUntil(Second, "Port already in use", Got)) << testing::PrintToString(Got);
  Second.ReceiveFor(2000);
  EXPECT_TRUE(Second.Closed());
  ASSERT_TRUE(First.Send("z"));
  EXPECT_EQ(First.ReceiveAtLeast(1, 3000), "z");
}

TEST(RemoteServersSer2net, ClosesTheClientWhenThePtyGoes) {
  SKIP_WITHOUT(skSer2net);
  TPtyEcho Pty;
  TSer2net Server(Pty.Path());
  TTcpClient Client(Server.RawPort());
  ASSERT_TRUE(Client.Send("a"));
  ASSERT_EQ(Client.ReceiveAtLeast(1, 3000), "a");
  Pty.CloseMaster();
  Client.ReceiveFor(3000);
  EXPECT_TRUE(Client.Closed());
  EXPECT_TRUE(Server.Process().Running());
}

TEST(RemoteServersPortManager, ServesASecondClientOnceTheFirstLeaves) {
  SKIP_WITHOUT(skPortManager);
  TPtyEcho Pty;
  TPortManager Server(Pty.Path());
  auto First = std::make_unique<TTcpClient>(Server.Port());
  First->ReceiveFor(300);
  TTcpClient Second(Server.Port());
  ASSERT_TRUE(Second.Send("y"));
  EXPECT_EQ(Second.ReceiveFor(300), "") << "served while the first is there";
  First.reset();
  std::string Got;
  EXPECT_TRUE(ReceiveUntil(Second, std::string{IAC, WILL, ComPort}, Got)) << testing::PrintToString(Got);
  EXPECT_TRUE(ReceiveUntil(Second, "y", Got)) << testing::PrintToString(Got);
}

TEST(RemoteServersProcess, StopEndsAChildThatIgnoresSigterm) {
  TServerProcess Child({"/bin/sh", "-c", "trap '' TERM; echo ready; while :; do sleep 1; done"});
  for (int Waited = 0; Child.Out().empty() && Waited < 5000; Waited += 10) usleep(10000);
  ASSERT_EQ(Child.Out(), "ready\n");
  Child.Stop();
  EXPECT_FALSE(Child.Running());
  EXPECT_NE(kill(Child.Pid(), 0), 0) << "still there after Stop";
}

// The benchmark's server CPU column: a reading stuck at 0, or from the wrong fields, would
// pass every rate unnoticed.
TEST(RemoteServersProcess, CpuSecondsReadsTheChildsTimeUntilItGoes) {
  TServerProcess Child({"/bin/sh", "-c", "i=0; while [ $i -lt 400000 ]; do i=$((i+1)); done; echo done; sleep 100"});
  for (int Waited = 0; Child.Out().empty() && Waited < 30000; Waited += 10) usleep(10000);
  ASSERT_EQ(Child.Out(), "done\n");
  const double Cpu = Child.CpuSeconds();
  EXPECT_GT(Cpu, 0.0);
  EXPECT_LT(Cpu, 60.0) << "more than it could have run";
  Child.Stop();
  EXPECT_EQ(Child.CpuSeconds(), 0.0);
}

TEST(RemoteServersProcess, CapturesStandardErrorOfAFailedExec) {
  TServerProcess Child({"/nonexistent/server"});
  for (int Waited = 0; Child.Running() && Waited < 5000; Waited += 10) usleep(10000);
  EXPECT_FALSE(Child.Running());
  EXPECT_EQ(Child.Err(), "exec failed\n");
}

TEST(RemoteServersSilent, AcceptsAndNeverSends) {
  TSilentServer Server;
  TTcpClient Client(Server.Port());
  EXPECT_EQ(Client.ReceiveFor(300), "");
  EXPECT_FALSE(Client.Closed());
  EXPECT_EQ(Server.Accepted(), 1);
}

TEST(RemoteServersSilent, RefusingPortRefuses) {
  EXPECT_THROW(TTcpClient Client(RefusingPort()), std::runtime_error);
}

/// Times Receive (which returns what has come since its last call, waiting a little) until
/// Size bytes came or 20 s passed: all it got, and by how many bytes the far end ran at most
/// ahead of Rate since Start. Measured from before the write to after each read, so that a
/// late read can only make the lead look smaller.
std::pair<std::string, double> Pace(const std::function<std::string()>& Receive, std::size_t Size, double Rate,
                                    std::chrono::steady_clock::time_point Start) {
  std::string Got;
  double Lead = 0;
  while (Got.size() < Size) {
    const double Elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    if (Elapsed > 20) break;
    Got += Receive();
    const double Now = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    Lead = std::max(Lead, static_cast<double>(Got.size()) - Rate * Now);
  }
  return {Got, Lead};
}

std::string Pattern(std::size_t Size) {
  std::string S;
  for (std::size_t K = 0; K < Size; ++K) S += static_cast<char>(K % 0x7F);  // no IAC, no XON/XOFF care
  return S;
}

// The paced far ends hold the pace the tests of a paced line rest on: never ahead of the line
// by more than one step, every byte back in order.
TEST(RemoteServersPaced, APacedPtyEchoesAtTheRateAndFrameOfItsSlave) {
  const struct {
    const char* Name;
    unsigned Baud;
    bool TwoStopBits;
    double Rate;
  } Cases[] = {{"9600 8N1", 9600, false, 960}, {"9600 8N2", 9600, true, 9600 / 11.0}, {"38400 8N1", 38400, false, 3840}};
  for (const auto& C : Cases) {
    TPty Pty(true, epLineRate);
    termios T{};
    ASSERT_EQ(tcgetattr(Pty.Slave(), &T), 0);
    if (C.TwoStopBits) T.c_cflag |= CSTOPB;
    ASSERT_EQ(tcsetattr(Pty.Slave(), TCSANOW, &T), 0);
    ASSERT_EQ(platform::Termios2SetSpeed(Pty.Slave(), C.Baud), 0);
    const std::string Sent = Pattern(static_cast<std::size_t>(C.Rate * 1.5));
    const auto Start = std::chrono::steady_clock::now();
    ASSERT_EQ(write(Pty.Slave(), Sent.data(), Sent.size()), static_cast<ssize_t>(Sent.size()));
    const auto [Got, Lead] = Pace(
        [&] {
          pollfd P{Pty.Slave(), POLLIN, 0};
          char Buf[4096];
          if (poll(&P, 1, 20) <= 0) return std::string();
          const ssize_t N = read(Pty.Slave(), Buf, sizeof Buf);
          return N > 0 ? std::string(Buf, static_cast<std::size_t>(N)) : std::string();
        },
        Sent.size(), C.Rate, Start);
    EXPECT_EQ(Got, Sent) << C.Name;
    EXPECT_LE(Lead, 2 + C.Rate * 0.002) << C.Name;
  }
}

TEST(RemoteServersPaced, TheScriptedServerPacesItsEchoAtTheRateSetOrDribbles) {
  struct TCase {
    const char* Name;
    TScriptedKnobs Knobs;
    double Rate;
  };
  TScriptedKnobs Paced, Dribble;
  Paced.PacedEcho = true;
  Dribble.DribbleMs = 2;
  const TCase Cases[] = {{"paced, set to 9600", Paced, 960}, {"a byte every 2 ms", Dribble, 500}};
  for (const TCase& C : Cases) {
    TScriptedRfc2217Server Server(C.Knobs);
    TTcpClient Client(Server.Port());
    ASSERT_TRUE(Client.Send(ComPortCommand(1, std::string("\x00\x00\x25\x80", 4))));  // SET-BAUDRATE 9600
    std::string Answer;
    ASSERT_TRUE(ReceiveUntil(Client, ComPortCommand(101, std::string("\x00\x00\x25\x80", 4)), Answer)) << C.Name;
    const std::string Sent = Pattern(static_cast<std::size_t>(C.Rate * 1.5));
    const auto Start = std::chrono::steady_clock::now();
    ASSERT_TRUE(Client.Send(Sent));
    const auto [Got, Lead] = Pace([&] { return Client.ReceiveFor(20); }, Sent.size(), C.Rate, Start);
    EXPECT_EQ(Got, Sent) << C.Name;
    EXPECT_LE(Lead, 2 + C.Rate * 0.002) << C.Name;
    EXPECT_EQ(Server.Echoed(), static_cast<long>(Sent.size())) << C.Name;
  }
}

}  // namespace
