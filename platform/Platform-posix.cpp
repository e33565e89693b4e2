// Console, pipe and process services over POSIX.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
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
/// and unblocking it around each write cost two system calls per write, paid for every 256 bytes
/// by the expected-data pipe and the progress dots. True when the thread had it blocked already.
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

// ---- The anonymous pipe ----------------------------------------------------------------------
//
// A Linux pipe does not wake a blocked reader for a zero-length write, so the pipe comes with an
// eventfd: a zero-length write raises it, and a reader waits on both. Wake-ups that arrive while
// nobody reads are kept (and merged) until the next read that finds no data.

struct TPipe {
  int ReadFd = -1;
  int WriteFd = -1;  // -1 once the write end is closed
  int WakeFd = -1;
  std::atomic<bool> ReaderGone{false};
  ~TPipe() {
    for (int Fd : {ReadFd, WriteFd, WakeFd})
      if (Fd >= 0) ::close(Fd);
  }
};

class TPipeReadEnd : public THandleObject {
public:
  explicit TPipeReadEnd(std::shared_ptr<TPipe> APipe) : Pipe(std::move(APipe)) {}
  // As for the write end: a writer then gets a broken pipe.
  ~TPipeReadEnd() override {
    Pipe->ReaderGone = true;
    ::close(Pipe->ReadFd);
    Pipe->ReadFd = -1;
  }
  std::shared_ptr<TPipe> Pipe;

  bool Read(void* Buffer, DWORD Count, DWORD& Got) override {
    Got = 0;
    for (;;) {
      // Data first: a wake-up only counts when there is nothing to read. The read end does not
      // block, so data already there costs one call, not a poll and a read.
      const ssize_t N = ::read(Pipe->ReadFd, Buffer, Count);
      if (N >= 0) {
        Got = static_cast<DWORD>(N);
        return true;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        SetLastError(static_cast<DWORD>(errno));
        return false;
      }
      pollfd Fds[2] = {{Pipe->ReadFd, POLLIN, 0}, {Pipe->WakeFd, POLLIN, 0}};
      if (::poll(Fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        SetLastError(static_cast<DWORD>(errno));
        return false;
      }
      if (Fds[0].revents & (POLLIN | POLLHUP | POLLERR)) continue;
      if (Fds[1].revents & POLLIN) {
        std::uint64_t Wakes;
        if (::read(Pipe->WakeFd, &Wakes, sizeof Wakes) >= 0) return true;
        if (errno == EAGAIN || errno == EINTR) continue;  // another reader took it
        SetLastError(static_cast<DWORD>(errno));
        return false;
      }
    }
  }

  bool Available(DWORD& Count) {
    int N = 0;
    if (::ioctl(Pipe->ReadFd, FIONREAD, &N) < 0) {
      SetLastError(static_cast<DWORD>(errno));
      return false;
    }
    Count = static_cast<DWORD>(N);
    return true;
  }
};

class TPipeWriteEnd : public THandleObject {
public:
  explicit TPipeWriteEnd(std::shared_ptr<TPipe> APipe) : Pipe(std::move(APipe)) {}
  // Runs once the handle is closed and no write is under way (the table keeps the object alive
  // for a caller); the reader then sees the end of the pipe.
  ~TPipeWriteEnd() override {
    ::close(Pipe->WriteFd);
    Pipe->WriteFd = -1;
  }
  std::shared_ptr<TPipe> Pipe;

  bool Write(const void* Buffer, DWORD Count, DWORD& Written) override {
    Written = 0;
    if (Count == 0) {
      if (Pipe->ReaderGone) {
        SetLastError(EPIPE);
        return false;
      }
      const std::uint64_t One = 1;
      if (::write(Pipe->WakeFd, &One, sizeof One) < 0) {
        SetLastError(static_cast<DWORD>(errno));
        return false;
      }
      return true;
    }
    return WriteAll(Pipe->WriteFd, static_cast<const char*>(Buffer), Count, Written);
  }
};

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

BOOL PeekNamedPipe(HANDLE Pipe, DWORD* Available) {
  auto End = LookupHandleAs<TPipeReadEnd>(Pipe);
  if (!End) return false;
  DWORD Count = 0;
  if (!End->Available(Count)) return false;
  if (Available) *Available = Count;
  return true;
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

BOOL CreatePipe(HANDLE* ReadEnd, HANDLE* WriteEnd) {
  auto Pipe = std::make_shared<TPipe>();
  int Fds[2];
  if (::pipe2(Fds, O_CLOEXEC) < 0) {
    SetLastError(static_cast<DWORD>(errno));
    return false;
  }
  Pipe->ReadFd = Fds[0];
  Pipe->WriteFd = Fds[1];
  ::fcntl(Pipe->ReadFd, F_SETFL, ::fcntl(Pipe->ReadFd, F_GETFL) | O_NONBLOCK);
  Pipe->WakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (Pipe->WakeFd < 0) {
    SetLastError(static_cast<DWORD>(errno));
    return false;
  }
  *ReadEnd = RegisterHandle(std::make_shared<TPipeReadEnd>(Pipe));
  *WriteEnd = RegisterHandle(std::make_shared<TPipeWriteEnd>(Pipe));
  return true;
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
