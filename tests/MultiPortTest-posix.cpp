// Runs of several ports at once, through the program: each port's section and summary row, the
// exit code of the worst, a port that fails beside ports that pass, signals, STATS, result files,
// the refusals said before any port opens, and the modes other than a data test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EndToEnd.h"
#include "Pty-posix.h"
#include "TestUtil.h"

namespace {

const std::string NoSuchDevice = "/dev/zavo-no-such-tty";

/// A row of the summary, its cells as text.
struct TRow {
  bool Found = false;
  std::string Sent, Read, Wrong, Lost, LineErrors, Rate, Verdict;
};

/// The rows of the summary table at the end of Err, in the order shown.
std::vector<std::string> SummaryLines(const std::string& Err) {
  std::vector<std::string> Lines;
  const std::size_t At = Err.rfind("\r\nSUMMARY=\t");
  if (At == std::string::npos) return Lines;
  std::size_t From = Err.find("\r\n", At + 2);                 // the title's end
  if (From != std::string::npos) From = Err.find("\r\n", From + 2);  // the heading's
  while (From != std::string::npos && From + 2 < Err.size()) {
    const std::size_t End = Err.find("\r\n", From + 2);
    if (End == std::string::npos) break;
    Lines.push_back(Err.substr(From + 2, End - From - 2));
    From = End;
  }
  return Lines;
}

/// The summary's row of the port labelled Label ("2 loop:lose=10").
TRow RowOf(const std::string& Err, const std::string& Label) {
  TRow Row;
  for (const std::string& Line : SummaryLines(Err)) {
    if (Line.rfind(Label + " ", 0) != 0) continue;
    std::istringstream Cells(Line.substr(Label.size()));
    Cells >> Row.Sent >> Row.Read >> Row.Wrong >> Row.Lost >> Row.LineErrors >> Row.Rate >> std::ws;
    std::getline(Cells, Row.Verdict);
    Row.Found = true;
  }
  return Row;
}

/// The labels of the summary's rows, in their order.
std::vector<std::string> RowLabels(const std::string& Err) {
  std::vector<std::string> Labels;
  for (const std::string& Line : SummaryLines(Err)) {
    std::istringstream Cells(Line);
    std::string Number, Device;
    Cells >> Number >> Device;
    Labels.push_back(Number + " " + Device);
  }
  return Labels;
}

std::string Header(unsigned N, unsigned Count, const std::string& Device) {
  return "Port " + std::to_string(N) + " of " + std::to_string(Count) + ": " + Device + "\r\n";
}

/// A port's report section: from the last "Port N of Count: DEVICE" header (its announcement
/// comes first) to the next header or the summary.
std::string SectionOf(const std::string& Err, unsigned N, unsigned Count, const std::string& Device) {
  const std::size_t At = Err.rfind(Header(N, Count, Device));
  if (At == std::string::npos) return "";
  std::size_t End = Err.find("\r\nPort ", At + 1);
  End = std::min(End, Err.find("\r\nSUMMARY=\t", At));
  return Err.substr(At, End == std::string::npos ? std::string::npos : End + 2 - At);
}

/// The entry of the port labelled Label in a format_version 2 result: from its "port" to the next
/// port's, or to the end.
std::string EntryOf(const std::string& Json, const std::string& Label) {
  const std::size_t At = Json.find("\"port\": \"" + Label + "\"");
  if (At == std::string::npos) return "";
  // A port's own document names its device without a number: the next entry's label has one.
  std::size_t Next = Json.find("\"port\": \"", At + 1);
  for (; Next != std::string::npos; Next = Json.find("\"port\": \"", Next + 1)) {
    const char C = Json[Next + 9];
    if (C >= '1' && C <= '9' && Json.find(' ', Next + 9) < Json.find('"', Next + 9)) break;
  }
  return Json.substr(At, Next == std::string::npos ? std::string::npos : Next - At);
}

std::vector<std::string> Joined(std::vector<std::string> Devices, const std::vector<std::string>& Rest) {
  Devices.insert(Devices.end(), Rest.begin(), Rest.end());
  return Devices;
}

/// Echoes what the pty's slave sends until it has sent back Limit bytes, then closes the
/// master: a cable pulled out half way through a run.
class TClosingEcho {
public:
  TClosingEcho(TPty& Pty, long Limit) : FThread([&Pty, Limit, this] {
      char Buf[4096];
      long Passed = 0;
      while (!FStop && Passed < Limit) {
        pollfd P{Pty.Master(), POLLIN, 0};
        if (poll(&P, 1, 10) <= 0) continue;
        const ssize_t N = read(Pty.Master(), Buf, sizeof Buf);
        if (N <= 0) continue;
        for (ssize_t Done = 0; Done < N && !FStop;) {
          const ssize_t W = write(Pty.Master(), Buf + Done, static_cast<size_t>(N - Done));
          if (W > 0) Done += W;
          pollfd Out{Pty.Master(), POLLOUT, 0};
          if (W < 0) poll(&Out, 1, 10);
        }
        Passed += N;
      }
      Pty.CloseMaster();
    }) {}
  ~TClosingEcho() {
    FStop = true;
    FThread.join();
  }

private:
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

/// What a port's report and summary row must say.
struct TPortExpected {
  std::string Device;
  std::string Report;  // its report's lines, or its error
  TRow Row;
};

/// A data test's report without STATS: its counts, and its line errors when there were any.
std::string DataReport(int Sent, int Read, int Wrong, const std::string& LineErrors = "") {
  return "\r\nBYTES SEND=\t" + std::to_string(Sent) + "\r\nBYTES READ=\t" + std::to_string(Read) +
         "\r\nBYTES WRONG=\t" + std::to_string(Wrong) + "\r\n" +
         (LineErrors.empty() ? "" : "LINE ERRORS=\t" + LineErrors + "\r\n");
}

TRow Counted(int Sent, int Read, int Wrong, int Lost, int LineErrors, const std::string& Verdict) {
  return {true, std::to_string(Sent), std::to_string(Read), std::to_string(Wrong),
          std::to_string(Lost), std::to_string(LineErrors), "", Verdict};
}

TRow Uncounted(const std::string& Verdict) { return {true, "-", "-", "-", "-", "-", "-", Verdict}; }

/// Each port's section holds its report, its row its counts and verdict, the rows in the order
/// the ports were named.
void ExpectPorts(const TProgramResult& R, const std::vector<TPortExpected>& Ports, const std::string& Name) {
  const unsigned Count = static_cast<unsigned>(Ports.size());
  std::vector<std::string> Labels;
  for (unsigned N = 0; N < Count; ++N) {
    const TPortExpected& P = Ports[N];
    const std::string Label = std::to_string(N + 1) + " " + P.Device;
    Labels.push_back(Label);
    const std::string Section = SectionOf(R.Err, N + 1, Count, P.Device);
    EXPECT_NE(Section.find(P.Report), std::string::npos) << Name << ", " << Label << "\n" << R.Err;
    const TRow Row = RowOf(R.Err, Label);
    ASSERT_TRUE(Row.Found) << Name << ", " << Label << "\n" << R.Err;
    EXPECT_EQ(Row.Sent, P.Row.Sent) << Name << ", " << Label;
    EXPECT_EQ(Row.Read, P.Row.Read) << Name << ", " << Label;
    EXPECT_EQ(Row.Wrong, P.Row.Wrong) << Name << ", " << Label;
    EXPECT_EQ(Row.Lost, P.Row.Lost) << Name << ", " << Label;
    EXPECT_EQ(Row.LineErrors, P.Row.LineErrors) << Name << ", " << Label;
    if (!P.Row.Rate.empty()) {
      EXPECT_EQ(Row.Rate, P.Row.Rate) << Name << ", " << Label;
    }
    EXPECT_EQ(Row.Verdict, P.Row.Verdict) << Name << ", " << Label;
  }
  EXPECT_EQ(RowLabels(R.Err), Labels) << Name << "\n" << R.Err;
  EXPECT_NE(R.Err.find("\r\nSUMMARY=\t" + std::to_string(Count) + " ports\r\n"), std::string::npos)
      << Name << "\n" << R.Err;
}

// Hardware handshake, so that a line-timed plug's receiver descheduled on a busy machine
// overruns nothing: the faults counted are the plugs' own.
const std::vector<std::string> Data = {"BAUD=115200", "RTS=HSK", "OCTS=ON", "SEND=0,255", "ERR",
                                       "COUNT=3000"};

}  // namespace

// Each plug's own fault is found on its own port alone; the exit code is the worst port's.
TEST(MultiPort, EachPortFindsItsOwnFaultsAndTheWorstSetsTheExitCode) {
  const std::string Gone = "System Error.  Code: 2.\r\nNo such file or directory: " + NoSuchDevice + "\r\n";
  const struct {
    const char* Name;
    std::vector<TPortExpected> Ports;
    int Status;
  } Cases[] = {
      {"clean, lost, flipped, a framing error",
       {{"loop", DataReport(3000, 3000, 0), Counted(3000, 3000, 0, 0, 0, "pass")},
        {"loop:nodelay,lose=1000+3", DataReport(3000, 2997, 0), Counted(3000, 2997, 0, 3, 0, "fault")},
        {"loop:flip=500", DataReport(3000, 3000, 1), Counted(3000, 3000, 1, 0, 0, "fault")},
        {"loop:nodelay,frame=700",
         DataReport(3000, 3000, 0, "framing 1, parity 0, overrun 0, buffer overrun 0, break 0"),
         Counted(3000, 3000, 0, 0, 1, "fault")}},
       2},
      {"a parity error, a device that is not there, clean",
       {{"loop:parity=10",
         DataReport(3000, 3000, 0, "framing 0, parity 1, overrun 0, buffer overrun 0, break 0"),
         Counted(3000, 3000, 0, 0, 1, "fault")},
        {NoSuchDevice, Header(2, 4, NoSuchDevice) + Gone,
         Uncounted("error: System Error.  Code: 2. No such file or directory: " + NoSuchDevice)},
        {"loop:nodelay", DataReport(3000, 3000, 0), Counted(3000, 3000, 0, 0, 0, "pass")},
        {"loop:lose=5", DataReport(3000, 2999, 0), Counted(3000, 2999, 0, 1, 0, "fault")}},
       1},
      {"all clean", {{"loop:nodelay", DataReport(3000, 3000, 0), Counted(3000, 3000, 0, 0, 0, "pass")},
                     {"loop", DataReport(3000, 3000, 0), Counted(3000, 3000, 0, 0, 0, "pass")}},
       0},
  };
  for (const auto& C : Cases) {
    std::vector<std::string> Devices;
    for (const auto& P : C.Ports) Devices.push_back(P.Device);
    const TProgramResult R = RunProgram(Joined(Devices, Data));
    EXPECT_FALSE(R.TimedOut) << C.Name;
    EXPECT_EQ(R.Status, C.Status) << C.Name << "\n" << R.Err;
    ExpectPorts(R, C.Ports, C.Name);
    // Each port's first section, its announcement or why it could not open, stands under its
    // header, in the order the ports were named.
    const unsigned Count = static_cast<unsigned>(C.Ports.size());
    std::size_t Before = 0;
    for (unsigned N = 0; N < Count; ++N) {
      const std::string Opened = C.Ports[N].Device == NoSuchDevice
                                     ? Gone
                                     : "Performing  test on " + C.Ports[N].Device + "\r\n";
      const std::size_t At = R.Err.find(Header(N + 1, Count, C.Ports[N].Device) + Opened);
      EXPECT_NE(At, std::string::npos) << C.Name << ", port " << N + 1 << "\n" << R.Err;
      if (N > 0) {
        EXPECT_GT(At, Before) << C.Name << ", port " << N + 1 << " stands before port " << N << "\n" << R.Err;
      }
      Before = At;
    }
  }
}

// One port named is a run as it always was: no header, no summary.
TEST(MultiPort, OnePortNamedHasNoHeaderAndNoSummary) {
  const TProgramResult R = RunProgram(Joined({"loop:nodelay"}, Data));
  EXPECT_EQ(R.Status, 0) << R.Err;
  EXPECT_EQ(R.Err.rfind("Performing  test on loop:nodelay\r\n", 0), 0u) << R.Err;
  EXPECT_TRUE(EndsWith(R.Err, "\r\nBYTES SEND=\t3000\r\nBYTES READ=\t3000\r\nBYTES WRONG=\t0\r\n")) << R.Err;
  EXPECT_EQ(R.Err.find("SUMMARY="), std::string::npos) << R.Err;
  EXPECT_EQ(R.Err.find("Port 1 of"), std::string::npos) << R.Err;
}

// A port that fails, on opening or half way through, is an error in its row; the others run on
// to their pass, and the run's exit code is 1.
TEST(MultiPort, APortThatFailsIsAnErrorBesideThePortsThatPass) {
  const struct {
    const char* Name;
    bool Busy;  // else the pty's far end closes half way
  } Cases[] = {{"a pty whose far end closes", false}, {"a pty another holds", true}};
  for (const auto& C : Cases) {
    TPty Pty;
    TTempDir Dir;
    int Holder = -1;
    if (C.Busy) {
      // Another holder has the terminal exclusively, as a second tester or a modem daemon would.
      Holder = open(Pty.Path().c_str(), O_RDWR | O_NOCTTY);
      ASSERT_GE(Holder, 0);
      ASSERT_EQ(ioctl(Holder, TIOCEXCL), 0);
    }
    const std::string Result = Dir.Path() + "/result.json";
    TProgramResult R;
    {
      std::unique_ptr<TClosingEcho> Echo;
      if (!C.Busy) Echo = std::make_unique<TClosingEcho>(Pty, 5000);
      // Plugs without line timing, whose writes wait for room: they lose nothing however busy
      // the machine, and a pty takes no handshake.
      R = RunProgram({"loop:nodelay", Pty.Path(), "loop:nodelay", "BAUD=115200", "SEND=0,255",
                      "ERR", "COUNT=20000", "REPORT=" + Result});
    }
    if (Holder >= 0) close(Holder);
    const std::string Error =
        C.Busy ? "System Error.  Code: 16.\r\nDevice or resource busy: " + Pty.Path() + "\r\n"
               : "System Error.  Code: 5.\r\nInput/output error: " + Pty.Path() + "\r\n";
    EXPECT_FALSE(R.TimedOut) << C.Name;
    EXPECT_EQ(R.Status, 1) << C.Name << "\n" << R.Err;
    // Said as a run of that port alone says it, in its section.
    EXPECT_NE(SectionOf(R.Err, 2, 3, Pty.Path()).find(Error), std::string::npos) << C.Name << "\n" << R.Err;
    std::string OneLine = Error;
    OneLine.replace(OneLine.find("\r\n"), 2, " ");
    OneLine.erase(OneLine.size() - 2);
    EXPECT_EQ(RowOf(R.Err, "2 " + Pty.Path()).Verdict, "error: " + OneLine) << C.Name << "\n" << R.Err;
    for (const std::string Label : {"1 loop:nodelay", "3 loop:nodelay"}) {
      const TRow Row = RowOf(R.Err, Label);
      EXPECT_EQ(Row.Verdict, "pass") << C.Name << ", " << Label << "\n" << R.Err;
      EXPECT_EQ(Row.Read, "20000") << C.Name << ", " << Label;
    }
    const std::string J = ReadFileText(Result);
    EXPECT_EQ(SchemaProblems(J), "") << C.Name << "\n" << J;
    const std::string Entry = EntryOf(J, "2 " + Pty.Path());
    if (!C.Busy) {
      EXPECT_NE(Entry.find("\"end\": \"device error\""), std::string::npos) << C.Name << "\n" << Entry;
    }
    EXPECT_NE(Entry.find("\"exit_code\": 1"), std::string::npos) << C.Name << "\n" << Entry;
    for (const std::string Label : {"1 loop:nodelay", "3 loop:nodelay"})
      EXPECT_NE(EntryOf(J, Label).find("\"end\": \"completed\""), std::string::npos) << C.Name << ", " << Label;
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool Sanitized = true;  // their shadow memory makes address-space limits meaningless
#else
constexpr bool Sanitized = false;
#endif

// Under a small address space some port's thread cannot start: that port's row says so, the
// others run to their end, and the summary and the result file are written.
TEST(MultiPort, APortWhoseThreadCannotStartIsAnErrorBesideThePortsThatRun) {
  if (Sanitized) GTEST_SKIP() << "address-space limits do not work with sanitizers";
  const unsigned Ports = 32;
  std::vector<std::string> Labels;
  std::vector<std::string> Args = {"--as=0", ZAVO_EXE};
  for (unsigned N = 1; N <= Ports; ++N) {
    Args.push_back("loop:nodelay");
    Labels.push_back(std::to_string(N) + " loop:nodelay");
  }
  for (const char* A : {"BAUD=115200", "SEND=0,255", "COUNT=3000", "ERR"}) Args.push_back(A);
  TTempDir Dir;
  struct TRun {
    int Megabytes;
    std::string Result;
    std::future<TProgramResult> Program;
  };
  std::vector<TRun> Runs;
  for (int Megabytes = 24; Megabytes <= 96; Megabytes += 8) {
    const std::string Result = Dir.Path() + "/" + std::to_string(Megabytes) + ".json";
    std::vector<std::string> These = Args;
    These[0] = "--as=" + std::to_string(Megabytes << 20);
    These.push_back("REPORT=" + Result);
    Runs.push_back({Megabytes, Result, std::async(std::launch::async, [These] {
                      TRunOptions Options;
                      Options.Exe = "/usr/bin/prlimit";
                      return RunProgram(These, Options);
                    })});
  }
  int Mixed = 0;
  for (TRun& Run : Runs) {
    const TProgramResult R = Run.Program.get();
    const std::string Name = std::to_string(Run.Megabytes) + " MB";
    // Too little even to start the ports' tests: nothing to keep apart.
    if (R.Err.find("Port 32 of 32") == std::string::npos) continue;
    // Too little memory left even for the summary: an error all the same, never a pass.
    if (R.Err.find("\r\nSUMMARY=\t32 ports\r\n") == std::string::npos) {
      EXPECT_EQ(R.Status, 1) << Name << "\n" << R.Err;
      EXPECT_TRUE(EndsWith(R.Err, "Cannot allocate memory\r\n")) << Name << "\n" << R.Err;
      continue;
    }
    unsigned Passed = 0, NoThread = 0, Failed = 0;
    for (const std::string& Label : Labels) {
      const TRow Row = RowOf(R.Err, Label);
      if (Row.Verdict == "pass") {
        ++Passed;
        EXPECT_EQ(Row.Read, "3000") << Name << ", " << Label;
      } else {
        ++Failed;
        EXPECT_EQ(Row.Verdict.rfind("error: ", 0), 0u) << Name << ", " << Label << ": " << Row.Verdict;
      }
      if (EndsWith(Row.Verdict, ": a thread could not start")) ++NoThread;
    }
    EXPECT_EQ(R.Status, Failed ? 1 : 0) << Name << "\n" << R.Err;
    const std::string J = ReadFileText(Run.Result);
    EXPECT_EQ(SchemaProblems(J), "") << Name << "\n" << J;
    for (const std::string& Label : Labels) EXPECT_NE(EntryOf(J, Label), "") << Name << ", " << Label;
    EXPECT_EQ(Occurrences(J, "\n      \"exit_code\": 1\n"), Failed) << Name;  // the ports' own
    if (Passed > 0 && NoThread > 0) ++Mixed;
  }
  EXPECT_GT(Mixed, 0) << "no limit left some ports without a thread and others running";
}

// A signal in a run until stopped ends every port with its report, then the summary, and the
// result file says the run was interrupted.
TEST(MultiPort, ASignalEndsEveryPortWithItsReportThenTheSummary) {
  const std::vector<std::string> Plugs = {"loop", "loop:nodelay", "loop:lose=1000+3", "loop:flip=500"};
  const struct {
    const char* Name;
    std::vector<std::string> Devices;
    std::vector<std::string> Args;
    int Signal;
    std::string Key;  // in each port's report
    std::vector<std::string> Verdicts;  // none: not looked at
  } Cases[] = {
      // The bytes still on their way when the stop came were not lost: a clean port passes.
      {"data, Ctrl+C", Plugs, {"BAUD=115200", "RTS=HSK", "OCTS=ON", "SEND=0,255", "ERR", "COUNT=0"}, 2,
       "\r\nBYTES SEND=\t", {"pass", "pass", "fault", "fault"}},
      {"data, SIGTERM", Plugs, {"BAUD=115200", "RTS=HSK", "OCTS=ON", "SEND=0,255", "ERR", "COUNT=0"}, 15,
       "\r\nBYTES SEND=\t", {"pass", "pass", "fault", "fault"}},
      {"LATENCY, Ctrl+C", {"loop", "loop:nodelay"}, {"BAUD=115200", "LATENCY=1,4", "COUNT=0"}, 2,
       "\r\nFRAME BYTES=\t4\r\n", {}},
      {"ECHO, Ctrl+C", {"loop", "loop:nodelay"}, {"BAUD=115200", "ECHO"}, 2, "\r\nBYTES SENT BACK=\t",
       {"pass", "pass"}},
  };
  for (const auto& C : Cases) {
    const unsigned Count = static_cast<unsigned>(C.Devices.size());
    TTempDir Dir;
    const std::string Result = Dir.Path() + "/result.json";
    TRunOptions Options;
    Options.TimeoutMs = 30000;
    Options.SignalOn = Header(Count, Count, C.Devices.back()) + "Performing";
    Options.SignalDelayMs = 500;
    Options.Signal = C.Signal;
    const TProgramResult R = RunProgram(Joined(C.Devices, Joined(C.Args, {"REPORT=" + Result})), Options);
    EXPECT_FALSE(R.TimedOut) << C.Name;
    EXPECT_EQ(R.Status, 128 + C.Signal) << C.Name << "\n" << R.Err;
    const std::size_t Summary = R.Err.rfind("\r\nSUMMARY=\t" + std::to_string(Count) + " ports\r\n");
    ASSERT_NE(Summary, std::string::npos) << C.Name << "\n" << R.Err;
    for (unsigned N = 0; N < Count; ++N) {
      const std::string Section = SectionOf(R.Err, N + 1, Count, C.Devices[N]);
      EXPECT_NE(Section.find(C.Key), std::string::npos) << C.Name << ", port " << N + 1 << "\n" << R.Err;
      EXPECT_LT(R.Err.rfind(Header(N + 1, Count, C.Devices[N])), Summary) << C.Name << ", port " << N + 1;
      const TRow Row = RowOf(R.Err, std::to_string(N + 1) + " " + C.Devices[N]);
      EXPECT_TRUE(Row.Found) << C.Name << ", port " << N + 1;
      if (!C.Verdicts.empty()) {
        EXPECT_EQ(Row.Verdict, C.Verdicts[N]) << C.Name << ", port " << N + 1 << "\n" << R.Err;
      }
    }
    // One report per port: none cut short and written again.
    EXPECT_EQ(Occurrences(R.Err, C.Key), Count) << C.Name << "\n" << R.Err;
    const std::string J = ReadFileText(Result);
    EXPECT_EQ(SchemaProblems(J), "") << C.Name << "\n" << J;
    EXPECT_NE(J.find("\"format_version\": 2"), std::string::npos) << C.Name;
    // The run's own end is the document's last.
    const std::size_t End = J.rfind("\"end\": ");
    ASSERT_NE(End, std::string::npos) << C.Name << "\n" << J;
    EXPECT_EQ(J.substr(End, 20), "\"end\": \"interrupted\"") << C.Name << "\n" << J;
    EXPECT_NE(J.find("\"exit_code\": " + std::to_string(128 + C.Signal) + "\n}"), std::string::npos)
        << C.Name << "\n" << J;
    for (unsigned N = 0; N < Count; ++N) {
      const std::string Entry = EntryOf(J, std::to_string(N + 1) + " " + C.Devices[N]);
      EXPECT_NE(Entry.find("\"format_version\": 1"), std::string::npos) << C.Name << ", port " << N + 1 << "\n" << J;
      EXPECT_NE(Entry.find("\"end\": \"interrupted\""), std::string::npos)
          << C.Name << ", port " << N + 1 << "\n" << Entry;
    }
  }
}

// STATS with several ports: one status line per port each interval, numbered, on their own;
// none inside a port's section, where neither dots nor status lines stand.
TEST(MultiPort, StatsShowsANumberedStatusLinePerPort) {
  const std::vector<std::string> Devices = {"loop", NoSuchDevice, "loop:lose=10", "loop:flip=20"};
  const TProgramResult R = RunProgram(
      Joined(Devices, {"BAUD=115200", "SEND=0,255", "ERR", "COUNT=16000", "STATS"}));
  EXPECT_EQ(R.Status, 1) << R.Err;
  // A port that could not open has no status to show.
  EXPECT_EQ(R.Err.find("\r\n[2] "), std::string::npos) << R.Err;
  const unsigned Running[] = {1, 3, 4};
  for (unsigned I = 0; I < std::size(Running); ++I) {
    const unsigned N = Running[I];
    const std::string Tag = "\r\n[" + std::to_string(N) + "] ";
    const std::size_t At = R.Err.find(Tag);
    ASSERT_NE(At, std::string::npos) << "port " << N << "\n" << R.Err;
    EXPECT_NE(R.Err.substr(At, R.Err.find("\r\n", At + 2) - At).find(" s  sent "), std::string::npos)
        << "port " << N << "\n" << R.Err;
    // The line that follows a port's is the next running port's, until the interval's last.
    if (I + 1 < std::size(Running)) {
      EXPECT_EQ(R.Err.substr(R.Err.find("\r\n", At + 2), Tag.size()),
                "\r\n[" + std::to_string(Running[I + 1]) + "] ")
          << "port " << N << "\n" << R.Err;
    }
    const std::string Section = SectionOf(R.Err, N, 4, Devices[N - 1]);
    EXPECT_NE(Section.find("\r\nBYTES SEND=\t16000\r\n"), std::string::npos) << "port " << N << "\n" << R.Err;
    EXPECT_EQ(Section.find(" s  sent "), std::string::npos) << "port " << N << "\n" << Section;
    EXPECT_EQ(Section.find(".."), std::string::npos) << "port " << N << "\n" << Section;
  }
}

// The result of four ports: one format_version 2 document with each port's own document, or
// a JUnit suite with a test case per port.
TEST(MultiPort, TheResultFileHoldsEveryPort) {
  const std::vector<std::string> Devices = {"loop", "loop:nodelay,lose=1000+3", "loop:flip=500", "loop:nodelay"};
  for (const std::string Ext : {"json", "xml"}) {
    TTempDir Dir;
    const std::string Result = Dir.Path() + "/result." + Ext;
    const TProgramResult R = RunProgram(
        Joined(Devices, Joined(Data, {"REPORT=" + Result})));
    EXPECT_EQ(R.Status, 2) << Ext << "\n" << R.Err;
    const std::string Text = ReadFileText(Result);
    if (Ext == "xml") {
      EXPECT_EQ(JUnitProblems(Text, Devices.size()), "") << Text;
      for (unsigned N = 0; N < Devices.size(); ++N)
        EXPECT_NE(Text.find("name=\"" + std::to_string(N + 1) + " " + Devices[N] + "\""), std::string::npos)
            << "port " << N + 1 << "\n" << Text;
      continue;
    }
    EXPECT_EQ(SchemaProblems(Text), "") << Text;
    EXPECT_NE(Text.find("\"format_version\": 2"), std::string::npos) << Text;
    EXPECT_NE(Text.find("\"kind\": \"ports\""), std::string::npos) << Text;
    const struct {
      const char* Counts;
      int ExitCode;
    } Ports[] = {
        {"\"counts\": {\"sent\": 3000, \"read\": 3000, \"wrong\": 0, \"lost\": 0}", 0},
        {"\"counts\": {\"sent\": 3000, \"read\": 2997, \"wrong\": 0, \"lost\": 3}", 2},
        {"\"counts\": {\"sent\": 3000, \"read\": 3000, \"wrong\": 1, \"lost\": 0}", 2},
        {"\"counts\": {\"sent\": 3000, \"read\": 3000, \"wrong\": 0, \"lost\": 0}", 0},
    };
    for (unsigned N = 0; N < Devices.size(); ++N) {
      const std::string Entry = EntryOf(Text, std::to_string(N + 1) + " " + Devices[N]);
      EXPECT_NE(Entry.find("\"device\": \"" + Devices[N] + "\""), std::string::npos) << "port " << N + 1 << "\n" << Entry;
      EXPECT_NE(Entry.find("\"format_version\": 1"), std::string::npos) << "port " << N + 1 << "\n" << Entry;
      EXPECT_NE(Entry.find(Ports[N].Counts), std::string::npos) << "port " << N + 1 << "\n" << Entry;
      EXPECT_NE(Entry.find("\"exit_code\": " + std::to_string(Ports[N].ExitCode)), std::string::npos)
          << "port " << N + 1 << "\n" << Entry;
    }
  }
}

// What a run of several ports, a pair or a sweep cannot do is refused before any port opens.
TEST(MultiPort, WhatSeveralPortsCannotDoIsRefusedBeforeAnyOpens) {
  const std::string Sweep =
      " (SWEEP takes BAUD:rate,rate,... or BAUD:STANDARD, or FRAME:8N1,7E1,... (data bits 5 to 8, "
      "parity N, O, E, M or S, stop bits 1, 1.5 or 2))\r\n" + SeeHelp;
  const std::string Con =
      "SEND=CON sends what standard input brings, once: with several ports, PAIR or SWEEP, send a "
      "byte, a range or a PRBS (SEND=0,255)\r\n";
  const struct {
    const char* Name;
    std::vector<std::string> Args;
    std::string Err;
  } Cases[] = {
      {"several ports without ERR", {"loop", "loop:nodelay", "loop", "SEND=0,255"},
       "3 ports cannot share standard output for the data they receive: check it with ERR (or "
       "EXPECT= in a read test)\r\n"},
      {"several ports, the console's send", {"loop", "loop", "SEND=CON", "ERR"}, Con},
      {"several ports, no send", {"loop", "loop", "ERR"}, Con},
      {"a pair, no send", {"PAIR", "loop", "loop", "ERR"}, Con},
      {"a pair, the console's send", {"PAIR", "loop", "loop", "SEND=CON", "ERR"}, Con},
      {"a sweep, no send", {"SWEEP=BAUD:9600,19200", "loop", "ERR"}, Con},
      {"a sweep, the console's send", {"SWEEP=FRAME:8N1", "SEND=CON", "ERR"}, Con},
      {"a pair of one", {"PAIR", "loop", "SEND=0,255", "ERR"},
       "PAIR joins two ports by a null-modem cable: name two devices (1 named)\r\n"},
      {"a pair of three", {"PAIR", "loop", "loop", "loop", "SEND=0,255", "ERR"},
       "PAIR joins two ports by a null-modem cable: name two devices (3 named)\r\n"},
      {"a pair reading", {"PAIR", "loop", "loop", "READ="},
       "PAIR has both ends send and receive: READ cannot go with it\r\n"},
      {"a pair timing round trips", {"PAIR", "loop", "loop", "LATENCY"},
       "PAIR has both ends send and receive: LATENCY cannot go with it\r\n"},
      {"a pair echoing", {"PAIR", "loop", "loop", "ECHO"},
       "PAIR has both ends send and receive: ECHO cannot go with it\r\n"},
      {"a sweep echoing", {"SWEEP=BAUD:9600", "loop", "ECHO"},
       "SWEEP runs a test at each setting in turn: ECHO cannot go with it\r\n"},
      {"a sweep of the wiring", {"SWEEP=BAUD:9600", "loop", "loop", "WIRES"},
       "SWEEP runs a test at each setting in turn: WIRES cannot go with it\r\n"},
      {"a sweep of no rates", {"SWEEP=BAUD:", "loop", "SEND=0,255", "ERR"}, "Invalid command: SWEEP=BAUD:" + Sweep},
      {"a rate with letters", {"SWEEP=BAUD:96OO", "loop", "SEND=0,255", "ERR"},
       "Invalid command: SWEEP=BAUD:96OO" + Sweep},
      {"nine data bits", {"SWEEP=FRAME:9N1", "loop", "SEND=0,255", "ERR"}, "Invalid command: SWEEP=FRAME:9N1" + Sweep},
      {"a parity that is none", {"SWEEP=FRAME:8X1", "loop", "SEND=0,255", "ERR"},
       "Invalid command: SWEEP=FRAME:8X1" + Sweep},
      {"three stop bits", {"SWEEP=FRAME:8N3", "loop", "SEND=0,255", "ERR"}, "Invalid command: SWEEP=FRAME:8N3" + Sweep},
      {"a setting that is not swept", {"SWEEP=SPEED:9600", "loop", "SEND=0,255", "ERR"},
       "Invalid command: SWEEP=SPEED:9600" + Sweep},
  };
  for (const auto& C : Cases) {
    const TProgramResult R = RunProgram(C.Args);
    EXPECT_FALSE(R.TimedOut) << C.Name;
    EXPECT_EQ(R.Status, 1) << C.Name;
    // The refusal alone: nothing was announced, so nothing was opened.
    EXPECT_EQ(R.Err, C.Err) << C.Name;
    EXPECT_EQ(R.Out, "") << C.Name;
  }
}

// The tests other than a data test run on several ports at once as on one.
TEST(MultiPort, LatencyAndWiringRunOnSeveralPlugs) {
  const struct {
    const char* Name;
    std::vector<std::string> Args;
    std::vector<std::string> Devices;
    std::vector<std::string> Reports;  // in each port's section
    std::vector<std::string> Verdicts;
    int Status;
  } Cases[] = {
      {"LATENCY", {"BAUD=115200", "LATENCY=1,8", "COUNT=5"}, {"loop", "loop:nodelay", "loop"},
       {"\r\nFRAME BYTES=\t8\r\nROUND TRIPS=\t5\r\nFRAMES LOST=\t0\r\nFRAMES WRONG=\t0\r\n",
        "\r\nFRAME BYTES=\t8\r\nROUND TRIPS=\t5\r\nFRAMES LOST=\t0\r\nFRAMES WRONG=\t0\r\n",
        "\r\nFRAME BYTES=\t1\r\nROUND TRIPS=\t5\r\nFRAMES LOST=\t0\r\nFRAMES WRONG=\t0\r\n"},
       {"pass", "pass", "pass"}, 0},
      {"WIRES", {"WIRES"}, {"loop", "loop:nocts"},
       {"Found: a full loop-back plug (TX->RX, RTS->CTS, DTR->DSR and DCD)\r\n",
        "Found: CTS does not follow RTS\r\n"},
       {"pass", "fault"}, 2},
  };
  for (const auto& C : Cases) {
    const TProgramResult R = RunProgram(Joined(C.Devices, C.Args));
    EXPECT_FALSE(R.TimedOut) << C.Name;
    EXPECT_EQ(R.Status, C.Status) << C.Name << "\n" << R.Err;
    const unsigned Count = static_cast<unsigned>(C.Devices.size());
    for (unsigned N = 0; N < Count; ++N) {
      EXPECT_NE(SectionOf(R.Err, N + 1, Count, C.Devices[N]).find(C.Reports[N]), std::string::npos)
          << C.Name << ", port " << N + 1 << "\n" << R.Err;
      EXPECT_EQ(RowOf(R.Err, std::to_string(N + 1) + " " + C.Devices[N]).Verdict, C.Verdicts[N])
          << C.Name << ", port " << N + 1 << "\n" << R.Err;
    }
  }
}

// ECHO on two ptys at once: each sends back what its own far end sent it, and ends at its COUNT.
TEST(MultiPort, EchoRunsOnSeveralPortsAtOnce) {
  TPty A, B;
  const std::string Sent[] = {Bytes(0, 99), Bytes(100, 199)};
  std::string Back[2];
  TRunOptions Options;
  // Both ports are open, their queues emptied, before the first is announced.
  Options.WhenErrHolds = {Header(2, 2, B.Path()) + "Performing", [&] {
                            const TPty* Ptys[] = {&A, &B};
                            for (int N = 0; N < 2; ++N)
                              if (write(Ptys[N]->Master(), Sent[N].data(), Sent[N].size()) !=
                                  static_cast<ssize_t>(Sent[N].size()))
                                return;
                            for (int Waited = 0; Waited < 5000; Waited += 10) {
                              for (int N = 0; N < 2; ++N) {
                                char Buf[256];
                                const ssize_t Got = read(Ptys[N]->Master(), Buf, sizeof Buf);
                                if (Got > 0) Back[N].append(Buf, static_cast<std::size_t>(Got));
                              }
                              if (Back[0].size() >= 100 && Back[1].size() >= 100) return;
                              usleep(10000);
                            }
                          }};
  const TProgramResult R = RunProgram({A.Path(), B.Path(), "BAUD=115200", "ECHO", "COUNT=100"}, Options);
  EXPECT_FALSE(R.TimedOut);
  EXPECT_EQ(R.Status, 0) << R.Err;
  const TPty* Ptys[] = {&A, &B};
  for (unsigned N = 0; N < 2; ++N) {
    EXPECT_EQ(Back[N], Sent[N]) << "port " << N + 1;
    const std::string Section = SectionOf(R.Err, N + 1, 2, Ptys[N]->Path());
    EXPECT_NE(Section.find("\r\nBYTES RECEIVED=\t100\r\nBYTES SENT BACK=\t100\r\n"), std::string::npos)
        << "port " << N + 1 << "\n" << R.Err;
    EXPECT_EQ(RowOf(R.Err, std::to_string(N + 1) + " " + Ptys[N]->Path()).Verdict, "pass") << "port " << N + 1;
  }
}
