#include "ComPort/ComPort.h"

#include <cctype>
#include <cmath>
#include <cstdio>

#include "platform/Text.h"

using namespace platform;

namespace {

const char* const ParityNames[] = {"NO", "ODD", "EVEN", "MARK", "SPACE"};
const char* const StopBitNames[] = {"1", "1.5", "2"};
const char* const OnOffNames[] = {"OFF", "ON"};
const char* const CircuitNames[] = {"OFF", "ON", "HANDSHAKE", "TOGGLE"};

const DWORD PurgeFlags[] = {0, PURGE_TXABORT, PURGE_RXABORT, PURGE_TXCLEAR, PURGE_RXCLEAR};
const DWORD DTRFunctions[] = {CLRDTR, SETDTR};

unsigned LowestBit(DWORD Mask) {
  unsigned Shift = 0;
  while (Shift < 31 && !((Mask >> Shift) & 1u)) ++Shift;
  return Shift;
}

// A value past the end of its name table shows as its number rather than reading outside it.
template <size_t N>
std::string NameOf(const char* const (&Names)[N], unsigned Value) {
  return Value < N ? Names[Value] : std::to_string(Value);
}

// An operation that did not finish at once is fine; any other failure is raised.
/// For the calls whose failure the test can live with, but not when the device has gone away:
/// that ends the test.
void CheckDeviceThere(bool Ok) {
  if (!Ok && IsDeviceGone(GetLastError())) RaiseLastOSError();
}

void CheckPending(bool Ok) {
  if (!Ok && GetLastError() != ERROR_IO_PENDING) RaiseLastOSError();
}

// A wait that failed for another reason than an unfinished operation is raised.
bool CheckOverlapped(bool Ok) {
  if (!Ok && GetLastError() != ERROR_IO_INCOMPLETE) RaiseLastOSError();
  return Ok;
}

/// The settings of Asked that Running does not have, as "Data Bits 8 (7 asked)", joined by
/// commas; empty when they agree.
std::string KeptSettings(const DCB& Asked, const DCB& Running) {
  std::string Text;
  const auto Add = [&Text](const char* Name, const std::string& Kept, const std::string& Want) {
    if (Kept == Want) return;
    Text += (Text.empty() ? "" : ", ") + std::string(Name) + " " + Kept + " (" + Want + " asked)";
  };
  const auto Bit = [](const DCB& D, DWORD Mask) -> std::string { return OnOffNames[(D.Flags & Mask) != 0]; };
  const auto Circuit = [](const DCB& D, DWORD Mask) {
    return NameOf(CircuitNames, (D.Flags & Mask) >> LowestBit(Mask));
  };
  Add("Baud", std::to_string(Running.BaudRate), std::to_string(Asked.BaudRate));
  Add("Parity", NameOf(ParityNames, Running.Parity), NameOf(ParityNames, Asked.Parity));
  Add("Data Bits", std::to_string(Running.ByteSize), std::to_string(Asked.ByteSize));
  Add("Stop Bits", NameOf(StopBitNames, Running.StopBits), NameOf(StopBitNames, Asked.StopBits));
  Add("CTS handshaking", Bit(Running, fOutxCtsFlow), Bit(Asked, fOutxCtsFlow));
  Add("DSR handshaking", Bit(Running, fOutxDsrFlow), Bit(Asked, fOutxDsrFlow));
  Add("XON/XOFF", Bit(Running, fOutX), Bit(Asked, fOutX));
  Add("DTR circuit", Circuit(Running, fDtrControl), Circuit(Asked, fDtrControl));
  Add("RTS circuit", Circuit(Running, fRtsControl), Circuit(Asked, fRtsControl));
  return Text;
}

/// What a refusal names: the frame asked for ("Frame 7E1") where the driver kept another one,
/// else the settings.
std::string SettingsName(const DCB& Asked, const DCB& Running) {
  if (Asked.ByteSize == Running.ByteSize && Asked.Parity == Running.Parity &&
      Asked.StopBits == Running.StopBits)
    return "Settings";
  const char* const Parity = "NOEMS";
  const char* const Stop[] = {"1", "1.5", "2"};
  return "Frame " + std::to_string(Asked.ByteSize) + (Asked.Parity < 5 ? Parity[Asked.Parity] : '?') +
         (Asked.StopBits < 3 ? Stop[Asked.StopBits] : "?");
}

}  // namespace

std::string PortNameOf(const std::string& DeviceControl) {
  const std::size_t End = platform::ComNameLength(DeviceControl);
  if (End == 0) return "COM1";
  // Without digits, the first four characters as written: such a name fails to open, visibly.
  return DeviceControl.substr(0, End > 3 ? End : 4);
}

TComPort::TComPort(const std::string& DeviceControl, TOpenOptions Options,
                   const std::string& DevicePath) {
  FDCB.DCBlength = sizeof(DCB);
  FCommProp.wPacketLength = sizeof(COMMPROP);
  FCommProp.wPacketVersion = 1;
  FCommProp.dwProvSpec1 = COMMPROP_INITIALIZED;
  FPortName = DevicePath.empty() ? PortNameOf(DeviceControl) : DevicePath;
  FDeviceControl = DeviceControl;
  if (!Options.Empty()) Open(Options);
}

TComPort::~TComPort() {
  Close();
  if (FReadOverlapped.hEvent != 0) CloseHandle(FReadOverlapped.hEvent);
  if (FWriteOverlapped.hEvent != 0) CloseHandle(FWriteOverlapped.hEvent);
}

// Settings

bool TComPort::Flag(DWORD Mask) const { return (FDCB.Flags & Mask) != 0; }

void TComPort::Changed(bool Differs) {
  if (Differs) FChanged = true;
  if (FUpdateCount == 0 && FChanged) Apply();
}

void TComPort::SetFlag(DWORD Mask, bool Value) {
  const bool Differs = Value != Flag(Mask);
  if (Value)
    FDCB.Flags |= Mask;
  else
    FDCB.Flags &= ~Mask;
  Changed(Differs);
}

DWORD TComPort::Field(DWORD Mask) const { return (FDCB.Flags & Mask) >> LowestBit(Mask); }

void TComPort::SetField(DWORD Mask, BYTE Value) {
  const DWORD Bits = static_cast<DWORD>(Value) << LowestBit(Mask);
  const bool Differs = Bits != (FDCB.Flags & Mask);
  FDCB.Flags = (FDCB.Flags & ~Mask) | Bits;
  Changed(Differs);
}

template <class T>
void TComPort::Store(T& Setting, T Value) {
  const bool Differs = Value != Setting;
  Setting = Value;
  Changed(Differs);
}

void TComPort::SetBaudRate(DWORD Value) { Store(FDCB.BaudRate, Value); }
void TComPort::SetByteSize(BYTE Value) { Store(FDCB.ByteSize, Value); }
void TComPort::SetStopBits(BYTE Value) { Store(FDCB.StopBits, Value); }

void TComPort::SetParity(BYTE Value) {
  const bool Differs = Value != FDCB.Parity;
  FDCB.Parity = Value;
  if (Differs) FChanged = true;
  SetFlag(fParity, Value != 0);  // applies, unless bracketed
}

void TComPort::BeginUpdate() { ++FUpdateCount; }

void TComPort::EndUpdate() {
  if (FUpdateCount <= 0) return;
  if (--FUpdateCount == 0 && FChanged) Apply();
}

void TComPort::Apply() {
  if (!IsOpen()) return;
  try {
    Win32Check(SetCommState(FHandle, &FDCB));
  } catch (EOSError& E) {
    // The system's text says only that something was refused; what the driver kept says what.
    DCB Running{};
    if (GetCommState(FHandle, &Running)) {
      const std::string Kept = KeptSettings(FDCB, Running);
      if (!Kept.empty()) E.Message += "The driver kept " + Kept + "\r\n";
    }
    throw;
  }
  FChanged = false;
  // What is announced is what the driver does. A UART's driver may keep another rate without
  // a word (one beyond its base rate, say) or round the one asked for: a test at a rate the
  // line does not run would pass or fail for the wrong reason.
  DCB Running{};
  Win32Check(GetCommState(FHandle, &Running));
  if (Running.BaudRate != FDCB.BaudRate) {
    const double Asked = FDCB.BaudRate;
    if (Running.BaudRate == 0 || std::fabs(Running.BaudRate - Asked) > 0.02 * Asked)
      throw Exception("Rate " + std::to_string(FDCB.BaudRate) + " not supported by " +
                      platform::Printable(CommDeviceName(FHandle)) + "\r\n");
    FDCB.BaudRate = Running.BaudRate;
  }
  // Every other setting read back with it: a driver may take a frame or a handshake and run
  // another, and a test announced in settings the line does not run proves nothing of them.
  if (const std::string Kept = KeptSettings(FDCB, Running); !Kept.empty())
    throw Exception(SettingsName(FDCB, Running) + " not supported by " + CommDeviceName(FHandle) +
                    ": the driver kept " + Kept + "\r\n");
}

std::string TComPort::DriverKept() const {
  DCB Running{};
  Win32Check(GetCommState(FHandle, &Running));
  return KeptSettings(FDCB, Running);
}

void TComPort::SetSoftRTS(bool Value) {
  FSoftRTS = Value;
  if (Value) SetField(fRtsControl, RTS_CONTROL_DISABLE);
}

void TComPort::SetCtsPerByte(bool Value) {
  FCtsPerByte = Value;
  SetFlag(fOutxCtsFlow, Value);
}

std::string TComPort::Describe() const {
  char Text[512];
  std::snprintf(Text, sizeof Text,
                "Baud:            %u\r\nParity:          %s\r\nData Bits:       %d\r\n"
                "Stop Bits:       %s\r\nCTS handshaking: %s\r\nDSR handshaking: %s\r\n"
                "DSR sensitivity: %s\r\nDTR circuit:     %s\r\nRTS circuit:     %s\r\n",
                static_cast<unsigned>(FDCB.BaudRate), NameOf(ParityNames, FDCB.Parity).c_str(),
                FDCB.ByteSize, NameOf(StopBitNames, FDCB.StopBits).c_str(),
                OnOffNames[Flag(fOutxCtsFlow)], OnOffNames[Flag(fOutxDsrFlow)],
                OnOffNames[Flag(fDsrSensitivity)], CircuitNames[Field(fDtrControl)],
                CircuitNames[Field(fRtsControl)]);
  return Text;
}

// Device

void TComPort::Open(TOpenOptions Options) {
  DWORD Access = 0;
  if (Options.Has(ooRead)) Access |= GENERIC_READ;
  if (Options.Has(ooWrite)) Access |= GENERIC_WRITE;
  DWORD Attributes = 0;
  if (Options.Has(ooOverlapped)) {
    FReadOvl = &FReadOverlapped;
    FWriteOvl = &FWriteOverlapped;
    for (OVERLAPPED* Ovl : {FReadOvl, FWriteOvl})
      if (Ovl->hEvent == 0) {
        Ovl->hEvent = CreateEventA(nullptr, true, false, nullptr);
        Win32Check(Ovl->hEvent != 0);
      }
    Attributes = FILE_FLAG_OVERLAPPED;
  } else {
    FReadOvl = nullptr;
    FWriteOvl = nullptr;
  }

  const HANDLE Handle =
      CreateFileA(FPortName.c_str(), Access, 0, nullptr, OPEN_EXISTING, Attributes, 0);
  if (Handle == INVALID_HANDLE_VALUE) RaiseLastOSError();
  FHandle = Handle;
  // Held from here: a step below that raises closes the port again (and so gives up its hold
  // on the device), as the destructor of a port never constructed will not.
  struct TCloseUnlessKept {
    TComPort& Port;
    bool Keep = false;
    ~TCloseUnlessKept() {
      if (!Keep) Port.Close();
    }
  } Guard{*this};

  Purge({poIgnoreError, poTxClear, poRxClear});
  Win32Check(GetCommState(FHandle, &FDCB));
  Win32Check(GetCommProperties(FHandle, &FCommProp));
  Win32Check(ClearCommError(FHandle, &FErrors, &FComStat));
  // Settings nobody chose make a test nobody asked for: refused before anything is applied,
  // and the close puts the port back as it was found. Windows reads the string against the
  // port's state, so it is read here, not before the open.
  if (!BuildCommDCBA(FDeviceControl.c_str(), &FDCB))
    throw Exception("Invalid port settings: " + platform::Printable(FDeviceControl) + "\r\n");
  FChanged = true;
  Apply();
  Guard.Keep = true;
}

void TComPort::Close() {
  if (FHandle == 0) return;
  CloseHandle(FHandle);
  FHandle = 0;
}

void TComPort::Purge(TPurgeOptions Options) {
  if (!IsOpen()) return;
  DWORD Flags = 0;
  for (TPurgeOption O : {poIgnoreError, poTxAbort, poRxAbort, poTxClear, poRxClear})
    if (Options.Has(O)) Flags |= PurgeFlags[O];
  if (Options.Has(poIgnoreError)) {
    PurgeComm(FHandle, Flags);
    SetLastError(0);
  } else {
    Win32Check(PurgeComm(FHandle, Flags));
  }
}

void TComPort::SetDTR(bool Value) { Win32Check(EscapeCommFunction(FHandle, DTRFunctions[Value])); }

void TComPort::SetRTS(bool Value) { Win32Check(EscapeCommFunction(FHandle, Value ? SETRTS : CLRRTS)); }

DWORD TComPort::ModemStatus() {
  DWORD Status = 0;
  Win32Check(GetCommModemStatus(FHandle, &Status));
  return Status;
}

std::string TComPort::ModemLinesRefusal(const std::string& Test, const std::string& Lines) const {
  if (HasCommModemLines(FHandle)) return std::string();
  if (GetLastError() != ErrorNotSupported) RaiseLastOSError();
  return UserDeviceName() + " has no modem lines: " + Test + " needs " + Lines + "\r\n";
}

void TComPort::SetInternalLoopback(bool On) {
  if (SetCommInternalLoopback(FHandle, On)) return;
  if (GetLastError() != ErrorNotSupported) RaiseLastOSError();
  throw Exception("Internal loop-back is not supported by " + UserDeviceName() + "\r\n");
}

std::string TComPort::UserDeviceName() const {
  // Windows' device namespace prefix means nothing to the user, who wrote COMn.
  std::string Device = CommDeviceName(FHandle);
  if (Device.rfind("\\\\.\\", 0) == 0) Device.erase(0, 4);
  return platform::Printable(Device);
}

bool TComPort::LatencySetting(TLatencySetting& Setting) const {
  return IsOpen() && GetCommLatencySetting(FHandle, &Setting);
}

void TComPort::SetLowLatency(bool On) {
  if (SetCommLowLatency(FHandle, On)) return;
  if (GetLastError() != ErrorNotSupported) RaiseLastOSError();
  throw Exception(UserDeviceName() + " has no low-latency mode that its driver takes (ASYNC_LOW_LATENCY): "
                           "LOWLATENCY cannot be set there\r\n");
}

void TComPort::SetBreak(bool On) {
  if (EscapeCommFunction(FHandle, On ? SETBREAK : CLRBREAK)) return;
  if (GetLastError() != ErrorNotSupported) RaiseLastOSError();
  throw Exception(UserDeviceName() + " sends no break (a pseudo-terminal takes the request and sends "
                  "nothing): BREAK cannot be done there\r\n");
}

bool TComPort::IgnoreBreaks() { return SetCommBreakIgnored(FHandle, true); }

platform::TRs485Setting TComPort::SetRs485(const platform::TRs485Setting& Want) {
  platform::TRs485Setting Got;
  if (SetCommRs485(FHandle, &Want, &Got)) return Got;
  if (GetLastError() != ErrorNotSupported) RaiseLastOSError();
  throw Exception(UserDeviceName() + " has no RS-485 mode (TIOCSRS485): RS485 cannot be set there\r\n");
}

bool TComPort::HasInput() {
  if (!IsOpen()) return false;
  Win32Check(ClearCommError(FHandle, &FErrors, &FComStat));
  return FComStat.cbInQue > 0;
}

DWORD TComPort::InputQueued() const {
  COMSTAT Stat{};
  return IsOpen() && ClearCommError(FHandle, nullptr, &Stat) ? Stat.cbInQue : 0;
}

DWORD TComPort::OutputQueued() const {
  COMSTAT Stat{};
  return IsOpen() && ClearCommError(FHandle, nullptr, &Stat) ? Stat.cbOutQue : 0;
}

bool TComPort::SendFlowControl(bool Stop) { return IsOpen() && SendCommFlowControl(FHandle, Stop); }

void TComPort::WaitInput(DWORD Milliseconds) {
  if (!IsOpen()) return;
  SetLastError(0);  // a time-out is no failure, and need not set one
  CheckDeviceThere(WaitCommInput(FHandle, Milliseconds));
}

void TComPort::Read(void* Buffer, DWORD Count) {
  DWORD Got = 0;
  CheckPending(ReadFile(FHandle, Buffer, Count, &Got, FReadOvl));
}

bool TComPort::WaitRead(DWORD& Count, bool Wait) {
  if (FReadOvl == nullptr) return true;
  return CheckOverlapped(GetOverlappedResult(FHandle, &FReadOverlapped, &Count, Wait));
}

// With soft RTS the line must not drop before the last bit is out: RS-485 transceivers turn
// the bus around on it. A device without RTS was refused at the set-up: RTS that does not
// switch now is a failure, not bytes sent without it.
void TComPort::LowerSoftRTS() {
  CheckDeviceThere(FlushFileBuffers(FHandle));
  Win32Check(EscapeCommFunction(FHandle, CLRRTS));
}

// On the way out with an error already: that error is the one to report.
void TComPort::LowerSoftRTSQuietly() noexcept {
  FlushFileBuffers(FHandle);
  EscapeCommFunction(FHandle, CLRRTS);
}

void TComPort::Write(const void* Buffer, DWORD Count, DWORD& Written) {
  Written = 0;
  if (FCtsPerByte) {
    WriteGated(Buffer, Count, Written);
    return;
  }
  if (FSoftRTS) Win32Check(EscapeCommFunction(FHandle, SETRTS));
  try {
    CheckPending(WriteFile(FHandle, Buffer, Count, &Written, FWriteOvl));
  } catch (...) {
    if (FSoftRTS && FWriteOvl == nullptr) LowerSoftRTSQuietly();
    throw;
  }
  if (FSoftRTS && FWriteOvl == nullptr) LowerSoftRTS();
}

void TComPort::WaitWriteOverlapped() {
  if (FWriteOvl == nullptr) return;
  DWORD Transferred = 0;
  CheckOverlapped(GetOverlappedResult(FHandle, &FWriteOverlapped, &Transferred, true));
}

void TComPort::WriteGated(const void* Buffer, DWORD Count, DWORD& Written) {
  const auto* Bytes = static_cast<const BYTE*>(Buffer);
  CheckDeviceThere(SetCommMask(FHandle, EV_CTS));
  try {
    for (DWORD I = 0; I < Count; ++I) {
      if (FSoftRTS) Win32Check(EscapeCommFunction(FHandle, SETRTS));
      DWORD Mask = EV_CTS;
      CheckPending(WaitCommEvent(FHandle, &Mask, FWriteOvl));
      WaitWriteOverlapped();  // any change of CTS lets the byte go
      DWORD One = 0;
      CheckPending(WriteFile(FHandle, Bytes + I, 1, &One, FWriteOvl));
      WaitWriteOverlapped();
      Written = I + 1;
    }
  } catch (...) {
    if (FSoftRTS) LowerSoftRTSQuietly();
    throw;
  }
  if (FSoftRTS) LowerSoftRTS();
}

DWORD TComPort::ReadQueued(void* Buffer, DWORD Count) {
  Read(Buffer, Count);
  DWORD Got = 0;
  return WaitRead(Got, true) ? Got : 0;
}

void TComPort::WriteAndWait(const void* Buffer, DWORD Count) {
  Write(Buffer, Count);
  DWORD Written = 0;
  WaitWrite(Written, true);
}

bool TComPort::WaitWrite(DWORD& Count, bool Wait) {
  if (FWriteOvl == nullptr) return true;
  bool Ok = false;
  try {
    Ok = CheckOverlapped(GetOverlappedResult(FHandle, &FWriteOverlapped, &Count, Wait));
  } catch (...) {
    if (FSoftRTS) LowerSoftRTSQuietly();
    throw;
  }
  if (FSoftRTS) LowerSoftRTS();
  return Ok;
}

void TComPort::Drain() {
  if (IsOpen()) Win32Check(FlushFileBuffers(FHandle));
}

bool TComPort::LineErrors(TLineErrorCounts& Counts) const {
  return IsOpen() && GetCommLineErrors(FHandle, &Counts);
}

std::string ParityName(unsigned Parity) { return NameOf(ParityNames, Parity); }
std::string StopBitsName(unsigned StopBits) { return NameOf(StopBitNames, StopBits); }
std::string CircuitName(unsigned Circuit) { return NameOf(CircuitNames, Circuit); }
