// The console over POSIX: standard input set to give keys one by one, and put back as it was.
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/Platform.h"
#include "platform/Signals-posix.h"

namespace platform {

namespace {

// What SetConsoleMode found on the terminal, put back by RestoreConsole. Read from signal
// handlers, so it is set before Saved becomes true and never changed while Saved is true.
termios SavedInput;
std::atomic<bool> Saved{false};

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

/// The descriptor of the standard stream Handle, or -1 with ErrorInvalidHandle for another.
int StdFd(HANDLE Handle) {
  const DWORD Streams[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int Fd = 0; Fd <= 2; ++Fd)
    if (Handle == GetStdHandle(Streams[Fd])) return Fd;
  SetLastError(ErrorInvalidHandle);
  return -1;
}

}  // namespace

BOOL SetConsoleMode(HANDLE Console, DWORD Mode) {
  const int Fd = StdFd(Console);
  if (Fd < 0) return false;
  if (Fd == 0) {
    if (Mode != ENABLE_PROCESSED_INPUT) {
      SetLastError(EINVAL);
      return false;
    }
    return SetRawInput(0);
  }
  // Output modes have nothing to set on a terminal; what matters is whether it is one.
  if (!::isatty(Fd)) {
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

}  // namespace platform
