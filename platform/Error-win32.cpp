// Last error and its text: the system's own error codes and messages.
#include "platform/Windows-win32.h"

#include "platform/Text.h"

namespace platform {

const DWORD ErrorFileNotFound = ERROR_FILE_NOT_FOUND;
const DWORD ErrorInvalidHandle = ERROR_INVALID_HANDLE;
const DWORD ErrorInvalidParameter = ERROR_INVALID_PARAMETER;
const DWORD ErrorOperationAborted = ERROR_OPERATION_ABORTED;
const DWORD ErrorNotEnoughMemory = ERROR_NOT_ENOUGH_MEMORY;
const DWORD ErrorNotSupported = ERROR_NOT_SUPPORTED;
const DWORD ErrorConnectionLost = WSAECONNRESET;
const DWORD ErrorTimedOut = ERROR_TIMEOUT;
const DWORD ErrorProtocol = ERROR_INVALID_DATA;

namespace {
// Kept by the layer itself, not only in the system's slot: a failing call records its error at
// once, and the clean-up on the way back to the caller (freeing memory, unlocking) may run
// system code that resets the system's slot before the caller looks.
thread_local DWORD LastError = 0;
thread_local std::string LastContext;
thread_local std::string LastAdvice;
}  // namespace

DWORD GetLastError() { return LastError; }

void SetLastError(DWORD Code) {
  LastError = Code;
  LastContext.clear();
  LastAdvice.clear();
  ::SetLastError(Code);
}

void SetLastErrorWithContext(DWORD Code, const std::string& Context) {
  LastError = Code;
  LastContext = Context;
  LastAdvice.clear();
  ::SetLastError(Code);
}

void SetLastErrorAdvice(const std::string& Advice) { LastAdvice = Advice; }

std::string GetLastErrorContext() { return LastContext; }

std::string SysErrorMessage(DWORD Code) {
  char* Buffer = nullptr;
  const DWORD Length = ::FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
      nullptr, Code, 0, reinterpret_cast<char*>(&Buffer), 0, nullptr);
  std::string Text(Buffer ? Buffer : "", Length);
  if (Buffer) ::LocalFree(Buffer);
  while (!Text.empty() && (static_cast<unsigned char>(Text.back()) < '!' || Text.back() == '.'))
    Text.pop_back();
  return Text;
}

bool IsDeviceGone(DWORD Code) {
  // What a port gives once its USB adapter is pulled out.
  return Code == ERROR_ACCESS_DENIED || Code == ERROR_BAD_COMMAND || Code == ERROR_GEN_FAILURE ||
         Code == ERROR_DEVICE_NOT_CONNECTED || Code == ERROR_DEVICE_REMOVED ||
         Code == WSAECONNRESET;
}

bool IsBrokenPipe(DWORD Code) {
  // A write may meet "the pipe is being closed" (ERROR_NO_DATA) instead of the broken pipe.
  return Code == ERROR_BROKEN_PIPE || Code == ERROR_NO_DATA;
}

void RaiseLastOSError() {
  const DWORD Code = LastError;
  // Every message ends its line, as the system's own texts do, so that the shell's prompt
  // does not start on the message's last line.
  if (Code == 0) throw EOSError(0, "A call to an OS function failed\r\n");
  std::string Text = SysErrorMessage(Code);
  if (!LastContext.empty()) Text += ": " + Printable(LastContext);
  Text += "\r\n";
  if (!LastAdvice.empty()) Text += LastAdvice + "\r\n";
  throw EOSError(Code, "System Error.  Code: " + std::to_string(Code) + ".\r\n" + Text);
}

}  // namespace platform
