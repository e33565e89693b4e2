/*
 * Turns the program's arguments into the settings of a test run. Parse walks a work list of
 * arguments, each upper-cased for matching but keeping its typed text, and matches each against
 * two keyword tables. TEST splices a catalogue section's entries into the list behind itself. A
 * chain of section names stops a section from including itself, and a budget limits the text
 * spliced. Mistakes are gathered as counted, deduplicated lines and written together by
 * WriteInvalid once parsing ends or fails. Conflicts between options go to Refuse, which keeps
 * only the first message, and unmatched port settings are joined into one device control string.
 */
#include "ComTest/CommandLine.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "ComTest/Catalogue.h"
#include "ComTest/Common.h"
#include "ComTest/SysUtils.h"
#include "platform/Text.h"
#include "platform/devices/LoopbackOptions.h"
#include "platform/devices/RemoteAddress.h"

// The first table: its index plus one is the TKeyword value (TEST is kwTest, 1), and MatchKeyword
// takes these by their start, so BAUD=9600 matches here and goes on to the device control whole.
const char* const Keywords[17] = {"TEST", "CFG",  "SEND", "READ", "COUNT", "ERR",
                                  "/DEF", "BAUD", "PARITY", "DATA", "STOP", "TO",
                                  "XON",  "ODSR", "DTR",  "RTS",  "OCTS"};

// The second table continues the numbering after the first (STATS is 18, kwStats); these match
// only as a whole word or a word followed by '='.
const char* const LaterKeywords[17] = {"STATS",   "HEX",  "REPORT",     "EXPECT",
                                       "WIRES",   "INTLOOP", "TIME", "IDLE",
                                       "LATENCY", "WAIT", "LOWLATENCY", "ECHO",
                                       "PAIR",    "SWEEP",
                                       "BREAK",   "SLOWREAD", "RS485"};

namespace {

// Ordered as the two keyword tables together, after kwNone: MatchKeyword returns the table index
// plus one, so an entry added to a table needs its enumerator at the same place here.
enum TKeyword {
  kwNone, kwTest, kwCfg, kwSend, kwRead, kwCount, kwErr, kwDefaults, kwBaud, kwParity, kwData,
  kwStop, kwTimeout, kwXon, kwOdsr, kwDtr, kwRts, kwOcts, kwStats, kwHex, kwReport, kwExpect,
  kwWires, kwIntLoop, kwTime, kwIdle, kwLatency, kwWait, kwLowLatency, kwEcho, kwPair, kwSweep,
  kwBreak, kwSlowRead, kwRs485
};

/// The order n of "PRBSn" (7, 9, 15, 23, 31), or 0.
int PrbsOrderOf(const std::string& Val) {
  // Example: "PRBS15" gives 15; "PRBS8" or a bare "PRBS" gives 0, which callers take as no
  // sequence.
  for (const int N : {7, 9, 15, 23, 31})
    if (Val == "PRBS" + std::to_string(N)) return N;
  return 0;
}

/// A section name as the catalogue compares it, for finding it again in a chain.
std::string ChainName(const std::string& Name) { return UpperCase(platform::Trim(Name)); }

// Walks from the argument's own section up through the sections that spliced it in; a match means
// the TEST would expand a section that is already being expanded, which would never end.
bool InChain(const TCommandLine::TChainLink* Link, const std::string& Name) {
  for (; Link; Link = Link->Parent.get())
    if (Link->Name == Name) return true;
  return false;
}

// Compares each section name after the same trimming and upper-casing as ChainName, so a section
// typed in another case or with spaces around it is still found.
bool HasSection(const std::string& Name) {
  const std::string Wanted = ChainName(Name);
  for (const std::string& Section : IniFile().ReadSections())
    if (ChainName(Section) == Wanted) return true;
  return false;
}

/// Shaped like a name the kernel gives a serial device (ttyUSB0, ttyACM1, ttyS2): "tty" and
/// letters or digits. Judged by the shape alone, so that nothing under /dev is looked at.
bool LooksLikeTtyName(const std::string& Text) {
  // Example: ttyUSB0 and ttyS2 pass; "tty" is too short, and "tty/S0" has a character that is
  // neither a letter nor a digit.
  if (Text.size() < 4 || Text.compare(0, 3, "tty") != 0) return false;
  return std::all_of(Text.begin() + 3, Text.end(), [](char C) {
    return (C >= '0' && C <= '9') || (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z');
  });
}

}  // namespace

const char* const InvalidCommandsHint = "See zavo --help for the arguments.\r\n";

TCommandLine::TCommandLine(const std::vector<std::string>& Args, TTestOutput& Output)
    : FOutput(Output) {
  // The mistakes are told once all are known, so that a repeated one is told once.
  try {
    Parse(Args);
  } catch (...) {
    WriteInvalid();
    throw;
  }
  WriteInvalid();
}

void TCommandLine::Parse(const std::vector<std::string>& Args) {
  // A work list: the typed arguments first, with catalogue entries inserted behind the argument
  // being handled; each turn handles the front and then removes it.
  TArgumentList List;
  TArgument IdleArgument;  // the IDLE that set the limit, for a message once READ is known
  TArgument LatencyArgument, WaitArgument;  // likewise, for what may not go with them
  bool SendGiven = false;
  // Each argument keeps its upper-cased text for matching, no chain because it was typed and not
  // spliced, and the text as typed for paths and addresses.
  for (const std::string& A : Args) List.push_back({UpperCase(A), {}, A});
  // The total text that TEST may splice in over the whole parse; once spent, every later TEST is
  // refused.
  std::size_t SpliceLeft = MaxSpliceText;
  while (!List.empty()) {
    const TArgument Arg = List.front();
    // FCurrent lets ReportInvalid tell a typed argument from a spliced one; it points at this
    // local copy and is cleared at the end.
    FCurrent = &Arg;
    std::string Val;
    switch (MatchKeyword(Arg.Text, Val)) {
      case kwTest: {
        const std::string Name = ChainName(Val);
        // A TEST naming a section already in its own chain would splice itself again without end,
        // so it is refused just as a spent budget is.
        if (SpliceLeft == 0 || InChain(Arg.Chain.get(), Name)) {
          ReportInvalid(Arg.Text);
          break;
        }
        const std::vector<std::string> Values = IniFile().ReadSectionValues(Val);
        // The name list is read through a bounded buffer: a section with entries is there
        // whatever the list shows.
        if (Values.empty() && !HasSection(Val))
          Refuse(Format("No test %s in the catalogue\r\n", platform::Printable(Val).c_str()));
        // Counts the entries from the second on, one extra character each, the same entries
        // InsertSectionValues splices; e.g. "BAUD=9600" and "ERR" cost 10 + 4 = 14.
        std::size_t Size = 0;
        for (std::size_t N = 1; N < Values.size(); ++N) Size += Values[N].size() + 1;
        if (Size > SpliceLeft) {
          // Spent even though refused, so that no later TEST reads a big section again.
          SpliceLeft = 0;
          ReportInvalid(Arg.Text);
          break;
        }
        SpliceLeft -= Size;
        // The test's name is the NAME entry of the last section TEST read, or "<not found>" when
        // it has none.
        FTestName = IniFile().ReadString(Val, "NAME", "<not found>");
        InsertSectionValues(List, Values,
                            std::make_shared<const TChainLink>(TChainLink{Name, Arg.Chain}));
        break;
      }
      case kwCfg: {
        // CFG takes the section's CFG entry as a ready-made settings string for the device
        // control.
        const std::string Cfg = IniFile().ReadString(Val, "CFG", "");
        if (Cfg.empty())
          Refuse(Format("No configuration %s in the catalogue\r\n",
                        platform::Printable(Val).c_str()));
        AppendDeviceControl(Cfg);
        break;
      }
      case kwSend: {
        // A PRBS name read as the byte 0 before: no one can have meant that.
        const bool Console = Val == "CON";
        const int Order = PrbsOrderOf(Val);
        // CON and a valid PRBS name need no byte check; anything else must pass BytesProblem, so a
        // bad SEND leaves the earlier send settings as they were.
        const std::string Problem = Console || Order != 0 ? "" : BytesProblem("SEND", Val);
        if (!Problem.empty()) {
          ReportInvalid(Arg.Text, Problem);
          break;
        }
        FConsoleSend = Console;
        FPrbsOrder = Order;
        // Only a SEND that passed counts here, and that count is what later keeps LATENCY and ECHO
        // from going with it.
        SendGiven = true;
        if (!FConsoleSend && FPrbsOrder == 0) ParseBytes(Val);
        break;
      }
      case kwRead:
        // READ's bytes are not checked as SEND's are: they go straight to ParseBytes, whose
        // lenient reading turns what does not parse into 0.
        FReadMode = true;
        ParseBytes(Val);
        break;
      case kwCount: {
        std::int32_t N = 0;
        // An empty value leaves N at 0, which the message calls "until stopped"; 1000, $3E8 and
        // 0x3E8 are the same count.
        if (!Val.empty() && !TryStrToInt(Val, N)) {
          ReportInvalid(Arg.Text, "COUNT takes a whole number of bytes, as 1000, $3E8 or 0x3E8; "
                                  "0 or below: until stopped");
          break;
        }
        FCount = N;
        FCountGiven = true;
        break;
      }
      case kwErr: {
        std::int32_t N = 1;
        // A bare ERR turns checking on, since N stays 1; ERR=0 or below turns it off, so a later
        // ERR=0 cancels an earlier ERR.
        if (!Val.empty() && !TryStrToInt(Val, N)) {
          ReportInvalid(Arg.Text, "ERR takes no value, or a number: 0 or below turns it off");
          break;
        }
        FCheckErrors = N > 0;
        break;
      }
      case kwDefaults: FDefaults = true; break;
      // DTR=FRC is passed on as DTR=ON and remembered as forced; any other DTR setting goes on as
      // typed. RTS=FRC becomes RTS=OFF and OCTS=FRC becomes OCTS=ON in the same way.
      case kwDtr:
        FForceDTR = Val == "FRC";
        AppendDeviceControl(FForceDTR ? "DTR=ON" : Arg.Text);
        break;
      case kwRts:
        FForceRTS = Val == "FRC";
        AppendDeviceControl(FForceRTS ? "RTS=OFF" : Arg.Text);
        break;
      case kwOcts:
        FForceCTS = Val == "FRC";
        AppendDeviceControl(FForceCTS ? "OCTS=ON" : Arg.Text);
        break;
      case kwStats: {
        // A bare STATS gives a status line every second.
        std::int32_t N = 1;
        if (!Val.empty() && (!TryStrToInt(Val, N) || N < 1)) {
          ReportInvalid(Arg.Text, "STATS takes a whole number of seconds above 0");
          break;
        }
        FStatsInterval = N;
        break;
      }
      case kwHex: FHexFaults = true; break;
      // The path is cut from the typed text after the seven characters of "REPORT=":
      // report=Out.json gives Out.json, and a bare REPORT gives an empty path.
      case kwReport:
        // A path keeps the case it was typed in.
        FReportPath = Arg.Typed.size() > 7 ? Arg.Typed.substr(7) : std::string();
        break;
      case kwExpect: {
        // EXPECT=PRBSn drops a range given before, and a range drops a PRBS given before, so the
        // last valid EXPECT wins.
        if (const int Order = PrbsOrderOf(Val); Order != 0) {
          FExpectPrbs = Order;
          FExpectRange = false;
          break;
        }
        const std::vector<std::string> Items = SplitDelimited(Val, ',', '"');
        std::string Problem = BytesProblem("EXPECT", Val);
        // A pattern to find in a stream needs more than one value.
        if (Problem.empty() && Items.size() < 2)
          Problem = "EXPECT takes PRBSn or a range a,b: one value is no pattern";
        if (!Problem.empty()) {
          ReportInvalid(Arg.Text, Problem);
          break;
        }
        FExpectPrbs = 0;
        FExpectRange = true;
        // Both values passed BytesProblem, so ParseByte reads them; only their low 8 bits are
        // kept, as in BytesProblem's range check.
        FExpectFirst = static_cast<std::uint8_t>(ParseByte(Items[0]));
        FExpectLast = static_cast<std::uint8_t>(ParseByte(Items[1]));
        break;
      }
      // A bare WIRES means the LOOP check.
      case kwWires: FWires = Val.empty() ? "LOOP" : Val; break;
      case kwIntLoop: FIntLoop = true; break;
      case kwTime: ReadSeconds(Arg, Val, "TIME", FTimeLimit); break;
      case kwIdle:
        ReadSeconds(Arg, Val, "IDLE", FIdleLimit);
        // Kept to name the argument in the message, should the run turn out not to be a read test.
        if (FIdleLimit > 0) IdleArgument = Arg;
        break;
      case kwLatency: {
        std::vector<unsigned> Sizes;
        if (!ParseFrameSizes(Val, Sizes)) {
          ReportInvalid(Arg.Text, Format("LATENCY takes frame sizes in bytes, 1 to %u, as "
                                         "LATENCY=1 or LATENCY=1,16,256",
                                         MaxFrameSize));
          break;
        }
        FLatencySizes = Sizes;
        LatencyArgument = Arg;
        break;
      }
      case kwWait:
        // ParseSeconds has already stored the value when it is above 3600, so the default of 1 is
        // put back on every failure.
        if (!ParseSeconds(Val, FFrameTimeout) || FFrameTimeout > 3600) {
          FFrameTimeout = 1;
          ReportInvalid(Arg.Text, "WAIT takes the seconds a latency frame gets to come back, "
                                  "above 0 and at most 3600");
          break;
        }
        WaitArgument = Arg;
        break;
      case kwLowLatency: FLowLatency = true; break;
      case kwEcho: FEcho = true; break;
      case kwPair: FPair = true; break;
      case kwSweep:
        if (!ParseSweep(Val, FSweepKind, FSweep)) {
          // ParseSweep may have set the kind and part of the steps before failing; both are
          // cleared, which also drops a SWEEP given earlier.
          FSweepKind.clear();
          FSweep.clear();
          ReportInvalid(Arg.Text, "SWEEP takes BAUD:rate,rate,... or BAUD:STANDARD, or "
                                  "FRAME:8N1,7E1,... (data bits 5 to 8, parity N, O, E, M or S, "
                                  "stop bits 1, 1.5 or 2)");
          break;
        }
        break;
      case kwBreak:
        if (!ParseBreak(Val, FBreakMs, FBreakEvery)) {
          // ParseBreak writes nothing on failure; the reset also drops a valid BREAK given
          // earlier, so a bad BREAK leaves no breaks at all.
          FBreakMs = 0;
          FBreakEvery = 0;
          ReportInvalid(Arg.Text, Format("BREAK takes the break's milliseconds, 1 to %u, and "
                                         "optionally the seconds between breaks, longer than "
                                         "the break: BREAK=250 or BREAK=250,2",
                                         MaxBreakMs));
        }
        break;
      case kwSlowRead: {
        std::int32_t Rate = 0;
        // A rate below 1 is refused while the value is still signed, before the cast to unsigned.
        if (!TryStrToInt(Val, Rate) || Rate < 1) {
          ReportInvalid(Arg.Text, "SLOWREAD takes the bytes a second the receiver reads, a whole "
                                  "number above 0, as SLOWREAD=1000");
          break;
        }
        FSlowRead = static_cast<std::uint32_t>(Rate);
        break;
      }
      case kwRs485:
        if (!ParseRs485(Val, FRs485BeforeMs, FRs485AfterMs, FRs485RtsOnSend)) {
          ReportInvalid(Arg.Text, Format("RS485 takes the milliseconds of RTS before and after "
                                         "sending, 0 to %u, and HIGH or LOW for RTS while "
                                         "sending, as RS485=1,0 or RS485=1,0,LOW",
                                         MaxRs485DelayMs));
          break;
        }
        // ParseRs485 writes the delays as it goes, even when it then fails, so only this flag says
        // that they hold.
        FRs485 = true;
        break;
      case kwNone: {
        // Searched after the keywords, so that an argument that was one keeps its meaning.
        // A network port, named as a path names a tty.
        const bool Remote = platform::LooksRemote(Arg.Typed);
        // A remote address is checked now, so that its mistake is told with the others, before
        // anything is opened.
        if (Remote) {
          platform::TRemoteAddress Address;
          if (const std::string Problem = platform::ParseRemoteAddress(Arg.Typed, Address);
              !Problem.empty()) {
            ReportInvalid(Arg.Typed, Problem);
            break;
          }
        }
        // The simulated plug, named as ZAVO_COMn names it; its options checked before anything
        // is opened, the word "loop" in any case.
        const std::string Upper = UpperCase(Arg.Typed);
        // LOOP alone or LOOP: followed by options; Upper serves only this test, and the device
        // keeps the options as typed.
        const bool Plug = Upper == "LOOP" || Upper.rfind("LOOP:", 0) == 0;
        std::string Device = Arg.Typed;
        if (Plug) {
          // The first four characters become "loop" in lower case whatever was typed; e.g. Loop:x
          // gives loop:x, and the options after the colon (x) are checked.
          Device = "loop" + Arg.Typed.substr(4);
          platform::TLoopbackOptions Options;
          std::string Bad;
          if (!platform::ParseLoopbackOptions(Device.size() > 4 ? Device.substr(5) : "", Options,
                                              Bad)) {
            ReportInvalid(Arg.Typed, "not an option of the plug: " + Bad);
            break;
          }
        }
        // Only a remote address, the plug or a /dev/ path names a port; the first one named is the
        // device, and all are kept for runs of several ports.
        if (Remote || Plug || Arg.Typed.rfind("/dev/", 0) == 0) {
          if (FDevicePath.empty()) FDevicePath = Device;
          FDevicePaths.push_back(Device);
          break;
        }
        // Anything else is invalid; a bare tty name gets a hint with its /dev/ path.
        ReportInvalid(Arg.Text, LooksLikeTtyName(Arg.Typed)
                                    ? "a device is named by its path: /dev/" + Arg.Typed
                                    : "");
        break;
      }
      default: AppendDeviceControl(Arg.Text); break;  // the port settings, passed on whole
    }
    List.pop_front();
  }
  // Only a read test waits for what arrives; a sender's test ends when its sending does.
  if (FIdleLimit > 0 && !FReadMode) {
    FIdleLimit = 0;
    // FCurrent points at the kept IDLE argument, so that ReportInvalid counts it as typed or
    // spliced, as the original was.
    FCurrent = &IdleArgument;
    ReportInvalid(IdleArgument.Text, "IDLE is for a read test, READ=");
  }
  // WAIT given without LATENCY is reported, and its timeout goes back to 1.
  if (WaitArgument.Text.size() && FLatencySizes.empty()) {
    FFrameTimeout = 1;
    FCurrent = &WaitArgument;
    ReportInvalid(WaitArgument.Text, "WAIT is for a latency test, LATENCY");
  }
  // Each of these is a test of its own: run together, one would be taken for the other.
  const std::pair<bool, const char*> Modes[] = {
      {!FLatencySizes.empty(), "LATENCY"}, {FEcho, "ECHO"}, {FReadMode, "READ"},
      {!FWires.empty(), "WIRES"}};
  // Asked holds the modes in table order, so the message names the first two of them, e.g. LATENCY
  // and READ.
  std::vector<std::string> Asked;
  for (const auto& [On, Name] : Modes)
    if (On) Asked.push_back(Name);
  // Two modes are refused together only when LATENCY or ECHO is one of them.
  if (Asked.size() > 1 && (!FLatencySizes.empty() || FEcho))
    Refuse(Format("%s and %s are two tests: a run does one\r\n", Asked[0].c_str(),
                  Asked[1].c_str()));
  else if ((!FLatencySizes.empty() || FEcho) && (SendGiven || FExpectPrbs || FExpectRange))
    Refuse(Format("%s sends no data of its own choosing: SEND= and EXPECT= cannot go with it\r\n",
                  FEcho ? "ECHO" : "LATENCY"));
  // Only the data tests' receiver reads at a pace; the others read as the test needs.
  if (FSlowRead > 0 && FRefusal.empty() && (!FLatencySizes.empty() || FEcho || !FWires.empty()))
    Refuse(Format("SLOWREAD paces the receiver of a data test: it cannot go with %s\r\n",
                  !FLatencySizes.empty() ? "LATENCY" : FEcho ? "ECHO" : "WIRES"));
  // The RS-485 mode has the driver switch RTS around each write: what drives or reads RTS
  // itself would fight it, or test the driver's switching instead of the wiring.
  if (FRs485 && (FForceRTS || !FWires.empty()))
    Refuse(Format("RS485 has the driver switch RTS around each write: %s cannot go with it\r\n",
                  FForceRTS ? "RTS=FRC" : "WIRES"));
  // Checks on the number of ports, PAIR and SWEEP; as with every Refuse, a message there is kept
  // only if none came before.
  RefuseWhatSeveralCannotDo();
  // The breaks go between the bytes the test sends: a test that sends none has no place for them.
  if (FBreakMs > 0 && !Asked.empty())
    Refuse(Format("BREAK sends its breaks between the bytes of a data test: %s cannot go with "
                  "it\r\n",
                  Asked[0].c_str()));
  // FCurrent pointed at arguments local to this call, so it is cleared before they go.
  FCurrent = nullptr;
}

bool TCommandLine::ParseBreak(const std::string& Val, unsigned& Ms, double& Every) {
  const std::vector<std::string> Items = SplitDelimited(Val, ',', '"');
  // One or two items: the break's milliseconds, and optionally the period in seconds.
  if (Items.empty() || Items.size() > 2) return false;
  std::int32_t N = 0;
  // Digits only: a duration, not a byte value in another notation.
  if (Items[0].empty() || Items[0].find_first_not_of("0123456789") != std::string::npos ||
      !TryStrToInt(Items[0], N) || N < 1 || static_cast<unsigned>(N) > MaxBreakMs)
    return false;
  double Period = 0;
  // A period no longer than the break would leave no time for the data between.
  if (Items.size() == 2 && (!ParseSeconds(Items[1], Period) || Period * 1000 <= N)) return false;
  // Example: 250,2 gives a 250 ms break every 2 s; 250,0.25 is refused, since the 250 ms period is
  // not longer than the break. Nothing is written unless every check passes.
  Ms = static_cast<unsigned>(N);
  Every = Period;
  return true;
}

void TCommandLine::RefuseWhatSeveralCannotDo() {
  // Latency, echo, wiring and a pair's cable check carry no data stream; only a data test meets
  // the last two checks.
  const bool DataTest = FLatencySizes.empty() && !FEcho && FWires.empty() && !PairChecksCable();
  // Empty when none of READ, LATENCY or ECHO is on, and *Mode is then false.
  const char* const Mode = FReadMode ? "READ" : !FLatencySizes.empty() ? "LATENCY" : FEcho ? "ECHO"
                                                                                           : "";
  const std::size_t Ports = FDevicePaths.size();
  // An else-if chain: at most one refusal per call, the first that applies; e.g. PAIR with three
  // devices gives "(3 named)".
  if (FPair && Ports != 2)
    Refuse(Format("PAIR joins two ports by a null-modem cable: name two devices (%u named)\r\n",
                  static_cast<unsigned>(Ports)));
  else if (FPair && *Mode)
    Refuse(Format("PAIR has both ends send and receive: %s cannot go with it\r\n", Mode));
  else if (!FSweep.empty() && (FEcho || !FWires.empty()))
    Refuse(Format("SWEEP runs a test at each setting in turn: %s cannot go with it\r\n",
                  FEcho ? "ECHO" : "WIRES"));
  else if (RunsSeveral() && DataTest && !FReadMode && FConsoleSend)
    // Standard input is read once: one port would get what another did not.
    Refuse("SEND=CON sends what standard input brings, once: with several ports, PAIR or SWEEP, "
           "send a byte, a range or a PRBS (SEND=0,255)\r\n");
  else if ((Ports > 1 || FPair) && DataTest && !Verifies())
    Refuse(Format("%u ports cannot share standard output for the data they receive: check it "
                  "with ERR (or EXPECT= in a read test)\r\n",
                  static_cast<unsigned>(Ports)));
}

bool TCommandLine::ParseRs485(const std::string& Val, unsigned& BeforeMs, unsigned& AfterMs,
                              bool& RtsOnSend) {
  // Defaults: no delay on either side and RTS high while sending, which a bare RS485 keeps.
  BeforeMs = AfterMs = 0;
  RtsOnSend = true;
  if (Val.empty()) return true;
  const std::vector<std::string> Items = SplitDelimited(Val, ',', '"');
  // Two delays and an optional polarity; e.g. RS485=1,0,LOW gives 1 ms before, 0 after and RTS low
  // while sending.
  if (Items.size() < 2 || Items.size() > 3) return false;
  for (int N = 0; N < 2; ++N) {
    const std::string Item = platform::Trim(Items[N]);
    unsigned Ms = 0;
    if (!Item.empty()) {
      // An empty item means 0; from_chars into an unsigned takes no sign, and it must use up the
      // whole item, so 1MS or -1 is refused.
      const auto [End, Error] = std::from_chars(Item.data(), Item.data() + Item.size(), Ms);
      if (Error != std::errc() || End != Item.data() + Item.size() || Ms > MaxRs485DelayMs)
        return false;
    }
    (N == 0 ? BeforeMs : AfterMs) = Ms;
  }
  if (Items.size() == 3) {
    const std::string Polarity = platform::Trim(Items[2]);
    // The value comes from the upper-cased argument, so high or low typed in lower case matches
    // too.
    if (Polarity != "HIGH" && Polarity != "LOW") return false;
    RtsOnSend = Polarity == "HIGH";
  }
  return true;
}

const std::vector<std::uint32_t>& TCommandLine::StandardRates() {
  // Built once, on first use; the 23 rates rise from 300 to 4000000 and make BAUD:STANDARD's steps
  // in this order.
  static const std::vector<std::uint32_t> Rates = {
      300,    600,    1200,   2400,    4800,    9600,    19200,   38400,
      57600,  115200, 230400, 460800,  500000,  576000,  921600,  1000000,
      1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};
  return Rates;
}

bool TCommandLine::ParseSweep(const std::string& Val, std::string& Kind,
                              std::vector<TSweepStep>& Steps) {
  Steps.clear();
  const std::size_t Colon = Val.find(':');
  // The kind is the text before the first colon; e.g. BAUD:9600,19200 gives BAUD and the list
  // 9600,19200.
  if (Colon == std::string::npos) return false;
  Kind = Val.substr(0, Colon);
  const std::string List = Val.substr(Colon + 1);
  if (Kind == "BAUD") {
    std::vector<std::uint32_t> Rates;
    if (List == "STANDARD") {
      Rates = StandardRates();
    } else {
      for (const std::string& Item : SplitDelimited(List, ',', '"')) {
        std::int32_t N = 0;
        // Digits only and at least 1: a rate in hex or with a sign is refused.
        if (Item.empty() || Item.find_first_not_of("0123456789") != std::string::npos ||
            !TryStrToInt(Item, N) || N < 1)
          return false;
        Rates.push_back(static_cast<std::uint32_t>(N));
      }
    }
    for (const std::uint32_t Rate : Rates)
      Steps.push_back({"BAUD=" + std::to_string(Rate), Rate, 0, 0, 0});
    return !Steps.empty();
  }
  if (Kind != "FRAME") return false;
  for (const std::string& Item : SplitDelimited(List, ',', '"')) {
    // 8N1, 7E1, 8O2, 5N1.5: data bits, a parity letter, stop bits.
    static const char Parities[] = "NOEMS";  // in the order of the parity values
    // Example: 7E1.5 gives 7 data bits, parity E at index 2 of NOEMS, and stop-bit code 1 from the
    // list below.
    if (Item.size() < 3 || Item[0] < '5' || Item[0] > '8') return false;
    const char* const Letter = std::strchr(Parities, Item[1]);
    // strchr also finds the string's own terminating zero, so a zero character must be refused
    // separately.
    if (Letter == nullptr || Item[1] == '\0') return false;
    const std::string Stop = Item.substr(2);
    std::uint8_t StopBits = 0;
    if (Stop == "1")
      StopBits = 0;  // ONESTOPBIT
    else if (Stop == "1.5")
      StopBits = 1;  // ONE5STOPBITS
    else if (Stop == "2")
      StopBits = 2;  // TWOSTOPBITS
    else
      return false;
    // Parity is the letter's position in NOEMS, and the rate is 0 in a frame step.
    Steps.push_back({"FRAME=" + Item, 0, static_cast<std::uint8_t>(Item[0] - '0'),
                     static_cast<std::uint8_t>(Letter - Parities), StopBits});
  }
  return !Steps.empty();
}

int TCommandLine::MatchKeyword(const std::string& Arg, std::string& Val) {
  Val.clear();
  // Both tables are searched in order, the first before the later one, and the first match wins.
  constexpr int Count = 17 + 17;
  for (int N = 0; N < Count; ++N) {
    const char* const Keyword = N < 17 ? Keywords[N] : LaterKeywords[N - 17];
    const std::size_t Len = std::strlen(Keyword);
    if (Arg.compare(0, Len, Keyword) != 0) continue;
    // The first table's keywords are known by their start (TESTX=A is TEST); the later ones
    // only whole, so that REPORTS=x.json is a mistake, not a report named "=x.json".
    if (N >= 17 && Arg.size() > Len && Arg[Len] != '=') continue;
    // The character right after the keyword is skipped as the '=', and the rest is the value; e.g.
    // COUNT=100 gives 100, and a bare COUNT gives an empty value.
    if (Arg.size() > Len + 1) Val = Arg.substr(Len + 1);
    // The index plus one is the TKeyword value; 0 is kwNone.
    return N + 1;
  }
  return kwNone;
}

void TCommandLine::ParseBytes(const std::string& Val) {
  const std::vector<std::string> Items = SplitDelimited(Val, ',', '"');
  // An empty value leaves the first byte as it was; one item is a single byte, two make a range,
  // and any items beyond the second are ignored.
  if (!Items.empty()) FFirstByte = static_cast<std::uint8_t>(ParseByte(Items[0]));
  FIsRange = Items.size() >= 2;
  if (FIsRange) FLastByte = static_cast<std::uint8_t>(ParseByte(Items[1]));
}

// Reads leniently, whether or not BytesProblem checked the text first: what does not parse becomes
// 0.
int TCommandLine::ParseByte(const std::string& S) {
  if (S.empty()) return 0;
  if (S.size() == 1) return StrToIntDef(S, 0);
  // 'A gives 65, the code of the character after the quote; 0x41 is read as $41.
  if (S[0] == '\'') return static_cast<unsigned char>(S[1]);
  if (S[0] == '0' && (S[1] == 'X' || S[1] == 'x')) return StrToIntDef("$" + S.substr(2), 0);
  return StrToIntDef(S, 0);
}

// The strict twin of ParseByte, with the same notations; it refuses a non-digit single character,
// a quote followed by more than one character, and unreadable text. Value is written only on
// success.
bool TCommandLine::ReadByte(const std::string& S, int& Value) {
  std::int32_t N = 0;
  if (S.empty()) {
    N = 0;
  } else if (S.size() == 1) {
    if (S[0] < '0' || S[0] > '9') return false;
    N = S[0] - '0';
  } else if (S[0] == '\'') {
    if (S.size() != 2) return false;
    N = static_cast<unsigned char>(S[1]);
  } else if (S[0] == '0' && (S[1] == 'X' || S[1] == 'x')) {
    if (!TryStrToInt("$" + S.substr(2), N)) return false;
  } else if (!TryStrToInt(S, N)) {
    return false;
  }
  Value = N;
  return true;
}

std::string TCommandLine::BytesProblem(const std::string& Kind, const std::string& Val) {
  // A PRBS name that reaches here has no valid order, since SEND and EXPECT try PrbsOrderOf first.
  if (Val.rfind("PRBS", 0) == 0)
    return "the sequences are PRBS7, PRBS9, PRBS15, PRBS23 and PRBS31";
  const std::string Accepted =
      Kind + (Kind == "SEND" ? " takes CON, PRBSn, a byte or a range a,b"
                             : " takes PRBSn or a range a,b") +
      ": each value 65, 0x41, $41, X41 or 'A";
  const std::vector<std::string> Items = SplitDelimited(Val, ',', '"');
  // More than two values are neither a byte nor a range.
  if (Items.size() > 2) return Accepted;
  int Values[2] = {0, 0};
  for (std::size_t N = 0; N < Items.size(); ++N)
    if (!ReadByte(Items[N], Values[N])) return Accepted;
  // Only the low 8 bits of a value are sent (300 is 44), so a range is judged by those.
  const int First = Values[0] & 0xFF, Last = Values[1] & 0xFF;
  // Example: 300,50 passes as 44,50, while 50,300 becomes 50,44 and is refused.
  if (Items.size() == 2 && First > Last)
    return Format("a range a,b goes up from a to b; as bytes (the low 8 bits) this one is %d,%d",
                  First, Last);
  return "";
}

bool TCommandLine::ParseFrameSizes(const std::string& Val, std::vector<unsigned>& Sizes) {
  Sizes.clear();
  // A bare LATENCY measures one-byte frames.
  if (Val.empty()) {
    Sizes.push_back(1);
    return true;
  }
  for (const std::string& Item : SplitDelimited(Val, ',', '"')) {
    std::int32_t N = 0;
    // Digits only: a size is a count of bytes, not a byte value in another notation.
    if (Item.empty() || Item.find_first_not_of("0123456789") != std::string::npos ||
        !TryStrToInt(Item, N) || N < 1 || static_cast<unsigned>(N) > MaxFrameSize)
      return false;
    Sizes.push_back(static_cast<unsigned>(N));
  }
  return !Sizes.empty();
}

bool TCommandLine::ParseSeconds(const std::string& Val, double& Seconds) {
  // Digits with at most one point: from_chars alone would take a sign, an exponent, "inf".
  bool Point = false, Digits = false;
  for (const char C : Val) {
    if (C == '.' && !Point)
      Point = true;
    else if (C >= '0' && C <= '9')
      Digits = true;
    else
      return false;
  }
  double Value = 0;
  // A value made only of a point, such as ".", has no digits and is refused.
  if (!Digits) return false;
  const auto [End, Error] =
      std::from_chars(Val.data(), Val.data() + Val.size(), Value, std::chars_format::fixed);
  // Zero is refused as well, e.g. 0 or 0.0, while 1.5 and .5 are taken.
  if (Error != std::errc() || End != Val.data() + Val.size() || !(Value > 0)) return false;
  Seconds = Value;
  return true;
}

void TCommandLine::ReadSeconds(const TArgument& Arg, const std::string& Val, const char* Keyword,
                               double& Limit) {
  // On failure the limit keeps what it held before, and the argument is reported.
  if (!ParseSeconds(Val, Limit))
    ReportInvalid(Arg.Text, std::string(Keyword) + " takes a number of seconds above 0");
}

void TCommandLine::InsertSectionValues(TArgumentList& Args, const std::vector<std::string>& Values,
                                       const std::shared_ptr<const TChainLink>& Chain) {
  // Each entry goes right behind the front argument and pushes the ones inserted before it back:
  // entries 1, 2, 3 end up as 3, 2, 1 behind the TEST, all carrying the same chain link.
  for (std::size_t N = 1; N < Values.size(); ++N)
    Args.insert(Args.begin() + 1, TArgument{UpperCase(Values[N]), Chain, Values[N]});
}

void TCommandLine::ReportInvalid(const std::string& Text, const std::string& Why) {
  // What an argument or a catalogue entry carries is shown, never passed to the terminal.
  const std::string Line =
      "Invalid command: " + platform::Printable(Text + (Why.empty() ? "" : " (" + Why + ")"));
  // FInvalidIndex maps each message to its place in FInvalidLines, so a repeated mistake only
  // raises its count and keeps its first position.
  const auto [Found, Added] = FInvalidIndex.try_emplace(Line, FInvalidLines.size());
  if (Added)
    FInvalidLines.push_back({Line, 1});
  else
    ++FInvalidLines[Found->second].second;
  ++FInvalidCommands;
  // Only an argument typed on the command line is counted here; one spliced from the catalogue
  // carries a chain.
  if (FCurrent != nullptr && !FCurrent->Chain) ++FTypedInvalid;
}

void TCommandLine::WriteInvalid() {
  std::string Text;
  for (const auto& [Line, Times] : FInvalidLines)
    Text += Line + (Times > 1 ? Format(" (%d times)", Times) : std::string()) + "\r\n";
  // Cleared so that a later call writes only what was reported since this one.
  FInvalidLines.clear();
  FInvalidIndex.clear();
  if (!Text.empty()) FOutput.Write(Text);
}

void TCommandLine::Refuse(const std::string& Message) {
  // The first refusal wins, and any later conflict is dropped.
  if (FRefusal.empty()) FRefusal = Message;
}

void TCommandLine::AppendDeviceControl(const std::string& S) {
  // Pieces are joined with one space; FHasPiece decides, not emptiness, so an empty first piece
  // still gets a space after it.
  if (FHasPiece) FDeviceControl += ' ';
  FDeviceControl += S;
  FHasPiece = true;
}
