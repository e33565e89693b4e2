// The process's own services over POSIX: sleeping, the thread's id, the program's path.
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <ctime>
#include <string>

#include "platform/Platform.h"

namespace platform {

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

}  // namespace platform
