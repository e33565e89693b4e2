// WIRES and INTLOOP on a pseudo-terminal, which has neither modem lines nor a loop-back.
#include <gtest/gtest.h>

#include "ComPort/ComPort.h"
#include "ComTest/TestOutput.h"
#include "ComTest/checks/WiringCheck.h"
#include "Pty-posix.h"
#include "TestUtil.h"
#include "WiringTables.h"

using namespace platform;

const std::string WiresNeeds = " has no modem lines: WIRES needs DTR, RTS, CTS, DSR and DCD\r\n";

// The check says it as the set-up of a run refuses it.
TEST(WiringPty, NoModemLinesIsSaidAndEndsWithOne) {
  TPty Pty(true);
  TComPort Port("COM1: BAUD=115200", {ooRead, ooWrite, ooOverlapped}, Pty.Path());
  TTextOutput Output;
  EXPECT_EQ(CheckWiring(Port, "LOOP", Output), 1);
  EXPECT_EQ(Output.Text(), Pty.Path() + WiresNeeds);
  EXPECT_EQ(Pty.Echoed(), 0);  // nothing sent: the check stops before the probe
}

TEST(WiringPty, InternalLoopbackIsRefusedNamingTheDevice) {
  TPty Pty(true);
  TComPort Port("COM1: BAUD=115200", {ooRead, ooWrite, ooOverlapped}, Pty.Path());
  try {
    Port.SetInternalLoopback(true);
    ADD_FAILURE() << "not raised";
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message, "Internal loop-back is not supported by " + Pty.Path() + "\r\n");
  }
  EXPECT_NO_THROW(Port.SetInternalLoopback(false));
}

// The program's runs: what ends standard error, and the exit code.
TEST(WiringProgram, EachRunEndsWithItsVerdictAndExitCode) {
  TPty Pty(true);
  const std::string Full = "Wiring of COM1 (loop)\r\n" + FullPlugTable;
  const std::string NoCts = "Wiring of COM1 (loop:nocts)\r\n" + NoCtsPlugTable;
  const struct {
    std::string Com1;
    std::vector<std::string> Args;
    int Status;
    std::string Tail;
  } Cases[] = {
      {"loop", {"WIRES"}, 0, Full},
      {"loop", {"WIRES=LOOP", "DTR=OFF", "RTS=OFF", "OCTS=ON"}, 0, Full},
      {"loop:nocts", {"WIRES"}, 2, NoCts},
      {"loop:dead", {"WIRES"}, 2, "TX -> RX: 0 of 16 bytes back\r\nFound: TX does not come back on RX\r\n"},
      {"loop", {"WIRES=NULLMODEM"}, 1, "RXBUFF=4096\r\nUnknown wiring: NULLMODEM\r\n"},
      {Pty.Path(), {"WIRES"}, 1, Pty.Path() + WiresNeeds},  // all it says: see ModemLines
      {Pty.Path(), {"INTLOOP", "SEND=0,255", "COUNT=256", "ERR"}, 1,
       "Internal loop-back is not supported by " + Pty.Path() + "\r\n"},
      {"loop", {"INTLOOP", "SEND=0,255", "COUNT=512", "ERR"}, 0, "BYTES READ=\t512\r\nBYTES WRONG=\t0\r\n"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Com1 + " " + C.Args[0]);
    const TProgramResult R = RunProgram(C.Args, {{"ZAVO_COM1", C.Com1}});
    EXPECT_EQ(R.Status, C.Status) << R.Err;
    EXPECT_TRUE(EndsWith(R.Err, C.Tail)) << R.Err;
  }
}

// Neither end of a pair of ptys has modem lines: said of the first, before anything is sent.
TEST(WiringPty, APairOfPtysHasNoModemLines) {
  TPty PtyA(true), PtyB(true);
  TComPort A("COM1: BAUD=115200", {ooRead, ooWrite, ooOverlapped}, PtyA.Path());
  TComPort B("COM2: BAUD=115200", {ooRead, ooWrite, ooOverlapped}, PtyB.Path());
  TTextOutput Output;
  EXPECT_EQ(CheckPairWiring(A, B, Output), 1);
  EXPECT_EQ(Output.Text(), PtyA.Path() + WiresNeeds);
  EXPECT_EQ(PtyA.Echoed() + PtyB.Echoed(), 0);
}
