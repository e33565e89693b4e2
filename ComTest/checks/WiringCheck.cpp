#include "ComTest/checks/WiringCheck.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <vector>

#include "ComPort/ComPort.h"
#include "ComTest/TestOutput.h"
#include "ComTest/SysUtils.h"

using namespace platform;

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

/// Waits for the inputs to follow a change of an output: until they have changed from Before
/// and stayed put for SteadyMs, or SettleMs when nothing changes.
DWORD Settled(TComPort& Port, DWORD Before) {
  const auto Start = std::chrono::steady_clock::now();
  auto Since = [](std::chrono::steady_clock::time_point From) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - From)
        .count();
  };
  DWORD Now = Port.ModemStatus();
  auto ChangedAt = std::chrono::steady_clock::now();
  bool Changed = Now != Before;
  while (Since(Start) < SettleMs && !(Changed && Since(ChangedAt) >= SteadyMs)) {
    Sleep(PollMs);
    const DWORD Next = Port.ModemStatus();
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
  return Settled(Port, Before);
}

/// Sends the probe and collects what comes back, for as long as the bytes take on the line
/// and a margin for the driver.
std::vector<BYTE> Echo(TComPort& Port) {
  Port.Purge({poRxClear});
  DWORD Written = 0;
  Win32Check(WriteFile(Port.FHandle, Probe, sizeof Probe, &Written, nullptr));
  const DWORD Baud = std::max<DWORD>(Port.FDCB.BaudRate, 1);
  const auto Deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(200 + sizeof Probe * 12 * 1000 / Baud);
  std::vector<BYTE> Back(sizeof Probe);
  DWORD Got = 0;
  for (;;) {
    DWORD N = 0;
    Win32Check(ReadFile(Port.FHandle, Back.data() + Got, sizeof Probe - Got, &N, nullptr));
    Got += N;
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
        Deadline - std::chrono::steady_clock::now());
    if (Got == sizeof Probe || Left.count() <= 0) break;
    Port.WaitInput(static_cast<DWORD>(Left.count()));
  }
  Back.resize(Got);
  return Back;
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
  const std::string Device = CommDeviceName(Port.FHandle);
  DWORD Start = 0;
  if (!GetCommModemStatus(Port.FHandle, &Start)) {
    if (GetLastError() != ErrorNotSupported) RaiseLastOSError();
    Output.Write("No control lines on " + Device + "\r\n");
    return 1;
  }

  // The outputs are driven by hand and nothing may hold the probe back: no handshake, and no
  // DSR sensitivity, which would drop what comes back while DSR is off.
  const DCB Saved = Port.FDCB;
  struct TPutBack {
    TComPort& Port;
    const DCB& Saved;
    bool Done = false;
    void Now() {
      Done = true;
      Port.FDCB = Saved;
      Port.Apply();
    }
    ~TPutBack() {
      if (Done) return;
      try {
        Now();
      } catch (...) {  // the error on its way out is the one to report; the close restores
      }
    }
  } PutBack{Port, Saved};
  Port.BeginUpdate();
  Port.SetFlag(fOutxCtsFlow, false);
  Port.SetFlag(fOutxDsrFlow, false);
  Port.SetFlag(fDsrSensitivity, false);
  Port.SetField(fDtrControl, DTR_CONTROL_DISABLE);
  Port.SetField(fRtsControl, RTS_CONTROL_DISABLE);
  Port.EndUpdate();

  TReadings R;
  Port.SetRTS(false);
  DWORD Last = Switch(Port, true, false, Start);
  R.Status[0] = Last = Switch(Port, true, true, Last);
  R.Status[1] = Last = Switch(Port, true, false, Last);
  R.Status[2] = Last = Switch(Port, false, true, Last);
  R.Status[3] = Last = Switch(Port, false, false, Last);
  const std::vector<BYTE> Back = Echo(Port);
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

  std::string Table = "Wiring of " + Port.FPortName +
                      (Device.empty() || Device == Port.FPortName ? "" : " (" + Device + ")") + "\r\n";
  Table += Padded("", 10) + "CTS  DSR  DCD  RI\r\n";
  for (int I = 0; I < 4; ++I) Table += Row(RowNames[I], R.Status[I]);
  Table += "TX -> RX: " + std::to_string(Back.size()) + " of " + std::to_string(sizeof Probe) +
           " bytes back" + (Unchanged ? "" : ", changed") + "\r\n";
  Table += "Found: " + Found + "\r\n";
  Output.Write(Table);
  return Faults.empty() ? 0 : 2;
}
