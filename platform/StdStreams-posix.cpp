// The standard streams over POSIX, and the calls that read, write and close every handle of
// this layer.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>

#include "platform/Comm.h"
#include "platform/Descriptors-posix.h"
#include "platform/Handles.h"
#include "platform/Platform.h"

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

/// Writes all Count bytes to the stream Fd. A reader that has gone away makes the write fail
/// with EPIPE instead of ending the process: on the system the program was designed for such a
/// write just fails, and callers leave it unchecked.
bool WriteStream(int Fd, const void* Data, DWORD Count, DWORD& Written) {
  const bool BlockedBefore = BlockPipeSignal();
  std::size_t Done = 0;
  const int Error = WriteAll(Fd, Data, Count, Done);
  Written = static_cast<DWORD>(Done);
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
    return WriteStream(Fd, Buffer, Count, Written);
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

// Operations finish before they return; the record keeps the outcome for GetOverlappedResult.
void RecordOutcome(OVERLAPPED& Ovl, bool Ok, DWORD Done) {
  Ovl.Internal = Ok ? 0 : GetLastError();
  Ovl.InternalHigh = Done;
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

}  // namespace platform
