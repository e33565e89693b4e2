// The device servers the network device is tested against, checked as fixtures: if one of
// them stops echoing, greeting or dying when told, the network device's tests would blame
// the device.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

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

}  // namespace
