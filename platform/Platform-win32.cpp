// Console, pipe and process services over the system's own calls. Standard streams are system
// handles; pipes, ports and the layer's other objects are handles of the table (Handles.h),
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

// ---- The anonymous pipe ----------------------------------------------------------------------
//
// The system's pipe, with an event that every change a blocked reader waits for sets: data
// written, a zero-length write, the write end closed. Wine does not wake a reader for a
// zero-length write, so the wake-up travels beside the pipe, the same on every system. Wake-ups
// that arrive while nobody reads are kept (and merged) until the next read that finds no data.

struct TPipe {
  ::HANDLE ReadEnd = nullptr;
  ::HANDLE WriteEnd = nullptr;
  ::HANDLE Changed = ::CreateEventA(nullptr, false, false, nullptr);  // auto-reset
  std::atomic<bool> WakePending{false};
  // Bytes written and read so far, and how many had been written when the wake-up came: the
  // wake-up counts only once those are read, as Wine may show written data to a reader late.
  std::atomic<std::uint64_t> BytesWritten{0};
  std::atomic<std::uint64_t> BytesRead{0};
  std::atomic<std::uint64_t> WakeAt{0};
  ~TPipe() {
    for (::HANDLE H : {ReadEnd, WriteEnd, Changed})
      if (H) ::CloseHandle(H);
  }
};

class TPipeReadEnd : public THandleObject {
public:
  explicit TPipeReadEnd(std::shared_ptr<TPipe> APipe) : Pipe(std::move(APipe)) {}
  ~TPipeReadEnd() override {
    ::CloseHandle(Pipe->ReadEnd);  // a writer then gets a broken pipe
    Pipe->ReadEnd = nullptr;
  }
  std::shared_ptr<TPipe> Pipe;

  bool Read(void* Buffer, DWORD Count, DWORD& Got) override {
    Got = 0;
    for (;;) {
      // Data first: a wake-up only counts when there is nothing to read.
      ::DWORD Available = 0;
      const bool Ended =
          !::PeekNamedPipe(Pipe->ReadEnd, nullptr, 0, nullptr, &Available, nullptr);
      if (Ended && ::GetLastError() != ERROR_BROKEN_PIPE) return FailWithSystemError();
      if (Ended) return true;  // the write end is closed and everything read: 0 bytes
      if (Available > 0) {
        ::DWORD N = 0;
        if (!::ReadFile(Pipe->ReadEnd, Buffer, Count < Available ? Count : Available, &N, nullptr))
          return ::GetLastError() == ERROR_BROKEN_PIPE || FailWithSystemError();
        Got = N;
        Pipe->BytesRead += N;
        return true;
      }
      if (Pipe->WakePending && Pipe->BytesRead >= Pipe->WakeAt) {
        Pipe->WakePending = false;
        return true;
      }
      // With a wake-up waiting behind data not yet visible, look again shortly.
      ::WaitForSingleObject(Pipe->Changed, Pipe->WakePending ? 1 : INFINITE);
    }
  }
};

class TPipeWriteEnd : public THandleObject {
public:
  explicit TPipeWriteEnd(std::shared_ptr<TPipe> APipe) : Pipe(std::move(APipe)) {}
  // Runs once the handle is closed and no write is under way; the reader then sees the end.
  ~TPipeWriteEnd() override {
    ::CloseHandle(Pipe->WriteEnd);
    Pipe->WriteEnd = nullptr;
    ::SetEvent(Pipe->Changed);
  }
  std::shared_ptr<TPipe> Pipe;

  bool Write(const void* Buffer, DWORD Count, DWORD& Written) override {
    Written = 0;
    if (Count == 0) {
      if (!Pipe->ReadEnd) {
        SetLastError(ERROR_BROKEN_PIPE);
        return false;
      }
      Pipe->WakeAt = Pipe->BytesWritten.load();
      Pipe->WakePending = true;
      ::SetEvent(Pipe->Changed);
      return true;
    }
    // In pieces that an empty pipe always takes, each announced: a reader that has emptied the
    // pipe then waits only until the next piece is in, never for the end of a long write.
    constexpr DWORD Piece = 512;
    const char* Data = static_cast<const char*>(Buffer);
    while (Written < Count) {
      ::DWORD N = 0;
      const DWORD Want = Count - Written < Piece ? Count - Written : Piece;
      if (!::WriteFile(Pipe->WriteEnd, Data + Written, Want, &N, nullptr))
        return FailWithSystemError();
      Written += N;
      Pipe->BytesWritten += N;
      ::SetEvent(Pipe->Changed);
    }
    return true;
  }
};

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

BOOL PeekNamedPipe(HANDLE Pipe, DWORD* Available) {
  auto End = LookupHandleAs<TPipeReadEnd>(Pipe);
  if (!End) return false;
  ::DWORD Count = 0;
  if (!::PeekNamedPipe(End->Pipe->ReadEnd, nullptr, 0, nullptr, &Count, nullptr)) {
    if (::GetLastError() != ERROR_BROKEN_PIPE) return FailWithSystemError();
    Count = 0;  // ended and read to the end
  }
  if (Available) *Available = Count;
  return true;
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

BOOL CreatePipe(HANDLE* ReadEnd, HANDLE* WriteEnd) {
  auto Pipe = std::make_shared<TPipe>();
  if (!Pipe->Changed) return FailWithSystemError();
  if (!::CreatePipe(&Pipe->ReadEnd, &Pipe->WriteEnd, nullptr, 0)) return FailWithSystemError();
  *ReadEnd = RegisterHandle(std::make_shared<TPipeReadEnd>(Pipe));
  *WriteEnd = RegisterHandle(std::make_shared<TPipeWriteEnd>(Pipe));
  return true;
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
