// What the benchmarks share: a pseudo-terminal echoed back like a loop-back plug, and the
// program run as a child whose standard error is watched with timestamps.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

using TBenchClock = std::chrono::steady_clock;
using TBenchTime = TBenchClock::time_point;

/// Seconds from A to B.
double Seconds(TBenchTime A, TBenchTime B);

/// A pseudo-terminal whose master side a thread copies straight back, as a loop-back plug
/// does, noting when the first and the last byte went through. Our own slave descriptor stays
/// open so that the master never sees a hang-up between two users of the slave.
class TPtyEcho {
public:
  TPtyEcho();
  ~TPtyEcho();
  TPtyEcho(const TPtyEcho&) = delete;
  TPtyEcho& operator=(const TPtyEcho&) = delete;

  const std::string& SlavePath() const { return FSlavePath; }
  std::uint64_t Bytes() const { return FBytes.load(); }
  /// Seconds from the first byte echoed to the last; 0 before two reads.
  double ActiveSeconds() const;
  /// When the first and the last byte went through; meaningful once Bytes() is above 0, for
  /// the span of several echoes that ran side by side.
  TBenchTime FirstAt() const;
  TBenchTime LastAt() const;

private:
  void Echo();

  int FMaster = -1;
  int FSlave = -1;
  std::string FSlavePath;
  std::atomic<bool> FStop{false};
  std::atomic<std::uint64_t> FBytes{0};
  std::atomic<std::int64_t> FFirstNs{0};
  std::atomic<std::int64_t> FLastNs{0};
  std::thread FThread;
};

struct TChildRun {
  std::vector<std::string> Args;  // after the program's path
  std::map<std::string, std::string> Env;  // on top of ours; ZAVO_COM1..20 default to a dead plug
  std::string Exe;
  /// When at or above 0: SIGINT this many seconds after the announcement ends.
  double InterruptAfter = -1;
  double TimeoutSeconds = 120;
  /// When at or above 0: a descriptor of ours that the child gets as its descriptor 3 (a pty
  /// master, which no path can open again).
  int PassFd = -1;
  /// Reads the child's peak resident set (TChildResult::PeakRssKb) as it runs.
  bool WatchMemory = false;
};

struct TChildResult {
  int Status = -1;  // the exit code, or 128 + the signal that ended it
  bool TimedOut = false;
  double CpuSeconds = 0;  // user and system time of the child (wait4)
  long Switches = 0;      // its context switches, voluntary and not
  /// With WatchMemory, its peak resident set in KB (VmHWM), as last read while it ran: at each
  /// read of its standard error. Not wait4's ru_maxrss, which counts the copy of the benchmark
  /// that the child was until its exec.
  long PeakRssKb = 0;
  std::string Err;
  TBenchTime Started{}, Announced{}, LastDot{}, Interrupted{}, ReportEnded{}, Ended{};
};

/// Runs a program as a child with standard input and output on /dev/null, reading its
/// standard error as it comes. Announced is when "RXBUFF=" and its line end arrived, LastDot
/// when the last progress dot before the report did, ReportEnded when the report's last line
/// (BYTES WRONG with ERR, else BYTES READ) was complete.
TChildResult RunChild(const TChildRun& Run);

/// A child started as RunChild starts one, whose standard error a thread of ours collects,
/// for a program that has to run beside another: an echo, a reflector. Stopped by its PID on
/// every way out, the destructor included.
class TBackgroundChild {
public:
  explicit TBackgroundChild(const TChildRun& Run);
  ~TBackgroundChild();
  TBackgroundChild(const TBackgroundChild&) = delete;
  TBackgroundChild& operator=(const TBackgroundChild&) = delete;

  /// Waits until standard error holds Text and a line end after it; false when Seconds pass
  /// first or the child closes its standard error.
  bool WaitFor(const std::string& Text, double Seconds);
  /// Waits at most Seconds for the child to end on its own, then kills it (TimedOut).
  TChildResult Wait(double Seconds);
  /// SIGTERM, SIGKILL a second later when it still runs; the result, Status 128 + the signal.
  TChildResult Stop();

private:
  void Collect();
  TChildResult Reap(double Seconds, int Signal);

  pid_t FPid = -1;
  bool FReaped = false;
  int FErr = -1;
  std::mutex FLock;  // guards FText and FClosed, which the collecting thread writes
  std::condition_variable FChanged;
  std::string FText;
  bool FClosed = false;
  TChildResult FResult;
  std::thread FThread;
};

/// The raw pty limit: a child of this benchmark that writes Bytes in blocks of Block to the
/// slave at Path on one thread and reads them back, at most Block at a time, on another, as
/// fast as they go.
TChildResult RunRawPair(const std::string& Path, std::uint64_t Bytes, unsigned Block);
/// The child's side of RunRawPair; returns the exit code.
int RawPairMain(const std::string& Path, std::uint64_t Bytes, unsigned Block);
/// The argument that makes the benchmark run as RunRawPair's child.
inline constexpr const char* RawPairOption = "--raw-pair";
