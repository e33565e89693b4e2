#include "FuzzUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void Fail(const char* What) {
  std::perror(What);
  std::abort();
}

}  // namespace

TFuzzFile::TFuzzFile(const std::string& Name) {
  const char* Tmp = std::getenv("TMPDIR");
  std::string Template = std::string(Tmp && *Tmp ? Tmp : "/tmp") + "/zavo-fuzz.XXXXXX";
  if (!::mkdtemp(Template.data())) Fail("mkdtemp");
  FDir = Template;
  FPath = FDir + "/" + Name;
  // A fuzzer lives until the process ends, so the directory is removed at exit.
  static std::string Dir, Path;
  Dir = FDir;
  Path = FPath;
  std::atexit([] {
    ::unlink(Path.c_str());
    ::rmdir(Dir.c_str());
  });
}

void TFuzzFile::Write(const std::uint8_t* Data, std::size_t Size) {
  const int Fd = ::open(FPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (Fd < 0) Fail("open");
  for (std::size_t Done = 0; Done < Size;) {
    const ssize_t N = ::write(Fd, Data + Done, Size - Done);
    if (N <= 0) Fail("write");
    Done += static_cast<std::size_t>(N);
  }
  ++FWrites;
  const timespec Times[2] = {{FWrites, 0}, {FWrites, 0}};
  if (::futimens(Fd, Times) < 0) Fail("futimens");
  ::close(Fd);
}
