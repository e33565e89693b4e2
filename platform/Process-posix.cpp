// The process's own services over POSIX: sleeping, the thread's id, the program's path.
#include <malloc.h>
#include <pthread.h>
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

void LimitThreadCosts() {
  // glibc gives threads their own heap arenas, each reserving 64 MB of address space, up to
  // eight per processor; and std::thread takes the default stack, 8 MB. A port's few threads
  // read and write blocks from buffers of their own, so two arenas and small stacks serve them.
#ifdef M_ARENA_MAX
  mallopt(M_ARENA_MAX, 2);
#endif
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  pthread_attr_t Attr;
  if (pthread_getattr_default_np(&Attr) == 0) {
    pthread_attr_setstacksize(&Attr, 512 * 1024);
    pthread_setattr_default_np(&Attr);
    pthread_attr_destroy(&Attr);
  }
#endif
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
