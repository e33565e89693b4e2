/*
 * Runs the program under test as a child process and watches its standard error, and provides a
 * pseudo-terminal whose master a thread echoes back. RunChild and TBackgroundChild both start the
 * child through SpawnChild, with its standard error on a close-on-exec pipe. RunChild polls that
 * pipe itself against a deadline and an interrupt time, and stamps when known report lines arrive.
 * TBackgroundChild hands the reading to a thread that fills a buffer under a mutex and wakes
 * waiters. Both end in wait4, whose status and resource use Account turns into the result, and
 * RunRawPair reruns this binary so that RawPairMain does a plain copy in a process of its own.
 */
#include "bench/BenchUtil.h"
#include "tests/ChildEnvironment-posix.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

// Reads errno when it throws, so it must come straight after the failing call, before anything
// that could change errno.
void Fail(const std::string& What) { throw std::runtime_error(What + ": " + std::strerror(errno)); }

// Uses the same steady clock as TBenchTime, so FirstAt and LastAt can rebuild time points from the
// stored integers.
std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(TBenchClock::now().time_since_epoch())
      .count();
}

// Loops because write may take only part of the data. It retries on EINTR and returns false on any
// other error, and the bytes written before the error stay written.
bool WriteAll(int Fd, const char* Data, std::size_t Count) {
  while (Count > 0) {
    const ssize_t N = write(Fd, Data, Count);
    if (N < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    Data += N;
    Count -= static_cast<std::size_t>(N);
  }
  return true;
}

}  // namespace

double Seconds(TBenchTime A, TBenchTime B) { return std::chrono::duration<double>(B - A).count(); }

TPtyEcho::TPtyEcho() {
  char Name[256];
  if (openpty(&FMaster, &FSlave, Name, nullptr, nullptr) != 0) Fail("openpty");
  // Raw from the start, keeping the default speed: a speed of 0 would be a hang-up.
  termios T;
  tcgetattr(FSlave, &T);
  cfmakeraw(&T);
  tcsetattr(FSlave, TCSANOW, &T);
  // Close-on-exec keeps both ends out of children spawned later. The master is non-blocking so
  // that Echo's read or write after a poll does not hold the thread past FStop.
  fcntl(FMaster, F_SETFD, FD_CLOEXEC);
  fcntl(FMaster, F_SETFL, fcntl(FMaster, F_GETFL) | O_NONBLOCK);
  fcntl(FSlave, F_SETFD, FD_CLOEXEC);
  FSlavePath = Name;
  // Started last, once every descriptor is set, because Echo polls FMaster at once.
  FThread = std::thread(&TPtyEcho::Echo, this);
}

// FStop is raised before the join so the thread leaves its loop within one 50 ms poll. The
// descriptors are closed only after the join, because the thread uses FMaster until then.
TPtyEcho::~TPtyEcho() {
  FStop = true;
  FThread.join();
  close(FSlave);
  close(FMaster);
}

// Before any read both stamps are 0; after a single read they are equal; either way the result is
// 0.
double TPtyEcho::ActiveSeconds() const { return (FLastNs.load() - FFirstNs.load()) / 1e9; }

TBenchTime TPtyEcho::FirstAt() const { return TBenchTime(std::chrono::nanoseconds(FFirstNs.load())); }

TBenchTime TPtyEcho::LastAt() const { return TBenchTime(std::chrono::nanoseconds(FLastNs.load())); }

void TPtyEcho::Echo() {
  std::vector<char> Buf(65536);
  std::size_t Held = 0;  // read but not yet written back
  while (!FStop) {
    // Bounded waits, so that the destructor's stop is seen even when nobody reads the slave
    // any more and the echo cannot get rid of what it holds.
    pollfd P{FMaster, static_cast<short>(Held == 0 ? POLLIN : POLLOUT), 0};
    if (poll(&P, 1, 50) <= 0) continue;
    // Reads only when nothing is held, so the buffer never grows past one read. A slave reader
    // that stops draining also stops the echo from taking more.
    if (Held == 0) {
      const ssize_t N = read(FMaster, Buf.data(), Buf.size());
      if (N <= 0) continue;
      const std::int64_t Now = NowNs();
      // FBytes is still 0 only at the first read that brought data, so the first stamp is set
      // once.
      if (FBytes == 0) FFirstNs = Now;
      FLastNs = Now;
      FBytes += static_cast<std::uint64_t>(N);
      Held = static_cast<std::size_t>(N);
    }
    std::size_t Done = 0;
    while (Done < Held) {
      const ssize_t N = write(FMaster, Buf.data() + Done, Held - Done);
      // With the master non-blocking, a full slave side makes write fail. The rest then waits for
      // POLLOUT on the next turn.
      if (N <= 0) break;
      Done += static_cast<std::size_t>(N);
    }
    // Moves the unwritten tail to the front so the next write starts at Buf[0]. With 100 of 300
    // bytes written, 200 bytes move and Held becomes 200.
    std::memmove(Buf.data(), Buf.data() + Done, Held - Done);
    Held -= Done;
  }
}

namespace {

/// Forks and executes Run with standard input and output on /dev/null and standard error on
/// ErrFd; the child's PID. With DieWithUs the kernel sends it SIGTERM should this thread end
/// first, for a child that would otherwise wait for input for ever.
pid_t SpawnChild(const TChildRun& Run, int ErrFd, bool DieWithUs = false) {
  // Run.Env overrides the base environment name by name; the map keeps the entries sorted by name.
  std::map<std::string, std::string> Vars = ChildEnvironment();
  for (const auto& [Name, Value] : Run.Env) Vars[Name] = Value;

  // Built before fork: the child calls only async-signal-safe functions before exec.
  std::vector<std::string> EnvText, ArgText{Run.Exe};
  for (const auto& [Name, Value] : Vars) EnvText.push_back(Name + "=" + Value);
  ArgText.insert(ArgText.end(), Run.Args.begin(), Run.Args.end());
  std::vector<char*> Envp, Argv;
  // These point into EnvText and ArgText, which must stay alive until execve. Both vectors are
  // complete before the pointers are taken, so no reallocation moves the strings.
  for (auto& S : EnvText) Envp.push_back(S.data());
  for (auto& S : ArgText) Argv.push_back(S.data());
  Envp.push_back(nullptr);
  Argv.push_back(nullptr);

  // O_CLOEXEC does not reach the child's 0 and 1, because dup2 clears the flag on the new
  // descriptor.
  const int Null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (Null < 0) Fail("/dev/null");
  const pid_t Pid = fork();
  if (Pid < 0) {
    close(Null);
    Fail("fork");
  }
  if (Pid == 0) {
    dup2(Null, 0);
    dup2(Null, 1);
    // ErrFd is the pipe's close-on-exec write end; its copy on 2 survives the exec.
    dup2(ErrFd, 2);
    // dup2 onto itself would leave close-on-exec set.
    if (Run.PassFd == 3) fcntl(3, F_SETFD, 0);
    else if (Run.PassFd >= 0) dup2(Run.PassFd, 3);
    if (DieWithUs) prctl(PR_SET_PDEATHSIG, SIGTERM);
    sigset_t None;
    sigemptyset(&None);
    // The signal mask and ignored signals carry across fork and exec. Resetting both lets the
    // SIGINT and SIGTERM the benchmark sends actually end the child.
    sigprocmask(SIG_SETMASK, &None, nullptr);
    for (int S : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE}) signal(S, SIG_DFL);
    execve(Argv[0], Argv.data(), Envp.data());
    // Reached only when execve failed. _exit skips the atexit handlers and the stdio buffers that
    // fork copied from the parent.
    _exit(127);
  }
  close(Null);
  return Pid;
}

/// The VmHWM line of /proc/PID/status in KB; 0 once the process has let go of its memory.
long PeakRss(pid_t Pid) {
  const int Fd = open(("/proc/" + std::to_string(Pid) + "/status").c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) return 0;
  char Buf[4096];
  const ssize_t N = read(Fd, Buf, sizeof Buf - 1);
  close(Fd);
  if (N <= 0) return 0;
  Buf[N] = 0;
  const char* Line = std::strstr(Buf, "VmHWM:");
  // strtol skips the blanks after the label and stops at the unit that follows the number.
  return Line ? std::strtol(Line + 6, nullptr, 10) : 0;
}

// Status keeps its previous value when the wait status shows neither an exit nor a signal. A child
// ended by SIGINT gives 128 + 2 = 130, which is the value Sound expects of an interrupted run.
void Account(TChildResult& R, int Status, const rusage& Usage) {
  if (WIFEXITED(Status)) R.Status = WEXITSTATUS(Status);
  if (WIFSIGNALED(Status)) R.Status = 128 + WTERMSIG(Status);
  R.CpuSeconds = Usage.ru_utime.tv_sec + Usage.ru_utime.tv_usec / 1e6 + Usage.ru_stime.tv_sec +
                 Usage.ru_stime.tv_usec / 1e6;
  R.Switches = Usage.ru_nvcsw + Usage.ru_nivcsw;
}

}  // namespace

TChildResult RunChild(const TChildRun& Run) {
  bool Verified = false;
  // Any argument that is exactly ERR changes which final report line marks the end of the report.
  for (const auto& A : Run.Args) Verified = Verified || A == "ERR";
  const std::string LastLine = Verified ? "BYTES WRONG=\t" : "BYTES READ=\t";

  int Err[2];
  if (pipe2(Err, O_CLOEXEC) < 0) Fail("pipe");
  TChildResult R;
  R.Started = TBenchClock::now();
  pid_t Pid;
  try {
    Pid = SpawnChild(Run, Err[1]);
  } catch (...) {
    close(Err[0]);
    close(Err[1]);
    throw;
  }
  close(Err[1]);

  const auto Deadline = R.Started + std::chrono::duration_cast<TBenchClock::duration>(
                                        std::chrono::duration<double>(Run.TimeoutSeconds));
  // Interrupted starts true when no interrupt was asked for, so the SIGINT branch never fires.
  bool Announced = false, Interrupted = Run.InterruptAfter < 0, ReportStarted = false,
       ReportEnded = false;
  TBenchTime InterruptAt{};
  std::size_t Scanned = 0;
  for (;;) {
    const TBenchTime Now = TBenchClock::now();
    if (Now >= Deadline) {
      R.TimedOut = true;
      kill(Pid, SIGKILL);
      break;
    }
    // InterruptAt is only known once the announcement has arrived, and it counts from that
    // arrival.
    if (Announced && !Interrupted && Now >= InterruptAt) {
      Interrupted = true;
      R.Interrupted = Now;
      kill(Pid, SIGINT);
    }
    TBenchTime WakeAt = Deadline;
    if (Announced && !Interrupted) WakeAt = std::min(WakeAt, InterruptAt);
    // The poll adds 1 ms so that a wait truncated to 0 ms does not make the loop spin before the
    // deadline.
    const auto Wait = std::chrono::duration_cast<std::chrono::milliseconds>(WakeAt - Now).count();
    pollfd P{Err[0], POLLIN, 0};
    if (poll(&P, 1, static_cast<int>(Wait) + 1) < 0 && errno != EINTR) Fail("poll");
    // A timeout with nothing readable loops back to check the deadline and the interrupt time.
    if (!(P.revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char Buf[4096];
    const ssize_t N = read(Err[0], Buf, sizeof Buf);
    if (N < 0 && errno == EINTR) continue;
    // End of file comes once every holder of the pipe's write end has gone.
    if (N <= 0) break;
    const TBenchTime At = TBenchClock::now();
    R.Err.append(Buf, static_cast<std::size_t>(N));
    if (Run.WatchMemory) R.PeakRssKb = std::max(R.PeakRssKb, PeakRss(Pid));
    if (!Announced) {
      const auto Pos = R.Err.find("RXBUFF=");
      // Waits for the whole RXBUFF= line, so a chunk that ends inside that line does not count as
      // the announcement.
      if (Pos == std::string::npos || R.Err.find("\r\n", Pos) == std::string::npos) continue;
      Announced = true;
      R.Announced = At;
      InterruptAt = At + std::chrono::duration_cast<TBenchClock::duration>(
                             std::chrono::duration<double>(Run.InterruptAfter));
      // The dot search starts after the announcement line, so text in that line is never taken for
      // progress.
      Scanned = R.Err.find("\r\n", Pos) + 2;
    }
    if (!ReportStarted) {
      const auto Report = R.Err.find("BYTES SEND=", Scanned);
      const std::size_t End = Report == std::string::npos ? R.Err.size() : Report;
      // A dot between Scanned and the report, or the end of what has arrived, stamps this chunk's
      // arrival as LastDot. Scanned then moves forward so no text is searched twice.
      if (R.Err.find('.', Scanned) < End) R.LastDot = At;
      Scanned = End;
      ReportStarted = Report != std::string::npos;
    }
    if (ReportStarted && !ReportEnded) {
      const auto Line = R.Err.find(LastLine, Scanned);
      if (Line != std::string::npos && R.Err.find("\r\n", Line) != std::string::npos) {
        ReportEnded = true;
        R.ReportEnded = At;
      }
    }
  }
  close(Err[0]);
  int Status = 0;
  rusage Usage{};
  // After a timeout the SIGKILL ends the child, and this blocking wait4 reaps it. Only EINTR is
  // retried.
  while (wait4(Pid, &Status, 0, &Usage) < 0 && errno == EINTR) {
  }
  R.Ended = TBenchClock::now();
  Account(R, Status, Usage);
  return R;
}

TBackgroundChild::TBackgroundChild(const TChildRun& Run) {
  int Err[2];
  if (pipe2(Err, O_CLOEXEC) < 0) Fail("pipe");
  FResult.Started = TBenchClock::now();
  try {
    FPid = SpawnChild(Run, Err[1], true);
  } catch (...) {
    close(Err[0]);
    close(Err[1]);
    throw;
  }
  close(Err[1]);
  FErr = Err[0];
  // FErr is set before the thread starts, because Collect reads it at once.
  FThread = std::thread(&TBackgroundChild::Collect, this);
}

// Reap sets FReaped, so a child already waited for or stopped is not signalled again.
TBackgroundChild::~TBackgroundChild() {
  if (!FReaped) Stop();
}

void TBackgroundChild::Collect() {
  char Buf[4096];
  for (;;) {
    const ssize_t N = read(FErr, Buf, sizeof Buf);
    if (N < 0 && errno == EINTR) continue;
    // The lock is taken only after read returns, so waiters never block behind a pending read.
    std::lock_guard<std::mutex> Hold(FLock);
    if (N <= 0) {
      FClosed = true;
      FChanged.notify_all();
      return;
    }
    FText.append(Buf, static_cast<std::size_t>(N));
    FChanged.notify_all();
  }
}

bool TBackgroundChild::WaitFor(const std::string& Text, double Seconds) {
  std::unique_lock<std::mutex> Hold(FLock);
  // The predicate needs a line end after Text, so a partial line does not count. FClosed ends the
  // wait early, and the final find then decides whether Text arrived at all.
  return FChanged.wait_for(Hold, std::chrono::duration<double>(Seconds), [&] {
    const auto Pos = FText.find(Text);
    return FClosed || (Pos != std::string::npos && FText.find('\n', Pos) != std::string::npos);
  }) && FText.find(Text) != std::string::npos;
}

TChildResult TBackgroundChild::Wait(double Seconds) { return Reap(Seconds, 0); }

TChildResult TBackgroundChild::Stop() { return Reap(1, SIGTERM); }

TChildResult TBackgroundChild::Reap(double Seconds, int Signal) {
  // A second call returns the stored result without signalling or waiting again.
  if (FReaped) return FResult;
  if (Signal != 0) kill(FPid, Signal);
  const auto Deadline = TBenchClock::now() + std::chrono::duration_cast<TBenchClock::duration>(
                                                 std::chrono::duration<double>(Seconds));
  int Status = 0;
  rusage Usage{};
  pid_t Done = 0;
  // wait4 has no timeout, so it is polled with WNOHANG once a millisecond until the deadline.
  while ((Done = wait4(FPid, &Status, WNOHANG, &Usage)) == 0 && TBenchClock::now() < Deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (Done == 0) {
    // Only a child that outlived a plain Wait counts as timed out. After Stop's SIGTERM, the
    // SIGKILL just completes the stop.
    FResult.TimedOut = Signal == 0;
    kill(FPid, SIGKILL);
    while (wait4(FPid, &Status, 0, &Usage) < 0 && errno == EINTR) {
    }
  }
  FReaped = true;
  FResult.Ended = TBenchClock::now();
  Account(FResult, Status, Usage);
  // The child is gone, so its standard error ends unless a child of its own holds it.
  FThread.join();
  close(FErr);
  std::lock_guard<std::mutex> Hold(FLock);
  FResult.Err = FText;
  return FResult;
}

TChildResult RunRawPair(const std::string& Path, std::uint64_t Bytes, unsigned Block) {
  TChildRun Run;
  // /proc/self/exe reruns this benchmark binary, and its main passes the RawPairOption arguments
  // on to RawPairMain.
  Run.Exe = "/proc/self/exe";
  Run.Args = {RawPairOption, Path, std::to_string(Bytes), std::to_string(Block)};
  return RunChild(Run);
}

int RawPairMain(const std::string& Path, std::uint64_t Bytes, unsigned Block) {
  const int Fd = open(Path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (Fd < 0) return 1;
  termios T{};
  if (tcgetattr(Fd, &T) != 0) return 1;
  cfmakeraw(&T);
  // With VMIN 1 and VTIME 0, each read blocks for at least one byte and returns what is there, up
  // to Block.
  T.c_cc[VMIN] = 1;
  T.c_cc[VTIME] = 0;
  if (tcsetattr(Fd, TCSANOW, &T) != 0) return 1;
  std::vector<char> Out(Block);
  // Each block holds the bytes K mod 256; the reader counts bytes and does not check their values.
  for (unsigned K = 0; K < Block; ++K) Out[K] = static_cast<char>(K);
  std::atomic<bool> WriteFailed{false};
  // The writer runs on its own thread so the echoed bytes can be read while writing goes on.
  std::thread Writer([&] {
    for (std::uint64_t Sent = 0; Sent < Bytes;) {
      const std::size_t N = static_cast<std::size_t>(std::min<std::uint64_t>(Block, Bytes - Sent));
      if (!WriteAll(Fd, Out.data(), N)) {
        WriteFailed = true;
        return;
      }
      Sent += N;
    }
  });
  std::vector<char> In(Block);
  std::uint64_t Got = 0;
  while (Got < Bytes && !WriteFailed) {
    const ssize_t N = read(Fd, In.data(), In.size());
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) break;
    Got += static_cast<std::uint64_t>(N);
  }
  Writer.join();
  close(Fd);
  // The exit code is 0 only when exactly Bytes came back; RunChild reports it as Status.
  return Got == Bytes ? 0 : 1;
}
