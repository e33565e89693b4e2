// The benchmark table: the program against a pty echo and the raw pty limit, the simulated plug
// against its line rate, idle CPU, the verification kernel, the stop latency, what the live
// statistics cost, a network port through ser2net against a plain TCP copy, the round trip and
// the reflector against a minimal ping-pong and echo, and runs of several ports against as many
// plain copies, their line rate and one port's memory; one and 32 ports through ser2net to
// loop-backs paced at the line rate, against that rate, and gensiot against a plain copy
// through it. Progress goes to standard error, the table (Markdown) to standard output.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <iostream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "bench/BenchUtil.h"
#include "bench/LatencyBench.h"
#include "bench/MultiBench.h"
#include "bench/NetBench.h"
#include "bench/PrbsBench.h"
#include "bench/VerifyBench.h"
#include "tests/Pty-posix.h"
#include "tests/remote/Gensiot-posix.h"
#include "tests/remote/Ser2net-posix.h"

#ifndef ZAVO_EXE
#define ZAVO_EXE "zavo"
#endif
#ifndef ZAVO_SOURCE_DIR
#define ZAVO_SOURCE_DIR "."
#endif

namespace {

/// The grace the program's Finish keeps by design between the stop and the report.
constexpr double FinishGrace = 1.0;

struct TSettings {
  std::string Exe = ZAVO_EXE;
  int Rounds = 3;                  // repetitions of the side-by-side pty runs and the stops
  std::uint64_t PtyBytes = 40000000;
  std::uint64_t SlowBytes = 40000;   // at 115200 baud: about 3.5 s
  std::uint64_t FastBytes = 2000000; // at 3000000 baud: about 7 s
  std::uint64_t NetBytes = 25000000; // through ser2net: about 5 s
  std::uint64_t BigBufferBytes = 100000000;  // through ser2net with 64 KB buffers: about 5 s
  std::uint64_t PyBytes = 4000000;   // pyserial's client, some 30 times slower: about 20 s
  double IdleSeconds = 10;
  long RoundTrips = 10000;  // per run of rows 9 and 10: a fraction of a second each
  int LatencyRounds = 5;    // their runs of each kind, alternating
  int ManyPtys = 32;                    // row 11: ptys in one run
  std::uint64_t ManyPtyBytes = 20000000; // each: about 2 s for the 32 copies together
  int ManyPlugs = 16;                   // row 12: plugs at 921600 baud in one run
  std::uint64_t ManyPlugBytes = 92160;  // each, rows 12 and 13: a second of line time
  int RssPlugs = 17;                    // row 13: plugs in the larger run
  std::uint64_t PacedBytes = 57600;     // rows 14 and 15, each port: 5 s of line at 115200
  int PacedServers = 4;                 // row 15: ser2net servers,
  int PacedPortsPerServer = 8;          // each with this many paced ptys behind it
  std::uint64_t GensiotBytes = 50000000; // row 16 through gensiot: about 4 s
  std::vector<int> Only;  // the rows to run; empty: all
  bool Runs(int Row) const {
    return Only.empty() || std::find(Only.begin(), Only.end(), Row) != Only.end();
  }
};

struct TRow {
  std::string Row, Case, Measured, Reference, Ratio, Goal, Verdict;
};

std::vector<TRow> Rows;
int Failures = 0;

std::string Fixed(double Value, int Digits) {
  char Buf[64];
  std::snprintf(Buf, sizeof Buf, "%.*f", Digits, Value);
  return Buf;
}

double Median(std::vector<double> Values) {
  std::sort(Values.begin(), Values.end());
  const std::size_t N = Values.size();
  return N == 0 ? 0 : N % 2 ? Values[N / 2] : (Values[N / 2 - 1] + Values[N / 2]) / 2;
}

void Progress(const std::string& Text) { std::cerr << Text << std::endl; }

/// A run that did not end as it should makes its row fail: a number from a broken run means
/// nothing.
bool Sound(const TChildResult& R, const std::string& What, bool Interrupted = false) {
  const bool Ok = !R.TimedOut && (Interrupted ? R.Status == 130 : R.Status == 0);
  if (!Ok) {
    ++Failures;
    Progress(What + ": status " + std::to_string(R.Status) + (R.TimedOut ? " (timed out)" : "") +
             "\n" + R.Err.substr(R.Err.size() > 2000 ? R.Err.size() - 2000 : 0));
  }
  return Ok;
}

std::string Verdict(bool Met) {
  if (!Met) ++Failures;
  return Met ? "met" : "NOT MET";
}

std::string Count(std::uint64_t N) { return std::to_string(N); }

// --- 1: the pty loop-back, unpaced ---

struct TPtyRate {
  double MBps = 0, CpuPerMB = 0, SwitchesPerMB = 0;
};

TPtyRate PtyProgram(const TSettings& S, const std::string& Send) {
  TPtyEcho Echo;
  TChildRun Run;
  Run.Exe = S.Exe;
  Run.Env["ZAVO_COM1"] = Echo.SlavePath();
  Run.Args = {"SEND=" + Send, "COUNT=" + Count(S.PtyBytes), "ERR"};
  const TChildResult R = RunChild(Run);
  if (!Sound(R, "pty SEND=" + Send)) return {};
  const double MB = Echo.Bytes() / 1e6;
  return {MB / Echo.ActiveSeconds(), R.CpuSeconds / MB, R.Switches / MB};
}

TPtyRate PtyRaw(const TSettings& S, unsigned Block) {
  TPtyEcho Echo;
  const TChildResult R = RunRawPair(Echo.SlavePath(), S.PtyBytes, Block);
  if (!Sound(R, "raw pty pair, blocks of " + std::to_string(Block))) return {};
  const double MB = Echo.Bytes() / 1e6;
  return {MB / Echo.ActiveSeconds(), R.CpuSeconds / MB, R.Switches / MB};
}

void PtyRows(const TSettings& S) {
  Progress("1: pty loop-back, " + Count(S.PtyBytes) + " bytes, " + std::to_string(S.Rounds) +
           " rounds");
  // Medians of each column over the rounds.
  struct TSeries {
    std::vector<double> Rate, Cpu, Switches;
    void Add(const TPtyRate& R) {
      Rate.push_back(R.MBps);
      Cpu.push_back(R.CpuPerMB);
      Switches.push_back(R.SwitchesPerMB);
    }
    std::string Text() const {
      return Fixed(Median(Rate), 1) + " MB/s, " + Fixed(Median(Cpu), 4) + " CPU s/MB, " +
             Fixed(Median(Switches), 0) + " switches/MB";
    }
  } Copy, Raw256, Fill, Range;
  for (int K = 0; K < S.Rounds; ++K) {
    // Interleaved, so that what else the machine does weighs on all of them alike.
    Copy.Add(PtyRaw(S, 4096));
    Raw256.Add(PtyRaw(S, 256));
    Fill.Add(PtyProgram(S, "0x55"));
    Range.Add(PtyProgram(S, "0,255"));
  }
  // The kernel's real limit: a plain copy in 4 KB blocks through the same echo.
  const double CopyRate = Median(Copy.Rate);
  Rows.push_back({"1", "pty, plain copy in 256-byte blocks", Raw256.Text(), "4 KB copy: " + Copy.Text(),
                  Fixed(CopyRate > 0 ? 100 * Median(Raw256.Rate) / CopyRate : 0, 1) + " %", "", ""});
  auto Add = [&](const std::string& Case, const TSeries& Series) {
    const double Ratio = CopyRate > 0 ? Median(Series.Rate) / CopyRate : 0;
    const double Cpu = Median(Series.Cpu);
    Rows.push_back({"1", Case, Series.Text(), "4 KB copy: " + Copy.Text(), Fixed(100 * Ratio, 1) + " %",
                    ">= 60 % of the copy, <= 0.02 CPU s/MB", Verdict(Ratio >= 0.60 && Cpu <= 0.02)});
  };
  Add("pty, fill SEND=0x55 ERR", Fill);
  Add("pty, range SEND=0,255 ERR", Range);
}

// --- 2: the simulated plug at line rate ---

void PlugRow(unsigned Baud, const std::string& Frame, std::uint64_t Bytes, const TSettings& S) {
  const char Parity = Frame[1];
  const unsigned Data = Frame[0] - '0', Stop = Frame[2] - '0';
  const unsigned Bits = 1 + Data + (Parity == 'N' ? 0 : 1) + Stop;
  Progress("2: plug " + std::to_string(Baud) + " " + Frame + ", " + Count(Bytes) + " bytes");
  TChildRun Run;
  Run.Exe = S.Exe;
  Run.Env["ZAVO_COM1"] = "loop";
  Run.Args = {"BAUD=" + std::to_string(Baud), std::string("PARITY=") + Parity,
              "DATA=" + std::to_string(Data), "STOP=" + std::to_string(Stop), "SEND=0,255",
              "COUNT=" + Count(Bytes), "ERR"};
  const TChildResult R = RunChild(Run);
  const double Theory = static_cast<double>(Baud) / Bits;
  double Rate = 0;
  if (Sound(R, "plug " + Frame)) Rate = Bytes / Seconds(R.Announced, R.LastDot);
  const double Ratio = Rate / Theory;
  Rows.push_back({"2", "plug " + std::to_string(Baud) + " " + Frame + ", " + Count(Bytes) + " bytes",
                  Fixed(Rate, 0) + " B/s", Fixed(Theory, 0) + " B/s (baud / " + std::to_string(Bits) + ")",
                  Fixed(100 * Ratio, 2) + " %", ">= 99 %", Verdict(Ratio >= 0.99)});
}

// --- 6: what STATS costs ---

void StatsRows(const TSettings& S) {
  Progress("6: STATS at 3000000 baud on the plug, " + Count(S.FastBytes) + " bytes, " +
           std::to_string(S.Rounds) + " rounds");
  auto Share = [&S](bool Stats) {
    TChildRun Run;
    Run.Exe = S.Exe;
    Run.Env["ZAVO_COM1"] = "loop";
    Run.Args = {"BAUD=3000000", "SEND=0,255", "COUNT=" + Count(S.FastBytes), "ERR"};
    if (Stats) Run.Args.push_back("STATS");
    const TChildResult R = RunChild(Run);
    if (!Sound(R, Stats ? "plug with STATS" : "plug without STATS")) return 0.0;
    return R.CpuSeconds / Seconds(R.Started, R.Ended);
  };
  // Alternating, so that a change of the machine's load meanwhile falls on both alike.
  std::vector<double> Plain, WithStats;
  for (int K = 0; K < S.Rounds; ++K) {
    Plain.push_back(Share(false));
    WithStats.push_back(Share(true));
  }
  const double A = Median(Plain), B = Median(WithStats);
  Rows.push_back({"6", "plug 3000000 8N1 SEND=0,255 ERR STATS", Fixed(100 * B, 2) + " % of a core",
                  "without STATS: " + Fixed(100 * A, 2) + " % of a core",
                  "+" + Fixed(100 * (B - A), 2) + " points", "< 1 point more", Verdict(B - A < 0.01)});
}

// --- 3: idle ---

void IdleRows(const TSettings& S) {
  Progress("3: idle read tests, " + Fixed(S.IdleSeconds, 0) + " s");
  TPtyEcho Echo;
  auto Idle = [&S](const std::string& Port) {
    TChildRun Run;
    Run.Exe = S.Exe;
    Run.Env["ZAVO_COM1"] = Port;
    Run.Args = {"READ="};
    Run.InterruptAfter = S.IdleSeconds;
    return RunChild(Run);
  };
  // Side by side: neither takes a core from the other.
  auto Pty = std::async(std::launch::async, Idle, Echo.SlavePath());
  auto Plug = std::async(std::launch::async, Idle, std::string("loop"));
  for (auto [Case, R] : {std::pair{"read test on the pty, nothing comes", Pty.get()},
                         std::pair{"read test on the plug, nothing comes", Plug.get()}}) {
    double Share = 0;
    if (Sound(R, Case, true)) Share = R.CpuSeconds / Seconds(R.Started, R.Ended);
    Rows.push_back({"3", Case,
                    Fixed(100 * Share, 3) + " % of a core (" + Fixed(R.CpuSeconds, 3) + " CPU s in " +
                        Fixed(Seconds(R.Started, R.Ended), 1) + " s)",
                    "", "", "< 1 %", Verdict(Share < 0.01)});
  }
}

// --- 4: the verification kernel ---

void KernelRows() {
  Progress("4: verification kernel (Google Benchmark)");
  // Lost stretches are reported on standard error; they are not what is measured.
  std::fflush(stderr);
  const int Saved = dup(2);
  const int Null = open("/dev/null", O_WRONLY);
  dup2(Null, 2);
  close(Null);
  std::vector<TKernelRate> Rates;
  try {
    Rates = RunVerifyBenchmarks();
  } catch (...) {
    dup2(Saved, 2);
    close(Saved);
    throw;
  }
  dup2(Saved, 2);
  close(Saved);
  double CleanRate = 0;
  for (const auto& R : Rates)
    if (R.Name.find("loss_every:0") != std::string::npos) CleanRate = R.BytesPerSecond;
  for (const auto& R : Rates) {
    if (R.Name.find("loss_every:0") != std::string::npos) {
      Rows.push_back({"4", "verification, clean data", Fixed(R.BytesPerSecond / 1e6, 1) + " MB/s", "",
                      "", ">= 5000 MB/s", Verdict(R.BytesPerSecond >= 5e9)});
    } else {
      const double Ratio = CleanRate > 0 ? R.BytesPerSecond / CleanRate : 0;
      Rows.push_back({"4", "verification, a loss every 1000 bytes",
                      Fixed(R.BytesPerSecond / 1e6, 1) + " MB/s", "clean: " + Fixed(CleanRate / 1e6, 1) + " MB/s",
                      Fixed(100 * Ratio, 1) + " %", ">= 50 % of clean", Verdict(Ratio >= 0.5)});
    }
  }
}

// --- 5: stop latency ---

void StopRows(const TSettings& S) {
  Progress("5: stop latency, " + std::to_string(S.Rounds) + " runs each");
  struct TCase {
    const char* Name;
    bool Pty;
    std::vector<std::string> Args;
  };
  const TCase Cases[] = {
      {"read test on the plug, idle", false, {"READ="}},
      {"fill with ERR on the pty, unpaced", true, {"SEND=0x55", "ERR"}},
      {"fill with ERR on the plug at 115200", false, {"BAUD=115200", "SEND=0x55", "ERR"}},
  };
  for (const TCase& C : Cases) {
    std::vector<double> Latency;
    for (int K = 0; K < S.Rounds; ++K) {
      TPtyEcho Echo;
      TChildRun Run;
      Run.Exe = S.Exe;
      Run.Env["ZAVO_COM1"] = C.Pty ? Echo.SlavePath() : "loop";
      Run.Args = C.Args;
      Run.InterruptAfter = 0.5;
      const TChildResult R = RunChild(Run);
      if (Sound(R, C.Name, true)) Latency.push_back(Seconds(R.Interrupted, R.ReportEnded) - FinishGrace);
    }
    const double Worst = Latency.empty() ? 0 : *std::max_element(Latency.begin(), Latency.end());
    Rows.push_back({"5", std::string("SIGINT, ") + C.Name,
                    Fixed(1000 * Median(Latency), 1) + " ms (worst " + Fixed(1000 * Worst, 1) + " ms)",
                    "after the 1 s grace", "", "", ""});
  }
}

// --- 8: a network port through ser2net ---

struct TNetRate {
  double MBps = 0, CpuPerMB = 0, ServerCpuPerMB = 0;
};

/// One ser2net set-up of the row: its buffers (0: ser2net's own) and the bytes each run moves.
struct TNetSetup {
  std::string Name;
  unsigned BufSize;
  std::uint64_t Bytes;
};

/// The program on ser2net's RFC 2217 accepter, timed from the announcement to the last dot.
TNetRate NetProgram(const TSettings& S, const TNetSetup& Setup) {
  TPtyEcho Echo;
  remote::TSer2net Server(Echo.SlavePath(), Setup.BufSize);
  TChildRun Run;
  Run.Exe = S.Exe;
  Run.Args = {"rfc2217://127.0.0.1:" + std::to_string(Server.Rfc2217Port()), "BAUD=115200",
              "SEND=0,255", "COUNT=" + Count(Setup.Bytes), "ERR"};
  const TChildResult R = RunChild(Run);
  if (!Sound(R, "rfc2217 SEND=0,255 ERR, " + Setup.Name)) return {};
  const double MB = Setup.Bytes / 1e6;
  return {MB / Seconds(R.Announced, R.LastDot), R.CpuSeconds / MB, Server.CpuSeconds() / MB};
}

/// The limit: a plain copy on two threads of this process, through ser2net's raw accepter, or
/// with Telnet through its RFC 2217 accepter, which shows what ser2net's Telnet side costs.
TNetRate NetCopy(const TNetSetup& Setup, bool Telnet) {
  TPtyEcho Echo;
  remote::TSer2net Server(Echo.SlavePath(), Setup.BufSize);
  const TCopyResult R = TcpCopy(Telnet ? Server.Rfc2217Port() : Server.RawPort(), Setup.Bytes, 4096, Telnet);
  if (!R.Ok) {
    ++Failures;
    Progress(std::string(Telnet ? "Telnet" : "raw") + " TCP copy, " + Setup.Name + ": " + R.Error);
    return {};
  }
  const double MB = Setup.Bytes / 1e6;
  return {MB / R.Seconds, R.CpuSeconds / MB, Server.CpuSeconds() / MB};
}

/// pyserial's client on the RFC 2217 accepter, with Query after the address; it times itself
/// from its first write. A failure is shown and counted by the caller.
std::pair<TNetRate, TChildResult> NetPython(const TSettings& S, const std::string& Query) {
  TPtyEcho Echo;
  remote::TSer2net Server(Echo.SlavePath());
  TChildRun Run;
  Run.Exe = "/usr/bin/python3";
  Run.Args = {std::string(ZAVO_SOURCE_DIR) + "/bench/rfc2217_client.py",
              "rfc2217://127.0.0.1:" + std::to_string(Server.Rfc2217Port()) + Query, Count(S.PyBytes)};
  Run.TimeoutSeconds = 600;
  const TChildResult R = RunChild(Run);
  const auto Pos = R.Err.find("MBPS=");
  if (R.TimedOut || R.Status != 0 || Pos == std::string::npos) return {{}, R};
  return {{std::atof(R.Err.c_str() + Pos + 5), R.CpuSeconds / (S.PyBytes / 1e6)}, R};
}

void NetRows(const TSettings& S) {
  // ser2net's own buffers are small enough to set the pace of everything through it; with
  // 64 KB buffers the limit is the server's and the client's own work.
  const TNetSetup Setups[] = {{"ser2net's buffers", 0, S.NetBytes},
                              {"64 KB buffers", 65536, S.BigBufferBytes}};
  Progress("8: rfc2217 through ser2net on a pty echo, " + Count(S.NetBytes) + " bytes (" +
           Count(S.BigBufferBytes) + " with 64 KB buffers, pyserial " + Count(S.PyBytes) + "), " +
           std::to_string(S.Rounds) + " rounds");
  struct TSeries {
    std::vector<double> Rate, Cpu, ServerCpu;
    void Add(const TNetRate& R) {
      Rate.push_back(R.MBps);
      Cpu.push_back(R.CpuPerMB);
      ServerCpu.push_back(R.ServerCpuPerMB);
    }
    std::string Text() const { return Fixed(Median(Rate), 2) + " MB/s, " + Fixed(Median(Cpu), 4) + " CPU s/MB"; }
    std::string Server() const { return "ser2net " + Fixed(Median(ServerCpu), 4) + " CPU s/MB"; }
  } Raw[2], Telnet[2], Zavo[2], Python, Local;
  // Plain first: against ser2net on a pty the client may not open at all, its modem-line
  // commands going unanswered; then the option that has it ignore those answers.
  std::string Query;
  bool PythonOpens = true;
  for (int K = 0; K < S.Rounds; ++K) {
    // Interleaved, so that what else the machine does weighs on all of them alike.
    for (int C = 0; C < 2; ++C) {
      Raw[C].Add(NetCopy(Setups[C], false));
      Telnet[C].Add(NetCopy(Setups[C], true));
      Zavo[C].Add(NetProgram(S, Setups[C]));
    }
    if (PythonOpens) {
      auto [Rate, R] = NetPython(S, Query);
      if (Rate.MBps == 0 && Query.empty() && R.Status == 2) {
        Progress("pyserial rfc2217://127.0.0.1:P: status 2, " + R.Err + "; again with ?ign_set_control");
        Query = "?ign_set_control";
        std::tie(Rate, R) = NetPython(S, Query);
      }
      if (Rate.MBps == 0) {
        ++Failures;
        PythonOpens = false;
        Progress("pyserial rfc2217://127.0.0.1:P" + Query + ": status " + std::to_string(R.Status) +
                 (R.TimedOut ? " (timed out)\n" : "\n") + R.Err);
      } else {
        Python.Add(Rate);
      }
    }
    TPtyEcho Echo;
    TChildRun Run;
    Run.Exe = S.Exe;
    Run.Env["ZAVO_COM1"] = Echo.SlavePath();
    Run.Args = {"SEND=0,255", "COUNT=" + Count(S.PtyBytes), "ERR"};
    const TChildResult R = RunChild(Run);
    if (Sound(R, "pty SEND=0,255")) Local.Add({0, R.CpuSeconds / (Echo.Bytes() / 1e6)});
  }
  const double LocalCpu = Median(Local.Cpu), PyRate = Median(Python.Rate);
  for (int C = 0; C < 2; ++C) {
    const double ZavoRate = Median(Zavo[C].Rate), RawRate = Median(Raw[C].Rate), ZavoCpu = Median(Zavo[C].Cpu);
    const std::string Case = "rfc2217 SEND=0,255 ERR, " + Setups[C].Name + ", " + Count(Setups[C].Bytes) + " bytes";
    Rows.push_back({"8", "raw accepter, plain TCP copy in 4 KB blocks, " + Setups[C].Name,
                    Raw[C].Text() + "; " + Raw[C].Server(), "", "", "", ""});
    Rows.push_back({"8", "RFC 2217 accepter, Telnet copy in 4 KB blocks, " + Setups[C].Name,
                    Telnet[C].Text() + "; " + Telnet[C].Server(), "raw copy: " + Fixed(RawRate, 2) + " MB/s",
                    Fixed(RawRate > 0 ? 100 * Median(Telnet[C].Rate) / RawRate : 0, 1) + " %", "", ""});
    Rows.push_back({"8", Case + ", rate", Zavo[C].Text() + "; " + Zavo[C].Server(), "raw copy: " + Fixed(RawRate, 2) + " MB/s",
                    Fixed(RawRate > 0 ? 100 * ZavoRate / RawRate : 0, 1) + " %", ">= 80 % of the copy",
                    Verdict(RawRate > 0 && ZavoRate >= 0.8 * RawRate)});
    if (C == 0)
      Rows.push_back({"8", Case + ", against pyserial", Fixed(ZavoRate, 2) + " MB/s",
                      "pyserial rfc2217://" + Query + ", " + Count(S.PyBytes) + " bytes: " +
                          (Python.Rate.empty() ? "did not run" : Python.Text()),
                      Fixed(PyRate > 0 ? ZavoRate / PyRate : 0, 1) + "x", ">= 10x pyserial",
                      Verdict(PyRate > 0 && ZavoRate >= 10 * PyRate)});
    Rows.push_back({"8", Case + ", CPU", Fixed(ZavoCpu, 4) + " CPU s/MB",
                    "pty SEND=0,255 ERR: " + Fixed(LocalCpu, 4) + " CPU s/MB",
                    Fixed(LocalCpu > 0 ? ZavoCpu / LocalCpu : 0, 2) + "x", "<= 2x the pty",
                    Verdict(LocalCpu > 0 && ZavoCpu <= 2 * LocalCpu)});
  }
}

// --- 9 and 10: round trips against a minimal ping-pong and echo ---

/// A difference in microseconds with its sign.
std::string SignedUs(double Value) { return (Value >= 0 ? "+" : "") + Fixed(Value, 1) + " us"; }

/// This benchmark as one of its ping-pong or echo children.
TChildRun BenchChild(const std::vector<std::string>& Args, int PassFd = -1) {
  TChildRun Run;
  Run.Exe = "/proc/self/exe";
  Run.Args = Args;
  Run.PassFd = PassFd;
  return Run;
}

/// Per-run figures of a report line, medians over the runs.
struct TLatencySeries {
  std::vector<double> Min, Median, P99, Max;
  /// Takes Key's figures from a sound run R; a run without them fails its row.
  void Add(const TChildResult& R, const std::string& What, const std::string& Key) {
    if (!Sound(R, What)) return;
    const auto F = LatencyFigures(R.Err, Key);
    if (!F.count("median") || !F.count("99 %") || !F.count("max")) {
      ++Failures;
      Progress(What + ": no " + Key + " line with a median, a 99 % and a max\n" + R.Err);
      return;
    }
    Min.push_back(F.count("min") ? F.at("min") : 0);
    Median.push_back(F.at("median"));
    P99.push_back(F.at("99 %"));
    Max.push_back(F.at("max"));
  }
  bool Empty() const { return Median.empty(); }
  std::string Text() const {
    if (Empty()) return "did not run";
    return "median " + Fixed(::Median(Median), 1) + " us, 99 % " + Fixed(::Median(P99), 1) + " us (min " +
           Fixed(::Median(Min), 1) + ", max " + Fixed(::Median(Max), 1) + ")";
  }
};

/// A run of the program's own test must also have lost nothing and got nothing wrong.
TChildResult CheckedFrames(TChildResult R) {
  if (R.Status == 0 && (ReportValue(R.Err, "FRAMES LOST=\t") != "0" || ReportValue(R.Err, "FRAMES WRONG=\t") != "0"))
    R.Status = -2;
  return R;
}

void RoundTripRows(const TSettings& S) {
  const std::string N = std::to_string(S.RoundTrips);
  Progress("9: round trips on a pty with a C echo on the master, " + N + " each, " + std::to_string(S.LatencyRounds) +
           " rounds");
  TLatencySeries Ping, Zavo;
  {
    TPtyPair Pty;
    TBackgroundChild Echo(BenchChild({EchoOption, PassedFd}, Pty.Master()));
    if (!Echo.WaitFor("READY", 10)) {
      ++Failures;
      Progress("C echo on the master: not ready\n" + Echo.Stop().Err);
      return;
    }
    for (int K = 0; K < S.LatencyRounds; ++K) {
      // Alternating, so that a change of the machine's load meanwhile falls on both alike.
      Ping.Add(RunChild(BenchChild({PingPongOption, Pty.SlavePath(), N})), "C ping-pong", "ROUND TRIP US=\t");
      TChildRun Run;
      Run.Exe = S.Exe;
      Run.Env["ZAVO_COM1"] = Pty.SlavePath();
      Run.Args = {"LATENCY", "COUNT=" + N};
      Zavo.Add(CheckedFrames(RunChild(Run)), "LATENCY COUNT=" + N, "ROUND TRIP US=\t");
    }
    const TChildResult R = Echo.Stop();
    // Anything but our SIGTERM means the echo went away under the runs.
    if (R.Status != 128 + SIGTERM) Sound(R, "C echo on the master");
  }
  const double PingMedian = Median(Ping.Median), PingP99 = Median(Ping.P99);
  const double ZavoMedian = Median(Zavo.Median), ZavoP99 = Median(Zavo.P99);
  const bool Both = !Ping.Empty() && !Zavo.Empty();
  const std::string Case = "LATENCY COUNT=" + N + " on the slave, 1-byte frames";
  Rows.push_back({"9", "C ping-pong on the slave, " + N + " x 1 byte, C echo on the master", Ping.Text(), "", "", "", ""});
  Rows.push_back({"9", Case + ", median", Zavo.Text(), "ping-pong: " + Fixed(PingMedian, 1) + " us",
                  Both ? SignedUs(ZavoMedian - PingMedian) : "", "<= 20 us above the ping-pong",
                  Verdict(Both && ZavoMedian - PingMedian <= 20)});
  Rows.push_back({"9", Case + ", 99th percentile", Zavo.Empty() ? "did not run" : Fixed(ZavoP99, 1) + " us", "ping-pong: " + Fixed(PingP99, 1) + " us",
                  Both && PingP99 > 0 ? Fixed(ZavoP99 / PingP99, 2) + "x" : "", "<= 1.5x the ping-pong",
                  Verdict(Both && ZavoP99 <= 1.5 * PingP99)});
}

void ReflectorRows(const TSettings& S) {
  const std::string N = std::to_string(S.RoundTrips);
  Progress("10: the C ping-pong on a pty's master against a C echo and ECHO on the slave, " + N + " each, " +
           std::to_string(S.LatencyRounds) + " rounds");
  TLatencySeries AgainstEcho, AgainstZavo, ZavoOwn;
  std::string OwnLine;
  int LastLost = 0, ZavoRuns = 0;
  for (int K = 0; K < S.LatencyRounds; ++K) {
    {
      TPtyPair Pty;
      TBackgroundChild Echo(BenchChild({EchoOption, Pty.SlavePath()}));
      if (!Echo.WaitFor("READY", 10)) {
        ++Failures;
        Progress("C echo on the slave: not ready\n" + Echo.Stop().Err);
        continue;
      }
      AgainstEcho.Add(RunChild(BenchChild({PingPongOption, PassedFd, N}, Pty.Master())), "C ping-pong against a C echo",
                      "ROUND TRIP US=\t");
      const TChildResult R = Echo.Stop();
      if (R.Status != 128 + SIGTERM) Sound(R, "C echo on the slave");
    }
    {
      TPtyPair Pty;
      TChildRun Run;
      Run.Exe = S.Exe;
      Run.Env["ZAVO_COM1"] = Pty.SlavePath();
      Run.Args = {"ECHO", "COUNT=" + N};
      TBackgroundChild Zavo(Run);
      // Only once the port is open and set: a byte written before could be flushed at the open.
      if (!Zavo.WaitFor("RXBUFF=", 10)) {
        ++Failures;
        Progress("ECHO COUNT=" + N + ": no announcement\n" + Zavo.Stop().Err);
        continue;
      }
      TChildResult Ping = RunChild(BenchChild({PingPongOption, PassedFd, N}, Pty.Master()));
      // The reflector ends once it has written its COUNT bytes, and its close flushes the
      // pty: the last byte may be gone before the ping-pong has read it. The figures of the
      // others still count; the loss is a row of its own.
      const bool OnlyLastLost = Ping.Status == 1 && ReportValue(Ping.Err, "FRAMES LOST=\t") == "1" &&
                                ReportValue(Ping.Err, "FRAMES WRONG=\t") == "0" &&
                                ReportValue(Ping.Err, "ROUND TRIP US=\t").find(
                                    "(" + std::to_string(S.RoundTrips - 1) + " samples") != std::string::npos;
      if (OnlyLastLost) {
        Progress("C ping-pong against ECHO COUNT=" + N + ": the last byte did not come back");
        ++LastLost;
        Ping.Status = 0;
      }
      AgainstZavo.Add(Ping, "C ping-pong against ECHO", "ROUND TRIP US=\t");
      // Having reflected COUNT bytes it ends by itself; after a failed ping-pong it is stopped.
      TChildResult R = Ping.Status == 0 ? Zavo.Wait(30) : Zavo.Stop();
      if (R.Status == 0 && (ReportValue(R.Err, "BYTES RECEIVED=\t") != N || ReportValue(R.Err, "BYTES SENT BACK=\t") != N))
        R.Status = -2;
      ++ZavoRuns;
      ZavoOwn.Add(R, "ECHO COUNT=" + N, "ECHO DELAY US=\t");
      if (!ZavoOwn.Empty()) OwnLine = ReportValue(R.Err, "ECHO DELAY US=\t");
    }
  }
  const bool Both = !AgainstEcho.Empty() && !AgainstZavo.Empty();
  const double AddedMedian = Median(AgainstZavo.Median) - Median(AgainstEcho.Median);
  const double AddedP99 = Median(AgainstZavo.P99) - Median(AgainstEcho.P99);
  Rows.push_back({"10", "C ping-pong on the master, " + N + " x 1 byte, C echo on the slave", AgainstEcho.Text(), "", "",
                  "", ""});
  Rows.push_back({"10", "C ping-pong on the master, ECHO COUNT=" + N + " on the slave", AgainstZavo.Text(),
                  "C echo: " + AgainstEcho.Text(),
                  Both ? "added: median " + SignedUs(AddedMedian) + ", 99 % " + SignedUs(AddedP99) : "", "",
                  ""});
  Rows.push_back({"10", "ECHO COUNT=" + N + ", its last byte back at the ping-pong",
                  std::to_string(ZavoRuns - LastLost) + " of " + std::to_string(ZavoRuns) + " runs", "", "",
                  "every run", Verdict(ZavoRuns > 0 && LastLost == 0)});
  Rows.push_back({"10", "ECHO COUNT=" + N + ", its own ECHO DELAY US (last run)", OwnLine.empty() ? "did not run" : OwnLine,
                  "", "", "", ""});
}

// --- 11, 12 and 13: several ports in one run ---

/// The echoes' bytes over the span from the first byte any of them saw to the last, and the
/// CPU given, per MB moved.
struct TManyRate {
  double MBps = 0, CpuPerMB = 0;
  std::uint64_t Bytes = 0;
};

TManyRate Span(const std::vector<std::unique_ptr<TPtyEcho>>& Echoes, double CpuSeconds) {
  TManyRate Rate;
  TBenchTime First = TBenchTime::max(), Last = TBenchTime::min();
  for (const auto& E : Echoes) {
    if (E->Bytes() == 0) continue;
    Rate.Bytes += E->Bytes();
    First = std::min(First, E->FirstAt());
    Last = std::max(Last, E->LastAt());
  }
  if (Rate.Bytes == 0 || Last <= First) return Rate;
  const double MB = Rate.Bytes / 1e6;
  Rate.MBps = MB / Seconds(First, Last);
  Rate.CpuPerMB = CpuSeconds / MB;
  return Rate;
}

std::vector<std::unique_ptr<TPtyEcho>> Echoes(int Count) {
  std::vector<std::unique_ptr<TPtyEcho>> List;
  for (int K = 0; K < Count; ++K) List.push_back(std::make_unique<TPtyEcho>());
  return List;
}

/// The program on Ports ptys in one run, one device argument each.
TManyRate ManyPtyProgram(const TSettings& S, int Ports) {
  const auto List = Echoes(Ports);
  TChildRun Run;
  Run.Exe = S.Exe;
  // Every port is named on the command line; COM1 is mapped only so that nothing can fall
  // back to a device of the machine.
  Run.Env["ZAVO_COM1"] = "loop";
  for (const auto& E : List) Run.Args.push_back(E->SlavePath());
  for (const std::string A : {"BAUD=115200", "SEND=0,255", "ERR"}) Run.Args.push_back(A);
  Run.Args.push_back("COUNT=" + Count(S.ManyPtyBytes));
  const std::string What = std::to_string(Ports) + (Ports == 1 ? " pty" : " ptys") + " SEND=0,255 ERR";
  const TChildResult R = RunChild(Run);
  if (!Sound(R, What)) return {};
  TManyRate Rate = Span(List, R.CpuSeconds);
  if (Rate.Bytes != Ports * S.ManyPtyBytes) {
    ++Failures;
    Progress(What + ": the echoes saw " + Count(Rate.Bytes) + " bytes, not " + Count(Ports * S.ManyPtyBytes));
    return {};
  }
  return Rate;
}

/// Ports plain 4 KB writer/reader pairs, each a child of its own, at the same time.
TManyRate ManyPtyRaw(const TSettings& S, int Ports) {
  const auto List = Echoes(Ports);
  std::vector<std::future<TChildResult>> Pairs;
  for (const auto& E : List)
    Pairs.push_back(std::async(std::launch::async, RunRawPair, E->SlavePath(), S.ManyPtyBytes, 4096u));
  bool Ok = true;
  double Cpu = 0;
  for (auto& P : Pairs) {
    const TChildResult R = P.get();
    Ok = Sound(R, "raw pty pair beside " + std::to_string(Ports - 1) + " others") && Ok;
    Cpu += R.CpuSeconds;
  }
  return Ok ? Span(List, Cpu) : TManyRate{};
}

void ManyPtyRows(const TSettings& S) {
  const std::string N = std::to_string(S.ManyPtys);
  Progress("11: " + N + " ptys in one run, " + Count(S.ManyPtyBytes) + " bytes each, " + std::to_string(S.Rounds) +
           " rounds");
  std::vector<double> CopyRate, ManyRate, ManyCpu, OneRate, OneCpu;
  for (int K = 0; K < S.Rounds; ++K) {
    // Interleaved, so that what else the machine does weighs on all of them alike.
    CopyRate.push_back(ManyPtyRaw(S, S.ManyPtys).MBps);
    const TManyRate Many = ManyPtyProgram(S, S.ManyPtys);
    ManyRate.push_back(Many.MBps);
    ManyCpu.push_back(Many.CpuPerMB);
    const TManyRate One = ManyPtyProgram(S, 1);
    OneRate.push_back(One.MBps);
    OneCpu.push_back(One.CpuPerMB);
    Progress("  copies " + Fixed(CopyRate.back(), 1) + " MB/s; " + N + " ports " + Fixed(Many.MBps, 1) + " MB/s, " +
             Fixed(Many.CpuPerMB, 4) + " CPU s/MB; one port " + Fixed(One.MBps, 1) + " MB/s, " +
             Fixed(One.CpuPerMB, 4) + " CPU s/MB");
  }
  const double Copy = Median(CopyRate), Rate = Median(ManyRate), Cpu = Median(ManyCpu), Single = Median(OneCpu);
  const std::string Case = N + " ptys, SEND=0,255 ERR in one run, " + Count(S.ManyPtyBytes) + " bytes each";
  Rows.push_back({"11", N + " ptys, plain copies in 4 KB blocks side by side, " + Count(S.ManyPtyBytes) + " bytes each",
                  Fixed(Copy, 1) + " MB/s in all", "", "", "", ""});
  Rows.push_back({"11", Case + ", throughput", Fixed(Rate, 1) + " MB/s in all, " + Fixed(Cpu, 4) + " CPU s/MB",
                  N + " copies: " + Fixed(Copy, 1) + " MB/s", Fixed(Copy > 0 ? 100 * Rate / Copy : 0, 1) + " %",
                  ">= 70 % of the copies", Verdict(Copy > 0 && Rate >= 0.7 * Copy)});
  Rows.push_back({"11", Case + ", CPU", Fixed(Cpu, 4) + " CPU s/MB",
                  "one pty, the same command: " + Fixed(Single, 4) + " CPU s/MB, " + Fixed(Median(OneRate), 1) + " MB/s",
                  Fixed(Single > 0 ? Cpu / Single : 0, 2) + "x", "<= 1.5x one port",
                  Verdict(Single > 0 && Cpu > 0 && Cpu <= 1.5 * Single)});
}

/// A run of Ports plugs named on the command line, its result file at Report unless that is "".
TChildResult ManyPlugRun(const TSettings& S, int Ports, unsigned Baud, std::uint64_t Bytes, const std::string& Report) {
  TChildRun Run;
  Run.Exe = S.Exe;
  Run.WatchMemory = true;
  Run.Env["ZAVO_COM1"] = "loop";
  for (int K = 0; K < Ports; ++K) Run.Args.push_back("loop");
  for (const std::string A : {"SEND=0,255", "ERR"}) Run.Args.push_back(A);
  Run.Args.push_back("BAUD=" + std::to_string(Baud));
  Run.Args.push_back("COUNT=" + Count(Bytes));
  if (!Report.empty()) Run.Args.push_back("REPORT=" + Report);
  return RunChild(Run);
}

void ManyPlugRows(const TSettings& S) {
  constexpr unsigned Baud = 921600;
  const double Theory = Baud / 10.0;
  const std::string N = std::to_string(S.ManyPlugs);
  Progress("12: " + N + " plugs at " + std::to_string(Baud) + " in one run, " + Count(S.ManyPlugBytes) +
           " bytes each, " + std::to_string(S.Rounds) + " rounds");
  TScratchDir Dir;
  // Per run: its slowest, median and fastest port.
  std::vector<std::tuple<double, double, double>> Runs;
  std::string Source;
  for (int K = 0; K < S.Rounds; ++K) {
    const std::string Report = Dir.File("run" + std::to_string(K) + ".json");
    const TChildResult R = ManyPlugRun(S, S.ManyPlugs, Baud, S.ManyPlugBytes, Report);
    if (!Sound(R, N + " plugs at " + std::to_string(Baud))) continue;
    std::vector<double> Rates = ReportRates(ReadWholeFile(Report));
    Source = "the result file";
    if (Rates.size() != static_cast<std::size_t>(S.ManyPlugs)) {
      Rates = SummaryRates(R.Err);
      Source = "the summary";
    }
    const bool Whole = Rates.size() == static_cast<std::size_t>(S.ManyPlugs) &&
                       std::none_of(Rates.begin(), Rates.end(), [](double V) { return std::isnan(V); });
    if (!Whole) {
      ++Failures;
      Progress(N + " plugs: " + std::to_string(Rates.size()) + " measured rates, neither in the result file nor in " +
               "the summary\n" + R.Err.substr(R.Err.size() > 2000 ? R.Err.size() - 2000 : 0));
      continue;
    }
    std::sort(Rates.begin(), Rates.end());
    Runs.emplace_back(Rates.front(), Median(Rates), Rates.back());
  }
  // The run whose slowest port is the median of the runs' slowest.
  std::sort(Runs.begin(), Runs.end());
  const bool Ran = !Runs.empty();
  const auto [Slowest, Middle, Fastest] = Ran ? Runs[(Runs.size() - 1) / 2] : std::tuple{0.0, 0.0, 0.0};
  std::string Each;
  for (const auto& Run : Runs) Each += (Each.empty() ? "" : ", ") + Fixed(std::get<0>(Run), 0);
  Rows.push_back({"12", N + " plugs at " + std::to_string(Baud) + " 8N1 in one run, " + Count(S.ManyPlugBytes) +
                            " bytes each",
                  Ran ? "slowest port " + Fixed(Slowest, 0) + " B/s, median " + Fixed(Middle, 0) + ", fastest " +
                            Fixed(Fastest, 0) + " (from " + Source + "; the slowest of each run: " + Each + ")"
                      : "did not run",
                  Fixed(Theory, 0) + " B/s (baud / 10)", Fixed(100 * Slowest / Theory, 2) + " %",
                  ">= 99 % on every port", Verdict(Ran && Slowest >= 0.99 * Theory)});
}

void MemoryRows(const TSettings& S) {
  constexpr unsigned Baud = 921600;
  Progress("13: peak RSS of 1 and " + std::to_string(S.RssPlugs) + " plugs in one run, " + Count(S.ManyPlugBytes) +
           " bytes each, " + std::to_string(S.Rounds) + " rounds");
  std::vector<double> One, Many;
  for (int K = 0; K < S.Rounds; ++K) {
    const TChildResult A = ManyPlugRun(S, 1, Baud, S.ManyPlugBytes, "");
    if (Sound(A, "1 plug")) One.push_back(A.PeakRssKb / 1024.0);
    const TChildResult B = ManyPlugRun(S, S.RssPlugs, Baud, S.ManyPlugBytes, "");
    if (Sound(B, std::to_string(S.RssPlugs) + " plugs")) Many.push_back(B.PeakRssKb / 1024.0);
  }
  const bool Ran = !One.empty() && !Many.empty();
  const double Extra = Ran ? (Median(Many) - Median(One)) / (S.RssPlugs - 1) : 0;
  Rows.push_back({"13", "peak RSS, " + std::to_string(S.RssPlugs) + " plugs SEND=0,255 ERR in one run, per port beyond one",
                  Ran ? Fixed(Extra, 2) + " MB per extra port (" + std::to_string(S.RssPlugs) + " ports: " +
                            Fixed(Median(Many), 1) + " MB)"
                      : "did not run",
                  "1 port: " + (One.empty() ? std::string("did not run") : Fixed(Median(One), 1) + " MB"), "",
                  "<= 2 MB per extra port", Verdict(Ran && Extra <= 2)});
}

// --- 14 and 15: verified runs through ser2net to loop-backs paced at the line rate ---

/// A verified run of the program through Servers ser2net servers, each in front of PortsEach
/// ptys whose masters echo at the line's rate (tests/Pty-posix.h), one URL per pty.
struct TPacedRun {
  bool Ok = false;
  std::vector<double> Rates;  // each port's own measured rate, from the result file
  double Seconds = 0, Cpu = 0, ServerCpu = 0;  // the run's wall time and the CPU of each side
};

TPacedRun PacedRun(const TSettings& S, int Servers, int PortsEach, const std::string& Report) {
  constexpr unsigned Baud = 115200;
  std::vector<std::unique_ptr<TPty>> Ptys;
  std::vector<std::unique_ptr<remote::TSer2net>> Ser2nets;
  TChildRun Run;
  Run.Exe = S.Exe;
  Run.Env["ZAVO_COM1"] = "loop";  // every port is named; nothing falls back to the machine's
  for (int K = 0; K < Servers; ++K) {
    std::vector<std::string> Paths;
    for (int P = 0; P < PortsEach; ++P) {
      Ptys.push_back(std::make_unique<TPty>(true, epLineRate));
      Paths.push_back(Ptys.back()->Path());
    }
    Ser2nets.push_back(std::make_unique<remote::TSer2net>(Paths, 0, Baud));
    for (int P = 0; P < PortsEach; ++P)
      Run.Args.push_back("rfc2217://127.0.0.1:" + std::to_string(Ser2nets.back()->Rfc2217Port(P)));
  }
  for (const std::string A : {"BAUD=115200", "SEND=0,255", "ERR"}) Run.Args.push_back(A);
  Run.Args.push_back("COUNT=" + Count(S.PacedBytes));
  Run.Args.push_back("REPORT=" + Report);
  const int Ports = Servers * PortsEach;
  const TChildResult R = RunChild(Run);
  TPacedRun Result;
  for (const auto& Server : Ser2nets) Result.ServerCpu += Server->CpuSeconds();
  if (!Sound(R, std::to_string(Ports) + " paced port(s) through ser2net SEND=0,255 ERR")) return Result;
  Result.Rates = ReportRates(ReadWholeFile(Report));
  if (Result.Rates.size() != static_cast<std::size_t>(Ports) ||
      std::any_of(Result.Rates.begin(), Result.Rates.end(), [](double V) { return std::isnan(V); })) {
    ++Failures;
    Progress(std::to_string(Result.Rates.size()) + " measured rates in the result file of " + std::to_string(Ports) +
             " ports");
    return Result;
  }
  Result.Ok = true;
  Result.Seconds = Seconds(R.Started, R.Ended);
  Result.Cpu = R.CpuSeconds;
  return Result;
}

void PacedRow(const TSettings& S) {
  const double Theory = 115200 / 10.0;
  Progress("14: rfc2217 through ser2net to a paced pty at 115200, " + Count(S.PacedBytes) + " bytes, " +
           std::to_string(S.Rounds) + " rounds");
  TScratchDir Dir;
  std::vector<double> Rates;
  for (int K = 0; K < S.Rounds; ++K) {
    const TPacedRun Run = PacedRun(S, 1, 1, Dir.File("run" + std::to_string(K) + ".json"));
    if (Run.Ok) Rates.push_back(Run.Rates[0]);
  }
  std::string Each;
  for (double V : Rates) Each += (Each.empty() ? "" : ", ") + Fixed(V, 0);
  const double Rate = Median(Rates);
  Rows.push_back({"14", "rfc2217 via ser2net to a paced pty, 115200 8N1 SEND=0,255 ERR, " + Count(S.PacedBytes) + " bytes",
                  Rates.empty() ? "did not run" : Fixed(Rate, 0) + " B/s (the run's own measure; each run: " + Each + ")",
                  Fixed(Theory, 0) + " B/s (baud / 10)", Fixed(100 * Rate / Theory, 2) + " %", ">= 99 %",
                  Verdict(Rates.size() == static_cast<std::size_t>(S.Rounds) && Rate >= 0.99 * Theory)});
}

void ManyPacedRows(const TSettings& S) {
  const double Theory = 115200 / 10.0;
  const int Ports = S.PacedServers * S.PacedPortsPerServer;
  const std::string N = std::to_string(Ports);
  Progress("15: " + N + " paced ptys at 115200 through " + std::to_string(S.PacedServers) + " ser2net servers, " +
           Count(S.PacedBytes) + " bytes each, " + std::to_string(S.Rounds) + " rounds");
  TScratchDir Dir;
  // Per run: its slowest, median and fastest port, and the CPU per port of each side.
  std::vector<std::tuple<double, double, double, double, double>> Runs;
  for (int K = 0; K < S.Rounds; ++K) {
    TPacedRun Run = PacedRun(S, S.PacedServers, S.PacedPortsPerServer, Dir.File("run" + std::to_string(K) + ".json"));
    if (!Run.Ok) continue;
    std::sort(Run.Rates.begin(), Run.Rates.end());
    Runs.emplace_back(Run.Rates.front(), Median(Run.Rates), Run.Rates.back(), Run.Cpu / Ports / Run.Seconds,
                      Run.ServerCpu / Ports / Run.Seconds);
    Progress("  slowest " + Fixed(Run.Rates.front(), 0) + " B/s; program " + Fixed(Run.Cpu, 2) + " CPU s, ser2net " +
             Fixed(Run.ServerCpu, 2) + " CPU s in " + Fixed(Run.Seconds, 1) + " s");
  }
  std::sort(Runs.begin(), Runs.end());
  const bool Ran = Runs.size() == static_cast<std::size_t>(S.Rounds);
  const auto [Slowest, Middle, Fastest, Cpu, ServerCpu] =
      Runs.empty() ? std::tuple{0.0, 0.0, 0.0, 0.0, 0.0} : Runs[(Runs.size() - 1) / 2];
  std::string Each;
  for (const auto& Run : Runs) Each += (Each.empty() ? "" : ", ") + Fixed(std::get<0>(Run), 0);
  const std::string Case = N + " paced ptys at 115200 8N1 through " + std::to_string(S.PacedServers) + " ser2net (" +
                           std::to_string(S.PacedPortsPerServer) + " connections each), one run, " +
                           Count(S.PacedBytes) + " bytes each";
  Rows.push_back({"15", Case,
                  Runs.empty() ? "did not run"
                               : "slowest port " + Fixed(Slowest, 0) + " B/s, median " + Fixed(Middle, 0) + ", fastest " +
                                     Fixed(Fastest, 0) + " (the slowest of each run: " + Each + ")",
                  Fixed(Theory, 0) + " B/s (baud / 10)", Fixed(100 * Slowest / Theory, 2) + " %",
                  ">= 99 % on every port", Verdict(Ran && Slowest >= 0.99 * Theory)});
  Rows.push_back({"15", Case + ", CPU per port",
                  Runs.empty() ? "did not run"
                               : Fixed(100 * Cpu, 3) + " % of a core per port (the program, over its whole run)",
                  "ser2net: " + Fixed(100 * ServerCpu, 3) + " % of a core per port", "", "", ""});
}

// --- 16: through gensiot, fast enough that the client is the limit ---

/// The program on gensiot's RFC 2217 accepter in front of an instant pty echo, timed from the
/// announcement to the last dot as row 8 is; its CPU and gensiot's per MB.
TNetRate GensiotProgram(const TSettings& S) {
  TPtyEcho Echo;
  remote::TGensiot Server(Echo.SlavePath(), remote::gaRfc2217);
  TChildRun Run;
  Run.Exe = S.Exe;
  Run.Args = {"rfc2217://127.0.0.1:" + std::to_string(Server.Port()), "BAUD=115200", "SEND=0,255",
              "COUNT=" + Count(S.GensiotBytes), "ERR"};
  const TChildResult R = RunChild(Run);
  const double ServerCpu = Server.CpuSeconds();
  if (!Sound(R, "rfc2217 via gensiot SEND=0,255 ERR")) return {};
  const double MB = S.GensiotBytes / 1e6;
  return {MB / Seconds(R.Announced, R.LastDot), R.CpuSeconds / MB, ServerCpu / MB};
}

/// The plain copy (raw accepter) or the Telnet copy (RFC 2217 accepter) through gensiot.
TNetRate GensiotCopy(const TSettings& S, bool Telnet) {
  TPtyEcho Echo;
  remote::TGensiot Server(Echo.SlavePath(), Telnet ? remote::gaRfc2217 : remote::gaRaw);
  const TCopyResult R = TcpCopy(Server.Port(), S.GensiotBytes, 4096, Telnet);
  const double ServerCpu = Server.CpuSeconds();
  if (!R.Ok) {
    ++Failures;
    Progress(std::string(Telnet ? "Telnet" : "raw") + " TCP copy via gensiot: " + R.Error);
    return {};
  }
  const double MB = S.GensiotBytes / 1e6;
  return {MB / R.Seconds, R.CpuSeconds / MB, ServerCpu / MB};
}

void GensiotRows(const TSettings& S) {
  Progress("16: rfc2217 through gensiot on a pty echo, " + Count(S.GensiotBytes) + " bytes, " +
           std::to_string(S.Rounds) + " rounds");
  struct TSeries {
    std::vector<double> Rate, Cpu, ServerCpu;
    void Add(const TNetRate& R) {
      Rate.push_back(R.MBps);
      Cpu.push_back(R.CpuPerMB);
      ServerCpu.push_back(R.ServerCpuPerMB);
    }
    std::string Text() const {
      return Fixed(Median(Rate), 2) + " MB/s, " + Fixed(Median(Cpu), 4) + " CPU s/MB; gensiot " +
             Fixed(Median(ServerCpu), 4) + " CPU s/MB";
    }
  } Raw, Telnet, Zavo;
  for (int K = 0; K < S.Rounds; ++K) {
    // Interleaved, so that what else the machine does weighs on all of them alike.
    Raw.Add(GensiotCopy(S, false));
    Telnet.Add(GensiotCopy(S, true));
    Zavo.Add(GensiotProgram(S));
    Progress("  raw copy " + Fixed(Raw.Rate.back(), 2) + " MB/s, Telnet copy " + Fixed(Telnet.Rate.back(), 2) +
             " MB/s, program " + Fixed(Zavo.Rate.back(), 2) + " MB/s");
  }
  // The goal's copy goes through the same accepter as the program, the RFC 2217 one: what the
  // server's Telnet side costs it costs both. The raw accepter's shows that cost.
  const double RawRate = Median(Raw.Rate), TelnetRate = Median(Telnet.Rate), ZavoRate = Median(Zavo.Rate);
  Rows.push_back({"16", "gensiot raw accepter, plain TCP copy in 4 KB blocks", Raw.Text(), "", "", "", ""});
  Rows.push_back({"16", "gensiot RFC 2217 accepter, Telnet copy in 4 KB blocks", Telnet.Text(),
                  "raw copy: " + Fixed(RawRate, 2) + " MB/s",
                  Fixed(RawRate > 0 ? 100 * Median(Telnet.Rate) / RawRate : 0, 1) + " %", "", ""});
  Rows.push_back({"16", "rfc2217 via gensiot SEND=0,255 ERR, " + Count(S.GensiotBytes) + " bytes", Zavo.Text(),
                  "Telnet copy: " + Fixed(TelnetRate, 2) + " MB/s",
                  Fixed(TelnetRate > 0 ? 100 * ZavoRate / TelnetRate : 0, 1) + " %",
                  ">= 90 % of the copy through the same accepter",
                  Verdict(TelnetRate > 0 && ZavoRate >= 0.9 * TelnetRate)});
}

void PrintTable() {
  std::ostringstream T;
  T << "| row | case | measured | reference | ratio | goal | |\n|---|---|---|---|---|---|---|\n";
  for (const TRow& R : Rows)
    T << "| " << R.Row << " | " << R.Case << " | " << R.Measured << " | " << R.Reference << " | "
      << R.Ratio << " | " << R.Goal << " | " << R.Verdict << " |\n";
  std::cout << T.str() << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], RawPairOption) == 0)
    return RawPairMain(argv[2], std::stoull(argv[3]), static_cast<unsigned>(std::stoul(argv[4])));
  if (argc == 4 && std::strcmp(argv[1], PingPongOption) == 0) return PingPongMain(argv[2], std::stol(argv[3]));
  if (argc == 3 && std::strcmp(argv[1], EchoOption) == 0) return EchoMain(argv[2]);
  benchmark::Initialize(&argc, argv);
  TSettings S;
  for (int K = 1; K < argc; ++K) {
    const std::string A = argv[K];
    if (A == "--exe" && K + 1 < argc) {
      S.Exe = argv[++K];
    } else if (A == "--row" && K + 1 < argc) {
      S.Only.push_back(std::atoi(argv[++K]));
    } else if (A == "--quick") {
      // A smoke of every row, for checking that the benchmark itself works.
      S.Rounds = 1;
      S.PtyBytes = 4000000;
      S.SlowBytes = 4000;
      S.FastBytes = 100000;
      S.NetBytes = 2000000;
      S.BigBufferBytes = 8000000;
      S.PyBytes = 400000;
      S.IdleSeconds = 2;
      S.RoundTrips = 1000;
      S.LatencyRounds = 1;
      S.ManyPtyBytes = 1000000;
      S.ManyPlugBytes = 18432;
      S.PacedBytes = 11520;
      S.GensiotBytes = 5000000;
    } else {
      std::cerr << "usage: zavo_bench [--exe PATH] [--quick] [--row N]... [--benchmark_...]\n";
      return 1;
    }
  }
  try {
    if (S.Runs(1)) PtyRows(S);
    if (S.Runs(2)) {
      for (const char* Frame : {"8N1", "7E2"}) PlugRow(115200, Frame, S.SlowBytes, S);
      for (const char* Frame : {"8N1", "7E2"}) PlugRow(3000000, Frame, S.FastBytes, S);
    }
    if (S.Runs(3)) IdleRows(S);
    if (S.Runs(4)) KernelRows();
    if (S.Runs(5)) StopRows(S);
    if (S.Runs(6)) StatsRows(S);
    if (S.Runs(7))
      for (const TPrbsRow& R : PrbsRows()) Rows.push_back({"7", R.Case, R.Measured, "", "", R.Goal, Verdict(R.Met)});
    if (S.Runs(8)) NetRows(S);
    if (S.Runs(9)) RoundTripRows(S);
    if (S.Runs(10)) ReflectorRows(S);
    if (S.Runs(11)) ManyPtyRows(S);
    if (S.Runs(12)) ManyPlugRows(S);
    if (S.Runs(13)) MemoryRows(S);
    if (S.Runs(14)) PacedRow(S);
    if (S.Runs(15)) ManyPacedRows(S);
    if (S.Runs(16)) GensiotRows(S);
  } catch (const std::exception& E) {
    std::cerr << "zavo_bench: " << E.what() << "\n";
    return 1;
  }
  PrintTable();
  return Failures == 0 ? 0 : 2;
}
