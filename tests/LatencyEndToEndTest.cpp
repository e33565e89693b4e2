// LATENCY and ECHO run by the built program on the simulated plug, whose delay= and jitter= give
// the round trips a known answer.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "EndToEnd.h"
#include "TestUtil.h"

namespace {

TProgramResult RunOnPlug(const std::string& Plug, const std::vector<std::string>& Args) {
  TRunOptions Options;
  Options.Env = {{"ZAVO_COM1", Plug}};
  return RunProgram(Args, Options);
}

}  // namespace

// The plug returns each byte its line time plus delay= later, and jitter= adds up to that much
// more: no round trip can be shorter than that, and the median is that plus the host's wake-up.
// The host's share is not the program's to promise: the upper bound only catches a wrong delay.
TEST(LatencyEndToEnd, PlugDelayIsWhatThePercentilesShow) {
  constexpr double LineUs = 86.8;  // one byte of 10 bits at 115200
  constexpr double HostUs = 5000;  // a loaded machine's scheduling, generously
  const struct {
    const char* Plug;
    double Delay, Jitter;
  } Rows[] = {{"loop:delay=0", 0, 0},
              {"loop:delay=500", 500, 0},
              {"loop:delay=3000", 3000, 0},
              {"loop:delay=1000,jitter=2000,seed=7", 1000, 2000}};
  std::vector<std::future<TProgramResult>> Runs;
  for (const auto& Row : Rows)
    Runs.push_back(std::async(std::launch::async, [&Row] {
      return RunOnPlug(Row.Plug, {"BAUD=115200", "LATENCY", "COUNT=300"});
    }));
  for (std::size_t I = 0; I < std::size(Rows); ++I) {
    const auto& Row = Rows[I];
    const TProgramResult R = Runs[I].get();
    EXPECT_EQ(R.Status, 0) << Row.Plug << "\n" << R.Err;
    const TFigures F = FiguresOf(R.Err, 1);
    ASSERT_TRUE(F.Found) << Row.Plug << "\n" << R.Err;
    EXPECT_EQ(FrameValue(R.Err, 1, "ROUND TRIPS"), "300") << Row.Plug;
    EXPECT_GE(F.Min, LineUs + Row.Delay - 0.1) << Row.Plug;
    EXPECT_LE(F.Median, LineUs + Row.Delay + Row.Jitter + HostUs) << Row.Plug;
    EXPECT_LE(F.Min, F.Median);
    EXPECT_LE(F.Median, F.P90);
    EXPECT_LE(F.P90, F.P99);
    EXPECT_LE(F.P99, F.P999);
    EXPECT_LE(F.P999, F.Max);
    // Uniform jitter spreads the round trips: the 90th percentile lies some 0.9 of it above the
    // shortest, far beyond what a lone wake-up would add to 270 of 300 samples.
    if (Row.Jitter > 0) {
      EXPECT_GE(F.P90 - F.Min, Row.Jitter / 2) << Row.Plug << "\n" << R.Err;
    }
    EXPECT_NE(R.Err.find("LINE SHARE US=\t86.8 ("), std::string::npos) << R.Err;
  }
}

// A byte lost inside a frame loses that frame, and only it; a byte flipped makes its frame
// wrong. Both are faults, shown as they happen and in the exit code.
TEST(LatencyEndToEnd, LostAndWrongFramesAreCountedAndShown) {
  const struct {
    const char* Name;
    std::string Plug;
    std::vector<std::string> Args;
    int Status;
    std::string Lost, Wrong, Line;
  } Rows[] = {
      {"a byte lost inside frame 2", "loop:nodelay,lose=9",
       {"LATENCY=4", "COUNT=5", "WAIT=0.2"}, 2, "1", "0",
       "\r\nFrame 2 (4 bytes) lost: 3 of its bytes came back within 0.2 s\r\n"},
      {"a whole frame lost", "loop:nodelay,lose=8+4", {"LATENCY=4", "COUNT=5", "WAIT=0.2"}, 2,
       "1", "0", "\r\nFrame 2 (4 bytes) lost: 0 of its bytes came back within 0.2 s\r\n"},
      {"a byte flipped in frame 1", "loop:nodelay,flip=5", {"LATENCY=4", "COUNT=5"}, 2, "0", "1",
       "\r\nFrame 1 (4 bytes) came back wrong: 1 of its bytes differs; the first, byte 1: "
       "received FF, expected 00\r\n"},
      {"one-byte frames, the third flipped", "loop:nodelay,flip=2", {"LATENCY", "COUNT=5"}, 2,
       "0", "1",
       "\r\nFrame 2 (1 byte) came back wrong: 1 of its bytes differs; the first, byte 0: "
       "received FD, expected 02\r\n"},
      {"a clean line", "loop:nodelay", {"LATENCY=4", "COUNT=5"}, 0, "0", "0", ""},
  };
  for (const auto& Row : Rows) {
    const TProgramResult R = RunOnPlug(Row.Plug, Row.Args);
    EXPECT_EQ(R.Status, Row.Status) << Row.Name << "\n" << R.Err;
    const unsigned Bytes = Row.Args[0] == "LATENCY" ? 1 : 4;
    EXPECT_EQ(FrameValue(R.Err, Bytes, "ROUND TRIPS"), "5") << Row.Name;
    EXPECT_EQ(FrameValue(R.Err, Bytes, "FRAMES LOST"), Row.Lost) << Row.Name;
    EXPECT_EQ(FrameValue(R.Err, Bytes, "FRAMES WRONG"), Row.Wrong) << Row.Name;
    if (!Row.Line.empty()) {
      EXPECT_NE(R.Err.find(Row.Line), std::string::npos) << Row.Name << "\n" << R.Err;
    }
    // The frames after the fault came back as sent: the sequence numbers kept them apart.
    EXPECT_TRUE(FiguresOf(R.Err, Bytes).Found) << Row.Name;
    EXPECT_EQ(ReportValue(R.Err, "LATE BYTES"), "") << Row.Name;
  }
}

// Several sizes in one run, each with its own block and histogram, in the order asked; the
// report's every line, the histogram's title, and nothing sent to standard output.
TEST(LatencyEndToEnd, SeveralFrameSizesEachHaveTheirReport) {
  const TProgramResult R = RunOnPlug("loop", {"BAUD=921600", "LATENCY=1,16,256", "COUNT=20"});
  EXPECT_EQ(R.Status, 0) << R.Err;
  EXPECT_EQ(R.Out, "");
  EXPECT_EQ(R.Err.substr(0, Announcement(Settings("921600")).size()),
            Announcement(Settings("921600")));
  EXPECT_EQ(ReportValue(R.Err, "BYTES SEND"), std::to_string(20 * (1 + 16 + 256)));
  EXPECT_EQ(ReportValue(R.Err, "BYTES READ"), std::to_string(20 * (1 + 16 + 256)));
  std::size_t Last = 0;
  for (const unsigned Bytes : {1u, 16u, 256u}) {
    const std::string Title = "\r\nRound trips of " + std::to_string(Bytes) +
                              (Bytes == 1 ? " byte" : " bytes") + " (20 timed), in microseconds:\r\n";
    const std::size_t At = R.Err.find(Title);
    EXPECT_NE(At, std::string::npos) << Bytes << "\n" << R.Err;
    EXPECT_GT(At, Last) << Bytes;
    Last = At;
    const TFigures F = FiguresOf(R.Err, Bytes);
    ASSERT_TRUE(F.Found) << Bytes;
    // A frame comes back no sooner than its bytes take on the line, one after another.
    const double LineUs = Bytes * 10 * 1e6 / 921600;
    EXPECT_GE(F.Min, LineUs - 0.1) << Bytes;
    char Share[32];
    std::snprintf(Share, sizeof Share, "%.1f", LineUs);
    EXPECT_NE(FrameValue(R.Err, Bytes, "LINE SHARE US").rfind(Share, 0), std::string::npos)
        << Bytes;
  }
  EXPECT_EQ(ReportValue(R.Err, "FRAME TIMEOUT"), "1 s (WAIT=SECONDS sets it)");
  EXPECT_EQ(ReportValue(R.Err, "LINE ERRORS"),
            "framing 0, parity 0, overrun 0, buffer overrun 0, break 0");
  EXPECT_NE(ReportValue(R.Err, "DURATION"), "");
  // The plug has no driver whose latency could be told.
  EXPECT_EQ(ReportValue(R.Err, "DRIVER LATENCY"), "");
}

// What cannot be one test stops the run before the port is opened, with what is wrong.
TEST(LatencyEndToEnd, ArgumentsThatCannotBeOneTestStopTheRun) {
  const struct {
    std::vector<std::string> Args;
    std::string Said;
  } Rows[] = {
      {{"LATENCY", "READ="}, "LATENCY and READ are two tests: a run does one\r\n"},
      {{"ECHO", "LATENCY"}, "LATENCY and ECHO are two tests: a run does one\r\n"},
      {{"ECHO", "WIRES"}, "ECHO and WIRES are two tests: a run does one\r\n"},
      {{"LATENCY", "SEND=0,255"},
       "LATENCY sends no data of its own choosing: SEND= and EXPECT= cannot go with it\r\n"},
      {{"ECHO", "SEND=PRBS7"},
       "ECHO sends no data of its own choosing: SEND= and EXPECT= cannot go with it\r\n"},
      {{"LATENCY=0"}, "Invalid command: LATENCY=0 (LATENCY takes frame sizes in bytes, 1 to "
                      "4096, as LATENCY=1 or LATENCY=1,16,256)\r\n"},
      {{"LATENCY=1,4097"}, "Invalid command: LATENCY=1,4097 (LATENCY takes"},
      {{"LATENCY=1,,2"}, "Invalid command: LATENCY=1,,2 (LATENCY takes"},
      {{"LATENCY=0x10"}, "Invalid command: LATENCY=0X10 (LATENCY takes"},
      {{"LATENCY", "WAIT=0"}, "Invalid command: WAIT=0 (WAIT takes the seconds a latency frame "
                              "gets to come back, above 0 and at most 3600)\r\n"},
      {{"LATENCY", "WAIT=3601"}, "Invalid command: WAIT=3601 (WAIT takes"},
      {{"SEND=0,255", "WAIT=2"}, "Invalid command: WAIT=2 (WAIT is for a latency test, LATENCY)\r\n"},
  };
  for (const auto& Row : Rows) {
    const TProgramResult R = RunOnPlug("loop", Row.Args);
    EXPECT_EQ(R.Status, 1) << Row.Args[0] << "\n" << R.Err;
    EXPECT_NE(R.Err.find(Row.Said), std::string::npos) << Row.Args[0] << "\n" << R.Err;
    EXPECT_EQ(R.Err.find("Performing"), std::string::npos) << Row.Args[0];
  }
}

// TIME ends a latency test as it ends a send, with one report.
TEST(LatencyEndToEnd, TimeEndsAnUnlimitedRun) {
  const TProgramResult R = RunOnPlug("loop:nodelay", {"LATENCY=1,8", "COUNT=0", "TIME=0.3"});
  EXPECT_EQ(R.Status, 0) << R.Err;
  EXPECT_EQ(Occurrences(R.Err, "\r\nFRAME BYTES="), 2u);
  // The sizes take turns: both have their samples.
  EXPECT_TRUE(FiguresOf(R.Err, 1).Found) << R.Err;
  EXPECT_TRUE(FiguresOf(R.Err, 8).Found) << R.Err;
}

// WAIT counts once a frame is on the line: a frame longer than WAIT in line time still comes
// back in time, and a frame delayed by more than WAIT beyond its line time is lost.
TEST(LatencyEndToEnd, AFrameGetsItsLineTimeBeforeItsWait) {
  // 2048 bytes at 9600 baud are 2.13 s of line, well above a WAIT of 0.5 s.
  const TProgramResult Long = RunOnPlug("loop", {"BAUD=9600", "LATENCY=2048", "COUNT=2", "WAIT=0.5"});
  EXPECT_EQ(Long.Status, 0) << Long.Err;
  EXPECT_EQ(FrameValue(Long.Err, 2048, "FRAMES LOST"), "0") << Long.Err;
  // 16 bytes at 115200 are 1.4 ms of line; 300 ms late through a WAIT of 0.1 s is late.
  const TProgramResult Late =
      RunOnPlug("loop:delay=300000", {"BAUD=115200", "LATENCY=16", "COUNT=2", "WAIT=0.1"});
  EXPECT_EQ(Late.Status, 2) << Late.Err;
  EXPECT_EQ(FrameValue(Late.Err, 16, "FRAMES LOST"), "2") << Late.Err;
}

// A line that returns nothing ends the test after three frames instead of a time-out for each
// of its COUNT; one that returns bytes, however late, goes on.
TEST(LatencyEndToEnd, ADeadLineEndsTheTestAfterThreeSilentFrames) {
  const TProgramResult Dead = RunOnPlug("loop:dead", {"LATENCY", "WAIT=0.1"});
  EXPECT_EQ(Dead.Status, 2) << Dead.Err;
  EXPECT_EQ(FrameValue(Dead.Err, 1, "ROUND TRIPS"), "3") << Dead.Err;
  EXPECT_EQ(FrameValue(Dead.Err, 1, "FRAMES LOST"), "3") << Dead.Err;
  EXPECT_NE(Dead.Err.find("\r\nNothing came back for 3 frames in a row: the line is dead or not "
                          "looped back (a far end needs ECHO); the test ends\r\n"),
            std::string::npos)
      << Dead.Err;
  // Every byte 150 ms late: each frame is lost, but its echo comes, and the test goes on.
  const TProgramResult Late = RunOnPlug("loop:nodelay,delay=150000", {"LATENCY", "COUNT=6", "WAIT=0.1"});
  EXPECT_EQ(Late.Status, 2) << Late.Err;
  EXPECT_EQ(FrameValue(Late.Err, 1, "ROUND TRIPS"), "6") << Late.Err;
  EXPECT_EQ(Late.Err.find("Nothing came back"), std::string::npos) << Late.Err;
}

// Every byte 150 ms late through a frame time-out of 100 ms: each frame is lost, and its echo
// comes half way through the next frame's wait, where it is set aside as the lost frame's, not
// taken for the frame awaited. The last frame's echo comes after the end.
TEST(LatencyEndToEnd, LateEchoesOnThePlugAreSetAsideAsTheirFrames) {
  TTempDir Dir;
  const std::string Path = Dir.Path() + "/late.json";
  const unsigned Count = 5, Bytes = 16;
  const TProgramResult R =
      RunOnPlug("loop:delay=150000", {"BAUD=115200", "LATENCY=16", "COUNT=5", "WAIT=0.1",
                                      "REPORT=" + Path});
  EXPECT_EQ(R.Status, 2) << R.Err;
  EXPECT_EQ(FrameValue(R.Err, Bytes, "FRAMES LOST"), std::to_string(Count)) << R.Err;
  EXPECT_EQ(FrameValue(R.Err, Bytes, "FRAMES WRONG"), "0") << R.Err;
  EXPECT_EQ(ReportValue(R.Err, "LATE FRAMES").substr(0, 2), std::to_string(Count - 1) + " ")
      << R.Err;
  EXPECT_EQ(ReportValue(R.Err, "LATE BYTES").substr(0, 3), std::to_string((Count - 1) * Bytes) + " ")
      << R.Err;
  const std::string J = ReadFileText(Path);
  EXPECT_EQ(SchemaProblems(J), "") << J;
  EXPECT_NE(J.find("\"late_bytes\": 64, \"late_frames\": 4, "), std::string::npos) << J;
}

// LOWLATENCY on a device whose driver has no such flag stops the run.
TEST(LatencyEndToEnd, LowLatencyRefusedByThePlug) {
  const TProgramResult R = RunOnPlug("loop", {"LOWLATENCY", "LATENCY", "COUNT=5"});
  EXPECT_EQ(R.Status, 1) << R.Err;
  EXPECT_NE(R.Err.find("has no low-latency mode that its driver takes (ASYNC_LOW_LATENCY): "
                       "LOWLATENCY cannot be set there\r\n"),
            std::string::npos)
      << R.Err;
}
