// Verified runs through far ends that return the data at the line's rate, as a UART with a
// loop-back plug does behind a real device server: the server acknowledges a burst at once and
// takes its line time to send it back, so a run that ends when its sending is done, or a second
// after, ends with bytes still on their way. Each row takes several seconds of line time.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "EndToEnd.h"
#include "RemoteServers-posix.h"
#include "TestUtil.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool Sanitized = true;
#else
constexpr bool Sanitized = false;
#endif

/// The far end of a row, and the way the program reaches the paced line behind it.
enum TPacedEnd {
  peSer2netRfc2217,  // ser2net's RFC 2217 accepter, a paced pty behind it
  peSer2netRaw,      // ser2net's raw accepter (socket://), the port at the row's rate
  peGensiotRfc2217,  // gensiot's RFC 2217 accepter
  peGensiotRaw,      // gensiot's raw accepter (socket://)
  peScripted,        // the scripted RFC 2217 server, echoing at the rate it was set to
  peDribble,         // the scripted server passing one byte every 2 ms, whatever the rate
  pePty,             // the paced pty itself, as the port
};

constexpr int DribbleMs = 2;

struct TPacedCase {
  const char* Name;
  TPacedEnd End;
  unsigned Baud;
  long Count;
};

/// Bytes per second the far end returns: the frame of 8N1 at Baud, or the dribble's pace.
double LineRate(const TPacedCase& C) { return C.End == peDribble ? 1000.0 / DribbleMs : C.Baud / 10.0; }

/// A paced far end, started for one run, and the port (a URL or COM1) that reaches it.
struct TPacedRig {
  explicit TPacedRig(const TPacedCase& C) {
    const auto Url = [](const char* Scheme, int Port) {
      return std::string(Scheme) + "://127.0.0.1:" + std::to_string(Port);
    };
    switch (C.End) {
      case peSer2netRfc2217:
      case peSer2netRaw:
        Pty = std::make_unique<TPtyEcho>(epLineRate);
        Ser2net = std::make_unique<TSer2net>(Pty->Path(), 0, C.Baud);
        Port = C.End == peSer2netRaw ? Url("socket", Ser2net->RawPort()) : Url("rfc2217", Ser2net->Rfc2217Port());
        break;
      case peGensiotRfc2217:
      case peGensiotRaw:
        Pty = std::make_unique<TPtyEcho>(epLineRate);
        Gensiot = std::make_unique<TGensiot>(Pty->Path(), C.End == peGensiotRaw ? remote::gaRaw : remote::gaRfc2217,
                                             C.Baud);
        Port = Url(C.End == peGensiotRaw ? "socket" : "rfc2217", Gensiot->Port());
        break;
      case peScripted:
      case peDribble: {
        TScriptedKnobs Knobs;
        Knobs.LoopbackBreaks = true;
        Knobs.PacedEcho = C.End == peScripted;
        Knobs.DribbleMs = C.End == peDribble ? DribbleMs : 0;
        Scripted = std::make_unique<TScriptedRfc2217Server>(Knobs);
        Port = Url("rfc2217", Scripted->Port());
        break;
      }
      case pePty:
        Pty = std::make_unique<TPtyEcho>(epLineRate);
        Env["ZAVO_COM1"] = Pty->Path();  // the program's default port
        break;
    }
  }
  std::unique_ptr<TPtyEcho> Pty;
  std::unique_ptr<TSer2net> Ser2net;
  std::unique_ptr<TGensiot> Gensiot;
  std::unique_ptr<TScriptedRfc2217Server> Scripted;
  std::string Port;  // none: COM1
  std::map<std::string, std::string> Env;
};

/// What a row needs that is not installed; "" when it can run.
std::string MissingServer(TPacedEnd End) {
  if ((End == peSer2netRfc2217 || End == peSer2netRaw) && !Ser2netInstalled()) return "needs ser2net";
  if ((End == peGensiotRfc2217 || End == peGensiotRaw) && !GensiotInstalled())
    return "needs gensiot (gensio-bin)";
  return "";
}

/// The measured rate of the result file's only port, or -1 when it has none.
double MeasuredRate(const std::string& Json) {
  static const std::regex Rate("\"measured_bytes_per_second\": ([0-9.eE+-]+)");
  std::smatch M;
  return std::regex_search(Json, M, Rate) ? std::stod(M[1]) : -1;
}

void PrintTo(const TPacedCase& C, std::ostream* Out) { *Out << C.Name; }

class RemotePaced : public testing::TestWithParam<TPacedCase> {};

TEST_P(RemotePaced, AVerifiedRunGetsEveryByteBackAtTheLinesRate) {
  const TPacedCase& C = GetParam();
  if (const std::string Missing = MissingServer(C.End); !Missing.empty()) GTEST_SKIP() << Missing;
  TPacedRig Rig(C);
  TTempDir Dir;
  const std::string Json = Dir.Path() + "/result.json";
  TRunOptions Options;
  Options.Env = Rig.Env;
  Options.TimeoutMs = 60000;
  const std::string Count = std::to_string(C.Count);
  std::vector<std::string> Args = {"BAUD=" + std::to_string(C.Baud), "SEND=0,255", "COUNT=" + Count, "ERR",
                                   "REPORT=" + Json};
  if (!Rig.Port.empty()) Args.insert(Args.begin(), Rig.Port);
  const TProgramResult R = RunProgram(Args, Options);
  EXPECT_FALSE(R.TimedOut);
  EXPECT_EQ(R.Status, 0) << R.Err.substr(R.Err.size() > 3000 ? R.Err.size() - 3000 : 0);
  EXPECT_EQ(ReportValue(R.Err, "BYTES SEND"), Count);
  EXPECT_EQ(ReportValue(R.Err, "BYTES READ"), Count);
  EXPECT_EQ(ReportValue(R.Err, "BYTES WRONG"), "0");
  // The run's own measure of the rate is the line's: what the far end's pace allows, no more,
  // and not less for the wait at its end.
  // Under a sanitizer the fixture's own pacing thread may fall behind on a busy host.
  const double Rate = MeasuredRate(ReadFileText(Json));
  if (!Sanitized) {
    EXPECT_NEAR(Rate, LineRate(C), 0.05 * LineRate(C)) << ReadFileText(Json);
  }
}

// 9600 8N1 is 960 B/s: 5000 bytes are 5.2 s of line; 100000 bytes at 115200 are 8.7 s; the
// dribble's 3000 bytes 6 s.
const TPacedCase PacedCases[] = {
    {"Ser2netRfc2217At9600", peSer2netRfc2217, 9600, 5000},
    {"Ser2netRfc2217At115200", peSer2netRfc2217, 115200, 100000},
    {"Ser2netRawAt9600", peSer2netRaw, 9600, 5000},
    {"Ser2netRawAt115200", peSer2netRaw, 115200, 100000},
    {"GensiotRfc2217At9600", peGensiotRfc2217, 9600, 5000},
    {"GensiotRfc2217At115200", peGensiotRfc2217, 115200, 100000},
    {"GensiotRawAt9600", peGensiotRaw, 9600, 5000},
    {"GensiotRawAt115200", peGensiotRaw, 115200, 100000},
    {"ScriptedServerAt9600", peScripted, 9600, 5000},
    {"ScriptedServerAt115200", peScripted, 115200, 100000},
    {"ScriptedServerDribbling", peDribble, 115200, 3000},
    {"PtyAt9600", pePty, 9600, 5000},
    {"PtyAt115200", pePty, 115200, 100000},
};

INSTANTIATE_TEST_SUITE_P(FarEnds, RemotePaced, testing::ValuesIn(PacedCases),
                         [](const testing::TestParamInfo<TPacedCase>& Info) { return Info.param.Name; });

// TIME and BREAK behind a server keep the time they keep on a local line: the sender holds what
// is on the way to half a second of line, so that TIME ends with little left to come back, and
// a break waits for what is on the way before it starts.
struct TTimedCase {
  TPacedCase End;
  std::vector<std::string> Args;
  double MaxSeconds;
  std::string Breaks;  // the report's BREAKS value; "" for none
};

void PrintTo(const TTimedCase& C, std::ostream* Out) { *Out << C.End.Name; }

class RemotePacedTimed : public testing::TestWithParam<TTimedCase> {};

TEST_P(RemotePacedTimed, TimeAndBreaksKeepTimeBehindTheServer) {
  const TTimedCase& C = GetParam();
  if (const std::string Missing = MissingServer(C.End.End); !Missing.empty()) GTEST_SKIP() << Missing;
  TPacedRig Rig(C.End);
  TRunOptions Options;
  Options.Env = Rig.Env;
  Options.TimeoutMs = 60000;
  std::vector<std::string> Args = {"BAUD=" + std::to_string(C.End.Baud), "SEND=0,255", "ERR"};
  Args.insert(Args.end(), C.Args.begin(), C.Args.end());
  if (!Rig.Port.empty()) Args.insert(Args.begin(), Rig.Port);
  const auto Start = std::chrono::steady_clock::now();
  const TProgramResult R = RunProgram(Args, Options);
  const double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  EXPECT_EQ(R.Status, 0) << R.Err.substr(R.Err.size() > 3000 ? R.Err.size() - 3000 : 0);
  EXPECT_LT(Seconds, Sanitized ? 5 * C.MaxSeconds : C.MaxSeconds);  // a sanitizer is slower
  EXPECT_EQ(ReportValue(R.Err, "BYTES READ"), ReportValue(R.Err, "BYTES SEND"));
  EXPECT_EQ(ReportValue(R.Err, "BYTES WRONG"), "0");
  EXPECT_EQ(ReportValue(R.Err, "BREAKS"), C.Breaks) << R.Err;
}

// At 9600 a second of line is 960 bytes: TIME=1 ends after about 1.5 s (its half second in
// flight back; the bound leaves a busy host room), where a server that took all it was given
// held a minute of line. A sweep and a
// slow reader over the server get every byte back as well.
const TTimedCase TimedCases[] = {
    {{"Ser2netRfc2217Time", peSer2netRfc2217, 9600, 0}, {"TIME=1"}, 4.0, ""},
    {{"GensiotRawTime", peGensiotRaw, 9600, 0}, {"TIME=1"}, 4.0, ""},
    {{"ScriptedServerBreaks", peScripted, 9600, 0}, {"TIME=2.5", "BREAK=20,1"}, 5.5,
     "sent 3, received 3"},
    // Each step's bytes back before the next: 2.1 s and 1.0 s of line.
    {{"Ser2netRfc2217Sweep", peSer2netRfc2217, 9600, 0}, {"SWEEP=BAUD:9600,19200", "COUNT=2000"}, 6.0, ""},
    // A receiver slower than the line: the bytes wait in the server and the network, and keep
    // coming until the last, 3 s of reading.
    {{"Ser2netRfc2217SlowReader", peSer2netRfc2217, 9600, 0}, {"SLOWREAD=500", "COUNT=1500"}, 6.0, ""},
};

INSTANTIATE_TEST_SUITE_P(FarEnds, RemotePacedTimed, testing::ValuesIn(TimedCases),
                         [](const testing::TestParamInfo<TTimedCase>& Info) { return Info.param.End.Name; });

}  // namespace
