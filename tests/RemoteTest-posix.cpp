// Whole runs of the program against network devices: ser2net and pyserial's PortManager in
// front of an echoing pseudo-terminal, a scripted RFC 2217 server for the answers no real
// server gives, and servers that fail in each way a network can. tests/remote/NOTES.md says
// what each real server answers; the rows here rest on it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>

#include <memory>
#include <string>
#include <vector>

#include "EndToEnd.h"
#include "RemoteServers-posix.h"
#include "TestUtil.h"
#include "WiringTables.h"

namespace {

#define SKIP_WITHOUT_SERVERS()                                              \
  if (!Ser2netInstalled() || !PyserialInstalled())                          \
  GTEST_SKIP() << "needs ser2net and /usr/bin/python3 with pyserial"

const std::string NoModemLines =
    "DTR and RTS:     not confirmed by the server (its port may have no modem lines)\r\n";
const std::string RawRemark =
    "Line settings:   the server's (socket:// sends none; shown is what was asked)\r\n";

std::string Rfc2217Url(int Port) { return "rfc2217://127.0.0.1:" + std::to_string(Port); }
std::string SocketUrl(int Port) { return "socket://127.0.0.1:" + std::to_string(Port); }

/// The settings as announced, with the parity named (the shared Settings() knows only NO).
std::string LineText(const std::string& Baud, const std::string& Parity = "NO",
                     const std::string& Stop = "1", const std::string& Cts = "OFF") {
  std::string S = Settings(Baud, Cts, "ON", "ON", Stop);
  const std::string No = "Parity:          NO\r\n";
  S.replace(S.find(No), No.size(), "Parity:          " + Parity + "\r\n");
  return S;
}

/// A network run's announcement: its queues are the connection's, and the device's remark
/// follows them.
std::string NetAnnouncement(const std::string& SettingsText, const std::string& Port,
                            const std::string& Remark) {
  return "Performing  test on " + Port + "\r\n" + SettingsText +
         "TXBUFF=65536\r\nRXBUFF=262144\r\n" + Remark;
}

enum TServerKind { skSer2net, skPortManager };
const TServerKind BothServers[] = {skSer2net, skPortManager};

const char* NameOf(TServerKind Kind) { return Kind == skSer2net ? "ser2net" : "PortManager"; }

/// An echoing pty behind one real RFC 2217 server, and how a run reaches it.
struct TRemoteRig {
  explicit TRemoteRig(TServerKind Kind) {
    if (Kind == skSer2net) {
      Ser2net = std::make_unique<TSer2net>(Pty.Path());
      Url = Rfc2217Url(Ser2net->Rfc2217Port());
      Remark = NoModemLines;  // ser2net does not answer DTR and RTS on a pty
    } else {
      Manager = std::make_unique<TPortManager>(Pty.Path());
      Url = Rfc2217Url(Manager->Port());
    }
  }
  TPtyEcho Pty;
  std::unique_ptr<TSer2net> Ser2net;
  std::unique_ptr<TPortManager> Manager;
  std::string Url, Remark;
};

TRunOptions Bounded() {
  TRunOptions Options;
  Options.TimeoutMs = 30000;
  return Options;
}

bool SameVisibleLine(const TPtyLine& A, const TPtyLine& B) {
  return A.Baud == B.Baud && A.OddParity == B.OddParity && A.StickParity == B.StickParity &&
         A.TwoStopBits == B.TwoStopBits && A.RtsCts == B.RtsCts && A.XonXoff == B.XonXoff;
}

std::string Describe(const TPtyLine& L) {
  return std::to_string(L.Baud) + (L.OddParity ? " PARODD" : "") + (L.StickParity ? " CMSPAR" : "") +
         (L.TwoStopBits ? " CSTOPB" : "") + (L.RtsCts ? " CRTSCTS" : "") + (L.XonXoff ? " IXON/IXOFF" : "");
}

}  // namespace

TEST(RemoteData, EveryByteValueAndAPrbsComeBackThroughBothServers) {
  SKIP_WITHOUT_SERVERS();
  struct TCase {
    const char* Name;
    std::vector<std::string> Args;
    bool Prbs;
  };
  // 0..255 holds 0xFF, which Telnet doubles both ways.
  const TCase Cases[] = {
      {"every byte value", {"SEND=0,255", "COUNT=5120", "ERR"}, false},
      {"PRBS15", {"SEND=PRBS15", "COUNT=20000", "ERR"}, true},
  };
  for (TServerKind Kind : BothServers)
    for (const TCase& C : Cases) {
      const std::string Name = std::string(NameOf(Kind)) + ", " + C.Name;
      TRemoteRig Rig(Kind);
      std::vector<std::string> Args = {Rig.Url};
      Args.insert(Args.end(), C.Args.begin(), C.Args.end());
      const TProgramResult R = RunProgram(Args, Bounded());
      EXPECT_FALSE(R.TimedOut) << Name;
      EXPECT_EQ(R.Status, 0) << Name << "\n" << R.Err;
      const std::string Head =
          NetAnnouncement(Settings("115200"), Rig.Url, Rig.Remark) + "REDIRECTED\r\n";
      if (!C.Prbs) {
        ExpectErr(R.Err, Head, "", Report(5120, 5120, 0), Name);
        continue;
      }
      EXPECT_EQ(R.Err.substr(0, Head.size()), Head) << Name;
      EXPECT_EQ(ReportValue(R.Err, "BYTES WRONG"), "0") << Name << "\n" << R.Err;
      EXPECT_EQ(ReportValue(R.Err, "BIT ERRORS"), "0") << Name;
      EXPECT_EQ(ReportValue(R.Err, "RESYNCS"), "0") << Name;
      EXPECT_EQ(ReportValue(R.Err, "BYTES READ"), "20000") << Name;
    }
}

TEST(RemoteData, APortMappedToAUrlIsAnnouncedByItsComName) {
  SKIP_WITHOUT_SERVERS();
  TRemoteRig Rig(skSer2net);
  TRunOptions Options = Bounded();
  Options.Env = {{"ZAVO_COM1", Rig.Url}};
  const TProgramResult R = RunProgram({"SEND=0,255", "COUNT=1024", "ERR"}, Options);
  EXPECT_EQ(R.Status, 0) << R.Err;
  ExpectErr(R.Err, NetAnnouncement(Settings("115200"), "COM1", Rig.Remark) + "REDIRECTED\r\n", "",
            Report(1024, 1024, 0), "ZAVO_COM1");
}

TEST(RemoteSettings, EachSettingAnnouncedIsTheOneOnThePty) {
  SKIP_WITHOUT_SERVERS();
  struct TCase {
    const char* Name;
    std::vector<std::string> Args;
    std::string Announced;
    TPtyLine Line;  // the fields a pty shows
    bool Ser2netOnly = false;  // PortManager drops the connection when a pty refuses a parity
  };
  const auto LineOf = [](unsigned Baud, bool Odd, bool Stick, bool Two, bool RtsCts, bool Xon) {
    TPtyLine L;
    L.Baud = Baud;
    L.OddParity = Odd;
    L.StickParity = Stick;
    L.TwoStopBits = Two;
    L.RtsCts = RtsCts;
    L.XonXoff = Xon;
    return L;
  };
  const TCase Cases[] = {
      {"9600 baud", {"BAUD=9600"}, LineText("9600"), LineOf(9600, false, false, false, false, false)},
      {"123456 baud, a rate only termios2 sets", {"BAUD=123456"}, LineText("123456"),
       LineOf(123456, false, false, false, false, false)},
      {"2 stop bits", {"STOP=2"}, LineText("115200", "NO", "2"), LineOf(115200, false, false, true, false, false)},
      {"odd parity", {"PARITY=O"}, LineText("115200", "ODD"), LineOf(115200, true, false, false, false, false), true},
      {"mark parity", {"PARITY=M"}, LineText("115200", "MARK"), LineOf(115200, true, true, false, false, false), true},
      {"space parity", {"PARITY=S"}, LineText("115200", "SPACE"), LineOf(115200, false, true, false, false, false), true},
      {"CTS handshaking", {"OCTS=ON"}, LineText("115200", "NO", "1", "ON"),
       LineOf(115200, false, false, false, true, false)},
      {"XON/XOFF", {"XON=ON"}, LineText("115200"), LineOf(115200, false, false, false, false, true)},
      {"all at once", {"BAUD=57600", "PARITY=O", "STOP=2", "OCTS=ON"}, LineText("57600", "ODD", "2", "ON"),
       LineOf(57600, true, false, true, true, false), true},
  };
  for (TServerKind Kind : BothServers)
    for (const TCase& C : Cases) {
      if (C.Ser2netOnly && Kind != skSer2net) continue;
      const std::string Name = std::string(NameOf(Kind)) + ", " + C.Name;
      TRemoteRig Rig(Kind);
      TPtyLine Seen;
      TRunOptions Options = Bounded();
      // Read while the server holds the line, after it confirmed the settings. The data holds
      // neither XON nor XOFF, which XON=ON would take as flow control.
      Options.WhenErrHolds = {"REDIRECTED\r\n", [&] { Seen = Rig.Pty.Termios(); }};
      std::vector<std::string> Args = {Rig.Url};
      Args.insert(Args.end(), C.Args.begin(), C.Args.end());
      for (const char* A : {"SEND=0x20,0x7E", "COUNT=512", "ERR"}) Args.push_back(A);
      const TProgramResult R = RunProgram(Args, Options);
      EXPECT_EQ(R.Status, 0) << Name << "\n" << R.Err;
      ExpectErr(R.Err, NetAnnouncement(C.Announced, Rig.Url, Rig.Remark) + "REDIRECTED\r\n", "",
                Report(512, 512, 0), Name);
      EXPECT_TRUE(SameVisibleLine(Seen, C.Line))
          << Name << ": the pty runs " << Describe(Seen) << ", expected " << Describe(C.Line);
    }
}

TEST(RemoteSettings, NoParityAfterMarkOnANewConnectionLeavesNoStickParity) {
  SKIP_WITHOUT_SERVERS();
  // Within one connection ser2net answers "none" after mark but leaves CMSPAR on; a program run
  // sends its settings once, on a connection of its own, and ser2net opens the port afresh
  // (115200n81 from its configuration) for each: so the next run's "none" is the line's.
  // ser2net only: PortManager drops the connection when a pty refuses a parity.
  TRemoteRig Rig(skSer2net);
  const TProgramResult Mark = RunProgram({Rig.Url, "PARITY=M", "SEND=0x55", "COUNT=16", "ERR"}, Bounded());
  ASSERT_EQ(Mark.Status, 0) << Mark.Err;
  usleep(200000);  // ser2net takes the next client a moment after the last left
  bool Stick = true;
  TRunOptions Options = Bounded();
  Options.WhenErrHolds = {"REDIRECTED\r\n", [&] { Stick = Rig.Pty.Termios().StickParity; }};
  const TProgramResult None = RunProgram({Rig.Url, "PARITY=N", "SEND=0x55", "COUNT=16", "ERR"}, Options);
  EXPECT_EQ(None.Status, 0) << None.Err;
  const std::string Head = NetAnnouncement(LineText("115200", "NO"), Rig.Url, Rig.Remark);
  EXPECT_EQ(None.Err.substr(0, Head.size()), Head);
  EXPECT_FALSE(Stick);
}

TEST(RemoteSettings, ARateTheServerRoundsIsAnnouncedWithinTwoPercentAndRefusedBeyond) {
  TScriptedKnobs Knobs;
  Knobs.Rate = [](std::uint32_t Asked) -> std::uint32_t {
    if (Asked == 115200) return 115000;
    if (Asked == 100000) return 96000;
    return Asked;
  };
  TScriptedRfc2217Server Server(Knobs);
  const std::string Url = Rfc2217Url(Server.Port());
  struct TCase {
    const char* Name;
    std::string Baud;
    int Status;
    std::string Err;  // the whole of it, or the head of a run that goes on
  };
  const TCase Cases[] = {
      {"115200 answered as 115000: 0.2 % off", "BAUD=115200", 0,
       NetAnnouncement(LineText("115000"), Url, "") + "REDIRECTED\r\n"},
      {"100000 answered as 96000: 4 % off", "BAUD=100000", 1,
       "Rate 100000 not supported by " + Url + "\r\n"},
      {"a rate the server keeps", "BAUD=19200", 0,
       NetAnnouncement(LineText("19200"), Url, "") + "REDIRECTED\r\n"},
  };
  for (const TCase& C : Cases) {
    const TProgramResult R = RunProgram({Url, C.Baud, "SEND=0,255", "COUNT=1024", "ERR"}, Bounded());
    EXPECT_FALSE(R.TimedOut) << C.Name;
    EXPECT_EQ(R.Status, C.Status) << C.Name << "\n" << R.Err;
    if (C.Status != 0) {
      EXPECT_EQ(R.Err, C.Err) << C.Name;
      continue;
    }
    ExpectErr(R.Err, C.Err, "", Report(1024, 1024, 0), C.Name);
  }
}

TEST(RemoteRaw, DataGoesThroughAndWhatNeedsTheLinesIsRefused) {
  SKIP_WITHOUT_SERVERS();
  {
    TPtyEcho Pty;
    TSer2net Server(Pty.Path());
    const std::string Url = SocketUrl(Server.RawPort());
    // Shown as asked, whatever ser2net's port runs: raw TCP cannot tell.
    const TProgramResult R = RunProgram({Url, "BAUD=57600", "SEND=0,255", "COUNT=2048", "ERR"}, Bounded());
    EXPECT_EQ(R.Status, 0) << R.Err;
    ExpectErr(R.Err, NetAnnouncement(Settings("57600"), Url, RawRemark) + "REDIRECTED\r\n", "",
              Report(2048, 2048, 0), "socket://");
  }
  for (const char* Asked : {"RTS=FRC", "WIRES", "INTLOOP", "OCTS=FRC", "DTR=FRC"}) {
    TPtyEcho Pty;
    TSer2net Server(Pty.Path());
    const std::string Url = SocketUrl(Server.RawPort());
    const TProgramResult R = RunProgram({Url, "SEND=0x55", "COUNT=100", Asked}, Bounded());
    EXPECT_EQ(R.Status, 1) << Asked << "\n" << R.Err;
    EXPECT_EQ(R.Err, Url + " is raw TCP and carries no settings, so " + Asked +
                         " cannot be done on it: rfc2217:// carries them, where the server "
                         "speaks RFC 2217\r\n")
        << Asked;
    EXPECT_EQ(Pty.Echoed(), 0) << Asked;
  }
}

TEST(RemoteInstruments, StatusLinesAndTheResultFileNameTheUrl) {
  SKIP_WITHOUT_SERVERS();
  // ser2net sends the line state it is asked for (all clear on a pty); PortManager never does.
  const std::pair<TServerKind, const char*> Cases[] = {
      {skSer2net, "framing 0, parity 0, overrun 0, buffer overrun 0, break 0"},
      {skPortManager, "not available"}};
  for (const auto& [Kind, LineErrors] : Cases) {
    TRemoteRig Rig(Kind);
    TTempDir Dir;
    const std::string Path = Dir.Path() + "/result.json";
    const TProgramResult R =
        RunProgram({Rig.Url, "SEND=0,255", "COUNT=3000", "ERR", "STATS", "REPORT=" + Path}, Bounded());
    EXPECT_EQ(R.Status, 0) << NameOf(Kind) << "\n" << R.Err;
    EXPECT_EQ(ReportValue(R.Err, "BYTES WRONG"), "0") << NameOf(Kind);
    EXPECT_EQ(ReportValue(R.Err, "LINE ERRORS"), LineErrors) << NameOf(Kind) << "\n" << R.Err;
    const std::string Text = ReadFileText(Path);
    ASSERT_FALSE(Text.empty()) << NameOf(Kind);
    EXPECT_EQ(SchemaProblems(Text), "") << NameOf(Kind) << "\n" << Text;
    const auto Has = [&Text](const std::string& Part) { return Text.find(Part) != std::string::npos; };
    EXPECT_TRUE(Has("\"device\": \"" + Rig.Url + "\"")) << Text;
    EXPECT_TRUE(Has("\"sent\": 3000,")) << Text;
    EXPECT_TRUE(Has("\"read\": 3000,")) << Text;
    EXPECT_TRUE(Has("\"wrong\": 0,")) << Text;
    EXPECT_TRUE(Has("\"exit_code\": 0")) << Text;
  }
}

TEST(RemoteRead, BytesThatArriveAtTheServersPortAreRead) {
  SKIP_WITHOUT_SERVERS();
  const std::string Fed = Bytes(0, 255, 4);
  for (TServerKind Kind : BothServers) {
    TRemoteRig Rig(Kind);
    // Written on a slave of our own, the master's echo puts them on the line the server reads.
    const int Slave = open(Rig.Pty.Path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(Slave, 0);
    TRunOptions Options = Bounded();
    Options.WhenErrHolds = {"REDIRECTED\r\n", [&] {
                              usleep(200000);  // past the purge at the test's start
                              EXPECT_EQ(write(Slave, Fed.data(), Fed.size()), static_cast<ssize_t>(Fed.size()));
                            }};
    const TProgramResult R = RunProgram({Rig.Url, "READ=", "COUNT=1024"}, Options);
    close(Slave);
    EXPECT_FALSE(R.TimedOut) << NameOf(Kind);
    EXPECT_EQ(R.Status, 0) << NameOf(Kind) << "\n" << R.Err;
    EXPECT_EQ(ReportValue(R.Err, "BYTES SEND"), "0") << NameOf(Kind) << "\n" << R.Err;
    EXPECT_EQ(ReportValue(R.Err, "BYTES READ"), "1024") << NameOf(Kind) << "\n" << R.Err;
  }
}

TEST(RemoteFaults, AServerKilledMidRunEndsTheTestWithItsReportAndAnError) {
  SKIP_WITHOUT_SERVERS();
  for (TServerKind Kind : BothServers) {
    TRemoteRig Rig(Kind);
    TServerProcess& Process = Kind == skSer2net ? Rig.Ser2net->Process() : Rig.Manager->Process();
    TRunOptions Options;
    Options.TimeoutMs = 20000;
    Options.WhenErrHolds = {"REDIRECTED\r\n", [&] {
                              usleep(300000);  // into the transfer
                              Process.Kill();
                            }};
    const TProgramResult R = RunProgram({Rig.Url, "SEND=0,255", "COUNT=2000000000", "ERR"}, Options);
    EXPECT_FALSE(R.TimedOut) << NameOf(Kind);
    EXPECT_EQ(R.Status, 1) << NameOf(Kind) << "\n" << R.Err;
    EXPECT_EQ(Occurrences(R.Err, "BYTES SEND=\t"), 1u) << NameOf(Kind) << "\n" << R.Err;
    // How the end shows depends on where the data was: an orderly close when the server had
    // read all, a reset when it died with data unread, a broken pipe when a send met that reset.
    const std::string Lost = "\r\nSystem Error.  Code: 104.\r\nConnection reset by peer: " + Rig.Url + "\r\n";
    EXPECT_TRUE(EndsWith(R.Err, Lost + "The server closed the connection.\r\n") ||
                EndsWith(R.Err, Lost + "The connection failed: Connection reset by peer.\r\n") ||
                EndsWith(R.Err, Lost + "The connection failed: Broken pipe.\r\n"))
        << NameOf(Kind) << "\n" << R.Err;
  }
}

TEST(RemoteFaults, ServersThatCannotBeUsedAreNamedInTheError) {
  SKIP_WITHOUT_SERVERS();
  TSilentServer Silent;
  TPtyEcho Pty;
  TSer2net Telnet(Pty.Path());
  const std::string SilentUrl = Rfc2217Url(Silent.Port()) + "?timeout=1";
  const std::string TelnetUrl = Rfc2217Url(Telnet.TelnetPort()) + "?timeout=1";
  const std::string Refused = Rfc2217Url(RefusingPort());
  struct TCase {
    const char* Name;
    std::string Url;
    std::string Err;  // the whole of it, or (Head) how it starts
    bool Head;
  };
  const TCase Cases[] = {
      {"a server that never negotiates", SilentUrl,
       SilentUrl + ": the server did not agree to the com port option within 1 s: is it an RFC 2217 "
                   "server? A longer wait: " + SilentUrl.substr(0, SilentUrl.find('?')) +
                   "?timeout=SECONDS\r\n", false},
      {"nothing listening", Refused, "Cannot connect to " + Refused + ": Connection refused\r\n", false},
      {"a name that does not resolve", "rfc2217://nonexistent.invalid:4000",
       "Cannot connect to rfc2217://nonexistent.invalid:4000: the name nonexistent.invalid does not "
       "resolve (", true},
      {"plain Telnet without the com port option", TelnetUrl,
       TelnetUrl + ": the server refuses the com port option: it speaks Telnet without RFC 2217 "
                   "(a raw TCP port is socket://HOST:PORT)\r\n", false},
  };
  for (const TCase& C : Cases) {
    const TProgramResult R = RunProgram({C.Url, "SEND=0x55", "COUNT=10"}, Bounded());
    EXPECT_FALSE(R.TimedOut) << C.Name;
    EXPECT_EQ(R.Status, 1) << C.Name << "\n" << R.Err;
    if (C.Head)
      EXPECT_EQ(R.Err.substr(0, C.Err.size()), C.Err) << C.Name << "\n" << R.Err;
    else
      EXPECT_EQ(R.Err, C.Err) << C.Name;
    EXPECT_EQ(R.Err.find("BYTES SEND"), std::string::npos) << C.Name;
  }
  EXPECT_EQ(Pty.Echoed(), 0);
}

TEST(RemoteFaults, AMalformedUrlIsAnInvalidCommandAndNothingIsOpened) {
  TSilentServer Server;  // where a URL read wrongly might still reach
  const std::string At = "127.0.0.1:" + std::to_string(Server.Port());
  const struct {
    std::string Url, Problem;
  } Cases[] = {
      {"rfc2217://127.0.0.1", "no port (rfc2217://HOST:PORT)"},
      {"rfc2217://127.0.0.1:0", "the port 0 is out of range (1 to 65535)"},
      {"rfc2217://127.0.0.1:70000", "the port 70000 is out of range (1 to 65535)"},
      {"socket://127.0.0.1:port", "the port port is no number (1 to 65535)"},
      {"tcp://" + At, "tcp:// is no kind of device known (rfc2217://HOST:PORT or socket://HOST:PORT)"},
      {"rfc2217://" + At + "?foo=1", "unknown option foo=1 (the option is timeout=SECONDS)"},
      {"rfc2217://" + At + "?timeout=0",
       "timeout=0 (timeout takes seconds above 0 and up to 3600, as timeout=2.5)"},
      {"rfc2217://::1:" + std::to_string(Server.Port()),
       "an IPv6 address is written in brackets, as rfc2217://[::1]:PORT"},
      {"rfc2217://:" + std::to_string(Server.Port()), "no host (rfc2217://HOST:PORT)"},
      {"rfc2217://user:pw@" + At,
       "a user name or password (before the @) is not taken in a network address: rfc2217://HOST:PORT"},
      {"rfc2217://" + At + "\n", "the address holds a control character (\\n at character " +
                                     std::to_string(11 + At.size()) + ")"},
  };
  for (const auto& C : Cases) {
    const TProgramResult R = RunProgram({C.Url, "SEND=0x55", "COUNT=10"}, Bounded());
    EXPECT_EQ(R.Status, 1) << C.Url;
    // The line end the URL carries is shown, not written.
    std::string Shown = C.Url;
    if (Shown.back() == '\n') Shown.replace(Shown.size() - 1, 1, "\\n");
    EXPECT_EQ(R.Err, "Invalid command: " + Shown + " (" + C.Problem + ")\r\n" + SeeHelp) << C.Url;
  }
  EXPECT_EQ(Server.Accepted(), 0);
}

TEST(RemoteSignals, CtrlCEndsARemoteTestWithOneReport) {
  SKIP_WITHOUT_SERVERS();
  for (TServerKind Kind : BothServers) {
    TRemoteRig Rig(Kind);
    TRunOptions Options = Bounded();
    Options.SignalOn = "REDIRECTED\r\n";
    Options.SignalDelayMs = 500;
    const TProgramResult R = RunProgram({Rig.Url, "SEND=0,255", "COUNT=2000000000", "ERR"}, Options);
    EXPECT_FALSE(R.TimedOut) << NameOf(Kind);
    EXPECT_EQ(R.Status, 130) << NameOf(Kind) << "\n" << R.Err;
    EXPECT_EQ(Occurrences(R.Err, "BYTES SEND=\t"), 1u) << NameOf(Kind) << "\n" << R.Err;
    EXPECT_EQ(ReportValue(R.Err, "BYTES WRONG"), "0") << NameOf(Kind) << "\n" << R.Err;
    const std::string Head = NetAnnouncement(Settings("115200"), Rig.Url, Rig.Remark);
    EXPECT_EQ(R.Err.substr(0, Head.size()), Head) << NameOf(Kind);
  }
}

TEST(RemoteFaults, AScriptedServerThatFailsMidWayIsNamedInTheError) {
  struct TCase {
    const char* Name;
    TScriptedKnobs Knobs;
    std::string Part;  // what the error says besides the URL
    bool Reported;     // whether the test ran and reported before the error
  };
  TScriptedKnobs Silent, Closing, ClosingLate;
  Silent.Unanswered = {4};  // SET-STOPSIZE
  Closing.CloseAfter = 3000;
  // The last 5 bytes never come back; the close comes 1.5 s later, once the run has given them
  // their second and is in the receiver's grace after the stop, when nothing reads any more.
  ClosingLate.CloseAfter = 99995;
  ClosingLate.CloseDelayMs = 1500;
  const TCase Cases[] = {
      {"SET-STOPSIZE never answered", Silent, "The server did not answer SET-STOPSIZE", false},
      // It closes with the program's data unread, so the connection ends in a reset.
      {"closed after 3000 bytes", Closing, "System Error.  Code: 104.\r\nConnection reset by peer: ", true},
      {"closed while the run waits for its end", ClosingLate, "System Error.  Code: 104.\r\n", true},
  };
  for (const TCase& C : Cases) {
    TScriptedRfc2217Server Server(C.Knobs);
    const std::string Url = Rfc2217Url(Server.Port()) + "?timeout=1";
    const TProgramResult R = RunProgram({Url, "SEND=0,255", "COUNT=100000", "ERR"}, Bounded());
    EXPECT_FALSE(R.TimedOut) << C.Name;
    EXPECT_EQ(R.Status, 1) << C.Name << "\n" << R.Err;
    EXPECT_EQ(Occurrences(R.Err, "BYTES SEND=\t"), C.Reported ? 1u : 0u) << C.Name << "\n" << R.Err;
    EXPECT_NE(R.Err.find(Url), std::string::npos) << C.Name << "\n" << R.Err;
    EXPECT_NE(R.Err.find(C.Part), std::string::npos) << C.Name << "\n" << R.Err;
  }
}

namespace {

TEST(RemoteLines, TheWiringOfAPlugBehindTheServerIsFoundFromItsModemStateNotices) {
  TScriptedKnobs Plug;
  Plug.LoopbackLines = true;
  TScriptedRfc2217Server Server(Plug);
  const std::string Url = Rfc2217Url(Server.Port());
  const TProgramResult R = RunProgram({Url, "WIRES"}, Bounded());
  EXPECT_EQ(R.Status, 0) << R.Err;
  // The same table as the simulated plug's: the notices carry what the local lines would.
  EXPECT_TRUE(EndsWith(R.Err, "Wiring of " + Url + "\r\n" + FullPlugTable)) << R.Err;
}

// The break goes to the server as SET-CONTROL on and off; what the port behind it received
// comes back in its line-state notices, and a server that tells none has lost the break.
TEST(RemoteLines, ABreakIsReceivedWhenTheServerTellsOfIt) {
  const struct {
    bool Told;
    int Status;
    const char* Breaks;
  } Cases[] = {{true, 0, "sent 1, received 1"}, {false, 2, "sent 1, received 0"}};
  for (const auto& C : Cases) {
    TScriptedKnobs Knobs;
    Knobs.LoopbackBreaks = C.Told;
    TScriptedRfc2217Server Server(Knobs);
    const TProgramResult R = RunProgram(
        {Rfc2217Url(Server.Port()), "SEND=0,255", "COUNT=1000", "ERR", "BREAK=20"}, Bounded());
    EXPECT_EQ(R.Status, C.Status) << R.Err;
    EXPECT_EQ(ReportValue(R.Err, "BREAKS"), C.Breaks) << R.Err;
    EXPECT_EQ(ReportValue(R.Err, "BYTES WRONG"), "0") << R.Err;
  }
}

// Raw TCP has no line to hold at space.
TEST(RemoteLines, ABreakOverRawTcpIsRefused) {
  TScriptedRfc2217Server Server;
  const std::string Url = SocketUrl(Server.Port());
  const TProgramResult R = RunProgram({Url, "SEND=0,255", "COUNT=100", "ERR", "BREAK=20"}, Bounded());
  EXPECT_EQ(R.Status, 1) << R.Err;
  EXPECT_NE(R.Err.find(Url + " is raw TCP and carries no settings, so BREAK cannot be done on it"),
            std::string::npos)
      << R.Err;
}

TEST(RemoteLines, EachByteWaitsForACtsChangeThatTheServerTells) {
  TScriptedKnobs Clock;
  Clock.CtsClockMs = 5;
  TScriptedRfc2217Server Server(Clock);
  const std::string Url = Rfc2217Url(Server.Port());
  const TProgramResult R =
      RunProgram({Url, "BAUD=115200", "RTS=FRC", "OCTS=FRC", "SEND=0x55", "COUNT=20", "ERR"}, Bounded());
  EXPECT_EQ(R.Status, 0) << R.Err;
  ExpectErr(R.Err, NetAnnouncement(Settings("115200", "ON", "ON", "OFF"), Url, "") + "REDIRECTED\r\n", "",
            Report(20, 20, 0), "OCTS=FRC");
}

TEST(RemoteLines, LineStateNoticesAreCountedAsLineErrorsAndFailAVerifiedRun) {
  TScriptedRfc2217Server Server;
  TRunOptions Options = Bounded();
  // Framing and parity in one notice, then a break and an overrun; a notice of no error counts
  // nothing.
  Options.WhenErrHolds = {"RXBUFF=262144\r\n", [&Server] {
                            Server.Tell(6, 0x08 | 0x04);
                            Server.Tell(6, 0x00);
                            Server.Tell(6, 0x10);
                            Server.Tell(6, 0x02);
                          }};
  const TProgramResult R = RunProgram(
      {Rfc2217Url(Server.Port()), "BAUD=115200", "SEND=0,255", "COUNT=200000", "ERR", "STATS"}, Options);
  EXPECT_EQ(R.Status, 2) << R.Err;
  EXPECT_EQ(ReportValue(R.Err, "BYTES WRONG"), "0") << R.Err;
  EXPECT_EQ(ReportValue(R.Err, "LINE ERRORS"),
            "framing 1, parity 1, overrun 1, buffer overrun 0, break 1")
      << R.Err;
}

TEST(RemoteLines, AServerThatAsksForAPauseGetsNoDataUntilItResumes) {
  TScriptedRfc2217Server Server;
  TRunOptions Options = Bounded();
  long AtSuspend = -1, AfterPause = -1;
  Options.WhenErrHolds = {"RXBUFF=262144\r\n", [&] {
                            Server.Tell(8, 0);  // FLOWCONTROL-SUSPEND
                            usleep(200 * 1000);  // what was on its way when it asked
                            AtSuspend = Server.Echoed();
                            usleep(500 * 1000);
                            AfterPause = Server.Echoed();
                            Server.Tell(9, 0);  // FLOWCONTROL-RESUME
                          }};
  const TProgramResult R = RunProgram(
      {Rfc2217Url(Server.Port()), "BAUD=115200", "SEND=0,255", "COUNT=2000000000", "ERR", "TIME=2"},
      Options);
  EXPECT_EQ(R.Status, 0) << R.Err;
  EXPECT_EQ(ReportValue(R.Err, "BYTES WRONG"), "0") << R.Err;
  EXPECT_EQ(AfterPause, AtSuspend) << "data came during the pause";
  // It went on after the resume.
  EXPECT_GT(std::stol(ReportValue(R.Err, "BYTES READ")), AfterPause) << R.Err;
}

}  // namespace

// A latency test through a network port: the frames go through the server and its pty echo and
// back, 0xFF doubled by Telnet on the way, every one as sent; raw TCP too.
TEST(RemoteLatency, RoundTripsThroughBothServersAndRawTcp) {
  SKIP_WITHOUT_SERVERS();
  const std::vector<std::string> Args = {"LATENCY=1,300", "COUNT=50"};
  const auto Check = [&](const std::string& Name, const std::string& Url) {
    std::vector<std::string> Run = {Url};
    Run.insert(Run.end(), Args.begin(), Args.end());
    const TProgramResult R = RunProgram(Run, Bounded());
    EXPECT_EQ(R.Status, 0) << Name << "\n" << R.Err;
    EXPECT_EQ(Occurrences(R.Err, "FRAMES LOST=\t0\r\nFRAMES WRONG=\t0\r\n"), 2u) << Name << "\n" << R.Err;
    EXPECT_EQ(ReportValue(R.Err, "BYTES READ"), std::to_string(50 * 301)) << Name;
  };
  for (TServerKind Kind : BothServers) {
    TRemoteRig Rig(Kind);
    Check(NameOf(Kind), Rig.Url);
  }
  TPtyEcho Pty;
  TSer2net Server(Pty.Path());
  Check("raw TCP", SocketUrl(Server.RawPort()));
}

// A server's port may receive before the settings take (a line at another rate, a device's
// power-on noise): the server passes that on ahead of its answers, or just ahead of its purge's.
// None of it is the test's: every row reads exactly the COUNT sent, nothing wrong, nothing
// on standard output.
TEST(RemoteData, WhatArrivedBeforeTheSettingsTookIsNotCounted) {
  const std::string Garbage = "GARBAGE from before the settings took\r\n" + Bytes(0, 255);
  struct TCase {
    const char* Name;
    std::map<std::uint8_t, std::string> DataBefore;
    std::set<std::uint8_t> Unanswered;
  };
  const TCase Cases[] = {
      {"ahead of each rate's answer", {{1, Garbage}}, {}},
      {"ahead of each answer", {{1, Garbage}, {2, Garbage}, {3, Garbage}, {4, Garbage}, {5, Garbage}}, {}},
      {"ahead of the purge's answer", {{12, Garbage}}, {}},
      {"ahead of the answers, from a server that never answers PURGE-DATA", {{1, Garbage}, {5, Garbage}}, {12}},
  };
  for (const TCase& C : Cases) {
    TScriptedKnobs Knobs;
    Knobs.DataBefore = C.DataBefore;
    Knobs.Unanswered = C.Unanswered;
    TScriptedRfc2217Server Server(Knobs);
    const std::string Url = Rfc2217Url(Server.Port());
    const TProgramResult R =
        RunProgram({Url, "BAUD=115200", "SEND=0,255", "COUNT=3000", "ERR"}, Bounded());
    EXPECT_FALSE(R.TimedOut) << C.Name;
    EXPECT_EQ(R.Status, 0) << C.Name << "\n" << R.Err;
    EXPECT_EQ(R.Out, "") << C.Name;
    ExpectErr(R.Err, NetAnnouncement(Settings("115200"), Url, "") + "REDIRECTED\r\n", "",
              Report(3000, 3000, 0), C.Name);
  }
}

// A server that turns a client away says why, as data, and closes: its words are the error.
TEST(RemoteFaults, WhatAServerSaysAsItTurnsTheClientAwayIsTheError) {
  struct TCase {
    const char* Name;
    std::string Said, Shown;
  };
  const TCase Cases[] = {
      {"busy", "Port already in use\r\n", "Port already in use"},
      {"no device", "Device open failure: Value or file not found\r\n",
       "Device open failure: Value or file not found"},
      {"control bytes and quotes", "\x1b[1m\"busy\"\\\tnow\r\nbye\r\n",
       "\\x1B[1m\\\"busy\\\"\\\\\\tnow\\r\\nbye"},
      {"a long speech", std::string(300, 'x') + "\r\n", std::string(160, 'x') + "..."},
  };
  for (const TCase& C : Cases) {
    TScriptedKnobs Knobs;
    Knobs.TurnAway = C.Said;
    TScriptedRfc2217Server Server(Knobs);
    const std::string Url = Rfc2217Url(Server.Port());
    const TProgramResult R = RunProgram({Url, "SEND=0,255", "COUNT=3000", "ERR"}, Bounded());
    EXPECT_FALSE(R.TimedOut) << C.Name;
    EXPECT_EQ(R.Status, 1) << C.Name;
    EXPECT_EQ(R.Err, Url + ": the server closed the connection, saying \"" + C.Shown + "\"\r\n")
        << C.Name;
  }
}

// ser2net as NOTES.md has it: a port another client holds (kickolduser false), and a connector
// whose device cannot open.
TEST(RemoteFaults, WhatSer2netSaysAsItTurnsTheClientAwayIsTheError) {
  if (!Ser2netInstalled()) GTEST_SKIP() << "needs ser2net";
  {
    TPtyEcho Pty;
    TSer2net Server(Pty.Path());
    const std::string Url = Rfc2217Url(Server.Rfc2217Port());
    TTcpClient First(Server.Rfc2217Port());
    First.ReceiveFor(300);  // it holds the port from here
    const TProgramResult R = RunProgram({Url, "SEND=0,255", "COUNT=3000", "ERR"}, Bounded());
    EXPECT_EQ(R.Status, 1) << R.Err;
    EXPECT_EQ(R.Err, Url + ": the server closed the connection, saying \"Port already in use\"\r\n");
    EXPECT_EQ(Pty.Echoed(), 0);
  }
  {
    remote::TScratchDir Dir;
    TSer2net Server(Dir.Path() + "/no-such-device");
    const std::string Url = Rfc2217Url(Server.Rfc2217Port());
    const TProgramResult R = RunProgram({Url, "SEND=0,255", "COUNT=3000", "ERR"}, Bounded());
    EXPECT_EQ(R.Status, 1) << R.Err;
    EXPECT_EQ(R.Err, Url + ": the server closed the connection, saying \"Device open failure: Value "
                           "or file not found\"\r\n");
  }
}

TEST(RemoteFaults, AMalformedAnswerIsNamed) {
  TScriptedKnobs Knobs;
  Knobs.RateAnswerBytes = 2;
  TScriptedRfc2217Server Server(Knobs);
  const std::string Url = Rfc2217Url(Server.Port());
  const TProgramResult R = RunProgram({Url, "SEND=0,255", "COUNT=3000", "ERR"}, Bounded());
  EXPECT_FALSE(R.TimedOut);
  EXPECT_EQ(R.Status, 1);
  EXPECT_EQ(R.Err, "System Error.  Code: 71.\r\nProtocol error: " + Url +
                       "\r\nThe server's answer to SET-BAUDRATE is malformed: 2 bytes where 4 are "
                       "due.\r\n");
}

// A server that stops reading and answering mid-run, the connection left open: the silence is
// the one cause given, found at the time-out.
TEST(RemoteFaults, AServerThatFreezesMidRunEndsTheTestWithTheSilenceNamed) {
  const auto Check = [](const std::string& Name, const std::string& Url, const std::function<void()>& Freeze) {
    TRunOptions Options = Bounded();
    Options.WhenErrHolds = {"REDIRECTED\r\n", Freeze};
    const TProgramResult R = RunProgram({Url, "SEND=0,255", "COUNT=2000000000", "ERR"}, Options);
    EXPECT_FALSE(R.TimedOut) << Name;
    EXPECT_EQ(R.Status, 1) << Name << "\n" << R.Err;
    EXPECT_EQ(Occurrences(R.Err, "BYTES SEND=\t"), 1u) << Name << "\n" << R.Err;
    EXPECT_EQ(ReportValue(R.Err, "BYTES WRONG"), "0") << Name << "\n" << R.Err;
    EXPECT_TRUE(EndsWith(R.Err, "\r\nSystem Error.  Code: 110.\r\nConnection timed out: " + Url +
                                    "\r\nNothing was acknowledged for 1 s: the network or the server "
                                    "has gone silent.\r\n"))
        << Name << "\n" << R.Err;
  };
  {
    TScriptedKnobs Knobs;
    Knobs.FreezeAfter = 200000;
    TScriptedRfc2217Server Server(Knobs);
    Check("scripted", Rfc2217Url(Server.Port()) + "?timeout=1", [] {});
  }
  if (!Ser2netInstalled()) return;
  TPtyEcho Pty;
  TSer2net Server(Pty.Path());
  const pid_t Pid = Server.Pid();
  Check("ser2net stopped", Rfc2217Url(Server.Rfc2217Port()) + "?timeout=1", [Pid] {
    usleep(300000);  // into the transfer
    kill(Pid, SIGSTOP);
  });
  kill(Pid, SIGCONT);
}
