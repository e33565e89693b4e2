// Standard stream, console, signal and process services, with the semantics the test control
// relies on. The names follow the system calls the program was designed around, so that the
// callers read the same on every system; each system has its own implementation file of each
// concern (StdStreams, Console, Signals, Process, Error), named in the sections below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

namespace platform {

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using BOOL = bool;

/// An open object of this layer: a standard stream, a port or an event. 0 is none.
using HANDLE = std::intptr_t;
constexpr HANDLE INVALID_HANDLE_VALUE = -1;

// Error codes of asynchronous operations. On POSIX every other code is an errno value.
constexpr DWORD ERROR_IO_INCOMPLETE = 996;
constexpr DWORD ERROR_IO_PENDING = 997;

// The codes this layer sets itself, as the system names each case (errno values on POSIX), so
// that code shared by both systems reports errors in the system's own terms.
extern const DWORD ErrorFileNotFound;
extern const DWORD ErrorInvalidHandle;
extern const DWORD ErrorInvalidParameter;
extern const DWORD ErrorOperationAborted;
extern const DWORD ErrorNotEnoughMemory;
extern const DWORD ErrorNotSupported;
/// A network connection that broke or was closed by its peer; a device gone, as IsDeviceGone says.
extern const DWORD ErrorConnectionLost;
/// A wait that ended before what it waited for came.
extern const DWORD ErrorTimedOut;
/// A peer that broke its protocol: an answer of the wrong size, say.
extern const DWORD ErrorProtocol;

// Which standard stream GetStdHandle returns.
constexpr DWORD STD_INPUT_HANDLE = static_cast<DWORD>(-10);
constexpr DWORD STD_OUTPUT_HANDLE = static_cast<DWORD>(-11);
constexpr DWORD STD_ERROR_HANDLE = static_cast<DWORD>(-12);

// Console modes.
constexpr DWORD ENABLE_PROCESSED_INPUT = 1;
constexpr DWORD ENABLE_PROCESSED_OUTPUT = 1;
constexpr DWORD ENABLE_WRAP_AT_EOL_OUTPUT = 2;

// Console control events passed to the handler.
constexpr DWORD CTRL_C_EVENT = 0;
constexpr DWORD CTRL_BREAK_EVENT = 1;
constexpr DWORD CTRL_CLOSE_EVENT = 2;
constexpr DWORD CTRL_SHUTDOWN_EVENT = 6;

struct OVERLAPPED;

// ---- Standard streams and every handle's reads, writes and close (StdStreams-*.cpp) -------------

/// The stream's handle; never to be closed.
HANDLE GetStdHandle(DWORD Which);

/// Writes to a standard stream or a port. A standard stream gets every byte unchanged and
/// unbuffered (partial writes are looped over).
BOOL WriteFile(HANDLE File, const void* Buffer, DWORD Count, DWORD* Written, OVERLAPPED* Ovl);

/// Reads from standard input (returns once some input is there; 0 bytes is its end) or a port
/// (never waits for more than is queued).
BOOL ReadFile(HANDLE File, void* Buffer, DWORD Count, DWORD* Got, OVERLAPPED* Ovl);

/// Waits at most Milliseconds for standard input to have something for ReadFile (input, its
/// end, or an error); false when the time ran out. On Windows it does not wait: true at once.
BOOL WaitForStdInput(DWORD Milliseconds);

BOOL CloseHandle(HANDLE Object);

// ---- Console (Console-*.cpp) --------------------------------------------------------------------

/// On standard output: succeeds only when it is a console (a terminal). On standard input with
/// ENABLE_PROCESSED_INPUT alone: keys arrive one by one, without echo or line editing, Enter gives a
/// carriage return, Ctrl+C stays a signal; the previous settings come back on every way out.
BOOL SetConsoleMode(HANDLE Console, DWORD Mode);

/// Puts the console back as it was before SetConsoleMode changed it. Safe to call more than once.
void RestoreConsole();

// ---- Console control events (Signals-*.cpp) -----------------------------------------------------

using PHANDLER_ROUTINE = BOOL (*)(DWORD CtrlType);

/// Routes console control events (Ctrl+C, Ctrl+Break, closing the console, termination) to
/// Handler, which runs as ordinary code on a thread of its own. When it returns false the
/// console is restored and the process ends by the event's default action.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE Handler, BOOL Add);
/// The exit code that the default action of control event CtrlType ends the process with.
int ControlEventExitCode(DWORD CtrlType);
/// The exit code of a run cut short because the reader of its standard output has gone.
int BrokenPipeExitCode();

// ---- The process (Process-*.cpp) ----------------------------------------------------------------

void Sleep(DWORD Milliseconds);
DWORD GetCurrentThreadId();
/// The program's own full path.
std::string ProgramPath();
/// At the program's start, before any thread: each thread the program starts reserves a small
/// stack and shares a few heaps, so that a run of many ports fits in a small address space.
void LimitThreadCosts();

// ---- Errors (Error-*.cpp) -----------------------------------------------------------------------

/// The calling thread's last error, as the failing call left it.
DWORD GetLastError();
void SetLastError(DWORD Code);
/// Records Code together with what the failing call worked on (a device path, say), which
/// Win32Check adds to the system's text after ": ".
void SetLastErrorWithContext(DWORD Code, const std::string& Context);
/// The context recorded with the last error, empty when none.
std::string GetLastErrorContext();
/// Adds to the last error what usually cures it, a line that its message gives after the
/// system's text; kept until the next SetLastError or SetLastErrorWithContext.
void SetLastErrorAdvice(const std::string& Advice);

/// Whether Code says that a device has gone away (an adapter pulled out, a line hung up).
bool IsDeviceGone(DWORD Code);
/// Whether Code says that a write found the reader of its pipe gone.
bool IsBrokenPipe(DWORD Code);

/// The system's text for Code, with trailing characters below '!' and trailing periods cut.
std::string SysErrorMessage(DWORD Code);

/// The program's exceptions: Message is what reaches the user, unchanged.
class Exception : public std::exception {
public:
  explicit Exception(std::string Msg) : Message(std::move(Msg)) {}
  const char* what() const noexcept override { return Message.c_str(); }
  std::string Message;
};

class EOSError : public Exception {
public:
  EOSError(DWORD Code, std::string Msg) : Exception(std::move(Msg)), ErrorCode(Code) {}
  DWORD ErrorCode;
};

/// Raises EOSError for the calling thread's last error ("System Error.  Code: %d.\r\n%s\r\n",
/// or "A call to an OS function failed\r\n" when the code is 0).
[[noreturn]] void RaiseLastOSError();

/// Raises the last OS error when Ok is false.
inline void Win32Check(bool Ok) {
  if (!Ok) RaiseLastOSError();
}

}  // namespace platform
