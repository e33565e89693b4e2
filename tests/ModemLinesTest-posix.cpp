// The tests that switch or follow a modem line (RTS=FRC, OCTS=FRC, DTR=FRC, WIRES) on each kind
// of device: refused before anything is sent where the device has no modem lines, in one
// message naming the device and the line; run where it has them, however they are wired.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "EndToEnd.h"
#include "Pty-posix.h"
#include "RemoteServers-posix.h"
#include "TestUtil.h"
#include "WiringTables.h"

namespace {

enum TFarKind {
  fkPty,             // a pty whose master echoes: no modem lines
  fkSer2net,         // that pty behind ser2net's RFC 2217 accepter, which confirms no DTR or RTS
  fkScriptedNone,    // a scripted RFC 2217 server that confirms no DTR or RTS, as ser2net there
  fkScriptedPlug,    // a scripted server whose port is a full loop-back plug
  fkScriptedClock,   // a scripted server whose CTS is a 5 ms clock
  fkPortManager,     // pyserial's PortManager over the pty: it confirms the lines it fakes
  fkPlug,            // the simulated plug, with the options of Plug
};

/// What a run is pointed at, kept alive for the run, and the data bytes that reached it.
struct TFarEnd {
  std::unique_ptr<TPtyEcho> Pty;
  std::unique_ptr<TSer2net> Ser2net;
  std::unique_ptr<TPortManager> Manager;
  std::unique_ptr<TScriptedRfc2217Server> Scripted;
  std::string Device;
  std::function<long()> Arrived = [] { return -1L; };  // -1: not counted (the plug)
};

std::string Rfc2217Url(int Port) { return "rfc2217://127.0.0.1:" + std::to_string(Port); }

std::unique_ptr<TFarEnd> Open(TFarKind Kind, const std::string& Plug) {
  auto F = std::make_unique<TFarEnd>();
  const auto WithPty = [&F] {
    F->Pty = std::make_unique<TPtyEcho>();
    F->Arrived = [Pty = F->Pty.get()] { return Pty->Echoed(); };
  };
  const auto Scripted = [&F](TScriptedKnobs Knobs) {
    F->Scripted = std::make_unique<TScriptedRfc2217Server>(std::move(Knobs));
    F->Device = Rfc2217Url(F->Scripted->Port());
    F->Arrived = [Server = F->Scripted.get()] { return Server->Echoed(); };
  };
  TScriptedKnobs Knobs;
  switch (Kind) {
    case fkPty:
      WithPty();
      F->Device = F->Pty->Path();
      break;
    case fkSer2net:
      WithPty();
      F->Ser2net = std::make_unique<TSer2net>(F->Pty->Path());
      F->Device = Rfc2217Url(F->Ser2net->Rfc2217Port());
      break;
    case fkPortManager:
      WithPty();
      F->Manager = std::make_unique<TPortManager>(F->Pty->Path());
      F->Device = Rfc2217Url(F->Manager->Port());
      break;
    case fkScriptedNone:
      Knobs.NoModemLines = true;
      Scripted(Knobs);
      break;
    case fkScriptedPlug:
      Knobs.LoopbackLines = true;
      Scripted(Knobs);
      break;
    case fkScriptedClock:
      Knobs.CtsClockMs = 5;
      Scripted(Knobs);
      break;
    case fkPlug:
      F->Device = Plug;
      break;
  }
  return F;
}

struct TLineRow {
  const char* Name;
  TFarKind Kind;
  const char* Keyword;
  /// The lines the refusal names; null: the test runs.
  const char* Needs;
  int Status;
  /// What standard error holds when the test runs: its verdict or its report.
  std::string Part;
  const char* Plug = "loop";
  /// Instead of a data test: LATENCY or ECHO, which lower DTR on the main thread.
  const char* Mode = nullptr;
};

const std::string Passed = Report(100, 100, 0);

const TLineRow LineRows[] = {
    {"PtyRtsFrc", fkPty, "RTS=FRC", "RTS", 1, ""},
    {"PtyOctsFrc", fkPty, "OCTS=FRC", "CTS", 1, ""},
    {"PtyDtrFrc", fkPty, "DTR=FRC", "DTR", 1, ""},
    {"PtyWires", fkPty, "WIRES", "DTR, RTS, CTS, DSR and DCD", 1, ""},
    {"PtyDtrFrcLatency", fkPty, "DTR=FRC", "DTR", 1, "", "loop", "LATENCY"},
    {"PtyDtrFrcEcho", fkPty, "DTR=FRC", "DTR", 1, "", "loop", "ECHO"},
    {"Ser2netRtsFrc", fkSer2net, "RTS=FRC", "RTS", 1, ""},
    {"Ser2netOctsFrc", fkSer2net, "OCTS=FRC", "CTS", 1, ""},
    {"Ser2netDtrFrc", fkSer2net, "DTR=FRC", "DTR", 1, ""},
    {"Ser2netWires", fkSer2net, "WIRES", "DTR, RTS, CTS, DSR and DCD", 1, ""},
    {"UnconfirmedRtsFrc", fkScriptedNone, "RTS=FRC", "RTS", 1, ""},
    {"UnconfirmedOctsFrc", fkScriptedNone, "OCTS=FRC", "CTS", 1, ""},
    {"UnconfirmedDtrFrc", fkScriptedNone, "DTR=FRC", "DTR", 1, ""},
    {"UnconfirmedWires", fkScriptedNone, "WIRES", "DTR, RTS, CTS, DSR and DCD", 1, ""},
    // The server confirms DTR and RTS: its port has lines, and each test runs on them.
    {"ServedPlugRtsFrc", fkScriptedPlug, "RTS=FRC", nullptr, 0, Passed},
    {"ServedPlugDtrFrc", fkScriptedPlug, "DTR=FRC", nullptr, 0, Passed},
    {"ServedPlugWires", fkScriptedPlug, "WIRES", nullptr, 0, FullPlugTable},
    {"ServedCtsClockOctsFrc", fkScriptedClock, "OCTS=FRC", nullptr, 0, Passed},
    // PortManager confirms the lines its pty lacks (tests/remote/rfc2217_server.py): taken at
    // its word, and its fixed inputs found by the wiring check.
    {"PortManagerRtsFrc", fkPortManager, "RTS=FRC", nullptr, 0, Passed},
    {"PortManagerDtrFrc", fkPortManager, "DTR=FRC", nullptr, 0, Passed},
    {"PortManagerWires", fkPortManager, "WIRES", nullptr, 2, "Found: CTS stuck on, DSR stuck on"},
    {"PlugRtsFrc", fkPlug, "RTS=FRC", nullptr, 0, Passed},
    {"PlugOctsFrc", fkPlug, "OCTS=FRC", nullptr, 0, Passed, "loop:ctsclock=5"},
    {"PlugDtrFrc", fkPlug, "DTR=FRC", nullptr, 0, Passed},
    {"PlugWires", fkPlug, "WIRES", nullptr, 0, FullPlugTable},
    // Lines there, wired wrong: a verdict on the wiring, not a refusal.
    {"PlugWithoutCtsWires", fkPlug, "WIRES", nullptr, 2, NoCtsPlugTable, "loop:nocts"},
    {"PlugWithoutDsrWires", fkPlug, "WIRES", nullptr, 2, "Found: DSR does not follow DTR", "loop:nodsr"},
    {"PlugWithoutCtsRtsFrc", fkPlug, "RTS=FRC", nullptr, 0, Passed, "loop:nocts"},
};

void PrintTo(const TLineRow& Row, std::ostream* Out) { *Out << Row.Name; }

class ModemLines : public testing::TestWithParam<TLineRow> {};

TEST_P(ModemLines, AreAskedOfTheDeviceBeforeAnythingIsSent) {
  const TLineRow& Row = GetParam();
  const bool Ser2net = Row.Kind == fkSer2net, Python = Ser2net || Row.Kind == fkPortManager;
  if (Ser2net && !Ser2netInstalled()) GTEST_SKIP() << "ser2net is not installed";
  if (Python && !PyserialInstalled()) GTEST_SKIP() << "needs /usr/bin/python3 with pyserial";
  const auto Far = Open(Row.Kind, Row.Plug);
  const std::string Keyword = Row.Keyword;
  std::vector<std::string> Args = {Far->Device, Keyword};
  if (Row.Mode)
    Args.insert(Args.end(), {Row.Mode, "COUNT=10"});
  else if (Keyword != "WIRES")
    Args.insert(Args.end(), {"BAUD=115200", "SEND=0x55", "COUNT=100", "ERR"});
  TRunOptions Options;
  Options.TimeoutMs = 30000;
  const TProgramResult R = RunProgram(Args, Options);
  EXPECT_FALSE(R.TimedOut) << R.Err;
  EXPECT_EQ(R.Status, Row.Status) << R.Err;
  if (Row.Needs) {
    // All that is said: no announcement, no report.
    EXPECT_EQ(R.Err, Far->Device + " has no modem lines: " + Keyword + " needs " + Row.Needs + "\r\n");
    EXPECT_EQ(Far->Arrived(), 0) << "bytes reached the far end";
    return;
  }
  EXPECT_NE(R.Err.find("Performing  test on " + Far->Device + "\r\n"), std::string::npos) << R.Err;
  EXPECT_NE(R.Err.find(Row.Part), std::string::npos) << R.Err;
  EXPECT_EQ(R.Err.find("has no modem lines"), std::string::npos) << R.Err;
  if (Keyword != "WIRES" && Far->Arrived() >= 0) {
    EXPECT_EQ(Far->Arrived(), 100);
  }
}

INSTANTIATE_TEST_SUITE_P(Devices, ModemLines, testing::ValuesIn(LineRows),
                         [](const testing::TestParamInfo<TLineRow>& Info) { return std::string(Info.param.Name); });

// A server that confirmed the lines at the set-up and then leaves RTS unconfirmed: RTS=FRC does
// not go on sending without it, but ends with the server's silence named.
TEST(ModemLinesLost, RtsThatTheServerStopsConfirmingEndsTheTest) {
  TScriptedKnobs Knobs;
  Knobs.LinesLostWithData = true;
  TScriptedRfc2217Server Server(Knobs);
  const std::string Url = Rfc2217Url(Server.Port());
  TRunOptions Options;
  Options.TimeoutMs = 30000;
  const TProgramResult R =
      RunProgram({Url + "?timeout=1", "RTS=FRC", "BAUD=115200", "SEND=0x55", "COUNT=1000", "ERR"}, Options);
  EXPECT_FALSE(R.TimedOut) << R.Err;
  EXPECT_EQ(R.Status, 1) << R.Err;
  EXPECT_EQ(R.Err.find("has no modem lines"), std::string::npos) << R.Err;
  // One write of a period went out before RTS was to drop, and nothing after it.
  EXPECT_EQ(Server.Echoed(), 256) << R.Err;
  // The report, then the error.
  EXPECT_TRUE(EndsWith(R.Err, Report(256, 256, 0) + "System Error.  Code: 110.\r\nConnection timed out: " + Url +
                                  "?timeout=1\r\nThe server did not confirm RTS within 1 s; a longer wait: " + Url +
                                  "?timeout=SECONDS\r\n"))
      << R.Err;
}

}  // namespace
