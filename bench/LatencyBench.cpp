/*
 * Holds the two helper children of the latency rows and the parsing of their reports. PingPongMain
 * writes one byte at a time to a raw target, times each round trip and prints nearest-rank
 * percentiles in the program's own report format. EchoMain copies back whatever arrives until the
 * descriptor ends or fails. Both open their target through OpenTarget, where PassedFd stands for
 * the inherited descriptor 3. TPtyPair keeps a fresh raw pty open for one run, while ReportValue
 * and LatencyFigures pull a report line and its named figures back out of captured standard error.
 */
#include "bench/LatencyBench.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <regex>
#include <stdexcept>
#include <vector>

namespace {

/// Target opened for reading and writing, raw with VMIN 1 when it is a path; -1 on failure.
int OpenTarget(const std::string& Target) {
  // Descriptor 3 is returned as it is, without raw setup, and PingPongMain leaves it open at its
  // end.
  if (Target == PassedFd) return 3;
  const int Fd = open(Target.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (Fd < 0) return -1;
  termios T{};
  if (tcgetattr(Fd, &T) != 0) {
    close(Fd);
    return -1;
  }
  cfmakeraw(&T);
  T.c_cc[VMIN] = 1;
  T.c_cc[VTIME] = 0;
  if (tcsetattr(Fd, TCSANOW, &T) != 0) {
    close(Fd);
    return -1;
  }
  return Fd;
}

double NowUs() {
  timespec T;
  clock_gettime(CLOCK_MONOTONIC, &T);
  return T.tv_sec * 1e6 + T.tv_nsec / 1e3;
}

/// The nearest-rank percentile of Sorted: the smallest sample that P % of them do not exceed.
double Percentile(const std::vector<double>& Sorted, double P) {
  // Sorted must not be empty. For 10 samples, P 50 gives rank ceil(5) = 5, which is Sorted[4], and
  // P 99.9 gives ceil(9.99) = 10, the largest. A rank of 0 is raised to 1.
  const std::size_t Rank = static_cast<std::size_t>(std::ceil(P / 100 * Sorted.size()));
  return Sorted[std::min(Sorted.size(), std::max<std::size_t>(Rank, 1)) - 1];
}

}  // namespace

TPtyPair::TPtyPair() {
  char Name[256];
  if (openpty(&FMaster, &FSlave, Name, nullptr, nullptr) != 0)
    throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
  // Raw keeping the default speed: a speed of 0 would be a hang-up.
  termios T{};
  tcgetattr(FSlave, &T);
  cfmakeraw(&T);
  tcsetattr(FSlave, TCSANOW, &T);
  fcntl(FMaster, F_SETFD, FD_CLOEXEC);
  fcntl(FSlave, F_SETFD, FD_CLOEXEC);
  FSlavePath = Name;
}

TPtyPair::~TPtyPair() {
  close(FSlave);
  close(FMaster);
}

int PingPongMain(const std::string& Target, long Count) {
  const int Fd = OpenTarget(Target);
  if (Fd < 0) {
    std::perror(Target.c_str());
    return 1;
  }
  std::vector<double> Samples;
  Samples.reserve(static_cast<std::size_t>(std::max(Count, 0L)));
  long Lost = 0, Wrong = 0;
  // The loop ends at the first loss, so Lost is either 0 or 1.
  for (long K = 0; K < Count && Lost == 0; ++K) {
    // The byte sent is K mod 256, so a late echo of an earlier byte shows up as wrong.
    const unsigned char Out = static_cast<unsigned char>(K);
    unsigned char In = 0;
    const double Start = NowUs();
    if (write(Fd, &Out, 1) != 1) {
      std::perror("write");
      break;
    }
    pollfd P{Fd, POLLIN, 0};
    int Ready;
    while ((Ready = poll(&P, 1, 1000)) < 0 && errno == EINTR) {
    }
    // After a second the byte counts as lost; one that came later would shift every verdict
    // after it, so the run ends there.
    if (Ready <= 0 || read(Fd, &In, 1) != 1) {
      ++Lost;
      break;
    }
    // Timed after the read, so each sample covers the write, the echo and the read.
    Samples.push_back(NowUs() - Start);
    if (In != Out) ++Wrong;
  }
  if (!Samples.empty()) {
    std::vector<double> Sorted = Samples;
    std::sort(Sorted.begin(), Sorted.end());
    double Sum = 0;
    for (double S : Sorted) Sum += S;
    std::fprintf(stderr,
                 "ROUND TRIP US=\tmin %.1f, median %.1f, 90 %% %.1f, 99 %% %.1f, 99.9 %% %.1f, "
                 "max %.1f, mean %.1f (%zu samples, 1 byte each)\r\n",
                 Sorted.front(), Percentile(Sorted, 50), Percentile(Sorted, 90),
                 Percentile(Sorted, 99), Percentile(Sorted, 99.9), Sorted.back(),
                 Sum / Sorted.size(), Sorted.size());
  }
  std::fprintf(stderr, "FRAMES LOST=\t%ld\r\nFRAMES WRONG=\t%ld\r\n", Lost, Wrong);
  if (Fd != 3) close(Fd);
  // A failed write ends the loop early; Samples then falls short of Count and the exit code is 1.
  return Lost == 0 && Wrong == 0 && static_cast<long>(Samples.size()) == Count ? 0 : 1;
}

int EchoMain(const std::string& Target) {
  const int Fd = OpenTarget(Target);
  if (Fd < 0) {
    std::perror(Target.c_str());
    return 1;
  }
  std::fprintf(stderr, "READY\r\n");
  char Buf[4096];
  for (;;) {
    pollfd P{Fd, POLLIN, 0};
    if (poll(&P, 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    const ssize_t N = read(Fd, Buf, sizeof Buf);
    // EAGAIN is retried as well, for a descriptor that may have been handed over non-blocking.
    if (N < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (N <= 0) break;
    for (ssize_t Done = 0; Done < N;) {
      const ssize_t W = write(Fd, Buf + Done, static_cast<std::size_t>(N - Done));
      if (W < 0 && errno == EINTR) continue;
      // A write that fails ends the echo at once with exit code 1.
      if (W <= 0) return 1;
      Done += W;
    }
  }
  // Ended by a hang-up or an error: the benchmark stops the echo with a signal.
  std::perror("echo");
  return 1;
}

std::string ReportValue(const std::string& Err, const std::string& Key) {
  const auto Pos = Err.find(Key);
  if (Pos == std::string::npos) return "";
  const auto Start = Pos + Key.size();
  // The value ends at the first \r or \n; with neither, it runs to the end of Err.
  const auto End = Err.find_first_of("\r\n", Start);
  return Err.substr(Start, End == std::string::npos ? std::string::npos : End - Start);
}

std::map<std::string, double> LatencyFigures(const std::string& Err, const std::string& Key) {
  std::map<std::string, double> Figures;
  const std::string Line = ReportValue(Err, Key);
  // "min 12.3", "99 % 20.2", "99.9 % 40.0": a name or a percentage, then the figure.
  static const std::regex Item(R"(([a-z]+|[0-9.]+ %) ([0-9]+(\.[0-9]+)?))");
  // Each match gives a name in group 1 and a number in group 2. emplace keeps the first figure
  // when a name repeats.
  for (auto It = std::sregex_iterator(Line.begin(), Line.end(), Item); It != std::sregex_iterator();
       ++It)
    Figures.emplace((*It)[1].str(), std::stod((*It)[2].str()));
  return Figures;
}
