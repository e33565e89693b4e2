// Console, signal and process services over the system's own calls. Standard streams are system
// handles; ports and the layer's other objects are handles of the table (Handles.h),
// which ReadFile, WriteFile and CloseHandle hand on to their objects.
#include "platform/Windows-win32.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/Handles.h"

namespace platform {

namespace {

bool IsTableHandle(HANDLE Handle) { return Handle >= FirstTableHandle; }

bool IsStdHandle(HANDLE Handle) {
  for (::DWORD Which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE})
    if (Handle == OurHandle(::GetStdHandle(Which))) return true;
  return false;
}

// Operations finish before they return; the record keeps the outcome for GetOverlappedResult.
void RecordOutcome(OVERLAPPED* Ovl, bool Ok, DWORD Done) {
  if (!Ovl) return;
  Ovl->Internal = Ok ? 0 : GetLastError();
  Ovl->InternalHigh = Done;
}

// ---- Console input mode ----------------------------------------------------------------------

std::mutex ConsoleLock;
::DWORD SavedInputMode = 0;
bool Saved = false;

// ---- Console control handler -----------------------------------------------------------------

std::mutex HandlerLock;
std::vector<PHANDLER_ROUTINE>& Handlers() {
  static auto* H = new std::vector<PHANDLER_ROUTINE>;  // used until the process ends
  return *H;
}

/// The one handler the system knows: it runs ours, the last one added first. When none takes
/// the event, the console is put back before the system's default action ends the process.
::BOOL WINAPI DispatchControlEvent(::DWORD CtrlType) {
  std::vector<PHANDLER_ROUTINE> Chain;
  {
    std::lock_guard<std::mutex> Guard(HandlerLock);
    Chain.assign(Handlers().rbegin(), Handlers().rend());
  }
  for (PHANDLER_ROUTINE Handler : Chain)
    if (Handler(CtrlType)) return true;
  RestoreConsole();
  return false;
}

}  // namespace

HANDLE GetStdHandle(DWORD Which) {
  const ::HANDLE H = ::GetStdHandle(Which);
  if (H == reinterpret_cast<::HANDLE>(-1)) FailWithSystemError();
  return OurHandle(H);
}

BOOL WriteFile(HANDLE File, const void* Buffer, DWORD Count, DWORD* Written, OVERLAPPED* Ovl) {
  DWORD Done = 0;
  bool Ok = false;
  if (IsTableHandle(File)) {
    if (auto Object = LookupHandle(File)) Ok = Object->Write(Buffer, Count, Done);
  } else {
    const char* Data = static_cast<const char*>(Buffer);
    Ok = true;
    do {
      ::DWORD N = 0;
      if (!::WriteFile(SystemHandle(File), Data + Done, Count - Done, &N, nullptr)) {
        Ok = FailWithSystemError();
        break;
      }
      Done += N;
      if (N == 0) break;
    } while (Done < Count);
  }
  if (Written) *Written = Done;
  RecordOutcome(Ovl, Ok, Done);
  return Ok;
}

BOOL WaitForStdInput(DWORD) { return true; }

BOOL ReadFile(HANDLE File, void* Buffer, DWORD Count, DWORD* Got, OVERLAPPED* Ovl) {
  DWORD Done = 0;
  bool Ok = false;
  if (IsTableHandle(File)) {
    if (auto Object = LookupHandle(File)) Ok = Object->Read(Buffer, Count, Done);
  } else {
    ::DWORD N = 0;
    Ok = ::ReadFile(SystemHandle(File), Buffer, Count, &N, nullptr);
    Done = N;
    // A pipe whose write end is closed (a piped standard input that has ended) reads as its
    // end, 0 bytes, as on every other system.
    if (!Ok && ::GetLastError() == ERROR_BROKEN_PIPE) Ok = true;
    if (!Ok) FailWithSystemError();
  }
  if (Got) *Got = Done;
  RecordOutcome(Ovl, Ok, Done);
  return Ok;
}

BOOL CloseHandle(HANDLE Object) {
  if (IsTableHandle(Object)) return UnregisterHandle(Object);
  if (IsStdHandle(Object)) return true;  // shared with the parent: stays open
  return ::CloseHandle(SystemHandle(Object)) || FailWithSystemError();
}

BOOL SetConsoleMode(HANDLE Console, DWORD Mode) {
  const ::HANDLE H = SystemHandle(Console);
  if (H == ::GetStdHandle(STD_INPUT_HANDLE)) {
    std::lock_guard<std::mutex> Guard(ConsoleLock);
    if (!Saved) {
      if (!::GetConsoleMode(H, &SavedInputMode)) return FailWithSystemError();
      Saved = true;
      static std::once_flag Once;
      std::call_once(Once, [] { std::atexit(RestoreConsole); });
    }
  }
  return ::SetConsoleMode(H, Mode) || FailWithSystemError();
}

void RestoreConsole() {
  std::lock_guard<std::mutex> Guard(ConsoleLock);
  if (Saved) ::SetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), SavedInputMode);
  Saved = false;
}

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE Handler, BOOL Add) {
  if (!Handler) {
    SetLastError(ErrorInvalidParameter);
    return false;
  }
  static const bool Installed = ::SetConsoleCtrlHandler(DispatchControlEvent, true);
  if (!Installed) return FailWithSystemError();
  std::lock_guard<std::mutex> Guard(HandlerLock);
  auto& List = Handlers();
  if (Add) {
    List.push_back(Handler);
    return true;
  }
  for (auto It = List.rbegin(); It != List.rend(); ++It)
    if (*It == Handler) {
      List.erase(std::next(It).base());
      return true;
    }
  SetLastError(ErrorInvalidParameter);
  return false;
}

void Sleep(DWORD Milliseconds) { ::Sleep(Milliseconds); }

DWORD GetCurrentThreadId() { return static_cast<DWORD>(::GetCurrentThreadId()); }

std::string ProgramPath() {
  std::string Path(MAX_PATH, '\0');
  for (;;) {
    const ::DWORD N = ::GetModuleFileNameA(nullptr, Path.data(), static_cast<::DWORD>(Path.size()));
    if (N == 0) return {};
    if (N < Path.size()) {
      Path.resize(N);
      return Path;
    }
    Path.resize(Path.size() * 2);
  }
}

int ControlEventExitCode(DWORD) {
  // Every event's default action ends the process as Ctrl+C does.
  return static_cast<int>(STATUS_CONTROL_C_EXIT);
}

int BrokenPipeExitCode() {
  // Windows has no signal for it: the number a POSIX shell shows for SIGPIPE, so that a script
  // tells the case apart in the same way on both systems.
  return 141;
}

}  // namespace platform
