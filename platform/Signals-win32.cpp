// The console control events over the system's own calls: Ctrl+C, Ctrl+Break, closing the
// console and shutting down, handed to the control handlers.
#include "platform/Windows-win32.h"

#include "platform/ControlHandlers.h"

namespace platform {

namespace {

/// The one handler the system knows: it runs ours, the last one added first. When none takes
/// the event, the console is put back before the system's default action ends the process.
::BOOL WINAPI DispatchControlEvent(::DWORD CtrlType) {
  for (PHANDLER_ROUTINE Handler : ControlHandlerChain())
    if (Handler(CtrlType)) return true;
  RestoreConsole();
  return false;
}

}  // namespace

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE Handler, BOOL Add) {
  if (!Handler) {
    SetLastError(ErrorInvalidParameter);
    return false;
  }
  static const bool Installed = ::SetConsoleCtrlHandler(DispatchControlEvent, true);
  if (!Installed) return FailWithSystemError();
  return ChangeControlHandlers(Handler, Add);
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
