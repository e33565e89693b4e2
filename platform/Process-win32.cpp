// The process's own services over the system's own calls: sleeping, the thread's id, the
// program's path.
#include "platform/Windows-win32.h"

#include <string>

namespace platform {

void Sleep(DWORD Milliseconds) { ::Sleep(Milliseconds); }

// A thread's stack is reserved at 1 MB and committed as it grows, and threads share the
// process's heap: nothing to bound.
void LimitThreadCosts() {}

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

}  // namespace platform
