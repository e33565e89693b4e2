// Console, signal and process services over POSIX.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <sched.h>
#include <thread>
#include <vector>

#include "platform/Comm.h"
#include "platform/Handles.h"
#include "platform/Platform.h"
#include "platform/devices/CommDevice.h"

namespace platform {

namespace {

/// Blocks SIGPIPE in the calling thread on its first call and leaves it blocked, so that a
/// write to a reader that has gone away fails with EPIPE instead of ending the process. Blocking
/// and unblocking it around each write cost two system calls per write, paid for by every
/// progress dot and every block of received data shown. True when the thread had it blocked already.
bool BlockPipeSignal() {
  thread_local const bool BlockedBefore = [] {
    sigset_t PipeSet, Old;
    sigemptyset(&PipeSet);
    sigaddset(&PipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &PipeSet, &Old);
    return sigismember(&Old, SIGPIPE) == 1;
  }();
  return BlockedBefore;
}

/// Writes all Count bytes to Fd, looping over partial writes and interruptions. A reader that
/// has gone away makes the write fail with EPIPE instead of ending the process: on the system
/// the program was designed for such a write just fails, and callers leave it unchecked.
bool WriteAll(int Fd, const char* Data, DWORD Count, DWORD& Written) {
  Written = 0;
  const bool BlockedBefore = BlockPipeSignal();
  int Error = 0;
  while (Written < Count) {
    const ssize_t N = ::write(Fd, Data + Written, Count - Written);
    if (N < 0) {
      if (errno == EINTR) continue;
      Error = errno;
      break;
    }
    Written += static_cast<DWORD>(N);
  }
  if (Error == EPIPE && !BlockedBefore) {
    // Take the SIGPIPE this write raised, so that it cannot strike should the thread unblock it.
    sigset_t PipeSet;
    sigemptyset(&PipeSet);
    sigaddset(&PipeSet, SIGPIPE);
    const timespec Zero{0, 0};
    while (sigtimedwait(&PipeSet, nullptr, &Zero) < 0 && errno == EINTR) {
    }
  }
  if (Error != 0) {
    SetLastError(static_cast<DWORD>(Error));
    return false;
  }
  return true;
}

/// Fds 0, 1 and 2; never closed, since the process shares them with its parent.
class TStdStream : public THandleObject {
public:
  explicit TStdStream(int AFd) : Fd(AFd) {}
  const int Fd;

  bool Read(void* Buffer, DWORD Count, DWORD& Got) override {
    Got = 0;
    for (;;) {
      const ssize_t N = ::read(Fd, Buffer, Count);
      if (N >= 0) {
        Got = static_cast<DWORD>(N);
        return true;
      }
      if (errno != EINTR) {
        SetLastError(static_cast<DWORD>(errno));
        return false;
      }
    }
  }

  bool Write(const void* Buffer, DWORD Count, DWORD& Written) override {
    return WriteAll(Fd, static_cast<const char*>(Buffer), Count, Written);
  }
};

struct TStdHandles {
  HANDLE Input, Output, Error;
};

/// A stream closed when the program started leaves its number free, and the next open (the
/// port's) would take it: received data would go back out of the port, console input come from
/// it. /dev/null holds the number instead, opened the other way round, so that the stream still
/// fails as a closed one does (EBADF).
bool ReserveStandardDescriptors() {
  for (int Fd = 0; Fd <= 2; ++Fd) {
    if (fcntl(Fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int Null = ::open("/dev/null", (Fd == 0 ? O_WRONLY : O_RDONLY));
    if (Null >= 0 && Null != Fd) {  // lower numbers are open by now, so this is not expected
      ::dup2(Null, Fd);
      ::close(Null);
    }
  }
  return true;
}

// Before main, so before any descriptor of the program's own.
const bool StandardDescriptorsReserved = ReserveStandardDescriptors();

const TStdHandles& StdHandles() {
  static const TStdHandles H{RegisterHandle(std::make_shared<TStdStream>(0)),
                             RegisterHandle(std::make_shared<TStdStream>(1)),
                             RegisterHandle(std::make_shared<TStdStream>(2))};
  return H;
}

bool IsStdHandle(HANDLE Handle) {
  const TStdHandles& H = StdHandles();
  return Handle == H.Input || Handle == H.Output || Handle == H.Error;
}

// ---- Console input mode ----------------------------------------------------------------------

// What SetConsoleMode found on the terminal, put back by RestoreConsole. Read from signal
// handlers, so it is set before Saved becomes true and never changed while Saved is true.
termios SavedInput;
std::atomic<bool> Saved{false};

const int ControlSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

void RestoreAndDie(int Signal) {
  RestoreConsole();
  ::signal(Signal, SIG_DFL);
  // A break asked for by the user is no crash: no core file for SIGQUIT.
  const rlimit NoCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &NoCore);
  sigset_t Set;
  sigemptyset(&Set);
  sigaddset(&Set, Signal);
  pthread_sigmask(SIG_UNBLOCK, &Set, nullptr);
  ::raise(Signal);
  ::_exit(128 + Signal);  // only if the signal did not end the process
}

/// Puts the terminal back when a signal ends a process that has no control handler.
void OnFatalSignal(int Signal) { RestoreAndDie(Signal); }

void InstallRestoringHandlers() {
  static std::once_flag Once;
  std::call_once(Once, [] {
    std::atexit(RestoreConsole);
    for (int Signal : ControlSignals) {
      struct sigaction Old {};
      ::sigaction(Signal, nullptr, &Old);
      if (Old.sa_handler != SIG_DFL) continue;  // ignored by our parent, or taken by someone
      struct sigaction New {};
      New.sa_handler = OnFatalSignal;
      sigemptyset(&New.sa_mask);
      ::sigaction(Signal, &New, nullptr);
    }
  });
}

bool SetRawInput(int Fd) {
  if (!::isatty(Fd)) {
    SetLastError(ENOTTY);
    return false;
  }
  if (!Saved) {
    if (::tcgetattr(Fd, &SavedInput) < 0) {
      SetLastError(static_cast<DWORD>(errno));
      return false;
    }
    Saved = true;
  }
  InstallRestoringHandlers();
  termios Raw = SavedInput;
  // Keys one by one, no echo, Enter as a carriage return; Ctrl+C and Ctrl+\ stay signals.
  Raw.c_lflag &= ~(ICANON | ECHO | ECHOE | ECHOK | ECHONL | IEXTEN);
  Raw.c_lflag |= ISIG;
  Raw.c_iflag &= ~(ICRNL | INLCR | IGNCR);
  Raw.c_cc[VMIN] = 1;
  Raw.c_cc[VTIME] = 0;
  if (::tcsetattr(Fd, TCSANOW, &Raw) < 0) {
    SetLastError(static_cast<DWORD>(errno));
    return false;
  }
  return true;
}

// ---- Console control handler -----------------------------------------------------------------

std::mutex HandlerLock;
std::vector<PHANDLER_ROUTINE>& Handlers() {
  static auto* H = new std::vector<PHANDLER_ROUTINE>;  // used until the process ends
  return *H;
}
sigset_t WatchedSignals;

DWORD EventOf(int Signal) {
  switch (Signal) {
    case SIGINT: return CTRL_C_EVENT;
    case SIGQUIT: return CTRL_BREAK_EVENT;
    case SIGHUP: return CTRL_CLOSE_EVENT;
    default: return CTRL_SHUTDOWN_EVENT;
  }
}

/// Takes the control signals one at a time: a signal that comes while a handler runs stays
/// pending in the kernel and is taken once the handler has returned.
void WatchSignals() {
  for (;;) {
    int Signal = 0;
    if (sigwait(&WatchedSignals, &Signal) != 0) continue;
    std::vector<PHANDLER_ROUTINE> Chain;
    {
      std::lock_guard<std::mutex> Guard(HandlerLock);
      Chain.assign(Handlers().rbegin(), Handlers().rend());  // the last one added runs first
    }
    bool Handled = false;
    for (PHANDLER_ROUTINE Handler : Chain)
      if ((Handled = Handler(EventOf(Signal)))) break;
    if (Handled) continue;
    // Ordinary code here, unlike a signal handler: the ports can be put back too.
    RestoreOpenTtys();
    RestoreAndDie(Signal);
  }
}

}  // namespace

HANDLE GetStdHandle(DWORD Which) {
  const TStdHandles& H = StdHandles();
  switch (Which) {
    case STD_INPUT_HANDLE: return H.Input;
    case STD_OUTPUT_HANDLE: return H.Output;
    case STD_ERROR_HANDLE: return H.Error;
    default: SetLastError(EINVAL); return INVALID_HANDLE_VALUE;
  }
}

// Operations finish before they return; the record keeps the outcome for GetOverlappedResult.
void RecordOutcome(OVERLAPPED& Ovl, bool Ok, DWORD Done) {
  Ovl.Internal = Ok ? 0 : GetLastError();
  Ovl.InternalHigh = Done;
}

BOOL WriteFile(HANDLE File, const void* Buffer, DWORD Count, DWORD* Written, OVERLAPPED* Ovl) {
  DWORD Done = 0;
  bool Ok = false;
  if (auto Object = LookupHandle(File)) Ok = Object->Write(Buffer, Count, Done);
  if (Written) *Written = Done;
  if (Ovl) RecordOutcome(*Ovl, Ok, Done);
  return Ok;
}

BOOL ReadFile(HANDLE File, void* Buffer, DWORD Count, DWORD* Got, OVERLAPPED* Ovl) {
  DWORD Done = 0;
  bool Ok = false;
  if (auto Object = LookupHandle(File)) Ok = Object->Read(Buffer, Count, Done);
  if (Got) *Got = Done;
  if (Ovl) RecordOutcome(*Ovl, Ok, Done);
  return Ok;
}

BOOL WaitForStdInput(DWORD Milliseconds) {
  pollfd P{0, POLLIN, 0};
  const int N = ::poll(&P, 1, static_cast<int>(std::min<DWORD>(Milliseconds, 0x7FFFFFFF)));
  return N != 0;  // an error too: the read that follows reports it
}

BOOL CloseHandle(HANDLE Object) {
  if (IsStdHandle(Object)) return true;  // shared with the parent: stays open
  return UnregisterHandle(Object);
}

BOOL SetConsoleMode(HANDLE Console, DWORD Mode) {
  auto Stream = LookupHandleAs<TStdStream>(Console);
  if (!Stream) return false;
  if (Stream->Fd == 0) {
    if (Mode != ENABLE_PROCESSED_INPUT) {
      SetLastError(EINVAL);
      return false;
    }
    return SetRawInput(0);
  }
  // Output modes have nothing to set on a terminal; what matters is whether it is one.
  if (!::isatty(Stream->Fd)) {
    SetLastError(static_cast<DWORD>(errno));
    return false;
  }
  return true;
}

void RestoreConsole() {
  // Also called from signal handlers: tcsetattr is async-signal-safe, errno is kept.
  const int Errno = errno;
  if (Saved.exchange(false)) ::tcsetattr(0, TCSANOW, &SavedInput);
  errno = Errno;
}

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE Handler, BOOL Add) {
  if (!Handler) {
    SetLastError(EINVAL);
    return false;
  }
  static std::once_flag Once;
  std::call_once(Once, [] {
    sigemptyset(&WatchedSignals);
    for (int Signal : ControlSignals) {
      struct sigaction Old {};
      ::sigaction(Signal, nullptr, &Old);
      // A signal our parent had us ignore (nohup, a background job) stays ignored.
      if (Old.sa_handler != SIG_IGN) sigaddset(&WatchedSignals, Signal);
    }
    // Blocked here, the signals stay blocked in every thread started from now on, so only the
    // watcher takes them; the caller must come here before it starts any thread.
    pthread_sigmask(SIG_BLOCK, &WatchedSignals, nullptr);
    std::thread(WatchSignals).detach();
  });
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
  SetLastError(EINVAL);
  return false;
}

void Sleep(DWORD Milliseconds) {
  if (Milliseconds == 0) {
    sched_yield();
    return;
  }
  timespec Left{static_cast<time_t>(Milliseconds / 1000),
                static_cast<long>(Milliseconds % 1000) * 1000000L};
  while (::nanosleep(&Left, &Left) < 0 && errno == EINTR) {
  }
}

DWORD GetCurrentThreadId() { return static_cast<DWORD>(::syscall(SYS_gettid)); }

std::string ProgramPath() {
  std::string Path(256, '\0');
  for (;;) {
    const ssize_t N = ::readlink("/proc/self/exe", Path.data(), Path.size());
    if (N < 0) return {};
    if (static_cast<std::size_t>(N) < Path.size()) {
      Path.resize(static_cast<std::size_t>(N));
      return Path;
    }
    Path.resize(Path.size() * 2);
  }
}

int ControlEventExitCode(DWORD CtrlType) {
  // The reverse of EventOf: the signal's default action ends the process with 128 + signal.
  switch (CtrlType) {
    case CTRL_C_EVENT: return 128 + SIGINT;
    case CTRL_BREAK_EVENT: return 128 + SIGQUIT;
    case CTRL_CLOSE_EVENT: return 128 + SIGHUP;
    default: return 128 + SIGTERM;
  }
}

int BrokenPipeExitCode() {
  // What the default action of the SIGPIPE that the write would have raised ends a process with.
  return 128 + SIGPIPE;
}

}  // namespace platform
