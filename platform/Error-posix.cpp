// Last error and its text: errno values, captured by the failing call itself.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/Platform.h"
#include "platform/Text.h"

namespace platform {

const DWORD ErrorFileNotFound = ENOENT;
const DWORD ErrorInvalidHandle = EBADF;
const DWORD ErrorInvalidParameter = EINVAL;
const DWORD ErrorOperationAborted = ECANCELED;
const DWORD ErrorNotEnoughMemory = ENOMEM;
const DWORD ErrorNotSupported = ENOTSUP;
const DWORD ErrorConnectionLost = ECONNRESET;
const DWORD ErrorTimedOut = ETIMEDOUT;
const DWORD ErrorProtocol = EPROTO;

namespace {
thread_local DWORD LastError = 0;
// Plain storage: a thread-local with a destructor makes glibc register it at the thread's first
// use, which aborts the process when there is no memory left for that.
constexpr std::size_t ContextSize = 4096;
thread_local char LastContext[ContextSize];
thread_local std::size_t LastContextLength = 0;
constexpr std::size_t AdviceSize = 1024;
thread_local char LastAdvice[AdviceSize];
thread_local std::size_t LastAdviceLength = 0;
}  // namespace

DWORD GetLastError() { return LastError; }

void SetLastError(DWORD Code) {
  LastError = Code;
  LastContextLength = 0;
  LastAdviceLength = 0;
}

void SetLastErrorWithContext(DWORD Code, const std::string& Context) {
  LastError = Code;
  LastContextLength = std::min(Context.size(), ContextSize);
  std::memcpy(LastContext, Context.data(), LastContextLength);
  LastAdviceLength = 0;
}

void SetLastErrorAdvice(const std::string& Advice) {
  LastAdviceLength = std::min(Advice.size(), AdviceSize);
  std::memcpy(LastAdvice, Advice.data(), LastAdviceLength);
}

std::string GetLastErrorContext() { return std::string(LastContext, LastContextLength); }

bool IsDeviceGone(DWORD Code) {
  return Code == EIO || Code == ENODEV || Code == ENXIO || Code == ECONNRESET;
}

bool IsBrokenPipe(DWORD Code) { return Code == EPIPE; }

std::string SysErrorMessage(DWORD Code) {
  std::string Text;
  if (Code == ERROR_IO_PENDING)
    Text = "Overlapped I/O operation is in progress.";
  else if (Code == ERROR_IO_INCOMPLETE)
    Text = "Overlapped I/O event is not in a signaled state.";
  else
    Text = std::strerror(static_cast<int>(Code));
  while (!Text.empty() && (static_cast<unsigned char>(Text.back()) < '!' || Text.back() == '.'))
    Text.pop_back();
  return Text;
}

void RaiseLastOSError() {
  const DWORD Code = LastError;
  // Every message ends its line, as the system's own texts do, so that the shell's prompt
  // does not start on the message's last line.
  if (Code == 0) throw EOSError(0, "A call to an OS function failed\r\n");
  std::string Text = SysErrorMessage(Code);
  // The context is a path or a name the user gave, shown as Printable shows it.
  if (LastContextLength > 0) Text += ": " + Printable(GetLastErrorContext());
  Text += "\r\n";
  if (LastAdviceLength > 0) Text += std::string(LastAdvice, LastAdviceLength) + "\r\n";
  throw EOSError(Code, "System Error.  Code: " + std::to_string(Code) + ".\r\n" + Text);
}

}  // namespace platform
