// The console over the system's own calls: standard input's mode, put back as it was.
#include "platform/Windows-win32.h"

#include <cstdlib>
#include <mutex>

namespace platform {

namespace {

std::mutex ConsoleLock;
::DWORD SavedInputMode = 0;
bool Saved = false;

}  // namespace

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

}  // namespace platform
