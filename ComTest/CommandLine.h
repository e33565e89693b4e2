// The parsed test: the command-line arguments, with the catalogue sections they name, turned
// into one record that the test run and the receiver only read.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ComTest/TestOutput.h"

/// The keywords in the order they are searched; a keyword's number is its position plus one.
extern const char* const Keywords[17];
/// Searched after those, so that an argument that was one of them keeps its meaning; numbered
/// on from 18.
extern const char* const LaterKeywords[17];

/// The line that follows the invalid commands of a run, once.
extern const char* const InvalidCommandsHint;

class TCommandLine {
public:
  /// Args: the program's arguments without its name. Reports what matches no keyword on
  /// Output; raises nothing of its own.
  explicit TCommandLine(const std::vector<std::string>& Args,
                        TTestOutput& Output = StdErrOutput());

  std::string FDeviceControl;
  std::string FTestName;
  std::int32_t FCount = 0;
  std::uint8_t FFirstByte = 0;
  std::uint8_t FLastByte = 0;
  bool FIsRange = false;
  bool FReadMode = false;
  bool FConsoleSend = true;
  bool FDefaults = false;
  bool FCheckErrors = false;
  bool FForceRTS = false;
  bool FForceCTS = false;
  bool FForceDTR = false;

  /// The device that an argument names: a path starting with /dev/ or a URL, as typed, or the
  /// plug, "loop" or "loop:OPTIONS" (the word in lower case); empty when none did.
  std::string FDevicePath;
  /// Every device named, in the order typed (FDevicePath is the first): several ports run the
  /// same test at once.
  std::vector<std::string> FDevicePaths;
  /// PAIR: the two devices named are the ends of a null-modem cable; each sends, and each
  /// receiver checks the other's stream.
  bool FPair = false;
  /// One step of SWEEP=: a rate, or a frame (data bits, parity, stop bits as the DCB has them).
  struct TSweepStep {
    std::string Name;  // as the table shows it: "BAUD=9600", "FRAME=7E1"
    std::uint32_t Baud = 0;  // a rate step; 0 for a frame step
    std::uint8_t DataBits = 0, Parity = 0, StopBits = 0;
  };
  /// SWEEP=BAUD:... or SWEEP=FRAME:...: what is swept ("BAUD", "FRAME"; empty: no sweep), and
  /// its steps in the order run.
  std::string FSweepKind;
  std::vector<TSweepStep> FSweep;
  /// The rates of SWEEP=BAUD:STANDARD, the usual ones from 300 to 4000000.
  static const std::vector<std::uint32_t>& StandardRates();
  /// The steps of a SWEEP= value (as after "SWEEP=", upper case); false for anything else.
  static bool ParseSweep(const std::string& Val, std::string& Kind, std::vector<TSweepStep>& Steps);
  /// The run has more than one port or step: several devices, PAIR or SWEEP.
  bool RunsSeveral() const { return FDevicePaths.size() > 1 || FPair || !FSweep.empty(); }
  /// A run of several as its result file names it: "sweep", "pair" or "ports".
  const char* RunKind() const { return !FSweep.empty() ? "sweep" : FPair ? "pair" : "ports"; }
  /// A pair checks its cable instead of sending data: its wiring (WIRES), or with RS485 how
  /// soon one end of the bus may answer the other.
  bool PairChecksCable() const { return FPair && (!FWires.empty() || FRs485); }
  /// STATS: a status line every this many seconds instead of the progress dots; 0: off.
  int FStatsInterval = 0;
  /// HEX: each fault found as a line with its offset, in place of its raw bytes.
  bool FHexFaults = false;
  /// Standard output carries the received data (or, verified, the wrong bytes); false for a
  /// port of a run of several, whose bytes could not be told apart there.
  bool FDataToStdOut = true;
  /// REPORT: where the result file goes, as typed; empty: none.
  std::string FReportPath;
  /// SEND=PRBSn: the pseudo-random sequence sent (7, 9, 15, 23 or 31); 0: none.
  int FPrbsOrder = 0;
  /// EXPECT=PRBSn or EXPECT=a,b in a read test: what arrives is checked against that pattern,
  /// found in the stream by itself. FExpectPrbs 0 with FExpectRange: the range First..Last.
  int FExpectPrbs = 0;
  bool FExpectRange = false;
  std::uint8_t FExpectFirst = 0, FExpectLast = 0;
  /// WIRES, WIRES=LOOP: a control-line test of what the port is wired to instead of a data
  /// test; the wiring expected ("LOOP"); empty: no wiring check.
  std::string FWires;
  /// INTLOOP: the UART's internal loop-back for the whole test.
  bool FIntLoop = false;
  /// TIME: a send or read test ends after this many seconds, as at its COUNT; 0: no limit.
  double FTimeLimit = 0;
  /// IDLE in a read test: the test ends once nothing has arrived for this many seconds; 0: never.
  double FIdleLimit = 0;
  /// COUNT was given, so that a test with a default of its own (LATENCY) can tell 0 from none.
  bool FCountGiven = false;
  /// LATENCY, LATENCY=n1,n2,...: a round-trip test instead of a data send, with frames of these
  /// sizes in bytes, in turn; empty: no latency test.
  std::vector<unsigned> FLatencySizes;
  /// WAIT with LATENCY: the seconds a frame gets to come back whole before it counts as lost.
  double FFrameTimeout = 1;
  /// LOWLATENCY: the driver's low-latency flag set for the run and put back at the close.
  bool FLowLatency = false;
  /// ECHO: a reflector: whatever arrives is written back unchanged, COUNT bytes (0: until
  /// stopped).
  bool FEcho = false;
  /// BREAK=ms: a break of that many milliseconds before the data; 0: none. BREAK=ms,SECONDS:
  /// also one every FBreakEvery seconds while the data is sent; 0: only the first.
  unsigned FBreakMs = 0;
  double FBreakEvery = 0;
  /// The longest break BREAK= takes, in milliseconds.
  static constexpr unsigned MaxBreakMs = 60000;
  /// The values of BREAK= (as after "BREAK="): ms from 1 to MaxBreakMs, then optionally a
  /// period in seconds (as TIME takes them) longer than the break. False for anything else,
  /// Ms and Every then unchanged.
  static bool ParseBreak(const std::string& Val, unsigned& Ms, double& Every);
  /// SLOWREAD: the receiver reads at most this many bytes a second; 0: as fast as they come.
  std::uint32_t FSlowRead = 0;
  /// RS485, RS485=BEFORE,AFTER[,HIGH|LOW]: the driver's RS-485 mode for the run, RTS switched
  /// around each transmission with these delays in milliseconds, on while sending (HIGH) or
  /// low while sending (LOW); put back at the close.
  bool FRs485 = false;
  unsigned FRs485BeforeMs = 0, FRs485AfterMs = 0;
  bool FRs485RtsOnSend = true;
  /// The longest RTS delay RS485 takes; drivers clamp to less (Linux's serial core to 100 ms).
  static constexpr unsigned MaxRs485DelayMs = 1000;
  /// The value of RS485= (as after "RS485=", upper case): two delays, each empty (0) or a whole
  /// number up to MaxRs485DelayMs, and optionally HIGH or LOW; false for anything else.
  static bool ParseRs485(const std::string& Val, unsigned& BeforeMs, unsigned& AfterMs, bool& RtsOnSend);
  /// The largest latency frame: a frame must fit the queues of any device it goes through.
  static constexpr unsigned MaxFrameSize = 4096;

  /// The round trips of each latency frame size: COUNT, 1000 when none was given; 0: until
  /// stopped.
  std::int64_t LatencyCount() const { return FCountGiven ? std::max<std::int32_t>(FCount, 0) : 1000; }

  /// What arrives is checked against a pattern found in the stream itself, not against what
  /// this run sent: a PRBS sent with ERR, or an EXPECT in a read test.
  bool ChecksStream() const {
    return FReadMode ? FExpectPrbs != 0 || FExpectRange : FCheckErrors && FPrbsOrder != 0;
  }
  /// The received bytes are checked, one way or the other.
  bool Verifies() const { return FCheckErrors || ChecksStream(); }

  /// Arguments reported as invalid commands; a run with any ends with exit code 1.
  int FInvalidCommands = 0;
  /// Of those, the ones typed on the command line itself: a test run then stops before any
  /// port is opened, as it would not be the test that was asked for. A catalogue's are skipped.
  int FTypedInvalid = 0;
  /// Why the test must not run at all (a second device, a section the catalogue lacks): the
  /// first such message, or empty. The port it would open is not the one the user chose.
  std::string FRefusal;

  /// The most text that the splices of one command line may bring in, each spliced entry
  /// counted with its length plus one. Refusing cycles is not enough: a section that names
  /// another twice, chained, doubles the work at every link. A TEST whose section does not fit
  /// in what is left is refused as an invalid command, and so is every TEST after it.
  static constexpr std::size_t MaxSpliceText = 32768;

  /// One test section in a chain of splices, linked to the one that spliced it (none: the
  /// command line did). The entries of one splice share their link, so that a deep chain costs
  /// one link per section, not a copy of the whole chain per entry.
  struct TChainLink {
    std::string Name;  // upper-cased, trimmed
    std::shared_ptr<const TChainLink> Parent;
  };
  /// An argument still to be processed, with the test sections whose splicing brought it in,
  /// so that a chain that comes back to a section is refused.
  struct TArgument {
    std::string Text;
    std::shared_ptr<const TChainLink> Chain;
    std::string Typed;  // as written, for the values that are paths
  };
  using TArgumentList = std::deque<TArgument>;

  /// The number of the first keyword (of Keywords, then LaterKeywords) that is a prefix of
  /// Arg, or 0; one of LaterKeywords only when Arg is it or goes on with '='. Val is Arg from
  /// the second character after the keyword on (the one right after it is skipped unseen),
  /// else empty.
  static int MatchKeyword(const std::string& Arg, std::string& Val);
  /// Sets FFirstByte, FLastByte and FIsRange from comma-separated values.
  void ParseBytes(const std::string& Val);
  /// One value: decimal, hexadecimal ($41, X41, 0x41) or a character ('A); 0 when it does not
  /// parse. The caller keeps the low 8 bits.
  static int ParseByte(const std::string& S);
  /// One value as ParseByte reads it, but only what reads as a value: an empty item (0), a
  /// digit, a number, 0x41, or ' and one character. False for what ParseByte would take as 0.
  static bool ReadByte(const std::string& S, int& Value);
  /// The seconds of TIME and IDLE: a decimal number above 0 ("2", "2.5", ".5"); false for
  /// anything else (a sign, an exponent, a blank), Seconds then unchanged.
  static bool ParseSeconds(const std::string& Val, double& Seconds);
  /// The frame sizes of LATENCY=n1,n2,...: whole numbers from 1 to MaxFrameSize; "" is one
  /// size of 1. False for anything else.
  static bool ParseFrameSizes(const std::string& Val, std::vector<unsigned>& Sizes);
  /// Puts a test section's entries but the first, upper-cased, directly behind Args' first
  /// item, each inserted at that same place, so that they are processed last entry first.
  static void InsertSectionValues(TArgumentList& Args, const std::vector<std::string>& Values,
                                  const std::shared_ptr<const TChainLink>& Chain);
  /// Appends S to FDeviceControl, after a single blank unless it is the first piece.
  void AppendDeviceControl(const std::string& S);

private:
  TTestOutput& FOutput;  // where invalid commands are reported
  void Parse(const std::vector<std::string>& Args);
  /// Why, when given, says what the keyword accepts. Kept for WriteInvalid, each line once
  /// with the times it came.
  void ReportInvalid(const std::string& Text, const std::string& Why = "");
  /// Writes the invalid commands kept, in the order first met; a repeated one with its count.
  void WriteInvalid();
  std::vector<std::pair<std::string, int>> FInvalidLines;
  std::map<std::string, std::size_t> FInvalidIndex;  // a line's place in FInvalidLines
  /// Why Val cannot be the values of a SEND or EXPECT (Kind), or empty when it can.
  static std::string BytesProblem(const std::string& Kind, const std::string& Val);
  /// TIME or IDLE: sets Limit from Arg's value, or reports Arg as invalid, saying what it takes.
  void ReadSeconds(const TArgument& Arg, const std::string& Val, const char* Keyword,
                   double& Limit);
  void Refuse(const std::string& Message);
  /// What a run of several ports, a pair or a sweep cannot do, refused.
  void RefuseWhatSeveralCannotDo();

  bool FHasPiece = false;  // an empty first piece still counts
  const TArgument* FCurrent = nullptr;  // the argument being processed, for where it came from
};
