// STATS, HEX and REPORT end to end on the simulated plug and on pseudo-terminals: the status
// lines, the report's added lines, the faults by offset, the measured rate, the result files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "EndToEnd.h"
#include "Pty-posix.h"
#include "TestUtil.h"

namespace {

/// The lines between the announcement (and REDIRECTED) and the report.
std::vector<std::string> MiddleLines(const std::string& Err) {
  const std::size_t From = Err.find("RXBUFF=4096\r\n") + 13;
  const std::size_t To = Err.find("\r\nBYTES SEND=");
  std::vector<std::string> Lines;
  std::string Middle = Err.substr(From, To - From);
  if (Middle.starts_with("REDIRECTED\r\n")) Middle.erase(0, 12);
  for (std::size_t At = 0, End; (End = Middle.find("\r\n", At)) != std::string::npos; At = End + 2)
    Lines.push_back(Middle.substr(At, End - At));
  return Lines;
}

const std::regex StatusPattern(
    R"( *[0-9]+\.[0-9] s  sent [0-9]+  read [0-9]+  [0-9]+ B/s \([0-9]+\.[0-9] % of line\)  )"
    R"(lost [0-9]+  wrong [0-9]+  line errors: .*)");

}  // namespace

TEST(Instruments, StatusLinesReportLinesAndFaultsByOffset) {
  struct TCase {
    const char* Name;
    std::string Plug;
    std::vector<std::string> Args;
    std::vector<std::string> FaultLines;  // the lines among the status lines, in order
    std::string Out;                      // standard output: the wrong bytes received
    std::string Lost, LineErrors;         // the report's values
  };
  const std::string NoErrors = "framing 0, parity 0, overrun 0, buffer overrun 0, break 0";
  const TCase Cases[] = {
      {"a lost stretch and a flipped byte, by offset",
       "loop:lose=3000+17,flip=6000",
       {"BAUD=115200", "SEND=0,255", "COUNT=12000", "ERR", "STATS", "HEX"},
       {"lost 17 bytes at 3000: B8 B9 BA BB BC BD BE BF C0 C1 C2 C3 C4 C5 C6 C7 C8",
        "wrong byte at 6000: received 8F, expected 70"},
       "\x8f", "17", NoErrors},
      {"framing and parity errors counted where the driver counts them",
       "loop:frame=100,parity=200,parity=300",
       {"BAUD=115200", "SEND=0x55", "COUNT=6000", "ERR", "STATS=1", "HEX"},
       {}, "", "0", "framing 1, parity 2, overrun 0, buffer overrun 0, break 0"},
      {"a range with a loss at its wrap, in a test of a range that ends below 255",
       "loop:lose=254+2",
       {"BAUD=115200", "SEND=0,199", "COUNT=3000", "ERR", "HEX", "STATS"},
       {"lost 2 bytes at 254: 36 37"}, "", "2", NoErrors},
  };
  for (const TCase& C : Cases) {
    TRunOptions Options;
    Options.Env = {{"ZAVO_COM1", C.Plug}};
    const TRunResult R = RunProgram(C.Args, Options);
    EXPECT_FALSE(R.TimedOut) << C.Name;
    EXPECT_EQ(R.Out, C.Out) << C.Name;
    const std::vector<std::string> Lines = MiddleLines(R.Err);
    std::vector<std::string> Faults;
    int Status = 0;
    for (const std::string& Line : Lines) {
      if (std::regex_match(Line, StatusPattern))
        ++Status;
      else
        Faults.push_back(Line);
    }
    EXPECT_EQ(Faults, C.FaultLines) << C.Name << "\n" << R.Err;
    EXPECT_GE(Status, 1) << C.Name << "\n" << R.Err;  // and no progress dots: no other lines
    EXPECT_EQ(ReportValue(R.Err, "BYTES LOST"), C.Lost) << C.Name;
    EXPECT_EQ(ReportValue(R.Err, "LINE ERRORS"), C.LineErrors) << C.Name;
    EXPECT_TRUE(std::regex_match(ReportValue(R.Err, "DURATION"), std::regex("[0-9]+\\.[0-9]{3} s")))
        << C.Name << "\n" << R.Err;
    EXPECT_TRUE(std::regex_match(ReportValue(R.Err, "RATE"),
                                 std::regex("[0-9]+ B/s \\(the settings give 11520 B/s\\)")))
        << C.Name << "\n" << R.Err;
    EXPECT_EQ(R.Status, C.Lost == "0" && C.Out.empty() ? 0 : 2) << C.Name;
  }
}

TEST(Instruments, AnOverflowIsAnOverrunAndAPtyHasNoCounters) {
  // A plug that overruns without line timing: writes of 256 bytes into a receive queue of 16
  // overflow it however fast the receiver is, and every byte it had no room for is counted as
  // an overrun, so the counters account for what did not come back.
  TRunOptions Plug;
  Plug.Env = {{"ZAVO_COM1", "loop:nodelay,queue=16,overrun"}};
  const TRunResult R = RunProgram({"SEND=0x55", "COUNT=40960", "STATS"}, Plug);
  const unsigned long Sent = std::stoul(ReportValue(R.Err, "BYTES SEND"));
  const unsigned long Read = std::stoul(ReportValue(R.Err, "BYTES READ"));
  ASSERT_LT(Read, Sent) << R.Err;
  EXPECT_EQ(ReportValue(R.Err, "LINE ERRORS"),
            "framing 0, parity 0, overrun " + std::to_string(Sent - Read) +
                ", buffer overrun 0, break 0");
  // A pty keeps no counters: said so, not shown as 0, in the status lines and in the report.
  TPty Pty(true);
  const TRunResult P = RunProgram({Pty.Path(), "SEND=0,255", "COUNT=5000", "ERR", "STATS"}, TRunOptions{});
  EXPECT_EQ(P.Status, 0) << P.Err;
  EXPECT_EQ(ReportValue(P.Err, "LINE ERRORS"), "not available");
  const std::vector<std::string> Lines = MiddleLines(P.Err);
  ASSERT_FALSE(Lines.empty());
  EXPECT_TRUE(Lines[0].ends_with("line errors: not available")) << Lines[0];
}

TEST(Instruments, TheMeasuredRateIsComparedWithTheSettingsOnATimedLine) {
  struct TCase {
    const char* Name;
    std::string Plug;
    bool Warned;
  } Cases[] = {
      {"a line that runs at its settings", "loop", false},
      {"a line 13 % slower than its settings", "loop:rate=100000", true},
      {"no line timing: the rate says nothing about the line", "loop:nodelay,queue=65536", false},
  };
  for (const TCase& C : Cases) {
    TRunOptions Options;
    Options.Env = {{"ZAVO_COM1", C.Plug}};
    const TRunResult R = RunProgram({"BAUD=115200", "SEND=0x55", "COUNT=20000", "STATS"}, Options);
    EXPECT_EQ(R.Status, 0) << C.Name << "\n" << R.Err;
    const std::string Warning = ReportValue(R.Err, "RATE WARNING");
    if (C.Warned)
      EXPECT_TRUE(std::regex_match(Warning, std::regex("measured (9[6-9]|10[0-4])[0-9]{2} B/s is "
                                                       "1[0-9]\\.[0-9] % below the 11520 B/s "
                                                       "of the settings")))
          << C.Name << "\n" << R.Err;
    else
      EXPECT_EQ(Warning, "") << C.Name;
  }
}

TEST(Instruments, StatusLinesAreRewrittenInPlaceOnATerminal) {
  TPty Terminal;
  TRunOptions Options;
  Options.Env = {{"ZAVO_COM1", "loop"}};
  Options.Exe = "/bin/sh";
  const TRunResult R = RunProgram({"-c", "exec \"$0\" \"$@\" 2>" + Terminal.Path(), ZAVO_EXE,
                                   "BAUD=115200", "SEND=0,255", "COUNT=30000", "ERR", "STATS"},
                                  Options);
  EXPECT_EQ(R.Status, 0) << R.Err;
  std::string Err;
  char Buf[4096];
  for (ssize_t N; (N = read(Terminal.Master(), Buf, sizeof Buf)) > 0;) Err.append(Buf, N);
  const std::size_t From = Err.find("RXBUFF=4096\r\nREDIRECTED\r\n");
  const std::size_t To = Err.find("\r\nBYTES SEND=\t30000\r\n");
  ASSERT_NE(From, std::string::npos) << Err;
  ASSERT_NE(To, std::string::npos) << Err;
  // Each status line starts with a carriage return and none ends the line.
  const std::string Middle = Err.substr(From + 25, To - From - 25);
  EXPECT_EQ(Middle.find('\n'), std::string::npos) << Middle;
  EXPECT_GE(Occurrences(Middle, "\r"), 3u) << Middle;
  EXPECT_TRUE(Middle.starts_with("\r")) << Middle;
}

TEST(Instruments, TheResultFileAgreesWithTheReportHoweverTheRunEnds) {
  TTempDir Dir;
  struct TCase {
    const char* Name;
    std::string File;
    std::string Plug;
    std::vector<std::string> Args;
    int Status;
    std::string End;
  };
  const TCase Cases[] = {
      {"a pass", "pass.json", "loop", {"BAUD=115200", "SEND=0,255", "COUNT=5000", "ERR"}, 0, "completed"},
      {"faults found", "faults.json", "loop:lose=100+3,flip=2000",
       {"BAUD=115200", "SEND=0,255", "COUNT=5000", "ERR", "STATS"}, 2, "completed"},
      {"Ctrl+C", "interrupted.json", "loop", {"BAUD=9600", "SEND=0x55", "ERR"}, 130, "interrupted"},
      {"JUnit for a path in .xml", "Result.XML", "loop:flip=10",
       {"BAUD=115200", "SEND=0,255", "COUNT=3000", "ERR"}, 2, "completed"},
  };
  for (const TCase& C : Cases) {
    const std::string Path = Dir.Path() + "/" + C.File;
    TRunOptions Options;
    Options.Env = {{"ZAVO_COM1", C.Plug}};
    if (C.Status == 130) {
      Options.SignalOn = "RXBUFF=4096\r\n";
      Options.SignalDelayMs = 1500;
    }
    std::vector<std::string> Args = C.Args;
    Args.push_back("REPORT=" + Path);  // typed in mixed case: the path keeps it
    const TRunResult R = RunProgram(Args, Options);
    EXPECT_EQ(R.Status, C.Status) << C.Name << "\n" << R.Err;
    const std::string Text = ReadFileText(Path);
    ASSERT_FALSE(Text.empty()) << C.Name;
    if (C.File.ends_with(".XML")) {
      EXPECT_EQ(JUnitProblems(Text), "") << C.Name << "\n" << Text;
      EXPECT_NE(Text.find("<failure"), std::string::npos) << Text;
      continue;
    }
    EXPECT_EQ(SchemaProblems(Text), "") << C.Name << "\n" << Text;
    const auto Has = [&Text](const std::string& Part) { return Text.find(Part) != std::string::npos; };
    EXPECT_TRUE(Has("\"sent\": " + ReportValue(R.Err, "BYTES SEND") + ",")) << C.Name << "\n" << Text;
    EXPECT_TRUE(Has("\"read\": " + ReportValue(R.Err, "BYTES READ") + ",")) << C.Name << "\n" << Text;
    EXPECT_TRUE(Has("\"wrong\": " + ReportValue(R.Err, "BYTES WRONG") + ",")) << C.Name << "\n" << Text;
    EXPECT_TRUE(Has("\"end\": \"" + C.End + "\"")) << C.Name << "\n" << Text;
    EXPECT_TRUE(Has("\"exit_code\": " + std::to_string(C.Status))) << C.Name << "\n" << Text;
  }
  // Nothing but the results: no temporary file left beside them.
  std::vector<std::string> Left;
  for (const auto& E : std::filesystem::directory_iterator(Dir.Path()))
    Left.push_back(E.path().filename().string());
  std::sort(Left.begin(), Left.end());
  EXPECT_EQ(Left, (std::vector<std::string>{"Result.XML", "faults.json", "interrupted.json", "pass.json"}));
}

TEST(Instruments, TheResultFileOfADeviceThatWentAway) {
  TTempDir Dir;
  TPty Pty(true);
  TRunOptions Options;
  Options.WhenErrHolds = {"RXBUFF=", [&Pty] {
                            usleep(300000);
                            Pty.CloseMaster();
                          }};
  const std::string Path = Dir.Path() + "/gone.json";
  const TRunResult R =
      RunProgram({Pty.Path(), "SEND=0,255", "ERR", "REPORT=" + Path}, Options);
  EXPECT_EQ(R.Status, 1) << R.Err;
  const std::string Text = ReadFileText(Path);
  EXPECT_EQ(SchemaProblems(Text), "") << Text;
  EXPECT_NE(Text.find("\"end\": \"device error\""), std::string::npos) << Text;
  EXPECT_NE(Text.find("\"exit_code\": 1"), std::string::npos) << Text;
  // A run that never got as far as the announcement writes none.
  const std::string Never = Dir.Path() + "/never.json";
  const TRunResult N =
      RunProgram({"/dev/zavo-no-such-tty", "SEND=0x55", "REPORT=" + Never}, TRunOptions{});
  EXPECT_EQ(N.Status, 1);
  EXPECT_FALSE(std::filesystem::exists(Never));
}
