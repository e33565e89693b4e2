// The communications calls over the devices behind port handles. Every operation finishes
// before it returns; an OVERLAPPED record only keeps the outcome for GetOverlappedResult.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "platform/devices/CommDevice.h"
#include "platform/Handles.h"
#include "platform/LoopbackCable.h"
#include "platform/PortList.h"
#include "platform/Text.h"
#include "platform/devices/LoopbackDevice.h"
#include "platform/devices/NetDevice.h"
#include "platform/devices/RemoteAddress.h"

namespace platform {

namespace {

class TPortObject : public THandleObject {
public:
  TPortObject(std::unique_ptr<TCommDevice> Device, std::string Name)
      : Device(std::move(Device)), Name(std::move(Name)) {
    State.DCBlength = sizeof(DCB);
    State.Flags = fBinary;  // binary transfers only, as on every serial port
  }

  // No lock around the device: a write blocked on the line must not hold up reads.
  bool Read(void* Buffer, DWORD Count, DWORD& Got) override {
    return Device->Read(Buffer, Count, Got);
  }
  bool Write(const void* Buffer, DWORD Count, DWORD& Written) override {
    return Device->Write(Buffer, Count, Written);
  }
  void Close() override { Device->Close(); }

  const std::unique_ptr<TCommDevice> Device;
  const std::string Name;  // the device, as messages name it
  // The block last set, for the fields that are not the line's; set by one thread only.
  DCB State{};
  std::atomic<DWORD> EventMask{0};
};

/// An event of an OVERLAPPED record. Operations finish before they return, so nobody waits.
class TEventObject : public THandleObject {};

std::mutex OpenerLock;
TCommDeviceOpener& Opener() {
  static TCommDeviceOpener O;
  return O;
}
std::string& ConsoleRoot() {  // OpenerLock held
  static std::string Root;
  return Root;
}

/// The port number of "COMn" (any case, all the digits to the end), or 0 for another name.
unsigned PortNumber(const std::string& Name) {
  // The whole name, with a digit; at most nine of them, so the value fits before it is bounded.
  if (Name.size() < 4 || Name.size() > 12 || ComNameLength(Name) != Name.size()) return 0;
  const unsigned long N = std::stoul(Name.substr(3));
  return N > 0xFFFFFF ? 0 : static_cast<unsigned>(N);
}

/// What ZAVO_COMn names for port Number; null when it is unset, or set but empty.
const char* MappedPath(unsigned Number) {
  const char* Mapped = std::getenv(("ZAVO_COM" + std::to_string(Number)).c_str());
  return Mapped && *Mapped ? Mapped : nullptr;
}

bool IsLoopback(const std::string& Path) { return Path == "loop" || Path.rfind("loop:", 0) == 0; }

/// The plug that Path ("loop" or "loop:OPTIONS") describes, or the end of a cable reserved for
/// it; raises for an option it lacks.
std::unique_ptr<TCommDevice> OpenLoopback(const std::string& Path) {
  if (auto End = TakeReservedLoopbackEnd(Path)) return End;
  std::string Bad;
  auto Device = OpenLoopbackDevice(Path.size() > 4 ? Path.substr(5) : std::string(), Bad);
  if (!Device && !Bad.empty())
    throw Exception("Invalid loop-back option: " + Printable(Bad) + "\r\n");
  return Device;
}

std::unique_ptr<TCommDevice> OpenMapped(const std::string& Name) {
  std::string Root;
  {
    std::lock_guard<std::mutex> Guard(OpenerLock);
    Root = ConsoleRoot();
  }
  // Before anything is opened: opening the console would already disturb it.
  const std::string Refusal = KernelConsoleRefusal(Name, KernelConsoles(Root));
  if (!Refusal.empty()) throw Exception(Refusal);
  const std::string Path = CommDevicePath(Name);
  if (Path.empty()) {
    SetLastErrorWithContext(ErrorFileNotFound, Name);
    return nullptr;
  }
  if (LooksRemote(Path)) return OpenNetDevice(Path);
  if (!IsLoopback(Path)) return OpenTtyDevice(Path);
  return OpenLoopback(Path);
}

std::shared_ptr<TPortObject> Port(HANDLE Handle) { return LookupHandleAs<TPortObject>(Handle); }

}  // namespace

bool TCommDevice::GetLineErrors(TLineErrorCounts&) {
  SetLastError(ErrorNotSupported);
  return false;
}

bool TCommDevice::GetModemLines(DWORD&) {
  SetLastError(ErrorNotSupported);
  return false;
}

bool TCommDevice::HasModemLines() {
  DWORD Lines = 0;
  return GetModemLines(Lines);
}

bool TCommDevice::SetInternalLoopback(bool On) {
  if (!On) return true;
  SetLastError(ErrorNotSupported);
  return false;
}

bool TCommDevice::SendFlowControl(bool) {
  SetLastError(ErrorNotSupported);
  return false;
}

bool TCommDevice::GetLatencySetting(TLatencySetting&) {
  SetLastError(ErrorNotSupported);
  return false;
}

bool TCommDevice::SetBreak(bool) {
  SetLastError(ErrorNotSupported);
  return false;
}

bool TCommDevice::SetBreakIgnored(bool) {
  SetLastError(ErrorNotSupported);
  return false;
}

bool TCommDevice::SetLowLatency(bool On) {
  if (!On) return true;
  SetLastError(ErrorNotSupported);
  return false;
}

bool TCommDevice::SetRs485(const TRs485Setting&, TRs485Setting&) {
  SetLastError(ErrorNotSupported);
  return false;
}

void SetCommDeviceOpener(TCommDeviceOpener NewOpener) {
  std::lock_guard<std::mutex> Guard(OpenerLock);
  Opener() = std::move(NewOpener);
}

void SetKernelConsoleRoot(const std::string& Root) {
  std::lock_guard<std::mutex> Guard(OpenerLock);
  ConsoleRoot() = Root;
}

std::string CommDevicePath(const std::string& Name) {
  const unsigned N = PortNumber(Name);
  if (N == 0) return std::string();
  if (const char* Mapped = MappedPath(N)) return Mapped;
  return DefaultCommDevicePath(N);
}

std::string KernelConsoleRefusal(const std::string& Name,
                                 const std::vector<std::string>& Consoles) {
  const unsigned N = PortNumber(Name);
  if (N == 0 || MappedPath(N)) return std::string();  // what the user named is meant
  const std::string Path = DefaultCommDevicePath(N);
  if (std::find(Consoles.begin(), Consoles.end(), Path) == Consoles.end()) return std::string();
  const std::string Com = "COM" + std::to_string(N);
  return Com + " is " + Path + ", the kernel's console: name it as " + Path + " or set ZAVO_" +
         Com + "=" + Path + " if it is really meant\r\n";
}

HANDLE CreateFileA(const char* Name, DWORD, DWORD, void*, DWORD, DWORD, HANDLE) {
  const std::string PortName = Name ? Name : "";
  if (PortName.rfind("/dev/", 0) == 0) {  // a device named by its path, whatever COMn maps to
    std::unique_ptr<TCommDevice> Device = OpenTtyDevice(PortName);
    if (!Device) return INVALID_HANDLE_VALUE;
    return RegisterHandle(std::make_shared<TPortObject>(std::move(Device), PortName));
  }
  if (LooksRemote(PortName))  // a network device named by its address, as a path names a tty
    return RegisterHandle(std::make_shared<TPortObject>(OpenNetDevice(PortName), PortName));
  if (IsLoopback(PortName)) {  // the plug named by its description, as ZAVO_COMn names it
    std::unique_ptr<TCommDevice> Device = OpenLoopback(PortName);
    if (!Device) return INVALID_HANDLE_VALUE;
    return RegisterHandle(std::make_shared<TPortObject>(std::move(Device), PortName));
  }
  if (PortNumber(PortName) == 0) {
    SetLastErrorWithContext(ErrorFileNotFound, PortName);
    return INVALID_HANDLE_VALUE;
  }
  TCommDeviceOpener Custom;
  {
    std::lock_guard<std::mutex> Guard(OpenerLock);
    Custom = Opener();
  }
  std::unique_ptr<TCommDevice> Device = Custom ? Custom(PortName) : OpenMapped(PortName);
  if (!Device) return INVALID_HANDLE_VALUE;
  const std::string DeviceName = Custom ? PortName : CommDevicePath(PortName);
  return RegisterHandle(std::make_shared<TPortObject>(std::move(Device), DeviceName));
}

std::string CommDeviceName(HANDLE Handle) {
  auto P = Port(Handle);
  return P ? P->Name : std::string();
}

std::string CommDeviceRemark(HANDLE Handle) {
  auto P = Port(Handle);
  return P ? P->Device->Remark() : std::string();
}

HANDLE CreateEventA(void*, BOOL, BOOL, const char*) {
  return RegisterHandle(std::make_shared<TEventObject>());
}

BOOL GetCommState(HANDLE Handle, DCB* Dcb) {
  auto P = Port(Handle);
  TLineSettings Line;
  if (!P || !P->Device->GetLine(Line)) return false;
  *Dcb = P->State;
  PutLineSettings(Line, *Dcb);
  return true;
}

BOOL SetCommState(HANDLE Handle, const DCB* Dcb) {
  auto P = Port(Handle);
  if (!P || !P->Device->SetLine(LineSettingsOf(*Dcb))) return false;
  P->State = *Dcb;
  return true;
}

BOOL GetCommProperties(HANDLE Handle, COMMPROP* Prop) {
  auto P = Port(Handle);
  return P && P->Device->GetProperties(*Prop);
}

BOOL ClearCommError(HANDLE Handle, DWORD* Errors, COMSTAT* Stat) {
  auto P = Port(Handle);
  if (!P) return false;
  COMSTAT Local{};
  if (!P->Device->GetStatus(Stat ? *Stat : Local)) return false;
  // Line errors are not tracked: the verification finds what they did to the data.
  if (Errors) *Errors = 0;
  return true;
}

BOOL PurgeComm(HANDLE Handle, DWORD Flags) {
  auto P = Port(Handle);
  return P && P->Device->Purge(Flags);
}

BOOL EscapeCommFunction(HANDLE Handle, DWORD Func) {
  auto P = Port(Handle);
  if (P && (Func == SETBREAK || Func == CLRBREAK)) return P->Device->SetBreak(Func == SETBREAK);
  return P && P->Device->Escape(Func);
}

BOOL SetCommBreakIgnored(HANDLE Handle, BOOL On) {
  auto P = Port(Handle);
  return P && P->Device->SetBreakIgnored(On);
}

BOOL SetCommMask(HANDLE Handle, DWORD Mask) {
  auto P = Port(Handle);
  if (!P) return false;
  P->EventMask = Mask;
  return P->Device->SetEventMask(Mask);
}

BOOL WaitCommEvent(HANDLE Handle, DWORD* Mask, OVERLAPPED* Ovl) {
  auto P = Port(Handle);
  if (!P) return false;
  bool Ok;
  if (!(P->EventMask & EV_CTS)) {
    SetLastError(ErrorInvalidParameter);  // no event it could wait for
    Ok = false;
  } else {
    Ok = P->Device->WaitCtsChange();
  }
  const DWORD Error = Ok ? 0 : GetLastError();
  if (Mask) *Mask = Ok ? EV_CTS : 0;
  if (Ovl) {
    Ovl->Internal = Error;
    Ovl->InternalHigh = 0;
  }
  if (!Ok) SetLastError(Error);
  return Ok;
}

BOOL GetOverlappedResult(HANDLE File, OVERLAPPED* Ovl, DWORD* Transferred, BOOL) {
  auto P = Port(File);
  if (!P) return false;
  if (!Ovl) {
    SetLastError(ErrorInvalidParameter);
    return false;
  }
  // Nothing is ever in progress: the record holds the outcome of its last operation.
  if (Transferred) *Transferred = static_cast<DWORD>(Ovl->InternalHigh);
  if (Ovl->Internal != 0) {
    SetLastError(static_cast<DWORD>(Ovl->Internal));
    return false;
  }
  return true;
}

BOOL GetCommLineErrors(HANDLE Handle, TLineErrorCounts* Counts) {
  auto P = Port(Handle);
  if (!P) return false;
  if (!Counts) {
    SetLastError(ErrorInvalidParameter);
    return false;
  }
  return P->Device->GetLineErrors(*Counts);
}

BOOL GetCommModemStatus(HANDLE Handle, DWORD* ModemStat) {
  auto P = Port(Handle);
  if (!P) return false;
  DWORD Lines = 0;
  if (!P->Device->GetModemLines(Lines)) return false;
  if (ModemStat) *ModemStat = Lines;
  return true;
}

BOOL HasCommModemLines(HANDLE Handle) {
  auto P = Port(Handle);
  return P && P->Device->HasModemLines();
}

BOOL SetCommInternalLoopback(HANDLE Handle, BOOL On) {
  auto P = Port(Handle);
  return P && P->Device->SetInternalLoopback(On);
}

BOOL GetCommLatencySetting(HANDLE Handle, TLatencySetting* Setting) {
  auto P = Port(Handle);
  if (!P) return false;
  if (!Setting) {
    SetLastError(ErrorInvalidParameter);
    return false;
  }
  return P->Device->GetLatencySetting(*Setting);
}

BOOL SetCommLowLatency(HANDLE Handle, BOOL On) {
  auto P = Port(Handle);
  return P && P->Device->SetLowLatency(On);
}

BOOL SendCommFlowControl(HANDLE Handle, BOOL Stop) {
  auto P = Port(Handle);
  return P && P->Device->SendFlowControl(Stop);
}

BOOL SetCommRs485(HANDLE Handle, const TRs485Setting* Want, TRs485Setting* Got) {
  auto P = Port(Handle);
  if (!P) return false;
  if (!Want || !Got) {
    SetLastError(ErrorInvalidParameter);
    return false;
  }
  return P->Device->SetRs485(*Want, *Got);
}

BOOL WaitCommInput(HANDLE Handle, DWORD Milliseconds) {
  auto P = Port(Handle);
  return P && P->Device->WaitInput(Milliseconds);
}

BOOL FlushFileBuffers(HANDLE Handle) {
  auto P = Port(Handle);
  return P && P->Device->Drain();
}

}  // namespace platform
