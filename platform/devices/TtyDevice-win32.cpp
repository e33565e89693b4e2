// A real serial port through the system's communications calls: opened exclusively for
// overlapped I/O, in binary mode without software flow control. Every operation finishes
// before it returns (the layer's contract); each of the two transfer threads has its own
// OVERLAPPED record and event for that, so that a write waiting on the line never holds up
// a read.
#include <algorithm>
#include <mutex>

#include "platform/Windows-win32.h"

#include "platform/devices/CommDevice.h"

namespace platform {

namespace {

/// Owns one system handle, so that an open failing half way leaks nothing.
class TSystemHandle {
public:
  explicit TSystemHandle(::HANDLE Handle = nullptr) : FHandle(Handle) {}
  TSystemHandle(const TSystemHandle&) = delete;
  TSystemHandle& operator=(const TSystemHandle&) = delete;
  ~TSystemHandle() {
    if (FHandle && FHandle != reinterpret_cast<::HANDLE>(-1)) ::CloseHandle(FHandle);
  }
  ::HANDLE Get() const { return FHandle; }

private:
  ::HANDLE FHandle;
};

/// One thread's asynchronous operations, each waited for at once.
class TAsync {
public:
  TAsync() : FEvent(::CreateEventA(nullptr, true, false, nullptr)) {}
  bool Valid() const { return FEvent.Get() != nullptr; }

  /// Starts an operation on Record() and waits for it; Done gets the byte count.
  template <class TStart>
  bool Run(::HANDLE Port, TStart Start, DWORD& Done) {
    Done = 0;
    FRecord = ::OVERLAPPED{};
    FRecord.hEvent = FEvent.Get();
    if (!Start(&FRecord) && ::GetLastError() != ERROR_IO_PENDING) return FailWithSystemError();
    ::DWORD Count = 0;
    if (!::GetOverlappedResult(Port, &FRecord, &Count, true)) return FailWithSystemError();
    Done = Count;
    return true;
  }

private:
  TSystemHandle FEvent;
  ::OVERLAPPED FRecord{};
};

class TWinCommDevice : public TCommDevice {
public:
  explicit TWinCommDevice(::HANDLE Port) : FPort(Port) {}
  bool Init();

  bool GetLine(TLineSettings& Line) override {
    ::DCB S{};
    S.DCBlength = sizeof S;
    if (!::GetCommState(FPort.Get(), &S)) return FailWithSystemError();
    Line = LineSettingsOf(FromSystemDcb(S));
    return true;
  }
  /// The line's settings go into the block the system holds; its other fields stay as Init
  /// left them.
  bool SetLine(const TLineSettings& Line) override {
    ::DCB S{};
    S.DCBlength = sizeof S;
    if (!::GetCommState(FPort.Get(), &S)) return FailWithSystemError();
    DCB Ours = FromSystemDcb(S);
    PutLineSettings(Line, Ours);
    S = ToSystemDcb(Ours);
    return ::SetCommState(FPort.Get(), &S) || FailWithSystemError();
  }
  bool GetProperties(COMMPROP& Prop) override;
  bool GetStatus(COMSTAT& Stat) override;
  bool Purge(DWORD Flags) override {
    return ::PurgeComm(FPort.Get(), Flags) || FailWithSystemError();
  }
  bool Escape(DWORD Func) override {
    return ::EscapeCommFunction(FPort.Get(), Func) || FailWithSystemError();
  }
  bool SetBreak(bool On) override {
    return (On ? ::SetCommBreak(FPort.Get()) : ::ClearCommBreak(FPort.Get())) ||
           FailWithSystemError();
  }
  bool Read(void* Buffer, DWORD Count, DWORD& Got) override {
    // No more than is queued: under Wine an overlapped read of more did not come back while the
    // line was quiet, whatever the time-outs say.
    COMSTAT Stat{};
    if (!GetStatus(Stat)) return false;
    Count = std::min(Count, Stat.cbInQue);
    Got = 0;
    if (Count == 0) return true;
    return FReading.Run(
        FPort.Get(),
        [&](::OVERLAPPED* O) { return ::ReadFile(FPort.Get(), Buffer, Count, nullptr, O); }, Got);
  }
  bool Write(const void* Buffer, DWORD Count, DWORD& Written) override {
    return FWriting.Run(
        FPort.Get(),
        [&](::OVERLAPPED* O) { return ::WriteFile(FPort.Get(), Buffer, Count, nullptr, O); },
        Written);
  }
  bool SetEventMask(DWORD Mask) override {
    return ::SetCommMask(FPort.Get(), Mask) || FailWithSystemError();
  }
  bool WaitCtsChange() override;
  bool WaitInput(DWORD Milliseconds) override;
  bool Drain() override { return ::FlushFileBuffers(FPort.Get()) || FailWithSystemError(); }
  bool SendFlowControl(bool Stop) override {
    ::DCB S{};
    S.DCBlength = sizeof S;
    if (!::GetCommState(FPort.Get(), &S)) return FailWithSystemError();
    return ::TransmitCommChar(FPort.Get(), Stop ? S.XoffChar : S.XonChar) || FailWithSystemError();
  }
  bool GetLineErrors(TLineErrorCounts& Counts) override;
  bool GetModemLines(DWORD& Lines) override {
    ::DWORD Status = 0;
    if (!::GetCommModemStatus(FPort.Get(), &Status)) return FailWithSystemError();
    Lines = Status & (MS_CTS_ON | MS_DSR_ON | MS_RING_ON | MS_RLSD_ON);
    return true;
  }
  // The system's drivers offer no call for the UART's loop-back: the default refuses it.

  bool Valid() const { return FReading.Valid() && FWriting.Valid(); }

private:
  TSystemHandle FPort;
  TAsync FReading;  // the receiver's reads
  TAsync FWriting;  // the sender's writes and CTS waits
  /// The system keeps no counts, only flags that each ClearCommError reads and clears: every
  /// call counts the errors it clears. Reads, the input wait and GetLineErrors make such calls
  /// from any thread.
  std::mutex FErrorsLock;
  TLineErrorCounts FErrors;

  /// ClearCommError, counting the errors it reports.
  bool ClearErrors(::COMSTAT& Stat);
};

bool TWinCommDevice::Init() {
  // Binary data only: XON/XOFF would swallow bytes 0x11 and 0x13 of the test data, and the
  // mode string keeps what the port had (the system's parser leaves flow control as it finds
  // it), so the port starts without it, as the POSIX layer's raw mode does.
  ::DCB S{};
  S.DCBlength = sizeof S;
  if (!::GetCommState(FPort.Get(), &S)) return false;
  S.fBinary = true;
  S.fOutX = false;
  S.fInX = false;
  S.fErrorChar = false;
  S.fNull = false;
  S.fAbortOnError = false;
  if (!::SetCommState(FPort.Get(), &S)) return false;
  // Reads never wait for more than is queued; writes have no time limit.
  ::COMMTIMEOUTS T{};
  T.ReadIntervalTimeout = MAXDWORD;
  return ::SetCommTimeouts(FPort.Get(), &T);
}

bool TWinCommDevice::GetProperties(COMMPROP& Prop) {
  static_assert(sizeof(::COMMPROP) == sizeof(COMMPROP));
  // The caller's record says how big it is (wPacketLength, dwProvSpec1): it goes in as given.
  ::COMMPROP S{};
  S.wPacketLength = Prop.wPacketLength ? Prop.wPacketLength : sizeof S;
  S.wPacketVersion = Prop.wPacketVersion;
  S.dwProvSpec1 = Prop.dwProvSpec1;
  if (!::GetCommProperties(FPort.Get(), &S)) return FailWithSystemError();
  Prop.wPacketLength = S.wPacketLength;
  Prop.wPacketVersion = S.wPacketVersion;
  Prop.dwServiceMask = S.dwServiceMask;
  Prop.dwReserved1 = S.dwReserved1;
  Prop.dwMaxTxQueue = S.dwMaxTxQueue;
  Prop.dwMaxRxQueue = S.dwMaxRxQueue;
  Prop.dwMaxBaud = S.dwMaxBaud;
  Prop.dwProvSubType = S.dwProvSubType;
  Prop.dwProvCapabilities = S.dwProvCapabilities;
  Prop.dwSettableParams = S.dwSettableParams;
  Prop.dwSettableBaud = S.dwSettableBaud;
  Prop.wSettableData = S.wSettableData;
  Prop.wSettableStopParity = S.wSettableStopParity;
  Prop.dwCurrentTxQueue = S.dwCurrentTxQueue;
  Prop.dwCurrentRxQueue = S.dwCurrentRxQueue;
  Prop.dwProvSpec1 = S.dwProvSpec1;
  Prop.dwProvSpec2 = S.dwProvSpec2;
  Prop.wcProvChar[0] = S.wcProvChar[0];
  return true;
}

bool TWinCommDevice::ClearErrors(::COMSTAT& Stat) {
  ::DWORD Errors = 0;
  if (!::ClearCommError(FPort.Get(), &Errors, &Stat)) return FailWithSystemError();
  if (Errors & (CE_FRAME | CE_RXPARITY | CE_OVERRUN | CE_RXOVER | CE_BREAK)) {
    std::lock_guard<std::mutex> Guard(FErrorsLock);
    FErrors.Frame += (Errors & CE_FRAME) ? 1 : 0;
    FErrors.Parity += (Errors & CE_RXPARITY) ? 1 : 0;
    FErrors.Overrun += (Errors & CE_OVERRUN) ? 1 : 0;
    FErrors.BufferOverrun += (Errors & CE_RXOVER) ? 1 : 0;
    FErrors.Break += (Errors & CE_BREAK) ? 1 : 0;
  }
  return true;
}

bool TWinCommDevice::GetLineErrors(TLineErrorCounts& Counts) {
  ::COMSTAT S{};
  if (!ClearErrors(S)) return false;
  std::lock_guard<std::mutex> Guard(FErrorsLock);
  Counts = FErrors;
  return true;
}

bool TWinCommDevice::GetStatus(COMSTAT& Stat) {
  ::COMSTAT S{};
  if (!ClearErrors(S)) return false;
  Stat.Flags = (S.fCtsHold ? 0x01 : 0) | (S.fDsrHold ? 0x02 : 0) | (S.fRlsdHold ? 0x04 : 0) |
               (S.fXoffHold ? 0x08 : 0) | (S.fXoffSent ? 0x10 : 0) | (S.fEof ? 0x20 : 0) |
               (S.fTxim ? 0x40 : 0);
  Stat.cbInQue = S.cbInQue;
  Stat.cbOutQue = S.cbOutQue;
  return true;
}

bool TWinCommDevice::WaitCtsChange() {
  for (;;) {
    ::DWORD Mask = 0;
    DWORD Ignored = 0;
    if (!FWriting.Run(
            FPort.Get(),
            [&](::OVERLAPPED* O) { return ::WaitCommEvent(FPort.Get(), &Mask, O); }, Ignored))
      return false;
    if (Mask & EV_CTS) return true;
    // Any other event of the mask (or a mask changed meanwhile) is not the one waited for.
  }
}

bool TWinCommDevice::WaitInput(DWORD Milliseconds) {
  // The event mask belongs to the sender's CTS waits, so input is polled for.
  const ULONGLONG Deadline = ::GetTickCount64() + Milliseconds;
  for (;;) {
    COMSTAT Stat{};
    if (!GetStatus(Stat)) return false;
    if (Stat.cbInQue > 0) return true;
    if (::GetTickCount64() >= Deadline) {
      SetLastError(ERROR_TIMEOUT);
      return false;
    }
    ::Sleep(1);
  }
}

}  // namespace

std::string DefaultCommDevicePath(unsigned Number) {
  // The device namespace form: the short name alone reaches only COM1 to COM9.
  return "\\\\.\\COM" + std::to_string(Number);
}

std::unique_ptr<TCommDevice> OpenTtyDevice(const std::string& Path) {
  const ::HANDLE Port = ::CreateFileA(Path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (Port == reinterpret_cast<::HANDLE>(-1)) {
    SetLastErrorWithContext(static_cast<DWORD>(::GetLastError()), Path);
    return nullptr;
  }
  auto Device = std::make_unique<TWinCommDevice>(Port);
  if (!Device->Valid() || !Device->Init()) {
    SetLastErrorWithContext(static_cast<DWORD>(::GetLastError()), Path);
    return nullptr;
  }
  return Device;
}

}  // namespace platform
