#include "ComTest/checks/WiringCheck.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <vector>

#include "ComPort/ComPort.h"
#include "ComTest/TestOutput.h"
#include "ComTest/SysUtils.h"
#include "platform/Text.h"

using namespace platform;

const char* const WiringLines = "DTR, RTS, CTS, DSR and DCD";

namespace {

/// How long an input may take to follow an output: RS-232 lines change within microseconds,
/// but a USB adapter reports them only with its next packet.
constexpr DWORD SettleMs = 50;
/// Once an input has changed, how long it must then stay put (the others from the same output
/// come with it).
constexpr DWORD SteadyMs = 20;
constexpr DWORD PollMs = 2;

/// Bytes that a line with a wrong frame or a cooked tty would change or swallow.
const BYTE Probe[16] = {0x55, 0xAA, 0x00, 0xFF, 0x11, 0x13, 0x0D, 0x0A,
                        0x03, 0x7F, 0x80, 0x01, 'W',  'I',  'R',  'E'};

struct TInput {
  const char* Name;
  DWORD Bit;
};
const TInput Inputs[] = {{"CTS", MS_CTS_ON}, {"DSR", MS_DSR_ON}, {"DCD", MS_RLSD_ON}, {"RI", MS_RING_ON}};

/// What one input did over the four readings.
enum TFollows { fwNever, fwStuckOn, fwDtr, fwRts, fwOther };

/// The inputs after each change: DTR on, DTR off, RTS on, RTS off, the other output off.
struct TReadings {
  DWORD Status[4] = {};
};
const char* const RowNames[4] = {"DTR on", "DTR off", "RTS on", "RTS off"};

TFollows FollowsOf(const TReadings& R, DWORD Bit) {
  bool On[4];
  for (int I = 0; I < 4; ++I) On[I] = (R.Status[I] & Bit) != 0;
  if (!On[0] && !On[1] && !On[2] && !On[3]) return fwNever;
  if (On[0] && On[1] && On[2] && On[3]) return fwStuckOn;
  if (On[0] && !On[1] && !On[2] && !On[3]) return fwDtr;
  if (!On[0] && !On[1] && On[2] && !On[3]) return fwRts;
  return fwOther;
}

std::string Padded(std::string Text, std::size_t Width) {
  if (Text.size() < Width) Text.append(Width - Text.size(), ' ');
  return Text;
}

std::string Row(const std::string& Label, DWORD Status) {
  std::string Line = Padded(Label, 10);
  for (const TInput& In : Inputs) {
    const std::string Cell = Status & In.Bit ? "on" : ".";
    Line += &In == &Inputs[3] ? Cell : Padded(Cell, 5);
  }
  return Line + "\r\n";
}

/// Waits for the inputs that Status reads to follow a change of an output: until they have
/// changed from Before and stayed put for SteadyMs, or SettleMs when nothing changes.
template <class TStatus>
DWORD Settled(TStatus Status, DWORD Before) {
  const auto Start = std::chrono::steady_clock::now();
  auto Since = [](std::chrono::steady_clock::time_point From) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - From)
        .count();
  };
  DWORD Now = Status();
  auto ChangedAt = std::chrono::steady_clock::now();
  bool Changed = Now != Before;
  while (Since(Start) < SettleMs && !(Changed && Since(ChangedAt) >= SteadyMs)) {
    Sleep(PollMs);
    const DWORD Next = Status();
    if (Next != Now) ChangedAt = std::chrono::steady_clock::now();
    Changed = Changed || Next != Before;
    Now = Next;
  }
  return Now;
}

/// Switches one output and reads the inputs once they have followed.
DWORD Switch(TComPort& Port, bool Dtr, bool On, DWORD Before) {
  if (Dtr)
    Port.SetDTR(On);
  else
    Port.SetRTS(On);
  return Settled([&Port] { return Port.ModemStatus(); }, Before);
}

/// Sends the probe on From and collects what arrives on To, for as long as the bytes take on
/// the line and a margin for the driver.
std::vector<BYTE> Across(TComPort& From, TComPort& To) {
  To.Purge({poRxClear});
  DWORD Written = 0;
  Win32Check(WriteFile(From.FHandle, Probe, sizeof Probe, &Written, nullptr));
  const DWORD Baud = std::max<DWORD>(From.FDCB.BaudRate, 1);
  const auto Deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(200 + sizeof Probe * 12 * 1000 / Baud);
  std::vector<BYTE> Back(sizeof Probe);
  DWORD Got = 0;
  for (;;) {
    DWORD N = 0;
    Win32Check(ReadFile(To.FHandle, Back.data() + Got, sizeof Probe - Got, &N, nullptr));
    Got += N;
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
        Deadline - std::chrono::steady_clock::now());
    if (Got == sizeof Probe || Left.count() <= 0) break;
    To.WaitInput(static_cast<DWORD>(Left.count()));
  }
  Back.resize(Got);
  return Back;
}

/// The port's settings as the check found them, put back by Now or, on the way out of an
/// error, by the destructor.
class TPutBack {
public:
  explicit TPutBack(TComPort& Port) : FPort(Port), FSaved(Port.FDCB) {}
  ~TPutBack() {
    if (FDone) return;
    try {
      Now();
    } catch (...) {  // the error on its way out is the one to report; the close restores
    }
  }
  TPutBack(const TPutBack&) = delete;
  TPutBack& operator=(const TPutBack&) = delete;
  void Now() {
    FDone = true;
    FPort.FDCB = FSaved;
    FPort.Apply();
  }

private:
  TComPort& FPort;
  const DCB FSaved;
  bool FDone = false;
};

/// The outputs are driven by hand and nothing may hold the probe back: no handshake, and no
/// DSR sensitivity, which would drop what arrives while DSR is off.
void DriveByHand(TComPort& Port) {
  Port.BeginUpdate();
  Port.SetFlag(fOutxCtsFlow, false);
  Port.SetFlag(fOutxDsrFlow, false);
  Port.SetFlag(fDsrSensitivity, false);
  Port.SetField(fDtrControl, DTR_CONTROL_DISABLE);
  Port.SetField(fRtsControl, RTS_CONTROL_DISABLE);
  Port.EndUpdate();
}

/// The port's name for the table's heading, with the device when that says more.
std::string Named(TComPort& Port) {
  const std::string Device = CommDeviceName(Port.FHandle);
  return platform::Printable(Port.FPortName +
                             (Device.empty() || Device == Port.FPortName ? "" : " (" + Device + ")"));
}

/// Reads Port's inputs into Lines; says on Output that Port has no modem lines and returns
/// false, when so, as the set-up of a run refuses WIRES.
bool HasControlLines(TComPort& Port, DWORD& Lines, TTestOutput& Output) {
  if (const std::string Refusal = Port.ModemLinesRefusal("WIRES", WiringLines); !Refusal.empty()) {
    Output.Write(Refusal);
    return false;
  }
  Lines = Port.ModemStatus();
  return true;
}

/// What is wrong with Input against the loop-back plug's wiring; empty when it is as wired.
std::string Fault(const TInput& In, TFollows Follows) {
  const std::string Name = In.Name;
  if (Follows == fwStuckOn) return Name + " stuck on";
  if (Name == "RI") {  // not every plug wires it, but when it is there it follows DTR
    if (Follows == fwRts) return "RI follows RTS";
    if (Follows == fwOther) return "RI changes on its own";
    return "";
  }
  const TFollows Wanted = Name == "CTS" ? fwRts : fwDtr;
  const std::string Output = Wanted == fwRts ? "RTS" : "DTR";
  if (Follows == Wanted) return "";
  if (Follows == fwDtr || Follows == fwRts)
    return Name + " follows " + (Follows == fwRts ? "RTS" : "DTR") + ", not " + Output;
  return Name + " does not follow " + Output;
}

}  // namespace

int CheckWiring(TComPort& Port, const std::string& Expected, TTestOutput& Output) {
  if (UpperCase(Expected) != "LOOP") {
    Output.Write("Unknown wiring: " + Expected + "\r\n");
    return 1;
  }
  DWORD Start = 0;
  if (!HasControlLines(Port, Start, Output)) return 1;
  TPutBack PutBack(Port);
  DriveByHand(Port);

  TReadings R;
  Port.SetRTS(false);
  DWORD Last = Switch(Port, true, false, Start);
  R.Status[0] = Last = Switch(Port, true, true, Last);
  R.Status[1] = Last = Switch(Port, true, false, Last);
  R.Status[2] = Last = Switch(Port, false, true, Last);
  R.Status[3] = Last = Switch(Port, false, false, Last);
  const std::vector<BYTE> Back = Across(Port, Port);
  PutBack.Now();

  const bool AllBack = Back.size() == sizeof Probe;
  const bool Unchanged = std::equal(Back.begin(), Back.end(), Probe);
  std::vector<std::string> Faults;
  bool AnyOn = false;
  bool RiWired = false;
  for (const TInput& In : Inputs) {
    const TFollows Follows = FollowsOf(R, In.Bit);
    AnyOn = AnyOn || Follows != fwNever;
    if (&In == &Inputs[3]) RiWired = Follows == fwDtr;
    if (std::string F = Fault(In, Follows); !F.empty()) Faults.push_back(F);
  }
  if (Back.empty())
    Faults.insert(Faults.begin(), "TX does not come back on RX");
  else if (!AllBack || !Unchanged)
    Faults.insert(Faults.begin(), "TX comes back on RX incomplete or changed");

  std::string Found;
  if (Faults.empty())
    Found = RiWired ? "a full loop-back plug (TX->RX, RTS->CTS, DTR->DSR, DCD and RI)"
                    : "a full loop-back plug (TX->RX, RTS->CTS, DTR->DSR and DCD)";
  else if (!AnyOn && AllBack && Unchanged)
    Found = "a plug without the control lines (TX->RX only)";
  else if (!AnyOn && Back.empty())
    Found = "nothing connected (no data back, no input on)";
  else
    for (const std::string& F : Faults) Found += (Found.empty() ? "" : ", ") + F;

  std::string Table = "Wiring of " + Named(Port) + "\r\n";
  Table += Padded("", 10) + "CTS  DSR  DCD  RI\r\n";
  for (int I = 0; I < 4; ++I) Table += Row(RowNames[I], R.Status[I]);
  Table += "TX -> RX: " + std::to_string(Back.size()) + " of " + std::to_string(sizeof Probe) +
           " bytes back" + (Unchanged ? "" : ", changed") + "\r\n";
  Table += "Found: " + Found + "\r\n";
  Output.Write(Table);
  return Faults.empty() ? 0 : 2;
}

namespace {

// --- the null-modem cable between two ports ---

/// An output of one end of the cable; End 0 is A, 1 is B.
struct TPairOutput {
  int End;
  bool Dtr;
};
const TPairOutput PairOutputs[] = {{0, true}, {0, false}, {1, true}, {1, false}};
const char* const PairRowNames[8] = {"A DTR on", "A DTR off", "A RTS on", "A RTS off",
                                     "B DTR on", "B DTR off", "B RTS on", "B RTS off"};

/// The readings of both ends' inputs, A's in the low byte and B's in the next, after each
/// output of PairOutputs in turn went on and then off again.
struct TPairReadings {
  DWORD Status[8] = {};
};

/// An input of one end of the cable, and the other end's output a null-modem wires to it.
struct TPairInput {
  int End;
  const TInput& In;
  int Wanted;  // into PairOutputs
};
const TPairInput PairInputs[] = {{0, Inputs[0], 3}, {0, Inputs[1], 2}, {0, Inputs[2], 2},
                                 {1, Inputs[0], 1}, {1, Inputs[1], 0}, {1, Inputs[2], 0}};

const char* EndName(int End) { return End == 0 ? "A" : "B"; }

std::string OutputName(int Output) {
  return std::string(EndName(PairOutputs[Output].End)) + "'s " + (PairOutputs[Output].Dtr ? "DTR" : "RTS");
}

/// The inputs a null-modem wires Output to, on the other end.
const char* Targets(int Output) { return PairOutputs[Output].Dtr ? "DSR and DCD" : "CTS"; }

bool IsOn(const TPairReadings& R, int Reading, const TPairInput& In) {
  return (R.Status[Reading] >> (8 * In.End) & In.In.Bit) != 0;
}

/// The output In follows alone (on exactly while it is), or -1 with Why saying what it does.
int SourceOf(const TPairReadings& R, const TPairInput& In, std::string& Why) {
  int OnCount = 0, OffOn = 0;
  std::vector<int> OnWith;
  for (int Output = 0; Output < 4; ++Output) {
    if (IsOn(R, 2 * Output, In)) {
      ++OnCount;
      OnWith.push_back(Output);
    }
    OffOn += IsOn(R, 2 * Output + 1, In);
  }
  if (OnCount == 1 && OffOn == 0) return OnWith[0];
  if (OnCount == 0 && OffOn == 0)
    Why = "never on";
  else if (OnCount == 4 && OffOn == 4)
    Why = "always on";
  else if (OffOn == 0) {
    Why = "on with ";
    for (std::size_t I = 0; I < OnWith.size(); ++I)
      Why += (I == 0 ? "" : I + 1 == OnWith.size() ? " and " : ", ") + OutputName(OnWith[I]);
  } else
    Why = "changes on its own";
  return -1;
}

/// One thing wrong with the cable's control lines, for the inputs of one end it names.
struct TPairFault {
  int End;
  int Output;       // the one the inputs follow instead of theirs; -1 when they follow none
  int Wanted;       // theirs, when they follow none
  std::string Why;  // what they do instead, when they follow none
  std::vector<std::string> Lines;

  std::string Text() const {
    std::string Names;
    for (std::size_t I = 0; I < Lines.size(); ++I) Names += (I == 0 ? "" : " and ") + Lines[I];
    const std::string Own = std::string(EndName(End)) + "'s " + Names;
    if (Output < 0)
      return Own + (Lines.size() == 1 ? " does" : " do") + " not follow " + OutputName(Wanted) + ": " + Why;
    if (PairOutputs[Output].End != End)
      return OutputName(Output) + " reaches " + Own + ", not its " + Targets(Output);
    return OutputName(Output) + " comes back on " + Own + ", not on " + EndName(1 - End) + "'s " +
           Targets(Output);
  }
};

/// What is wrong with the control lines against a null-modem's wiring, the inputs of one end
/// that go wrong the same way named together.
std::vector<std::string> PairLineFaults(const TPairReadings& R, bool& AnyOn) {
  std::vector<TPairFault> Faults;
  AnyOn = false;
  for (const TPairInput& In : PairInputs) {
    std::string Why;
    const int Source = SourceOf(R, In, Why);
    AnyOn = AnyOn || Why != "never on";
    if (Source == In.Wanted) continue;
    TPairFault F{In.End, Source, Source < 0 ? In.Wanted : -1, Why, {In.In.Name}};
    auto Same = std::find_if(Faults.begin(), Faults.end(), [&](const TPairFault& G) {
      return G.End == F.End && G.Output == F.Output && G.Wanted == F.Wanted && G.Why == F.Why;
    });
    if (Same == Faults.end())
      Faults.push_back(F);
    else
      Same->Lines.push_back(In.In.Name);
  }
  std::vector<std::string> Texts;
  for (const TPairFault& F : Faults) Texts.push_back(F.Text());
  return Texts;
}

std::string PairRow(const std::string& Label, DWORD Status) {
  std::string Line = Padded(Label, 10);
  for (int End = 0; End < 2; ++End) {
    Line += "   ";
    for (int I = 0; I < 3; ++I) {
      const std::string Cell = Status >> (8 * End) & Inputs[I].Bit ? "on" : ".";
      Line += End == 1 && I == 2 ? Cell : Padded(Cell, 5);
    }
  }
  return Line + "\r\n";
}

/// What is queued on Port's receiver, without waiting.
std::vector<BYTE> Queued(TComPort& Port) {
  std::vector<BYTE> All;
  BYTE Block[256];
  for (;;) {
    DWORD N = 0;
    Win32Check(ReadFile(Port.FHandle, Block, sizeof Block, &N, nullptr));
    if (N == 0) return All;
    All.insert(All.end(), Block, Block + N);
  }
}

/// The probe sent one way across the cable: what the other end received and what came back on
/// the sender's own receiver.
struct TCrossing {
  std::vector<BYTE> Across, Back;
  bool Whole() const {
    return Across.size() == sizeof Probe && std::equal(Across.begin(), Across.end(), Probe);
  }
};

TCrossing Cross(TComPort& From, TComPort& To) {
  From.Purge({poRxClear});
  TCrossing C;
  C.Across = Across(From, To);
  C.Back = Queued(From);
  return C;
}

void AddDataFaults(const TCrossing& C, const std::string& From, const std::string& To,
                   std::vector<std::string>& Faults) {
  if (C.Across.empty())
    Faults.push_back(From + "'s TX does not reach " + To + "'s RX");
  else if (!C.Whole())
    Faults.push_back(From + "'s TX reaches " + To + "'s RX incomplete or changed");
  if (!C.Back.empty()) Faults.push_back(From + "'s TX comes back on " + From + "'s RX");
}

std::string DataRow(const TCrossing& C, const std::string& From, const std::string& To) {
  const bool Unchanged = std::equal(C.Across.begin(), C.Across.end(), Probe);
  return From + " TX -> " + To + " RX: " + std::to_string(C.Across.size()) + " of " +
         std::to_string(sizeof Probe) + " bytes" + (Unchanged ? "" : ", changed") +
         (C.Back.empty() ? "" : ", " + std::to_string(C.Back.size()) + " back on " + From + " RX") + "\r\n";
}

}  // namespace

int CheckPairWiring(TComPort& A, TComPort& B, TTestOutput& Output) {
  DWORD StartA = 0, StartB = 0;
  if (!HasControlLines(A, StartA, Output) || !HasControlLines(B, StartB, Output)) return 1;
  TPutBack PutBackA(A), PutBackB(B);
  DriveByHand(A);
  DriveByHand(B);
  TComPort* const Ends[2] = {&A, &B};
  const auto Both = [&A, &B] { return A.ModemStatus() | B.ModemStatus() << 8; };
  A.SetRTS(false);
  A.SetDTR(false);
  B.SetRTS(false);
  B.SetDTR(false);
  DWORD Last = Settled(Both, StartA | StartB << 8);
  TPairReadings R;
  for (int Out = 0; Out < 4; ++Out)
    for (const bool On : {true, false}) {
      TComPort& Port = *Ends[PairOutputs[Out].End];
      if (PairOutputs[Out].Dtr)
        Port.SetDTR(On);
      else
        Port.SetRTS(On);
      R.Status[2 * Out + (On ? 0 : 1)] = Last = Settled(Both, Last);
    }
  const TCrossing AB = Cross(A, B), BA = Cross(B, A);
  PutBackA.Now();
  PutBackB.Now();

  bool AnyOn = false;
  std::vector<std::string> Faults = PairLineFaults(R, AnyOn);
  std::vector<std::string> DataFaults;
  AddDataFaults(AB, "A", "B", DataFaults);
  AddDataFaults(BA, "B", "A", DataFaults);
  Faults.insert(Faults.begin(), DataFaults.begin(), DataFaults.end());

  std::string Found;
  if (Faults.empty())
    Found = "a full null-modem cable (TX->RX, RTS->CTS, DTR->DSR and DCD, both ways)";
  else if (!AnyOn && DataFaults.empty())
    Found = "a cable without the control lines (TX->RX both ways only)";
  else if (!AnyOn && AB.Across.empty() && BA.Across.empty() && AB.Back.empty() && BA.Back.empty())
    Found = "nothing connected (no data across, no input on)";
  else
    for (const std::string& F : Faults) Found += (Found.empty() ? "" : "; ") + F;

  std::string Table = "Wiring between A: " + Named(A) + " and B: " + Named(B) + "\r\n";
  Table += Padded("", 10) + "A: CTS  DSR  DCD  B: CTS  DSR  DCD\r\n";
  for (int I = 0; I < 8; ++I) Table += PairRow(PairRowNames[I], R.Status[I]);
  Table += DataRow(AB, "A", "B") + DataRow(BA, "B", "A");
  Table += "Found: " + Found + "\r\n";
  Output.Write(Table);
  return Faults.empty() ? 0 : 2;
}
