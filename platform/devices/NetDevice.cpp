// A network device: one TCP connection, a thread that receives from it, and for RFC 2217 the
// Telnet stream with the com port commands taken apart from the data.
#include "platform/devices/NetDevice.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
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

/// The size of a well-formed answer's value to Command.
std::size_t ValueSize(std::uint8_t Command) { return Command == rfc::cpSetBaudRate ? 4 : 1; }

/// What a server said as text, for a message: printable ASCII as it is, its line ends at the
/// end dropped, every other byte escaped, and no more than MaxHeard bytes of it.
constexpr std::size_t MaxHeard = 160;
std::string Printable(const std::string& Heard) {
  std::size_t End = Heard.size();
  while (End > 0 && (Heard[End - 1] == '\r' || Heard[End - 1] == '\n' || Heard[End - 1] == ' '))
    --End;
  std::string Text;
  for (std::size_t I = 0; I < End && I < MaxHeard; ++I) {
    const unsigned char C = static_cast<unsigned char>(Heard[I]);
    if (C == '"' || C == '\\') {
      Text += '\\';
      Text += static_cast<char>(C);
    } else if (C >= ' ' && C < 0x7F) {
      Text += static_cast<char>(C);
    } else if (C == '\r' || C == '\n' || C == '\t') {
      Text += C == '\r' ? "\\r" : C == '\n' ? "\\n" : "\\t";
    } else {
      char Hex[8];
      std::snprintf(Hex, sizeof Hex, "\\x%02X", C);
      Text += Hex;
    }
  }
  if (End > MaxHeard) Text += "...";
  return Text;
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
    if (FWatch.joinable()) FWatch.join();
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
    // The network between: no line rate to hold the measured one to, and a drain that says
    // only that the server has the bytes.
    Prop.dwProvSubType = PST_NETWORK_BRIDGE;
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
  /// Ends the connection once data has waited unacknowledged for the time-out: the system's
  /// own time-out checks at its probes, which back off, and so ends it up to seconds late.
  void Watch();
  void Take(const rfc::TTelnetEvent& Event);  // FLock held
  /// Keeps Count data bytes that came, or drops them while a purge is awaited. FLock held.
  void Keep(const std::uint8_t* Data, std::size_t Count);
  /// Empties the input and asks the server to purge (PURGE-DATA with Value); with its receive
  /// side, the input is dropped until the answer comes, which is waited for a while.
  bool AskPurge(std::uint8_t Value);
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
      if (!Said().empty())
        SetLastErrorAdvice("The server closed the connection, saying \"" + Said() + "\".");
      else if (!FGoneAdvice.empty())
        SetLastErrorAdvice(FGoneAdvice);
    }
    return false;
  }
  /// What the server said before it closed a connection whose settings never took: ser2net's
  /// "Port already in use", say. Empty when it said nothing, or the test had begun. FLock held.
  std::string Said() const {
    return FSettled || FGoneCause == ErrorTimedOut || FGoneCode == 0 ? std::string()
                                                                     : Printable(FHeard);
  }
  /// A send that failed: the receiving thread ends too, with the reason when the kernel told it
  /// first, and with what the server said before it closed. FLock held through Guard.
  bool FailSend(DWORD Code, std::unique_lock<std::mutex>& Guard) {
    if (Code != ErrorTimedOut)
      FChange.wait_for(Guard, std::chrono::milliseconds(200), [this] { return Ended(); });
    if (!FClosed) Lose(Code);
    return FailGone();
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
  std::thread FWatch;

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
  std::string FMalformed;  // what was wrong with an answer, for the wait that wants it
  unsigned FPurgesAwaited = 0;  // receive purges asked and not answered: input is dropped
  std::string FHeard;  // the first data bytes, while the settings have not taken yet
  bool FSettled = false;  // the settings have taken once: data is the test's
  /// How long a purge's answer is waited for, set once at the start: a server that does not
  /// answer PURGE-DATA (gensio's gensiot) must not hold up each purge for the whole time-out.
  DWORD FPurgeWaitMilliseconds = 0;
  bool FPurgeUnanswered = false;  // the server let one go unanswered: the rest are not awaited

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
  FSettled = !FAddress.ComPortControl;  // raw TCP has no settings to wait for: all is data
  FReader = std::thread([this] { Receive(); });
  FWatch = std::thread([this] { Watch(); });
  if (!FAddress.ComPortControl) return;
  Send(std::string());
  {
    std::unique_lock<std::mutex> Guard(FLock);
    const auto Until = Deadline();
    FChange.wait_until(Guard, Until, [this] {
      return Ended() || FNegotiation.ComPortAgreed() || FNegotiation.ComPortRefused();
    });
    if (FGoneCode != 0) {
      // A server that turns the client away says why, as data, before it closes.
      if (!Said().empty())
        throw Exception(FUrl + ": the server closed the connection, saying \"" + Said() + "\"\r\n");
      throw Exception(FUrl + ": the server closed the connection while the Telnet options were "
                      "negotiated: is it an RFC 2217 server?\r\n");
    }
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
  const auto Asked = TClock::now();
  if (!Ask(Out, {asBaudRate, asDataSize, asParity, asStopSize, asFlow}, nullptr, &Fresh)) {
    std::lock_guard<std::mutex> Guard(FLock);
    if (Ended() && !Said().empty())
      throw Exception(FUrl + ": the server closed the connection, saying \"" + Said() + "\"\r\n");
    RaiseLastOSError();
  }
  TakeAnswers(Fresh);
  // A few of the round trips the answers took, however quick the server; never the time-out.
  const auto RoundTrip =
      std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - Asked).count();
  FPurgeWaitMilliseconds = static_cast<DWORD>(
      std::min<long long>(FAddress.TimeoutMilliseconds, 250 + 4 * RoundTrip));
}

void TNetDevice::Watch() {
  std::uint64_t Acked = 0;
  if (!FSocket->Acknowledged(Acked)) return;  // the system's own time-out is all there is
  const auto Tick = std::chrono::milliseconds(std::clamp<DWORD>(FAddress.TimeoutMilliseconds / 20, 5, 100));
  const auto Silence = std::chrono::milliseconds(FAddress.TimeoutMilliseconds);
  auto Since = TClock::now();
  std::unique_lock<std::mutex> Guard(FLock);
  while (!FChange.wait_for(Guard, Tick, [this] { return Ended(); })) {
    std::uint64_t Now = 0;
    if (!FSocket->Acknowledged(Now)) return;
    if (Now != Acked || FSocket->Unacknowledged() == 0) {
      Acked = Now;
      Since = TClock::now();
      continue;
    }
    if (TClock::now() - Since < Silence) continue;
    Lose(ErrorTimedOut);
    Guard.unlock();
    FChange.notify_all();
    FSocket->Shutdown();  // the sender blocked in the connection fails now
    return;
  }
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
      }
      // The data in its place among the answers: what came before a purge's answer is dropped.
      std::size_t Kept = 0;
      if (FAddress.ComPortControl)
        for (const rfc::TTelnetEvent& Event : Decoder.Events()) {
          Keep(Buffer.data() + Kept, Event.At - Kept);
          Kept = Event.At;
          Take(Event);
        }
      Keep(Buffer.data() + Kept, Data - Kept);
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

void TNetDevice::Keep(const std::uint8_t* Data, std::size_t Count) {
  if (Count == 0 || FPurgesAwaited > 0) return;
  if (!FSettled && FHeard.size() <= MaxHeard)
    FHeard.append(reinterpret_cast<const char*>(Data), std::min(Count, MaxHeard + 1 - FHeard.size()));
  FInput.insert(FInput.end(), Data, Data + Count);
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
  if (Event.Value.size() != ValueSize(Event.Command)) {
    // Not taken as an answer: a rate read from two bytes would be some other rate.
    if (FMalformed.empty())
      FMalformed = "The server's answer to " + std::string(rfc::ComPortCommandName(Event.Command)) +
                   " is malformed: " + std::to_string(Event.Value.size()) + " byte" +
                   (Event.Value.size() == 1 ? "" : "s") + " where " +
                   std::to_string(ValueSize(Event.Command)) + (ValueSize(Event.Command) == 1 ? " is" : " are") +
                   " due.";
    return;
  }
  if (Slot == asPurge && FPurgesAwaited > 0 && (Value == rfc::PurgeReceive || Value == rfc::PurgeBoth))
    --FPurgesAwaited;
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
  // The silence is the cause, and the code says so; a close or a reset is the connection lost.
  FGoneCode = Code == ErrorTimedOut ? ErrorTimedOut : ErrorConnectionLost;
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
    const DWORD Code = GetLastError();
    std::unique_lock<std::mutex> Guard(FLock);
    return FailSend(Code, Guard);
  }
  std::unique_lock<std::mutex> Guard(FLock);
  const auto Answered = [&] {
    for (int Slot : Wanted)
      if (FAnswers[Slot] == Before[Slot]) return false;
    return true;
  };
  FChange.wait_until(Guard, Deadline(), [&] { return Ended() || Answered() || !FMalformed.empty(); });
  if (Fresh)
    for (int Slot = 0; Slot < asCount; ++Slot) (*Fresh)[Slot] = FAnswers[Slot] != Before[Slot];
  if (Answered()) return true;
  if (Ended()) return FailGone();
  if (!FMalformed.empty()) {
    SetLastErrorWithContext(ErrorProtocol, FUrl);
    SetLastErrorAdvice(FMalformed);
    return false;
  }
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
  // What the port received before the settings took was not received at them: the server's
  // line may have run at others until its answers. A server purges after it has set the line,
  // as pyserial's client asks it to.
  if (!AskPurge(rfc::PurgeReceive)) return false;
  std::lock_guard<std::mutex> Guard(FLock);
  FSettled = true;
  return true;
}

bool TNetDevice::Purge(DWORD Flags) {
  const bool Out = Flags & (PURGE_TXABORT | PURGE_TXCLEAR);
  const bool In = Flags & PURGE_RXCLEAR;
  if (!Out && !In) return true;
  if (!FAddress.ComPortControl) {
    std::lock_guard<std::mutex> Guard(FLock);
    if (In) {
      FInput.clear();
      FInputStart = 0;
    }
    FChange.notify_all();
    return true;
  }
  return AskPurge(Out && In ? rfc::PurgeBoth : In ? rfc::PurgeReceive : rfc::PurgeTransmit);
}

bool TNetDevice::AskPurge(std::uint8_t Value) {
  const bool In = Value != rfc::PurgeTransmit;
  bool Await = false;
  {
    std::lock_guard<std::mutex> Guard(FLock);
    if (In) {
      FInput.clear();
      FInputStart = 0;
      // Dropped from now on: the bytes between here and the answer were on their way before
      // the server purged.
      Await = !FPurgeUnanswered && FPurgeWaitMilliseconds > 0;
      if (Await) ++FPurgesAwaited;
    }
  }
  FChange.notify_all();  // a receiving thread held by a full input goes on
  std::string Command;
  rfc::EncodeComPort(rfc::cpPurgeData, Value, Command);
  const bool Sent = Send(Command);
  const DWORD Code = GetLastError();
  std::unique_lock<std::mutex> Guard(FLock);
  if (!Sent) {
    FPurgesAwaited = 0;
    return FailSend(Code, Guard);
  }
  if (!Await) return true;
  const bool Answered = FChange.wait_for(Guard, std::chrono::milliseconds(FPurgeWaitMilliseconds),
                                        [&] { return Ended() || FPurgesAwaited == 0; });
  if (Ended()) {
    FPurgesAwaited = 0;
    return FailGone();
  }
  if (!Answered) {
    // A server that does not answer PURGE-DATA: the data flows again, as after the local purge
    // that is all there is then, and its later purges are not waited for.
    FPurgesAwaited = 0;
    FPurgeUnanswered = true;
  }
  return true;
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
    // A moment for the receiving thread's word, which a broken pipe here would otherwise hide.
    return FailSend(Code, Guard);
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
