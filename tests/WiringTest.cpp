// WIRES and INTLOOP on the simulated plug, whose wires the tests choose (nocts, nodsr, nodcd,
// ri, dead).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ComPort/ComPort.h"
#include "ComTest/TestOutput.h"
#include "ComTest/checks/WiringCheck.h"
#include "Seams.h"
#include "TestUtil.h"
#include "WiringTables.h"
#include "platform/devices/LoopbackDevice.h"

using namespace platform;

namespace {

// Exit stays -1 unless the check returns; Err is all the check wrote.
struct TWiring {
  int Exit = -1;
  std::string Err;
};

/// Opens COM7 on a plug with Options, keeping the plug at hand for what it shows.
class WiringCheck : public ::testing::Test {
protected:
  // Installs an opener that builds a fresh plug from Options whenever a port opens. It then opens
  // COM7, or the port Control names, with Control's settings. If Options do not parse, the opener
  // yields no device.
  std::unique_ptr<TComPort> Open(const std::string& Options,
                                 const std::string& Control = "COM7: BAUD=115200") {
    // Options are captured by value, so the opener does not depend on the caller's string once
    // Open returns.
    FOpener.Reset([this, Options](const std::string&) -> std::unique_ptr<TCommDevice> {
      std::string Bad;
      TLoopbackOptions Parsed;
      if (!ParseLoopbackOptions(Options, Parsed, Bad)) return nullptr;
      // A real clock, so the plug's timing runs as it would for the check in use.
      auto Device = std::make_unique<TLoopbackDevice>(Parsed, std::make_shared<TRealClock>());
      // Taken before ownership moves on, so the test can still inspect and count on the plug.
      FPlug = Device.get();
      return Device;
    });
    // The port opens through the opener just installed.
    return std::make_unique<TComPort>(Control, TOpenOptions{ooRead, ooWrite, ooOverlapped});
  }

  // Runs the check against the wiring named by Expected; "LOOP" is the one the plug tests look
  // for.
  TWiring Check(TComPort& Port, const std::string& Expected = "LOOP") {
    TTextOutput Output;
    TWiring W;
    W.Exit = CheckWiring(Port, Expected, Output);
    W.Err = Output.Text();
    return W;
  }

  // The port lives only for this check. Tests that look at the plug afterwards call Open
  // themselves and keep the port.
  TWiring Check(const std::string& Options) {
    auto Port = Open(Options);
    return Check(*Port);
  }

  // Null until an opener built by Open runs.
  TLoopbackDevice* FPlug = nullptr;  // owned by the port
  // No opener until Open resets it.
  TOpenerGuard FOpener{nullptr};
};

// Returns the text between "Found: " and the next CRLF, skipping the seven characters of the
// prefix. With no verdict it returns the whole output, so the mismatch shows it.
std::string FoundLine(const std::string& Err) {
  const auto At = Err.find("Found: ");
  return At == std::string::npos ? Err : Err.substr(At + 7, Err.find("\r\n", At) - At - 7);
}

// Exit 0 only for a full plug, with or without RI; any missing wire, lost or changed data gives 2
// and names each fault.
TEST_F(WiringCheck, EachPlugGetsItsVerdict) {
  const struct {
    const char* Options;
    int Exit;
    const char* Found;
  } Cases[] = {
      {"", 0, "a full loop-back plug (TX->RX, RTS->CTS, DTR->DSR and DCD)"},
      {"ri", 0, "a full loop-back plug (TX->RX, RTS->CTS, DTR->DSR, DCD and RI)"},
      {"nocts", 2, "CTS does not follow RTS"},
      {"nodsr,nodcd", 2, "DSR does not follow DTR, DCD does not follow DTR"},
      {"nodcd,ri", 2, "DCD does not follow DTR"},
      // The lines are wired, the data is not.
      {"dead", 2, "TX does not come back on RX"},
      {"lose=5", 2, "TX comes back on RX incomplete or changed"},
      {"flip=0", 2, "TX comes back on RX incomplete or changed"},
      {"nocts,nodsr,nodcd", 2, "a plug without the control lines (TX->RX only)"},
      {"dead,nocts,nodsr,nodcd", 2, "nothing connected (no data back, no input on)"},
      {"dead,nodsr", 2, "TX does not come back on RX, DSR does not follow DTR"},
  };
  // SCOPED_TRACE tags failures with the options of the case.
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Options);
    const TWiring W = Check(C.Options);
    EXPECT_EQ(W.Exit, C.Exit) << W.Err;
    EXPECT_EQ(FoundLine(W.Err), C.Found) << W.Err;
  }
}

// With "dead,ri" the data is lost but the lines still follow, RI with DTR, so the DTR row shows
// four "on" columns while the data line counts 0.
TEST_F(WiringCheck, TheTableShowsWhatFollowedWhat) {
  EXPECT_EQ(Check("").Err, "Wiring of COM7\r\n" + FullPlugTable);
  EXPECT_EQ(Check("nocts").Err, "Wiring of COM7\r\n" + NoCtsPlugTable);
  const std::string Lost = Check("dead,ri").Err;
  EXPECT_NE(Lost.find("DTR on    .    on   on   on\r\n"), std::string::npos) << Lost;
  EXPECT_NE(Lost.find("TX -> RX: 0 of 16 bytes back\r\n"), std::string::npos) << Lost;
  EXPECT_NE(Check("flip=3").Err.find("TX -> RX: 16 of 16 bytes back, changed\r\n"), std::string::npos);
}

// The plug's change count is the same before and after, so a refused wiring name sets no output.
TEST_F(WiringCheck, UnknownWiringIsRefusedWithoutTouchingTheLines) {
  auto Port = Open("");
  const auto Before = FPlug->Changes();
  const TWiring W = Check(*Port, "NULLMODEM");
  EXPECT_EQ(W.Exit, 1);
  EXPECT_EQ(W.Err, "Unknown wiring: NULLMODEM\r\n");
  EXPECT_EQ(FPlug->Changes(), Before);
}

// The probe must get through whatever handshake the test set (CTS handshaking with CTS never on
// would hold it for ever), and afterwards the port is as the test set it.
TEST_F(WiringCheck, HandshakeDoesNotHoldTheProbeAndTheOutputsGoBack) {
  // Each case gives the port's settings, the plug's options, and the DTR and RTS levels the plug
  // must show after the check.
  const struct {
    const char* Control;
    const char* Options;
    bool Dtr, Rts;
  } Cases[] = {
      {"COM7: BAUD=115200 OCTS=ON DTR=ON RTS=OFF", "nocts", true, false},
      {"COM7: BAUD=115200 ODSR=ON IDSR=ON DTR=OFF RTS=ON", "", false, true},
      {"COM7: BAUD=115200 DTR=HS RTS=HS", "", true, true},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Control);
    // Wine's BuildCommDCB refuses the handshake circuits, which Windows takes.
    if (UnderWine() && std::string(C.Control).find("=HS") != std::string::npos) continue;
    auto Port = Open(C.Options, C.Control);
    // Snapshot of the settings the test chose, for comparison once the check has changed and
    // restored them.
    const DCB Before = Port->FDCB;
    const TWiring W = Check(*Port);
    EXPECT_NE(W.Err.find("TX -> RX: 16 of 16 bytes back\r\n"), std::string::npos) << W.Err;
    // Only the flag bits are compared, as they hold the handshake and control-line modes.
    EXPECT_EQ(Port->FDCB.Flags, Before.Flags);
    TLineSettings Line;
    ASSERT_TRUE(FPlug->GetLine(Line));
    // The plug must be set back to the line settings these flags stand for, not just the port's
    // copy.
    EXPECT_EQ(Line, LineSettingsOf(Before));
    // With DTR=HS and RTS=HS the plug ends with both outputs on.
    EXPECT_EQ(FPlug->Dtr(), C.Dtr);
    EXPECT_EQ(FPlug->Rts(), C.Rts);
  }
}

// The plug accepts internal loop-back, and turning it on does not change the wiring the check
// finds.
TEST_F(WiringCheck, InternalLoopbackOnThePlugIsTakenAndChangesNothing) {
  auto Port = Open("");
  EXPECT_NO_THROW(Port->SetInternalLoopback(true));
  EXPECT_EQ(FoundLine(Check(*Port).Err), "a full loop-back plug (TX->RX, RTS->CTS, DTR->DSR and DCD)");
  EXPECT_NO_THROW(Port->SetInternalLoopback(false));
}

// A device that has no loop-back of its own, as the default of every device says.
TEST(WiringInternalLoopback, ADeviceWithoutItIsNamedInTheRefusal) {
  // Takes the base device's internal loop-back and modem lines in place of the plug's own, which
  // the test shows are refused.
  struct TBare : TLoopbackDevice {
    TBare() : TLoopbackDevice(TLoopbackOptions(), std::make_shared<TRealClock>()) {}
    bool SetInternalLoopback(bool On) override { return TCommDevice::SetInternalLoopback(On); }
    bool GetModemLines(DWORD& Lines) override { return TCommDevice::GetModemLines(Lines); }
  };
  // Every name opens a TBare.
  TOpenerGuard Opener([](const std::string&) { return std::make_unique<TBare>(); });
  TComPort Port("COM7: BAUD=9600", {ooRead, ooWrite, ooOverlapped});
  try {
    Port.SetInternalLoopback(true);
    ADD_FAILURE() << "not raised";
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message, "Internal loop-back is not supported by COM7\r\n");
  }
  // Turning internal loop-back off is accepted even by a device that refused to turn it on.
  EXPECT_NO_THROW(Port.SetInternalLoopback(false));  // nothing to turn off
  {
    TTextOutput Output;
    // Exit 1 and a message naming COM7, the same refusal the pseudo-terminal gets.
    EXPECT_EQ(CheckWiring(Port, "LOOP", Output), 1);
    EXPECT_EQ(Output.Text(), "COM7 has no modem lines: WIRES needs DTR, RTS, CTS, DSR and DCD\r\n");
  }
}

// Option names are taken in any case. An option given a value, or an unknown name, is refused with
// Bad set to that entry.
TEST(WiringPlug, OptionsNameTheWiresItLacks) {
  TLoopbackOptions Options;
  std::string Bad;
  ASSERT_TRUE(ParseLoopbackOptions("NoCts,nodsr,NODCD,ri", Options, Bad)) << Bad;
  EXPECT_TRUE(Options.NoCts && Options.NoDsr && Options.NoDcd && Options.Ri);
  // Parsing "" into the same Options clears the flags the first parse set.
  ASSERT_TRUE(ParseLoopbackOptions("", Options, Bad));
  EXPECT_FALSE(Options.NoCts || Options.NoDsr || Options.NoDcd || Options.Ri);
  for (const char* Text : {"nocts=1", "ri=on", "norts"}) {
    EXPECT_FALSE(ParseLoopbackOptions(Text, Options, Bad)) << Text;
    EXPECT_EQ(Bad, Text);
  }
}

// Each case sets DTR and RTS, then reads what the plug's inputs show: CTS follows RTS, DSR and DCD
// follow DTR, and RI follows DTR when "ri" is given.
TEST(WiringPlug, InputsFollowTheWiresItHas) {
  const struct {
    const char* Options;
    DWORD Escape1, Escape2;
    DWORD Lines;
  } Cases[] = {
      {"", SETDTR, SETRTS, MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON},
      {"", CLRDTR, SETRTS, MS_CTS_ON},
      {"", SETDTR, CLRRTS, MS_DSR_ON | MS_RLSD_ON},
      {"ri", SETDTR, CLRRTS, MS_DSR_ON | MS_RLSD_ON | MS_RING_ON},
      {"ri", CLRDTR, SETRTS, MS_CTS_ON},
      {"nocts", SETDTR, SETRTS, MS_DSR_ON | MS_RLSD_ON},
      {"nodsr", SETDTR, SETRTS, MS_CTS_ON | MS_RLSD_ON},
      {"nodcd", SETDTR, SETRTS, MS_CTS_ON | MS_DSR_ON},
      {"nocts,ctsclock=1", SETDTR, SETRTS, MS_DSR_ON | MS_RLSD_ON},  // no wire, no clock on it
      {"dead", SETDTR, SETRTS, MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::string(C.Options) + " " + std::to_string(C.Escape1) + " " +
                 std::to_string(C.Escape2));
    TLoopbackOptions Options;
    std::string Bad;
    ASSERT_TRUE(ParseLoopbackOptions(C.Options, Options, Bad));
    auto Clock = std::make_shared<TFakeClock>();
    TLoopbackDevice Plug(Options, Clock);
    ASSERT_TRUE(Plug.Escape(C.Escape1));
    ASSERT_TRUE(Plug.Escape(C.Escape2));
    // Lines are read only once the fake clock has moved on, so a delay the plug puts on its inputs
    // has passed.
    Clock->Advance(std::chrono::milliseconds(5));
    DWORD Lines = 0;
    ASSERT_TRUE(Plug.GetModemLines(Lines));
    EXPECT_EQ(Lines, C.Lines);
    // The plug's own accessors must agree with the bits GetModemLines reported.
    EXPECT_EQ(Plug.Cts(), (C.Lines & MS_CTS_ON) != 0);
    EXPECT_EQ(Plug.Dsr(), (C.Lines & MS_DSR_ON) != 0);
    EXPECT_EQ(Plug.Dcd(), (C.Lines & MS_RLSD_ON) != 0);
    EXPECT_EQ(Plug.Ri(), (C.Lines & MS_RING_ON) != 0);
  }
}

// Handshake on a wire the plug lacks holds every byte, as it would on a real line.
TEST(WiringPlug, HandshakeOnAMissingWireHoldsTheData) {
  // "nodelay" goes with each missing wire, and handshake is put on exactly that wire.
  for (const char* Options : {"nocts,nodelay", "nodsr,nodelay"}) {
    SCOPED_TRACE(Options);
    TLoopbackOptions Parsed;
    std::string Bad;
    ASSERT_TRUE(ParseLoopbackOptions(Options, Parsed, Bad));
    TLoopbackDevice Plug(Parsed, std::make_shared<TFakeClock>());
    TLineSettings Line;
    ASSERT_TRUE(Plug.GetLine(Line));
    // CTS flow is on only when CTS is missing, and DSR flow only when DSR is missing.
    Line.CtsFlow = Parsed.NoCts;
    Line.DsrFlow = Parsed.NoDsr;
    ASSERT_TRUE(Plug.SetLine(Line));
    DWORD Written = 0;
    ASSERT_TRUE(Plug.Write("abc", 3, Written));
    COMSTAT Stat{};
    ASSERT_TRUE(Plug.GetStatus(Stat));
    // Nothing has come back, and all three bytes wait in the output queue.
    EXPECT_EQ(Stat.cbInQue, 0u);
    EXPECT_EQ(Stat.cbOutQue, 3u);
    EXPECT_EQ(Stat.Flags, Parsed.NoCts ? 0x01u : 0x02u);  // fCtsHold, fDsrHold
  }
}

}  // namespace
