// The atomic write on POSIX: a temporary file beside the target, renamed over it once it is on
// disk, and the directory's entry flushed after it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/AtomicFile.h"
#include "platform/Descriptors-posix.h"

namespace platform {

namespace {

/// The directory's own entry must reach the disk too, or a crash can bring the old file back.
void SyncDirectory(const std::string& Path) {
  const auto Slash = Path.rfind('/');
  const std::string Dir = Slash == std::string::npos ? "." : Slash == 0 ? "/" : Path.substr(0, Slash);
  const int Fd = ::open(Dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Fd < 0) return;
  ::fsync(Fd);  // not every file system can; the file itself is already safe
  ::close(Fd);
}

/// The temporary file beside Path, made new, or -1 with errno.
int CreateTemporary(const std::string& Path, std::string& Temp) {
  // O_EXCL: never write into a file that someone else made; a stale one left by an earlier
  // process of the same id is stepped around.
  const std::string Base = Path + ".tmp" + std::to_string(::getpid());
  for (int Attempt = 0;; ++Attempt) {
    Temp = Attempt ? Base + "-" + std::to_string(Attempt) : Base;
    const int Fd = ::open(Temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (Fd >= 0 || errno != EEXIST || Attempt == 99) return Fd;
  }
}

}  // namespace

std::string NotARegularFile(const std::string& Path) {
  struct stat Info {};
  if (::lstat(Path.c_str(), &Info) != 0 || S_ISREG(Info.st_mode)) return "";
  if (S_ISDIR(Info.st_mode)) return "a directory";
  if (S_ISLNK(Info.st_mode)) return "a symbolic link";
  if (S_ISCHR(Info.st_mode)) return "a character device";
  if (S_ISBLK(Info.st_mode)) return "a block device";
  if (S_ISFIFO(Info.st_mode)) return "a fifo";
  if (S_ISSOCK(Info.st_mode)) return "a socket";
  return "not a regular file";
}

DWORD ProbeAtomicWrite(const std::string& Path) {
  // The temporary file beside a directory can be made; only the rename would fail.
  struct stat Info {};
  if (::stat(Path.c_str(), &Info) == 0 && S_ISDIR(Info.st_mode)) return EISDIR;
  std::string Temp;
  const int Fd = CreateTemporary(Path, Temp);
  if (Fd < 0) return static_cast<DWORD>(errno);
  ::close(Fd);
  ::unlink(Temp.c_str());
  return 0;
}

DWORD WriteFileAtomically(const std::string& Path, const std::string& Text) {
  std::string Temp;
  const int Fd = CreateTemporary(Path, Temp);
  if (Fd < 0) return static_cast<DWORD>(errno);
  std::size_t Written = 0;
  int Code = WriteAll(Fd, Text.data(), Text.size(), Written);
  if (Code == 0 && ::fsync(Fd) != 0) Code = errno;
  if (::close(Fd) != 0 && Code == 0) Code = errno;
  if (Code == 0 && ::rename(Temp.c_str(), Path.c_str()) != 0) Code = errno;
  if (Code != 0) {
    ::unlink(Temp.c_str());
    return static_cast<DWORD>(Code);
  }
  SyncDirectory(Path);
  return 0;
}

}  // namespace platform
