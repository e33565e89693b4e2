// A network device: one TCP connection, a thread that receives from it, and for RFC 2217 the
// Telnet stream with the com port commands taken apart from the data.
#include "platform/devices/NetDevice.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Socket.h"
#include "platform/devices/RemoteAddress.h"
#include "platform/devices/Rfc2217Codec.h"

namespace platform {

namespace {

namespace rfc = rfc2217;
using TClock = std::chrono::steady_clock;

/// What a server answers, a slot for each setting (SET-CONTROL's values fall in four groups).
enum TAnswerSlot : int {
  asBaudRate, asDataSize, asParity, asStopSize, asFlow, asBreak, asDtr, asRts,
  asLineMask, asModemMask, asPurge, asCount
};

const char* const SlotNames[asCount] = {
    "SET-BAUDRATE", "SET-DATASIZE", "SET-PARITY", "SET-STOPSIZE", "SET-CONTROL (flow control)",
    "SET-CONTROL (BREAK)", "SET-CONTROL (DTR)", "SET-CONTROL (RTS)", "SET-LINESTATE-MASK",
    "SET-MODEMSTATE-MASK", "PURGE-DATA"};

/// The slot of a server's answer to Command with Value; asCount for none.
int SlotOf(std::uint8_t Command, std::uint8_t Value) {
  switch (Command) {
    case rfc::cpSetBaudRate: return asBaudRate;
    case rfc::cpSetDataSize: return asDataSize;
    case rfc::cpSetParity: return asParity;
    case rfc::cpSetStopSize: return asStopSize;
    case rfc::cpSetControl:
      if (Value <= rfc::ControlFlowHardware) return asFlow;
      if (Value <= rfc::ControlBreakOff) return asBreak;
      if (Value <= rfc::ControlDtrOff) return asDtr;
      if (Value <= rfc::ControlRtsOff) return asRts;
      return asCount;  // inbound flow control, which is never asked
    case rfc::cpSetLineStateMask: return asLineMask;
    case rfc::cpSetModemStateMask: return asModemMask;
    case rfc::cpPurgeData: return asPurge;
    default: return asCount;
  }
}

std::uint8_t ParityCode(BYTE Parity) {
  switch (Parity) {
    case ODDPARITY: return rfc::ParityOdd;
    case EVENPARITY: return rfc::ParityEven;
    case MARKPARITY: return rfc::ParityMark;
    case SPACEPARITY: return rfc::ParitySpace;
    default: return rfc::ParityNone;
  }
}

BYTE ParityOf(std::uint8_t Code, BYTE Otherwise) {
  switch (Code) {
    case rfc::ParityNone: return NOPARITY;
    case rfc::ParityOdd: return ODDPARITY;
    case rfc::ParityEven: return EVENPARITY;
    case rfc::ParityMark: return MARKPARITY;
    case rfc::ParitySpace: return SPACEPARITY;
    default: return Otherwise;
  }
}

std::uint8_t StopCode(BYTE StopBits) {
  return StopBits == TWOSTOPBITS    ? rfc::StopTwo
         : StopBits == ONE5STOPBITS ? rfc::StopOneAndHalf
                                    : rfc::StopOne;
}

BYTE StopBitsOf(std::uint8_t Code, BYTE Otherwise) {
  switch (Code) {
    case rfc::StopOne: return ONESTOPBIT;
    case rfc::StopTwo: return TWOSTOPBITS;
    case rfc::StopOneAndHalf: return ONE5STOPBITS;
    default: return Otherwise;
  }
}

std::uint8_t FlowCode(const TLineSettings& Line) {
  if (Line.CtsFlow) return rfc::ControlFlowHardware;
  if (Line.XonXoffOut || Line.XonXoffIn) return rfc::ControlFlowXonXoff;
  return rfc::ControlFlowNone;
}

/// Line with the flow control the server runs by Code.
void PutFlow(std::uint8_t Code, TLineSettings& Line) {
  if (Code < rfc::ControlFlowNone || Code > rfc::ControlFlowHardware) return;
  Line.CtsFlow = Code == rfc::ControlFlowHardware;
  Line.XonXoffOut = Line.XonXoffIn = Code == rfc::ControlFlowXonXoff;
}

/// The value a setting is asked with, as a message names it.
std::string Asked(int Slot, const TLineSettings& Line) {
  static const char* const Parities[] = {"none", "odd", "even", "mark", "space"};
  static const char* const Flows[] = {"", "none", "XON/XOFF", "RTS/CTS"};
  switch (Slot) {
    case asBaudRate: return std::to_string(Line.BaudRate) + " baud";
    case asDataSize: return std::to_string(Line.DataBits) + " data bits";
    case asParity: return std::string(Parities[Line.Parity <= 4 ? Line.Parity : 0]) + " parity";
    case asStopSize:
      return Line.StopBits == TWOSTOPBITS ? "2 stop bits"
             : Line.StopBits == ONE5STOPBITS ? "1.5 stop bits" : "1 stop bit";
    case asFlow: return Flows[FlowCode(Line)];
    default: return std::string();
  }
}

class TNetDevice : public TCommDevice {
public:
  TNetDevice(std::string Url, const TRemoteAddress& Address, std::unique_ptr<TSocket> Socket)
      : FUrl(std::move(Url)), FAddress(Address), FSocket(std::move(Socket)) {}
  ~TNetDevice() override {
    Close();
    if (FReader.joinable()) FReader.join();
  }

  /// Starts receiving; for RFC 2217 negotiates and reads the server's settings. Raises
  /// Exception when the server does not take part.
  void Start();

  bool GetLine(TLineSettings& Line) override {
    Line = FLine;
    return true;
  }
  bool SetLine(const TLineSettings& Line) override;
  bool GetProperties(COMMPROP& Prop) override {
    Prop = COMMPROP{};
    Prop.wPacketLength = sizeof(COMMPROP);
    Prop.wPacketVersion = 2;
    Prop.dwCurrentTxQueue = 65536;
    Prop.dwCurrentRxQueue = static_cast<DWORD>(InputLimit);
    // The network between: no line rate to hold the measured one to.
    Prop.dwProvSubType = PST_UNSPECIFIED;
    return true;
  }
  bool GetStatus(COMSTAT& Stat) override {
    std::lock_guard<std::mutex> Guard(FLock);
    Stat.Flags = 0;
    Stat.cbInQue = static_cast<DWORD>(Queued());
    Stat.cbOutQue = static_cast<DWORD>(FSocket->Unacknowledged());
    return true;
  }
  bool Purge(DWORD Flags) override;
  bool Escape(DWORD Func) override;
  /// SET-CONTROL break on or off, confirmed by the server; raw TCP has no line to break.
  bool SetBreak(bool On) override;
  bool Read(void* Buffer, DWORD Count, DWORD& Got) override;
  bool Write(const void* Buffer, DWORD Count, DWORD& Written) override;
  bool SetEventMask(DWORD) override {
    std::lock_guard<std::mutex> Guard(FLock);
    FCtsSeen = FCtsChanges;
    return true;
  }
  bool WaitCtsChange() override;
  bool WaitInput(DWORD Milliseconds) override;
  bool Drain() override;
  bool GetLineErrors(TLineErrorCounts& Counts) override;
  bool GetModemLines(DWORD& Lines) override;
  /// Over RFC 2217: the server confirmed every DTR and RTS that SetLine sent (ser2net in front of
  /// a pty answers neither); none before the first SetLine. Raw TCP has none.
  bool HasModemLines() override;
  void Close() override {
    {
      std::lock_guard<std::mutex> Guard(FLock);
      FClosed = true;
    }
    FChange.notify_all();
    FSocket->Shutdown();
  }
  std::string Remark() override;

private:
  /// The most the receiving thread holds for a reader that does not keep up; beyond it the
  /// connection's own flow control holds the server.
  static constexpr std::size_t InputLimit = 256 * 1024;

  void Receive();
  void Take(const rfc::TTelnetEvent& Event);  // FLock held
  /// Puts into FLine what the server answered in the slots of Fresh.
  void TakeAnswers(const bool (&Fresh)[asCount]);
  std::size_t Queued() const { return FInput.size() - FInputStart; }  // FLock held
  /// Sends Count bytes of Data (control or data, encoded) and whatever replies the receiving
  /// thread left.
  bool Send(const void* Data, std::size_t Count);
  bool Send(const std::string& Bytes) { return Send(Bytes.data(), Bytes.size()); }
  /// Sends the negotiation's replies that wait; FSendLock held.
  bool SendReplies();
  /// Records that the connection has ended, and how: Code 0 for the server's close, else the
  /// error of the call that found it. FLock held.
  void Lose(DWORD Code);
  /// Sends Commands and waits for the answers in the slots of Wanted, within the time-out in
  /// all; false with the last error naming the first unanswered setting (Line: what was
  /// asked). Fresh, when given, tells which slots were answered during this call.
  bool Ask(const std::string& Commands, const std::vector<int>& Wanted,
           const TLineSettings* Line = nullptr, bool (*Fresh)[asCount] = nullptr);
  /// The error of a device whose connection has ended, or of a closed one.
  bool FailGone() {  // FLock held
    if (FGoneCode == 0) {
      SetLastErrorWithContext(ErrorOperationAborted, FUrl);
    } else {
      SetLastErrorWithContext(FGoneCode, FUrl);
      if (!FGoneAdvice.empty()) SetLastErrorAdvice(FGoneAdvice);
    }
    return false;
  }
  bool Ended() const { return FClosed || FGoneCode != 0; }  // FLock held
  bool LinesConfirmed() const {  // FLock held
    return FAnswers[asDtr] + FAnswers[asRts] >= FLinesAsked;
  }
  /// The device as it is written to wait longer for the server (its only option is the wait).
  std::string LongerWait() const { return FUrl.substr(0, FUrl.find('?')) + "?timeout=SECONDS"; }
  TClock::time_point Deadline() const {
    return TClock::now() + std::chrono::milliseconds(FAddress.TimeoutMilliseconds);
  }

  const std::string FUrl;
  const TRemoteAddress FAddress;
  const std::unique_ptr<TSocket> FSocket;
  std::thread FReader;

  // Shared with the receiving thread: all under FLock, changes told through FChange.
  mutable std::mutex FLock;
  std::condition_variable FChange;
  std::vector<std::uint8_t> FInput;
  std::size_t FInputStart = 0;
  bool FClosed = false;
  DWORD FGoneCode = 0;
  DWORD FGoneCause = 0;  // the error that ended it, as Lose was told
  std::string FGoneAdvice;
  rfc::TTelnetNegotiation FNegotiation;
  std::string FReplies;  // the negotiation's answers, not sent yet
  unsigned FAnswers[asCount] = {};
  std::uint8_t FAnswerValues[asCount] = {};  // each answer's value; the rate's is apart
  std::uint32_t FAnsweredRate = 0;
  bool FModemKnown = false;
  std::uint8_t FModem = 0;
  unsigned FCtsChanges = 0, FCtsSeen = 0;
  bool FLineStateKnown = false;
  TLineErrorCounts FLineErrors{};
  bool FSuspended = false;

  // Sending: one at a time, data or control.
  std::mutex FSendLock;
  std::string FEncoded;  // the writer's buffer (the sender's thread only)

  // The main thread's.
  TLineSettings FLine;
  bool FLinesSent = false;
  unsigned FLinesAsked = 0;  // DTR and RTS answers expected so far
};

void TNetDevice::Start() {
  if (FAddress.ComPortControl) {
    std::lock_guard<std::mutex> Guard(FLock);
    FReplies = FNegotiation.Start();
  }
  FReader = std::thread([this] { Receive(); });
  if (!FAddress.ComPortControl) return;
  Send(std::string());
  {
    std::unique_lock<std::mutex> Guard(FLock);
    const auto Until = Deadline();
    FChange.wait_until(Guard, Until, [this] {
      return Ended() || FNegotiation.ComPortAgreed() || FNegotiation.ComPortRefused();
    });
    if (FGoneCode != 0)
      throw Exception(FUrl + ": the server closed the connection while the Telnet options were "
                      "negotiated: is it an RFC 2217 server?\r\n");
    if (FNegotiation.ComPortRefused())
      throw Exception(FUrl + ": the server refuses the com port option: it speaks Telnet without "
                      "RFC 2217 (a raw TCP port is socket://HOST:PORT)\r\n");
    if (!FNegotiation.ComPortAgreed())
      throw Exception(FUrl + ": the server did not agree to the com port option within " +
                      SecondsText(FAddress.TimeoutMilliseconds) +
                      " s: is it an RFC 2217 server? A longer wait: " + LongerWait() + "\r\n");
  }
  // The server's settings, as a tty's are read at its open: what the port runs until set.
  std::string Out;
  rfc::EncodeComPort(rfc::cpSetLineStateMask,
                     rfc::LineOverrun | rfc::LineParity | rfc::LineFraming | rfc::LineBreak, Out);
  rfc::EncodeComPort(rfc::cpSetModemStateMask, 0xFF, Out);
  rfc::EncodeBaudRate(0, Out);
  rfc::EncodeComPort(rfc::cpSetDataSize, 0, Out);
  rfc::EncodeComPort(rfc::cpSetParity, rfc::ParityRequest, Out);
  rfc::EncodeComPort(rfc::cpSetStopSize, rfc::StopRequest, Out);
  rfc::EncodeComPort(rfc::cpSetControl, rfc::ControlFlowRequest, Out);
  bool Fresh[asCount] = {};
  if (!Ask(Out, {asBaudRate, asDataSize, asParity, asStopSize, asFlow}, nullptr, &Fresh))
    RaiseLastOSError();
  TakeAnswers(Fresh);
}

void TNetDevice::TakeAnswers(const bool (&Fresh)[asCount]) {
  std::lock_guard<std::mutex> Guard(FLock);
  if (Fresh[asBaudRate]) FLine.BaudRate = FAnsweredRate;
  if (Fresh[asDataSize]) FLine.DataBits = FAnswerValues[asDataSize];
  if (Fresh[asParity]) FLine.Parity = ParityOf(FAnswerValues[asParity], FLine.Parity);
  if (Fresh[asStopSize]) FLine.StopBits = StopBitsOf(FAnswerValues[asStopSize], FLine.StopBits);
  if (Fresh[asFlow]) PutFlow(FAnswerValues[asFlow], FLine);
}

void TNetDevice::Receive() {
  std::vector<std::uint8_t> Buffer(64 * 1024);
  rfc::TTelnetDecoder Decoder;
  for (;;) {
    const long N = FSocket->Receive(Buffer.data(), Buffer.size());
    if (N <= 0) {
      const DWORD Code = N == 0 ? 0 : GetLastError();
      {
        std::lock_guard<std::mutex> Guard(FLock);
        Lose(Code);
      }
      FChange.notify_all();
      return;
    }
    std::size_t Data = static_cast<std::size_t>(N);
    if (FAddress.ComPortControl) Data = Decoder.Feed(Buffer.data(), Data);
    bool Reply = false;
    {
      std::unique_lock<std::mutex> Guard(FLock);
      if (Data > 0) {
        FChange.wait(Guard, [this] { return FClosed || Queued() < InputLimit; });
        if (FClosed) return;
        if (FInputStart > 0 && FInputStart >= FInput.size() / 2) {
          FInput.erase(FInput.begin(), FInput.begin() + static_cast<std::ptrdiff_t>(FInputStart));
          FInputStart = 0;
        }
        FInput.insert(FInput.end(), Buffer.begin(), Buffer.begin() + static_cast<std::ptrdiff_t>(Data));
      }
      if (FAddress.ComPortControl)
        for (const rfc::TTelnetEvent& Event : Decoder.Events()) Take(Event);
      Reply = !FReplies.empty();
    }
    FChange.notify_all();
    // Never waits for a writer: the server may be waiting for this thread to read.
    if (Reply && FSendLock.try_lock()) {
      SendReplies();
      FSendLock.unlock();
    }
  }
}

void TNetDevice::Take(const rfc::TTelnetEvent& Event) {
  if (Event.Kind == rfc::TTelnetEvent::ekOption) {
    FReplies += FNegotiation.Receive(Event.Verb, Event.Option);
    return;
  }
  if (Event.Kind != rfc::TTelnetEvent::ekComPort) return;
  const std::uint8_t Value = Event.Value.empty() ? 0 : Event.Value[0];
  switch (Event.Command) {
    case rfc::cpNotifyLineState:
      FLineStateKnown = true;
      if (Value & rfc::LineFraming) ++FLineErrors.Frame;
      if (Value & rfc::LineParity) ++FLineErrors.Parity;
      if (Value & rfc::LineOverrun) ++FLineErrors.Overrun;
      if (Value & rfc::LineBreak) ++FLineErrors.Break;
      return;
    case rfc::cpNotifyModemState:
      if ((Value & rfc::ModemCtsDelta) || (FModemKnown && ((Value ^ FModem) & rfc::ModemCts)))
        ++FCtsChanges;
      FModemKnown = true;
      FModem = Value;
      return;
    case rfc::cpFlowControlSuspend: FSuspended = true; return;
    case rfc::cpFlowControlResume: FSuspended = false; return;
    default: break;
  }
  const int Slot = SlotOf(Event.Command, Value);
  if (Slot == asCount) return;
  if (Slot == asBaudRate) FAnsweredRate = rfc::BaudRateOf(Event.Value);
  FAnswerValues[Slot] = Value;
  ++FAnswers[Slot];
  if (Slot == asLineMask) FLineStateKnown = true;
}

void TNetDevice::Lose(DWORD Code) {
  // The kernel tells why a connection failed once, to whichever call comes first; the others
  // then find it closed or broken. The first word stands, but a time-out is the reason.
  if (FGoneCode != 0 && (FGoneCause == ErrorTimedOut || Code != ErrorTimedOut)) return;
  FGoneCause = Code;
  FGoneCode = ErrorConnectionLost;
  if (Code == 0)
    FGoneAdvice = "The server closed the connection.";
  else if (Code == ErrorTimedOut)
    FGoneAdvice = "Nothing was acknowledged for " + SecondsText(FAddress.TimeoutMilliseconds) +
                  " s: the network or the server has gone silent.";
  else
    FGoneAdvice = "The connection failed: " + SysErrorMessage(Code) + ".";
}

bool TNetDevice::SendReplies() {
  std::string Replies;
  {
    std::lock_guard<std::mutex> Guard(FLock);
    Replies.swap(FReplies);
  }
  return Replies.empty() || FSocket->SendAll(Replies.data(), Replies.size());
}

bool TNetDevice::Send(const void* Data, std::size_t Count) {
  std::lock_guard<std::mutex> Guard(FSendLock);
  if (!SendReplies()) return false;
  if (Count > 0 && !FSocket->SendAll(Data, Count)) return false;
  // What the receiving thread left while this send held the connection.
  return SendReplies();
}

bool TNetDevice::Ask(const std::string& Commands, const std::vector<int>& Wanted,
                     const TLineSettings* Line, bool (*Fresh)[asCount]) {
  unsigned Before[asCount];
  {
    std::lock_guard<std::mutex> Guard(FLock);
    std::memcpy(Before, FAnswers, sizeof Before);
  }
  if (!Send(Commands)) {
    std::lock_guard<std::mutex> Guard(FLock);
    if (FGoneCode != 0) return FailGone();
    SetLastErrorWithContext(GetLastError(), FUrl);
    return false;
  }
  std::unique_lock<std::mutex> Guard(FLock);
  const auto Answered = [&] {
    for (int Slot : Wanted)
      if (FAnswers[Slot] == Before[Slot]) return false;
    return true;
  };
  FChange.wait_until(Guard, Deadline(), [&] { return Ended() || Answered(); });
  if (Fresh)
    for (int Slot = 0; Slot < asCount; ++Slot) (*Fresh)[Slot] = FAnswers[Slot] != Before[Slot];
  if (Answered()) return true;
  if (Ended()) return FailGone();
  for (int Slot : Wanted)
    if (FAnswers[Slot] == Before[Slot]) {
      const std::string What = Line ? Asked(Slot, *Line) : std::string();
      SetLastErrorWithContext(ErrorTimedOut, FUrl);
      SetLastErrorAdvice("The server did not answer " + std::string(SlotNames[Slot]) +
                         (What.empty() ? "" : " (" + What + ")") +
                         " within " + SecondsText(FAddress.TimeoutMilliseconds) +
                         " s; a longer wait: " + LongerWait());
      break;
    }
  return false;
}

bool TNetDevice::SetLine(const TLineSettings& Line) {
  // Refused here: 0 is how RFC 2217 asks a server for its setting, and a value beyond the
  // protocol's would reach the server as another one.
  if (Line.BaudRate == 0 || Line.DataBits < 5 || Line.DataBits > 8 || Line.Parity > SPACEPARITY ||
      Line.StopBits > TWOSTOPBITS) {
    SetLastErrorWithContext(ErrorInvalidParameter, FUrl);
    return false;
  }
  if (!FAddress.ComPortControl) {  // nothing can be sent: what was asked is only kept
    FLine = Line;
    return true;
  }
  std::string Out;
  // The modem lines first and unconfirmed: a server whose port has none does not answer them,
  // and the settings' answers, which come after theirs, bound the wait.
  const bool DtrOn = Line.Dtr != DTR_CONTROL_DISABLE;
  const bool RtsOn = Line.Rts == RTS_CONTROL_ENABLE;
  if (!FLinesSent || DtrOn != (FLine.Dtr != DTR_CONTROL_DISABLE)) {
    rfc::EncodeComPort(rfc::cpSetControl, DtrOn ? rfc::ControlDtrOn : rfc::ControlDtrOff, Out);
    ++FLinesAsked;
  }
  if (Line.Rts != RTS_CONTROL_HANDSHAKE &&
      (!FLinesSent || RtsOn != (FLine.Rts == RTS_CONTROL_ENABLE))) {
    rfc::EncodeComPort(rfc::cpSetControl, RtsOn ? rfc::ControlRtsOn : rfc::ControlRtsOff, Out);
    ++FLinesAsked;
  }
  FLinesSent = true;
  rfc::EncodeBaudRate(Line.BaudRate, Out);
  rfc::EncodeComPort(rfc::cpSetDataSize, Line.DataBits, Out);
  rfc::EncodeComPort(rfc::cpSetParity, ParityCode(Line.Parity), Out);
  rfc::EncodeComPort(rfc::cpSetStopSize, StopCode(Line.StopBits), Out);
  rfc::EncodeComPort(rfc::cpSetControl, FlowCode(Line), Out);
  FLine = Line;
  bool Fresh[asCount] = {};
  const bool Ok = Ask(Out, {asBaudRate, asDataSize, asParity, asStopSize, asFlow}, &Line, &Fresh);
  TakeAnswers(Fresh);  // what it did not answer stays as asked
  if (!Ok) return false;
  TLineSettings Kept = FLine;
  Kept.BaudRate = Line.BaudRate;  // a rate the server rounds is judged by its tolerance
  if (!(Kept == Line)) {
    SetLastErrorWithContext(ErrorInvalidParameter, FUrl);
    SetLastErrorAdvice("The server runs other settings than those asked.");
    return false;
  }
  return true;
}

bool TNetDevice::Purge(DWORD Flags) {
  const bool Out = Flags & (PURGE_TXABORT | PURGE_TXCLEAR);
  const bool In = Flags & PURGE_RXCLEAR;
  if (!Out && !In) return true;
  if (In) {
    std::lock_guard<std::mutex> Guard(FLock);
    FInput.clear();
    FInputStart = 0;
  }
  FChange.notify_all();
  if (!FAddress.ComPortControl) return true;
  std::string Command;
  rfc::EncodeComPort(rfc::cpPurgeData,
                     Out && In ? rfc::PurgeBoth : In ? rfc::PurgeReceive : rfc::PurgeTransmit,
                     Command);
  if (Send(Command)) return true;
  std::lock_guard<std::mutex> Guard(FLock);
  return FailGone();
}

bool TNetDevice::Escape(DWORD Func) {
  if (!FAddress.ComPortControl) {
    SetLastErrorWithContext(ErrorNotSupported, FUrl);
    return false;
  }
  std::uint8_t Value;
  switch (Func) {
    case SETRTS: Value = rfc::ControlRtsOn; break;
    case CLRRTS: Value = rfc::ControlRtsOff; break;
    case SETDTR: Value = rfc::ControlDtrOn; break;
    case CLRDTR: Value = rfc::ControlDtrOff; break;
    default: SetLastErrorWithContext(ErrorInvalidParameter, FUrl); return false;
  }
  std::string Command;
  rfc::EncodeComPort(rfc::cpSetControl, Value, Command);
  const int Slot = SlotOf(rfc::cpSetControl, Value);
  if (Ask(Command, {Slot})) return true;
  if (GetLastError() == ErrorTimedOut)
    SetLastErrorAdvice(std::string("The server did not confirm ") +
                       (Slot == asRts ? "RTS" : "DTR") + " within " +
                       SecondsText(FAddress.TimeoutMilliseconds) + " s; a longer wait: " + LongerWait());
  return false;
}

bool TNetDevice::SetBreak(bool On) {
  if (!FAddress.ComPortControl) {
    SetLastErrorWithContext(ErrorNotSupported, FUrl);
    return false;
  }
  std::string Command;
  const std::uint8_t Value = On ? rfc::ControlBreakOn : rfc::ControlBreakOff;
  rfc::EncodeComPort(rfc::cpSetControl, Value, Command);
  if (Ask(Command, {SlotOf(rfc::cpSetControl, Value)})) return true;
  if (GetLastError() == ErrorTimedOut)
    SetLastErrorAdvice("The server did not confirm the break within " +
                       SecondsText(FAddress.TimeoutMilliseconds) + " s.");
  return false;
}

bool TNetDevice::Read(void* Buffer, DWORD Count, DWORD& Got) {
  std::unique_lock<std::mutex> Guard(FLock);
  const std::size_t N = std::min<std::size_t>(Count, Queued());
  if (N == 0) {
    Got = 0;
    if (Ended()) return FailGone();
    return true;
  }
  std::memcpy(Buffer, FInput.data() + FInputStart, N);
  FInputStart += N;
  if (FInputStart == FInput.size()) {
    FInput.clear();
    FInputStart = 0;
  }
  Got = static_cast<DWORD>(N);
  const bool WasFull = Queued() + N >= InputLimit;
  Guard.unlock();
  if (WasFull) FChange.notify_all();
  return true;
}

bool TNetDevice::Write(const void* Buffer, DWORD Count, DWORD& Written) {
  Written = 0;
  {
    // The server asked for a pause (FLOWCONTROL-SUSPEND): its port cannot take more now.
    std::unique_lock<std::mutex> Guard(FLock);
    FChange.wait(Guard, [this] { return Ended() || !FSuspended; });
    if (Ended()) return FailGone();
  }
  bool Sent;
  if (FAddress.ComPortControl) {
    FEncoded.clear();
    rfc::EncodeTelnetData(Buffer, Count, FEncoded);
    Sent = Send(FEncoded);
  } else {
    Sent = Send(Buffer, Count);  // raw TCP: the bytes as they are
  }
  if (!Sent) {
    const DWORD Code = GetLastError();
    std::unique_lock<std::mutex> Guard(FLock);
    // The receiving thread ends too, with the reason when the kernel told it first: a moment
    // for its word, which a broken pipe here would otherwise hide.
    if (Code != ErrorTimedOut)
      FChange.wait_for(Guard, std::chrono::milliseconds(200), [this] { return Ended(); });
    if (!FClosed) Lose(Code);
    return FailGone();
  }
  Written = Count;
  return true;
}

bool TNetDevice::WaitCtsChange() {
  std::unique_lock<std::mutex> Guard(FLock);
  FChange.wait(Guard, [this] { return Ended() || FCtsChanges != FCtsSeen; });
  if (FCtsChanges == FCtsSeen) return FailGone();
  FCtsSeen = FCtsChanges;
  return true;
}

bool TNetDevice::WaitInput(DWORD Milliseconds) {
  std::unique_lock<std::mutex> Guard(FLock);
  const auto Ready = [this] { return Ended() || Queued() > 0; };
  if (Milliseconds > 0x7FFFFFFF)  // for ever, as a tty takes it
    FChange.wait(Guard, Ready);
  else
    FChange.wait_for(Guard, std::chrono::milliseconds(Milliseconds), Ready);
  if (Queued() > 0) return true;
  if (Ended()) return FailGone();
  SetLastErrorWithContext(ErrorTimedOut, FUrl);
  return false;
}

bool TNetDevice::Drain() {
  // Left the device: acknowledged by the server, which is as far as the connection can tell.
  std::unique_lock<std::mutex> Guard(FLock);
  while (!Ended()) {
    if (FSocket->Unacknowledged() == 0) return true;
    FChange.wait_for(Guard, std::chrono::milliseconds(1));
  }
  return FailGone();
}

bool TNetDevice::GetLineErrors(TLineErrorCounts& Counts) {
  std::lock_guard<std::mutex> Guard(FLock);
  if (!FLineStateKnown) {
    SetLastErrorWithContext(ErrorNotSupported, FUrl);
    return false;
  }
  Counts = FLineErrors;
  return true;
}

bool TNetDevice::GetModemLines(DWORD& Lines) {
  std::lock_guard<std::mutex> Guard(FLock);
  if (!FModemKnown) {
    SetLastErrorWithContext(ErrorNotSupported, FUrl);
    return false;
  }
  Lines = (FModem & rfc::ModemCts ? MS_CTS_ON : 0) | (FModem & rfc::ModemDsr ? MS_DSR_ON : 0) |
          (FModem & rfc::ModemRi ? MS_RING_ON : 0) | (FModem & rfc::ModemDcd ? MS_RLSD_ON : 0);
  return true;
}

bool TNetDevice::HasModemLines() {
  std::lock_guard<std::mutex> Guard(FLock);
  if (Ended()) return FailGone();
  if (FAddress.ComPortControl && FLinesAsked > 0 && LinesConfirmed()) return true;
  SetLastErrorWithContext(ErrorNotSupported, FUrl);
  return false;
}

std::string TNetDevice::Remark() {
  if (!FAddress.ComPortControl)
    return "Line settings:   the server's (socket:// sends none; shown is what was asked)\r\n";
  std::lock_guard<std::mutex> Guard(FLock);
  if (LinesConfirmed()) return std::string();
  return "DTR and RTS:     not confirmed by the server (its port may have no modem lines)\r\n";
}

}  // namespace

std::unique_ptr<TCommDevice> OpenNetDevice(const std::string& Url) {
  TRemoteAddress Address;
  if (const std::string Problem = ParseRemoteAddress(Url, Address); !Problem.empty())
    throw Exception("Invalid device " + Url + ": " + Problem + "\r\n");
  std::string Problem;
  std::unique_ptr<TSocket> Socket = TSocket::Connect(
      Address.Host, Address.Port, Address.TimeoutMilliseconds, Address.TimeoutMilliseconds, Problem);
  if (!Socket) throw Exception("Cannot connect to " + Url + ": " + Problem + "\r\n");
  auto Device = std::make_unique<TNetDevice>(Url, Address, std::move(Socket));
  Device->Start();
  return Device;
}

}  // namespace platform
