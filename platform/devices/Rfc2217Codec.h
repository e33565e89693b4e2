// Telnet with the Com Port Control option (RFC 854, RFC 1143, RFC 2217) as bytes: what a client
// sends, and a decoder that takes apart what a server sends. No socket, thread or clock here, so
// that every byte a server could send can be fed to it in a test or a fuzzer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::rfc2217 {

// Telnet commands.
constexpr std::uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250,
                       GA = 249, NOP = 241, SE = 240;
// Telnet options.
constexpr std::uint8_t OptBinary = 0, OptEcho = 1, OptSuppressGoAhead = 3, OptComPort = 44;

/// The com port commands as a client sends them; a server answers with the code plus 100.
enum TComPortCommand : std::uint8_t {
  cpSignature = 0,
  cpSetBaudRate = 1,
  cpSetDataSize = 2,
  cpSetParity = 3,
  cpSetStopSize = 4,
  cpSetControl = 5,
  cpNotifyLineState = 6,
  cpNotifyModemState = 7,
  cpFlowControlSuspend = 8,
  cpFlowControlResume = 9,
  cpSetLineStateMask = 10,
  cpSetModemStateMask = 11,
  cpPurgeData = 12,
};
constexpr std::uint8_t ServerOffset = 100;

// SET-PARITY values.
constexpr std::uint8_t ParityRequest = 0, ParityNone = 1, ParityOdd = 2, ParityEven = 3,
                       ParityMark = 4, ParitySpace = 5;
// SET-STOPSIZE values.
constexpr std::uint8_t StopRequest = 0, StopOne = 1, StopTwo = 2, StopOneAndHalf = 3;
// SET-CONTROL values.
constexpr std::uint8_t ControlFlowRequest = 0, ControlFlowNone = 1, ControlFlowXonXoff = 2,
                       ControlFlowHardware = 3, ControlBreakRequest = 4, ControlBreakOn = 5,
                       ControlBreakOff = 6, ControlDtrRequest = 7, ControlDtrOn = 8,
                       ControlDtrOff = 9, ControlRtsRequest = 10, ControlRtsOn = 11,
                       ControlRtsOff = 12;
// PURGE-DATA values.
constexpr std::uint8_t PurgeReceive = 1, PurgeTransmit = 2, PurgeBoth = 3;
// NOTIFY-LINESTATE bits.
constexpr std::uint8_t LineOverrun = 0x02, LineParity = 0x04, LineFraming = 0x08,
                       LineBreak = 0x10;
// NOTIFY-MODEMSTATE bits.
constexpr std::uint8_t ModemCtsDelta = 0x01, ModemDsrDelta = 0x02, ModemRiTrailing = 0x04,
                       ModemDcdDelta = 0x08, ModemCts = 0x10, ModemDsr = 0x20, ModemRi = 0x40,
                       ModemDcd = 0x80;

/// Appends Data to Out as the data of a Telnet stream: every 0xFF doubled.
void EncodeTelnetData(const void* Data, std::size_t Count, std::string& Out);
/// Appends IAC Verb Option (Verb: WILL, WONT, DO or DONT).
void EncodeTelnetOption(std::uint8_t Verb, std::uint8_t Option, std::string& Out);
/// Appends IAC SB COM-PORT-OPTION Command Value IAC SE, with the value's 0xFF doubled.
void EncodeComPort(std::uint8_t Command, const std::uint8_t* Value, std::size_t Size,
                   std::string& Out);
/// A command with a one-byte value (all but SET-BAUDRATE and SIGNATURE).
void EncodeComPort(std::uint8_t Command, std::uint8_t Value, std::string& Out);
/// SET-BAUDRATE with Rate in network byte order; 0 asks for the current rate.
void EncodeBaudRate(std::uint32_t Rate, std::string& Out);

/// Something other than data that a server sent.
struct TTelnetEvent {
  enum TKind : std::uint8_t {
    ekOption,    // IAC Verb Option: Verb in Verb, the option in Option
    ekComPort,   // a com port subnegotiation: Command (the server's code less 100), Value
    ekCommand,   // another two-byte command (NOP, GA, BRK...): its code in Verb
    ekSubOption  // a subnegotiation of another option, or a com port one too long to hold or
                 // empty: the option in Option, the bytes after it in Value (none when too long)
  };
  TKind Kind = ekCommand;
  std::uint8_t Verb = 0;
  std::uint8_t Option = 0;
  std::uint8_t Command = 0;
  /// The value's bytes, undoubled; a SET-BAUDRATE answer's rate is BaudRateOf(Value).
  std::vector<std::uint8_t> Value;
  /// The number of data bytes the decoder had put out in this Feed before the event.
  std::size_t At = 0;
};

/// The rate in the first four bytes of Value (network byte order); 0 when shorter.
std::uint32_t BaudRateOf(const std::vector<std::uint8_t>& Value);

/// Takes a server's stream apart, a piece at a time, however it is split.
class TTelnetDecoder {
public:
  /// Decodes Count bytes of Data in place: the data bytes (undoubled) are moved to the front of
  /// Data, and their number is returned; what else came is in Events(), in the order it came.
  /// A sequence cut by the end of the piece is finished by the next Feed.
  std::size_t Feed(std::uint8_t* Data, std::size_t Count);
  /// The events of the last Feed.
  const std::vector<TTelnetEvent>& Events() const { return FEvents; }
  /// The memory held for a subnegotiation: never more than MaxSubnegotiation + 1 bytes,
  /// however long the one a server sends.
  std::size_t Held() const { return FSb.capacity(); }

  /// The longest value kept (after the option and the command byte); a longer one is skipped,
  /// reported as ekSubOption without its bytes.
  static constexpr std::size_t MaxSubnegotiation = 64;

private:
  enum TState : std::uint8_t { stData, stIac, stVerb, stSb, stSbData, stSbIac };
  TState FState = stData;
  std::uint8_t FVerb = 0;
  std::uint8_t FSbOption = 0;
  bool FSbTooLong = false;
  std::vector<std::uint8_t> FSb;  // the subnegotiation's bytes after its option, undoubled
  std::vector<TTelnetEvent> FEvents;
  void KeepSubnegotiationByte(std::uint8_t Byte);
  void FinishSubnegotiation(std::size_t At);
};

/// The client's side of the option negotiation (RFC 1143's Q method): it asks for BINARY and
/// SUPPRESS-GO-AHEAD both ways and offers COM-PORT-OPTION, agrees to those, refuses every other
/// option, and never answers a request that would change nothing (so no loop can start).
class TTelnetNegotiation {
public:
  /// What a client sends first: WILL and DO BINARY, WILL and DO SUPPRESS-GO-AHEAD, WILL
  /// COM-PORT-OPTION, less what the server has already turned on. Once only: a second Start
  /// sends nothing, so that what a server refused is not asked again.
  std::string Start();
  /// The answer to a server's IAC Verb Option (possibly empty).
  std::string Receive(std::uint8_t Verb, std::uint8_t Option);

  /// The server has agreed to COM-PORT-OPTION (DO COM-PORT-OPTION).
  bool ComPortAgreed() const;
  /// The server has refused COM-PORT-OPTION (DONT): it speaks no RFC 2217.
  bool ComPortRefused() const;
  /// No request of ours is still unanswered.
  bool Settled() const;
  /// BINARY both ways and SUPPRESS-GO-AHEAD both ways are on.
  bool AllAgreed() const;

private:
  enum TQ : std::uint8_t { qNo, qYes, qWantNo, qWantYes };
  struct TOption {
    TQ Us = qNo;   // our side: WILL
    TQ Him = qNo;  // the server's side: DO asked of it
    bool Refused = false;
  };
  TOption FOptions[256];
  bool FStarted = false;
  bool Wanted(std::uint8_t Option, bool OurSide) const;
};

/// The name of a com port command, as messages name it ("SET-BAUDRATE").
const char* ComPortCommandName(std::uint8_t Command);

}  // namespace platform::rfc2217
