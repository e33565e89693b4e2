// WIRES with PAIR on the simulated null-modem cable, whose wires the tests choose by each end's
// options (nocts, nodsr, nodcd: that end's input missing; dead: nothing it sends arrives).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ComPort/ComPort.h"
#include "ComTest/TestOutput.h"
#include "ComTest/checks/WiringCheck.h"
#include "Seams.h"
#include "platform/devices/LoopbackDevice.h"

using namespace platform;

namespace {

/// An end whose connector has RTS and DTR swapped: its RTS drives the other end's DSR and
/// DCD, its DTR the other's CTS.
class TSwappedOutputs : public TCommDevice {
public:
  // Takes ownership of one cable end; every call below goes to that end, and only the four RTS and
  // DTR escapes are changed on the way.
  explicit TSwappedOutputs(std::unique_ptr<TCommDevice> End) : FEnd(std::move(End)) {}
  // SETRTS raises the wrapped end's DTR, which the cable carries to the other end's DSR and DCD.
  // SETDTR raises its RTS, which reaches the other end's CTS. Any other code, such as a break,
  // passes through as it came.
  bool Escape(DWORD Func) override {
    switch (Func) {
      case SETRTS: return FEnd->Escape(SETDTR);
      case CLRRTS: return FEnd->Escape(CLRDTR);
      case SETDTR: return FEnd->Escape(SETRTS);
      case CLRDTR: return FEnd->Escape(CLRRTS);
      default: return FEnd->Escape(Func);
    }
  }
  // GetModemLines and the rest forward untouched, so this end's own inputs read as the cable wires
  // them; only what it drives is crossed.
  bool GetLine(TLineSettings& Line) override { return FEnd->GetLine(Line); }
  bool SetLine(const TLineSettings& Line) override { return FEnd->SetLine(Line); }
  bool GetProperties(COMMPROP& Prop) override { return FEnd->GetProperties(Prop); }
  bool GetStatus(COMSTAT& Stat) override { return FEnd->GetStatus(Stat); }
  bool Purge(DWORD Flags) override { return FEnd->Purge(Flags); }
  bool Read(void* Buffer, DWORD Count, DWORD& Got) override { return FEnd->Read(Buffer, Count, Got); }
  bool Write(const void* Buffer, DWORD Count, DWORD& Written) override {
    return FEnd->Write(Buffer, Count, Written);
  }
  bool SetEventMask(DWORD Mask) override { return FEnd->SetEventMask(Mask); }
  bool WaitCtsChange() override { return FEnd->WaitCtsChange(); }
  bool WaitInput(DWORD Milliseconds) override { return FEnd->WaitInput(Milliseconds); }
  bool Drain() override { return FEnd->Drain(); }
  bool GetLineErrors(TLineErrorCounts& Counts) override { return FEnd->GetLineErrors(Counts); }
  bool GetModemLines(DWORD& Lines) override { return FEnd->GetModemLines(Lines); }
  void Close() override { FEnd->Close(); }

private:
  // Owns the wrapped end, which goes with the wrapper.
  std::unique_ptr<TCommDevice> FEnd;
};

// Exit stays -1, a code no case expects, unless the check returns; Err is all the check wrote.
struct TPairWiring {
  int Exit = -1;
  std::string Err;
};

/// Opens COM1 and COM2 on the two ends of a cable, or on two plugs of their own when Joined is
/// false, and runs the check on them.
TPairWiring CheckPair(const std::string& OptionsA, const std::string& OptionsB, bool Joined = true,
                      bool SwapA = false) {
  // Receives the option text the cable or a plug refused.
  std::string Bad;
  auto Ends = OpenLoopbackCable(OptionsA, OptionsB, Bad);
  // A null end means the options were refused; Bad names them in the failure.
  EXPECT_TRUE(Ends.A) << Bad;
  // The cable's two ends are dropped and each option string goes to a plug of its own, whose TX,
  // RTS and DTR come back on that same plug.
  if (!Joined) {
    Ends.A = OpenLoopbackDevice(OptionsA, Bad);
    Ends.B = OpenLoopbackDevice(OptionsB, Bad);
  }
  // Wraps whichever A was chosen, cable end or plug.
  if (SwapA) Ends.A = std::make_unique<TSwappedOutputs>(std::move(Ends.A));
  // COM1 gets A and every other name gets B; each end is moved into the port that opens it, so the
  // ports own them.
  TOpenerGuard Opener([&Ends](const std::string& Name) {
    return Name == "COM1" ? std::move(Ends.A) : std::move(Ends.B);
  });
  // Both ports open while Opener is in scope, so they take Ends.A and Ends.B.
  TComPort A("COM1: BAUD=115200", {ooRead, ooWrite, ooOverlapped});
  TComPort B("COM2: BAUD=115200", {ooRead, ooWrite, ooOverlapped});
  TTextOutput Output;
  TPairWiring W;
  // The cases expect 0 when a full null-modem cable is found and 2 for every other finding.
  W.Exit = CheckPairWiring(A, B, Output);
  W.Err = Output.Text();
  return W;
}

// Returns the verdict between "Found: " and the next CRLF; At + 7 skips the seven characters of
// "Found: ". Without a verdict the whole output is returned, so the mismatch shows it.
std::string FoundLine(const std::string& Err) {
  const auto At = Err.find("Found: ");
  return At == std::string::npos ? Err : Err.substr(At + 7, Err.find("\r\n", At) - At - 7);
}

// Each case names the options of both ends, whether they share a cable, whether A's outputs are
// crossed, and the exit code and verdict expected.
TEST(WiringPair, EachCableGetsItsVerdict) {
  const struct {
    const char* Name;
    const char* OptionsA;
    const char* OptionsB;
    bool Joined, SwapA;
    int Exit;
    const char* Found;
  } Cases[] = {
      {"full", "", "", true, false, 0,
       "a full null-modem cable (TX->RX, RTS->CTS, DTR->DSR and DCD, both ways)"},
      {"no CTS at B", "", "nocts", true, false, 2, "B's CTS does not follow A's RTS: never on"},
      {"no DSR at A", "nodsr", "", true, false, 2, "A's DSR does not follow B's DTR: never on"},
      {"no DCD at A", "nodcd", "", true, false, 2, "A's DCD does not follow B's DTR: never on"},
      {"no DSR, DCD at B", "", "nodsr,nodcd", true, false, 2,
       "B's DSR and DCD do not follow A's DTR: never on"},
      {"dead A to B", "dead", "", true, false, 2, "A's TX does not reach B's RX"},
      {"dead B to A", "", "dead", true, false, 2, "B's TX does not reach A's RX"},
      {"lossy A to B", "lose=5", "", true, false, 2, "A's TX reaches B's RX incomplete or changed"},
      {"dead and a wire", "dead,nocts", "", true, false, 2,
       "A's TX does not reach B's RX; A's CTS does not follow B's RTS: never on"},
      {"no control lines", "nocts,nodsr,nodcd", "nocts,nodsr,nodcd", true, false, 2,
       "a cable without the control lines (TX->RX both ways only)"},
      {"nothing", "dead,nocts,nodsr,nodcd", "dead,nocts,nodsr,nodcd", true, false, 2,
       "nothing connected (no data across, no input on)"},
      {"RTS and DTR crossed at A", "", "", true, true, 2,
       "A's DTR reaches B's CTS, not its DSR and DCD; A's RTS reaches B's DSR and DCD, not its CTS"},
      // Two loop-back plugs: everything comes back on the end that sent it.
      {"two plugs", "", "", false, false, 2,
       "A's TX does not reach B's RX; A's TX comes back on A's RX; B's TX does not reach A's RX; "
       "B's TX comes back on B's RX; A's RTS comes back on A's CTS, not on B's CTS; "
       "A's DTR comes back on A's DSR and DCD, not on B's DSR and DCD; "
       "B's RTS comes back on B's CTS, not on A's CTS; "
       "B's DTR comes back on B's DSR and DCD, not on A's DSR and DCD"},
  };
  // SCOPED_TRACE tags any failure with the case's name, since all cases share one test.
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    const TPairWiring W = CheckPair(C.OptionsA, C.OptionsB, C.Joined, C.SwapA);
    EXPECT_EQ(W.Exit, C.Exit) << W.Err;
    EXPECT_EQ(FoundLine(W.Err), C.Found) << W.Err;
  }
}

// On a full cable each output turns on only the other end's inputs: A's DTR turns on B's DSR and
// DCD, and A's RTS turns on B's CTS. Off rows show every input dropped again.
TEST(WiringPair, TheTableShowsWhatFollowedWhat) {
  EXPECT_EQ(CheckPair("", "").Err,
            "Wiring between A: COM1 and B: COM2\r\n"
            "          A: CTS  DSR  DCD  B: CTS  DSR  DCD\r\n"
            "A DTR on     .    .    .       .    on   on\r\n"
            "A DTR off    .    .    .       .    .    .\r\n"
            "A RTS on     .    .    .       on   .    .\r\n"
            "A RTS off    .    .    .       .    .    .\r\n"
            "B DTR on     .    on   on      .    .    .\r\n"
            "B DTR off    .    .    .       .    .    .\r\n"
            "B RTS on     on   .    .       .    .    .\r\n"
            "B RTS off    .    .    .       .    .    .\r\n"
            "A TX -> B RX: 16 of 16 bytes\r\n"
            "B TX -> A RX: 16 of 16 bytes\r\n"
            "Found: a full null-modem cable (TX->RX, RTS->CTS, DTR->DSR and DCD, both ways)\r\n");
  // With two plugs A's RTS turns on A's own CTS and nothing at B. A's bytes all return to A's RX,
  // none to B.
  const std::string Plugs = CheckPair("", "", false).Err;
  EXPECT_NE(Plugs.find("A RTS on     on   .    .       .    .    .\r\n"), std::string::npos) << Plugs;
  EXPECT_NE(Plugs.find("A TX -> B RX: 0 of 16 bytes, 16 back on A RX\r\n"), std::string::npos) << Plugs;
  // A flip option on A changes bytes without losing any, so the count stays 16 of 16 and the line
  // adds "changed".
  const std::string Flipped = CheckPair("flip=3", "").Err;
  EXPECT_NE(Flipped.find("A TX -> B RX: 16 of 16 bytes, changed\r\n"), std::string::npos) << Flipped;
}

}  // namespace
