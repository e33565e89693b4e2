#include "TestUtil.h"
#include "ChildEnvironment-posix.h"
#include "Seams.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace {

// Tests move descriptors 0 to 2 about; started with one of them closed, a descriptor opened by a
// test would take its number. /dev/null stands in for a missing one.
const bool StandardDescriptorsOpen = [] {
  for (int Fd = 0; Fd <= 2; ++Fd)
    if (fcntl(Fd, F_GETFD) < 0) open("/dev/null", O_RDWR);
  return true;
}();

}  // namespace

void FailWithSystemError(const std::string& What) {
  throw std::runtime_error(What + ": " + std::strerror(errno));
}

TProgramResult RunProgram(const std::vector<std::string>& Args, const TRunOptions& Options) {
  const auto& [Env, Input, StdinFd, StdoutFd, Exe, TimeoutMs, WhenErrHolds, SignalOn,
               SignalDelayMs, Signal, WhileRunning] = Options;
  std::map<std::string, std::string> Vars = ChildEnvironment();
  Vars["ZAVO_SYSCONFDIR"] = NoInstalledCatalogue;
  for (const auto& [Name, Value] : Env) Vars[Name] = Value;

  // Everything the child needs is built before fork: after it only async-signal-safe calls.
  std::vector<std::string> EnvText;
  for (const auto& [Name, Value] : Vars) EnvText.push_back(Name + "=" + Value);
  std::vector<char*> Envp, Argv;
  for (auto& S : EnvText) Envp.push_back(S.data());
  Envp.push_back(nullptr);
  std::string Exe0 = Exe;
  std::vector<std::string> ArgText = Args;
  Argv.push_back(Exe0.data());
  for (auto& S : ArgText) Argv.push_back(S.data());
  Argv.push_back(nullptr);

  int In[2], Out[2], Err[2];
  if (pipe2(In, O_CLOEXEC) < 0 || pipe2(Out, O_CLOEXEC) < 0 || pipe2(Err, O_CLOEXEC) < 0)
    FailWithSystemError("pipe");
  const pid_t Pid = fork();
  if (Pid < 0) FailWithSystemError("fork");
  if (Pid == 0) {
    dup2(StdinFd >= 0 ? StdinFd : In[0], 0);
    dup2(StdoutFd >= 0 ? StdoutFd : Out[1], 1);
    // A terminal as standard input makes it the controlling one, as in a shell.
    if (StdinFd >= 0 && isatty(StdinFd)) {
      setsid();
      ioctl(0, TIOCSCTTY, 0);
    }
    dup2(Err[1], 2);
    // Nothing else of the test's: a pty master kept open here would outlive its closing.
    close_range(3, ~0U, 0);
    // Start the program as a shell would: no blocked signals, default actions.
    sigset_t None;
    sigemptyset(&None);
    sigprocmask(SIG_SETMASK, &None, nullptr);
    for (int S : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE}) signal(S, SIG_DFL);
    execve(Exe0.c_str(), Argv.data(), Envp.data());
    _exit(127);
  }
  close(In[0]);
  close(Out[1]);
  close(Err[1]);
  bool ActionDone = WhenErrHolds.Text.empty();
  bool SignalDone = SignalOn.empty();
  std::chrono::steady_clock::time_point SignalAt{};
  bool SignalArmed = false;
  auto NextLook = std::chrono::steady_clock::now();

  TProgramResult R;
  std::size_t Fed = 0;
  int InFd = In[1];
  if (Input.empty()) {
    close(InFd);
    InFd = -1;
  } else {
    fcntl(InFd, F_SETFL, O_NONBLOCK);
  }
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  int OutFd = Out[0], ErrFd = Err[0];
  if (StdoutFd >= 0) {
    close(OutFd);
    OutFd = -1;
  }
  // The program may end before it has read all its input: that must not end the test.
  sigset_t PipeSet, OldMask;
  sigemptyset(&PipeSet);
  sigaddset(&PipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &PipeSet, &OldMask);
  while (OutFd >= 0 || ErrFd >= 0) {
    pollfd Fds[3] = {{OutFd, POLLIN, 0}, {ErrFd, POLLIN, 0}, {InFd, POLLOUT, 0}};
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          Deadline - std::chrono::steady_clock::now())
                          .count();
    if (Left <= 0) {
      R.TimedOut = true;
      kill(Pid, SIGKILL);
      break;
    }
    if (!ActionDone && R.Err.find(WhenErrHolds.Text) != std::string::npos) {
      ActionDone = true;
      WhenErrHolds.Action();
    }
    if (!SignalDone && !SignalArmed && R.Err.find(SignalOn) != std::string::npos) {
      SignalArmed = true;
      SignalAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(SignalDelayMs);
    }
    long Wait = Left;
    if (WhileRunning.Action) {
      if (std::chrono::steady_clock::now() >= NextLook) {
        WhileRunning.Action(Pid);
        NextLook = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(WhileRunning.EveryMs);
      }
      const long ToLook = std::chrono::duration_cast<std::chrono::milliseconds>(
                              NextLook - std::chrono::steady_clock::now())
                              .count();
      Wait = std::clamp<long>(ToLook + 1, 0, Wait);
    }
    if (SignalArmed && !SignalDone) {
      const auto ToSignal = std::chrono::duration_cast<std::chrono::milliseconds>(
                                SignalAt - std::chrono::steady_clock::now())
                                .count();
      if (ToSignal <= 0) {
        SignalDone = true;
        kill(Pid, Signal);
      } else if (ToSignal < Wait) {
        Wait = ToSignal;
      }
    }
    if (poll(Fds, 3, static_cast<int>(Wait)) < 0) {
      if (errno == EINTR) continue;
      FailWithSystemError("poll");
    }
    for (int K = 0; K < 2; ++K) {
      if (!(Fds[K].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char Buf[4096];
      const ssize_t N = read(Fds[K].fd, Buf, sizeof Buf);
      if (N > 0) {
        (K == 0 ? R.Out : R.Err).append(Buf, static_cast<std::size_t>(N));
      } else if (N == 0 || errno != EINTR) {
        close(Fds[K].fd);
        (K == 0 ? OutFd : ErrFd) = -1;
      }
    }
    if (InFd >= 0 && (Fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t N = write(InFd, Input.data() + Fed, Input.size() - Fed);
      if (N > 0) Fed += static_cast<std::size_t>(N);
      if ((N < 0 && errno != EAGAIN && errno != EINTR) || Fed == Input.size()) {
        close(InFd);
        InFd = -1;
      }
    }
  }
  for (int Fd : {InFd, OutFd, ErrFd})
    if (Fd >= 0) close(Fd);
  const timespec Zero{0, 0};
  if (!sigismember(&OldMask, SIGPIPE)) sigtimedwait(&PipeSet, nullptr, &Zero);
  pthread_sigmask(SIG_SETMASK, &OldMask, nullptr);
  int Status = 0;
  while (waitpid(Pid, &Status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(Status)) R.Status = WEXITSTATUS(Status);
  if (WIFSIGNALED(Status)) R.Status = 128 + WTERMSIG(Status);
  return R;
}

bool UnderWine() { return false; }

TTempDir::TTempDir() {
  const char* Base = std::getenv("TMPDIR");
  std::string Template = std::string(Base && *Base ? Base : "/tmp") + "/zavo-test-XXXXXX";
  if (!mkdtemp(Template.data())) FailWithSystemError("mkdtemp");
  FPath = Template;
}

std::string CopyProgram(const TTempDir& Dir, const std::string* Catalogue,
                        const std::string& CatalogueName) {
  const std::string Copy = Dir.Path() + "/zavo";
  std::filesystem::copy_file(ZAVO_EXE, Copy, std::filesystem::copy_options::overwrite_existing);
  if (Catalogue) Dir.WriteFile(CatalogueName, *Catalogue);
  return Copy;
}

TFdCapture::TFdCapture(int Fd) : FFd(Fd) {
  char Name[] = "/tmp/zavo-capture-XXXXXX";
  FFile = mkstemp(Name);
  if (FFile < 0) FailWithSystemError("mkstemp");
  unlink(Name);
  FSaved = dup(Fd);
  dup2(FFile, Fd);
}

TFdCapture::~TFdCapture() {
  dup2(FSaved, FFd);
  close(FSaved);
  close(FFile);
}

std::string TFdCapture::Text() const {
  std::string Result;
  char Buf[4096];
  off_t At = 0;
  for (;;) {
    const ssize_t N = pread(FFile, Buf, sizeof Buf, At);
    if (N <= 0) break;
    Result.append(Buf, static_cast<std::size_t>(N));
    At += N;
  }
  return Result;
}

void SetEnvironmentValue(const std::string& Name, const std::optional<std::string>& Value) {
  if (Value)
    setenv(Name.c_str(), Value->c_str(), 1);
  else
    unsetenv(Name.c_str());
}
