// LATENCY and ECHO on pseudo-terminals: an echo that answers after a known delay and can lose or
// change a byte, two ptys bridged so that one zavo reflects for another, Ctrl+C, result files.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "EndToEnd.h"
#include "Pty-posix.h"
#include "PtyRelay-posix.h"
#include "TestUtil.h"

namespace {

TProgramResult RunOn(const std::string& Device, const std::vector<std::string>& Args,
                 TRunOptions Options = {}) {
  Options.Env["ZAVO_COM1"] = Device;
  return RunProgram(Args, Options);
}

/// How a far end returns one frame of a latency test late.
struct TLateEcho {
  unsigned Frame = 50;                 // the frame held back
  unsigned OnTime = 0;                 // its first bytes, sent back at once
  std::size_t Sent = std::string::npos;  // of the rest, the bytes that ever go back
  int HoldMs = 1500;                   // how long the rest is held
  unsigned At = 8;                     // sent after this many bytes of a later frame's echo
  unsigned Split = 0;                  // in two writes 30 ms apart, the first of this many bytes
};

/// A pty's far end that sends each frame of a latency test back PaceMs after it came, except
/// the one that Fault holds back: that one goes back inside the echo of the first frame that
/// comes after its hold.
class TLateEchoRelay {
public:
  TLateEchoRelay(int Master, unsigned FrameBytes, TLateEcho Fault, int PaceMs)
      : FThread([=, this] { Loop(Master, FrameBytes, Fault, PaceMs); }) {}
  ~TLateEchoRelay() {
    FStop = true;
    FThread.join();
  }
  TLateEchoRelay(const TLateEchoRelay&) = delete;
  TLateEchoRelay& operator=(const TLateEchoRelay&) = delete;
  /// The held bytes went back.
  bool Delivered() const { return FDelivered; }

private:
  void Write(int Fd, const std::string& Data) {
    for (std::size_t Done = 0; Done < Data.size() && !FStop;) {
      const ssize_t W = write(Fd, Data.data() + Done, Data.size() - Done);
      if (W > 0) Done += static_cast<std::size_t>(W);
      pollfd Wait{Fd, POLLOUT, 0};
      if (W < 0) poll(&Wait, 1, 10);
    }
  }

  void Loop(int Fd, unsigned FrameBytes, TLateEcho Fault, int PaceMs) {
    using TClock = std::chrono::steady_clock;
    std::string In, Held;
    bool Holding = false;
    TClock::time_point HeldAt;
    char Buf[4096];
    for (unsigned Frame = 0; !FStop;) {
      pollfd P{Fd, POLLIN, 0};
      if (poll(&P, 1, 10) <= 0) continue;
      const ssize_t N = read(Fd, Buf, sizeof Buf);
      if (N <= 0) continue;
      In.append(Buf, static_cast<std::size_t>(N));
      for (; In.size() >= FrameBytes; ++Frame) {
        const std::string Echo = In.substr(0, FrameBytes);
        In.erase(0, FrameBytes);
        if (Frame == Fault.Frame) {
          Write(Fd, Echo.substr(0, Fault.OnTime));
          Held = Echo.substr(Fault.OnTime, Fault.Sent);
          Holding = true;
          HeldAt = TClock::now();
          continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(PaceMs));
        if (!Holding || TClock::now() - HeldAt < std::chrono::milliseconds(Fault.HoldMs)) {
          Write(Fd, Echo);
          continue;
        }
        Holding = false;
        const std::size_t At = std::min<std::size_t>(Fault.At, FrameBytes);
        Write(Fd, Echo.substr(0, At));
        if (Fault.Split > 0 && Fault.Split < Held.size()) {
          Write(Fd, Held.substr(0, Fault.Split));
          std::this_thread::sleep_for(std::chrono::milliseconds(30));
          Write(Fd, Held.substr(Fault.Split));
        } else {
          Write(Fd, Held);
        }
        Write(Fd, Echo.substr(At));
        FDelivered = true;
      }
    }
  }

  std::atomic<bool> FStop{false};
  std::atomic<bool> FDelivered{false};
  std::thread FThread;
};

/// The "(N timed)" of the histogram's title for frames of Bytes.
std::string TimedOf(const std::string& Err, unsigned Bytes) {
  const std::string Head = "\r\nRound trips of " + std::to_string(Bytes) + " bytes (";
  const std::size_t At = Err.find(Head);
  if (At == std::string::npos) return "";
  const std::size_t From = At + Head.size();
  return Err.substr(From, Err.find(" timed)", From) - From);
}

}  // namespace

// A pty's master that answers after 3 ms: no round trip is shorter, the frames it loses or
// changes are counted as on the plug, and every size is timed.
TEST(LatencyPty, AnEchoThatDelaysIsMeasured) {
  const struct {
    const char* Name;
    TMischief Mischief;
    std::vector<std::string> Args;
    int Status;
    std::vector<unsigned> Sizes;
    std::string Lost, Wrong;
  } Rows[] = {
      {"clean, two sizes", {}, {"LATENCY=1,64", "COUNT=20"}, 0, {1, 64}, "0", "0"},
      {"a byte lost in frame 3", {9 + 4, -1}, {"LATENCY=4", "COUNT=8", "WAIT=0.3"}, 2, {4}, "1",
       "0"},
      {"a byte changed in frame 2", {-1, 8}, {"LATENCY=4", "COUNT=8"}, 2, {4}, "0", "1"},
  };
  for (const auto& Row : Rows) {
    TPty Pty;
    TRelay Echo(Pty.Master(), Pty.Master(), Row.Mischief, 3);
    const TProgramResult R = RunOn(Pty.Path(), Row.Args);
    EXPECT_EQ(R.Status, Row.Status) << Row.Name << "\n" << R.Err;
    for (const unsigned Bytes : Row.Sizes) {
      EXPECT_GE(FiguresOf(R.Err, Bytes).Min, 3000) << Row.Name << " " << Bytes << "\n" << R.Err;
      EXPECT_EQ(FrameValue(R.Err, Bytes, "FRAMES LOST"), Row.Lost) << Row.Name;
      EXPECT_EQ(FrameValue(R.Err, Bytes, "FRAMES WRONG"), Row.Wrong) << Row.Name;
    }
    // A pty paces nothing: the line's share is no part of the time here, and the report says so.
    EXPECT_NE(R.Err.find("this device does not pace its bytes"), std::string::npos) << Row.Name;
    EXPECT_EQ(ReportValue(R.Err, "DRIVER LATENCY"), "") << Row.Name;
  }
}

// A frame that comes back after its time-out has been counted lost; its bytes then arrive while
// the next frame is awaited, and are set aside, not taken for it.
TEST(LatencyPty, ALateEchoIsNotTakenForTheNextFrame) {
  TPty Pty;
  TRelay Echo(Pty.Master(), Pty.Master(), {}, 300);
  const TProgramResult R = RunOn(Pty.Path(), {"LATENCY", "COUNT=4", "WAIT=0.2"});
  EXPECT_EQ(R.Status, 2) << R.Err;
  // Every frame comes back 300 ms after it left, after its 200 ms: each is lost, and each echo
  // is late, whatever byte the next frame starts with.
  EXPECT_EQ(FrameValue(R.Err, 1, "FRAMES LOST"), "4") << R.Err;
  EXPECT_EQ(FrameValue(R.Err, 1, "FRAMES WRONG"), "0") << R.Err;
  EXPECT_NE(ReportValue(R.Err, "LATE BYTES"), "") << R.Err;
}

// A far end that returns one frame long after its time-out, whenever, whole or in part, in the
// middle of another frame's echo or between two, in one read or split: that frame is lost, its
// bytes are set aside as its own late echo, and every other frame is judged on its own bytes.
TEST(LatencyPty, ALateFrameIsSetAsideWheneverItComes) {
  const struct {
    const char* Name;
    unsigned Bytes;
    TLateEcho Fault;
    std::vector<std::string> Args;  // after LATENCY=Bytes
    unsigned Count;
  } Rows[] = {
      {"whole, 1.5 s late, inside another frame's echo", 16, {}, {}, 500},
      {"split after two bytes, too few to tell the frame", 16, {50, 0, std::string::npos, 300, 5, 2},
       {"WAIT=0.2"}, 200},
      {"split after eight bytes", 16, {50, 0, std::string::npos, 300, 3, 8}, {"WAIT=0.2"}, 200},
      {"ahead of another frame's echo", 16, {50, 0, std::string::npos, 300, 0}, {"WAIT=0.2"}, 200},
      {"right after another frame's echo", 16, {50, 0, std::string::npos, 300, 16}, {"WAIT=0.2"},
       200},
      {"its first half on time, the rest late", 16, {50, 8, std::string::npos, 300, 8},
       {"WAIT=0.2"}, 200},
      {"only its first six bytes ever come", 16, {50, 0, 6, 300, 8}, {"WAIT=0.2"}, 200},
      {"four-byte frames", 4, {50, 0, std::string::npos, 300, 2}, {"WAIT=0.2"}, 200},
      {"four-byte frames, split after a byte", 4, {50, 0, std::string::npos, 300, 1, 1},
       {"WAIT=0.2"}, 200},
  };
  for (const auto& Row : Rows) {
    TPty Pty;
    TLateEchoRelay Echo(Pty.Master(), Row.Bytes, Row.Fault, 2);
    std::vector<std::string> Args = {"LATENCY=" + std::to_string(Row.Bytes),
                                     "COUNT=" + std::to_string(Row.Count)};
    Args.insert(Args.end(), Row.Args.begin(), Row.Args.end());
    const TProgramResult R = RunOn(Pty.Path(), Args);
    ASSERT_TRUE(Echo.Delivered()) << Row.Name << ": the run ended before the late bytes went\n"
                                  << R.Err;
    const std::size_t LateBytes = std::min<std::size_t>(Row.Fault.Sent, Row.Bytes - Row.Fault.OnTime);
    EXPECT_EQ(R.Status, 2) << Row.Name << "\n" << R.Err;
    EXPECT_EQ(FrameValue(R.Err, Row.Bytes, "ROUND TRIPS"), std::to_string(Row.Count)) << Row.Name;
    EXPECT_EQ(FrameValue(R.Err, Row.Bytes, "FRAMES LOST"), "1") << Row.Name << "\n" << R.Err;
    EXPECT_EQ(FrameValue(R.Err, Row.Bytes, "FRAMES WRONG"), "0") << Row.Name << "\n" << R.Err;
    EXPECT_EQ(TimedOf(R.Err, Row.Bytes), std::to_string(Row.Count - 1)) << Row.Name;
    EXPECT_EQ(Occurrences(R.Err, "came back wrong"), 0u) << Row.Name;
    EXPECT_NE(R.Err.find("\r\nFrame " + std::to_string(Row.Fault.Frame) + " (" +
                         std::to_string(Row.Bytes) + " bytes) lost: " +
                         std::to_string(Row.Fault.OnTime) + " of its bytes came back within "),
              std::string::npos)
        << Row.Name << "\n" << R.Err;
    EXPECT_EQ(ReportValue(R.Err, "LATE FRAMES").substr(0, 2), "1 ") << Row.Name << "\n" << R.Err;
    EXPECT_EQ(ReportValue(R.Err, "LATE BYTES").substr(0, std::to_string(LateBytes).size() + 1),
              std::to_string(LateBytes) + " ")
        << Row.Name << "\n" << R.Err;
    EXPECT_EQ(ReportValue(R.Err, "BYTES READ"),
              std::to_string(Row.Count * Row.Bytes - (Row.Bytes - Row.Fault.OnTime) + LateBytes))
        << Row.Name;
  }
}

// Two ptys, their masters bridged: a near zavo tests through a far zavo that reflects. A byte
// lost on the way back is found by the near end, and the far end reflected all it got.
TEST(EchoPty, ANearTestRunsThroughAFarReflector) {
  const struct {
    const char* Name;
    std::vector<std::string> Near;
    TMischief Back;
    int NearStatus;
    std::string NearKey, NearValue;
  } Rows[] = {
      {"verified range, clean", {"SEND=0,255", "COUNT=3000", "ERR", "STATS"}, {}, 0, "BYTES LOST", "0"},
      {"verified range, a byte lost on the way back", {"SEND=0,255", "COUNT=3000", "ERR", "STATS"},
       {1000, -1}, 2, "BYTES LOST", "1"},
      {"PRBS, clean", {"SEND=PRBS15", "COUNT=3000", "ERR"}, {}, 0, "BIT ERRORS", "0"},
  };
  for (const auto& Row : Rows) {
    TPty Near, Far;
    TRelay Out(Near.Master(), Far.Master());
    TRelay Back(Far.Master(), Near.Master(), Row.Back);
    std::promise<void> Ready;
    TRunOptions FarOptions;
    FarOptions.WhenErrHolds = {"RXBUFF=", [&Ready] { Ready.set_value(); }};
    auto FarRun = std::async(std::launch::async, [&] {
      return RunOn(Far.Path(), {"ECHO", "COUNT=3000"}, FarOptions);
    });
    ASSERT_EQ(Ready.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const TProgramResult NearRun = RunOn(Near.Path(), Row.Near);
    const TProgramResult FarResult = FarRun.get();
    EXPECT_EQ(NearRun.Status, Row.NearStatus) << Row.Name << "\n" << NearRun.Err;
    EXPECT_EQ(ReportValue(NearRun.Err, Row.NearKey), Row.NearValue) << Row.Name << "\n" << NearRun.Err;
    EXPECT_EQ(FarResult.Status, 0) << Row.Name << "\n" << FarResult.Err;
    EXPECT_EQ(ReportValue(FarResult.Err, "BYTES RECEIVED"), "3000") << Row.Name << "\n" << FarResult.Err;
    EXPECT_EQ(ReportValue(FarResult.Err, "BYTES SENT BACK"), "3000") << Row.Name;
    EXPECT_NE(ReportValue(FarResult.Err, "ECHO DELAY US").rfind("median ", 0), std::string::npos)
        << Row.Name << "\n" << FarResult.Err;
    EXPECT_EQ(FarResult.Out, "") << Row.Name;
  }
}

// A latency test through the far reflector: every frame back as sent.
TEST(EchoPty, ALatencyTestRunsThroughAFarReflector) {
  TPty Near, Far;
  TRelay Out(Near.Master(), Far.Master());
  TRelay Back(Far.Master(), Near.Master());
  std::promise<void> Ready;
  TRunOptions FarOptions;
  FarOptions.WhenErrHolds = {"RXBUFF=", [&Ready] { Ready.set_value(); }};
  auto FarRun = std::async(std::launch::async,
                           [&] { return RunOn(Far.Path(), {"ECHO", "COUNT=1100"}, FarOptions); });
  ASSERT_EQ(Ready.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const TProgramResult NearRun = RunOn(Near.Path(), {"LATENCY=1,10", "COUNT=100"});
  const TProgramResult FarResult = FarRun.get();
  EXPECT_EQ(NearRun.Status, 0) << NearRun.Err;
  EXPECT_EQ(FrameValue(NearRun.Err, 10, "FRAMES LOST"), "0") << NearRun.Err;
  EXPECT_EQ(FarResult.Status, 0) << FarResult.Err;
  EXPECT_EQ(ReportValue(FarResult.Err, "BYTES SENT BACK"), "1100") << FarResult.Err;
}

// Ctrl+C or SIGTERM in a run without a COUNT: one report, of what was measured, the signal's
// exit code, and a result file that says the same.
TEST(LatencyPty, ASignalEndsAnUnlimitedRunWithOneReportAndItsResult) {
  const struct {
    const char* Name;
    std::vector<std::string> Args;
    int Signal;
    std::string Key;
  } Rows[] = {
      {"LATENCY, Ctrl+C", {"BAUD=115200", "LATENCY=1,4", "COUNT=0"}, 2, "\r\nFRAME BYTES="},
      {"LATENCY, SIGTERM", {"BAUD=115200", "LATENCY", "COUNT=0"}, 15, "\r\nFRAME BYTES="},
      {"ECHO, Ctrl+C", {"BAUD=115200", "ECHO"}, 2, "\r\nBYTES SENT BACK="},
      {"ECHO, SIGTERM", {"BAUD=115200", "ECHO"}, 15, "\r\nBYTES SENT BACK="},
  };
  for (const auto& Row : Rows) {
    TTempDir Dir;
    const std::string Path = Dir.Path() + "/result.json";
    std::vector<std::string> Args = Row.Args;
    Args.push_back("REPORT=" + Path);
    TRunOptions Options;
    Options.SignalOn = "RXBUFF=";
    Options.SignalDelayMs = 500;
    Options.Signal = Row.Signal;
    const TProgramResult R = RunOn("loop", Args, Options);
    EXPECT_EQ(R.Status, 128 + Row.Signal) << Row.Name << "\n" << R.Err;
    EXPECT_EQ(Occurrences(R.Err, "\r\nDURATION="), 1u) << Row.Name << "\n" << R.Err;
    EXPECT_GE(Occurrences(R.Err, Row.Key), 1u) << Row.Name;
    const std::string J = ReadFileText(Path);
    EXPECT_EQ(SchemaProblems(J), "") << Row.Name << "\n" << J;
    EXPECT_NE(J.find("\"end\": \"interrupted\""), std::string::npos) << Row.Name << "\n" << J;
    EXPECT_NE(J.find("\"exit_code\": " + std::to_string(128 + Row.Signal)), std::string::npos)
        << Row.Name << "\n" << J;
  }
}

// STATS gives both modes status lines in place of the dots.
TEST(LatencyPty, StatsShowsStatusLinesInPlaceOfDots) {
  for (const std::vector<std::string>& Args :
       {std::vector<std::string>{"LATENCY", "COUNT=0", "TIME=1.5", "STATS"},
        std::vector<std::string>{"ECHO", "TIME=1.5", "STATS"}}) {
    const TProgramResult R = RunOn("loop:delay=1000", Args);
    EXPECT_EQ(R.Status, 0) << Args[0] << "\n" << R.Err;
    EXPECT_NE(R.Err.find("     1.0 s  sent "), std::string::npos) << Args[0] << "\n" << R.Err;
    EXPECT_EQ(R.Err.find("."), R.Err.find("1.0 s") + 1) << Args[0] << ": no dot before the figures\n"
                                                        << R.Err;
  }
}

// The result file of a latency test and of a reflector: valid against the schema, with the
// figures; JUnit failed when a frame was lost.
TEST(LatencyPty, ResultFilesHoldTheFigures) {
  TTempDir Dir;
  const std::string Json = Dir.Path() + "/latency.json", Xml = Dir.Path() + "/latency.xml";
  for (const std::string& Path : {Json, Xml}) {
    const TProgramResult R = RunOn("loop:nodelay,lose=9", {"LATENCY=1,4", "COUNT=5", "WAIT=0.2",
                                                       "REPORT=" + Path});
    EXPECT_EQ(R.Status, 2) << R.Err;
  }
  const std::string J = ReadFileText(Json);
  EXPECT_EQ(SchemaProblems(J), "") << J;
  EXPECT_NE(J.find("\"frame_bytes\": 4, \"round_trips\": 5, \"lost\": 1, \"wrong\": 0, "
                   "\"timed\": 4, \"percentiles_exact\": true"),
            std::string::npos)
      << J;
  EXPECT_NE(J.find("\"histogram\": [{\"from_us\": "), std::string::npos) << J;
  EXPECT_NE(J.find("\"exit_code\": 2"), std::string::npos) << J;
  const std::string X = ReadFileText(Xml);
  EXPECT_EQ(JUnitProblems(X), "") << X;
  EXPECT_NE(X.find("failures=\"1\""), std::string::npos) << X;
  EXPECT_NE(X.find("FRAME_4: ROUND_TRIPS=5 LOST=1 WRONG=0"), std::string::npos) << X;

  const std::string Echo = Dir.Path() + "/echo.json";
  const TProgramResult R = RunOn("loop:nodelay", {"ECHO", "TIME=0.2", "REPORT=" + Echo});
  EXPECT_EQ(R.Status, 0) << R.Err;
  const std::string E = ReadFileText(Echo);
  EXPECT_EQ(SchemaProblems(E), "") << E;
  EXPECT_NE(E.find("\"echo\": {\"received\": 0, \"sent_back\": 0, \"steps\": 0, \"delay_us\": null}"),
            std::string::npos)
      << E;
}

// A reflector that ends at its COUNT has sent every byte back by the time it has closed the
// port: the close throws away nothing that the far end has not read yet.
TEST(EchoPty, TheLastBytesSentBackSurviveTheClose) {
  // One byte, written back and closed on at once: the moment the flush used to catch.
  for (int Run = 0; Run < 20; ++Run) {
    TPty Pty;
    const std::string Data = "Z";
    TRunOptions Options;
    Options.WhenErrHolds = {"RXBUFF=", [&] {
                              ASSERT_EQ(write(Pty.Master(), Data.data(), Data.size()),
                                        static_cast<ssize_t>(Data.size()));
                            }};
    const TProgramResult R = RunOn(Pty.Path(), {"ECHO", "COUNT=1"}, Options);
    EXPECT_EQ(R.Status, 0) << R.Err;
    std::string Back;
    char Buf[4096];
    for (ssize_t N; (N = read(Pty.Master(), Buf, sizeof Buf)) > 0;) Back.append(Buf, static_cast<std::size_t>(N));
    EXPECT_EQ(Back, Data) << "run " << Run << ": " << Back.size() << " bytes back";
  }
}

// The far end of a pty goes away in the middle of an unlimited run: the run ends with its report
// of what was measured and the device's error, exit code 1, never a hang.
TEST(LatencyPty, APortThatGoesAwayEndsTheRunWithItsReportAndAnError) {
  for (const std::vector<std::string>& Args :
       {std::vector<std::string>{"LATENCY", "COUNT=0"}, std::vector<std::string>{"ECHO"}}) {
    TPty Pty(true);
    TRunOptions Options;
    Options.TimeoutMs = 20000;
    Options.WhenErrHolds = {"RXBUFF=", [&] {
                              std::this_thread::sleep_for(std::chrono::milliseconds(300));
                              Pty.CloseMaster();
                            }};
    TTempDir Dir;
    const std::string Path = Dir.Path() + "/result.json";
    std::vector<std::string> WithReport = Args;
    WithReport.push_back("REPORT=" + Path);
    const TProgramResult R = RunOn(Pty.Path(), WithReport, Options);
    EXPECT_FALSE(R.TimedOut) << Args[0];
    EXPECT_EQ(R.Status, 1) << Args[0] << "\n" << R.Err;
    EXPECT_EQ(Occurrences(R.Err, "\r\nDURATION="), 1u) << Args[0] << "\n" << R.Err;
    EXPECT_NE(R.Err.find(Pty.Path()), std::string::npos) << Args[0] << "\n" << R.Err;
    const std::string J = ReadFileText(Path);
    EXPECT_EQ(SchemaProblems(J), "") << Args[0] << "\n" << J;
    EXPECT_NE(J.find("\"end\": \"device error\""), std::string::npos) << Args[0] << "\n" << J;
    EXPECT_NE(J.find("\"exit_code\": 1"), std::string::npos) << Args[0] << "\n" << J;
  }
}
