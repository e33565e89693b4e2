// The descriptor routines that the POSIX files of this layer share.
#include "platform/Descriptors-posix.h"

#include <unistd.h>

#include <cerrno>

namespace platform {

int WriteAll(int Fd, const void* Data, std::size_t Count, std::size_t& Written) {
  const char* Bytes = static_cast<const char*>(Data);
  Written = 0;
  while (Written < Count) {
    const ssize_t N = ::write(Fd, Bytes + Written, Count - Written);
    if (N < 0 && errno == EINTR) continue;
    if (N < 0) return errno;
    if (N == 0) return EIO;
    Written += static_cast<std::size_t>(N);
  }
  return 0;
}

}  // namespace platform
