// The smallest round trip a pty allows, for the program's LATENCY and ECHO to be held against:
// a ping-pong that writes one byte, waits for it and times it, and an echo that writes back
// whatever arrives. Both run as children of the benchmark (zavo_bench --ping-pong, --echo),
// so that each has a process of its own, as the program has.
#pragma once

#include <map>
#include <string>

/// The arguments that make the benchmark run as one of those children.
inline constexpr const char* PingPongOption = "--ping-pong";
inline constexpr const char* EchoOption = "--echo";
/// In place of a path: the descriptor the child was given as its descriptor 3 (TChildRun's
/// PassFd), for the master side of a pty.
inline constexpr const char* PassedFd = "fd3";

/// The ping-pong child: Count round trips of one byte on Target (a path, opened raw, or
/// PassedFd), each timed with CLOCK_MONOTONIC from before the write to after the read. Writes
/// the program's own report lines on standard error (ROUND TRIP US=, FRAMES LOST=,
/// FRAMES WRONG=), so that one parser reads both; 0 when every byte came back right.
int PingPongMain(const std::string& Target, long Count);
/// The echo child: writes back whatever arrives on Target until killed; "READY" on standard
/// error once it polls.
int EchoMain(const std::string& Target);

/// A fresh pseudo-terminal for one run, its slave raw from the start (a cooked slave would
/// echo by itself). Both ends stay ours until the destructor closes them: the slave so that
/// the master sees no hang-up between two users of the slave.
class TPtyPair {
public:
  TPtyPair();
  ~TPtyPair();
  TPtyPair(const TPtyPair&) = delete;
  TPtyPair& operator=(const TPtyPair&) = delete;

  int Master() const { return FMaster; }
  const std::string& SlavePath() const { return FSlavePath; }

private:
  int FMaster = -1;
  int FSlave = -1;
  std::string FSlavePath;
};

/// The figures of a report line such as "ROUND TRIP US=\tmin 12.3, median 14.0, 99 % 20.2,
/// max 80.1 (...)", by name ("min", "median", "99 %", ...); empty when Err has no Key line.
std::map<std::string, double> LatencyFigures(const std::string& Err, const std::string& Key);
/// The whole line after Key, without its line end; "" when there is none.
std::string ReportValue(const std::string& Err, const std::string& Key);
