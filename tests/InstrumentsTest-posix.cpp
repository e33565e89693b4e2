// STATS, HEX and REPORT end to end on the simulated plug and on pseudo-terminals: the status
// lines, the report's added lines, the faults by offset, the measured rate, the result files.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include "ComTest/checks/Prbs.h"
#include "ComTest/SysUtils.h"
#include "EndToEnd.h"
#include "Pty-posix.h"
#include "platform/Platform.h"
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

std::vector<std::string> Names(const std::string& Dir) {
  std::vector<std::string> Found;
  for (const auto& E : std::filesystem::directory_iterator(Dir))
    Found.push_back(E.path().filename().string());
  std::sort(Found.begin(), Found.end());
  return Found;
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
       {"BAUD=115200", "SEND=0,255", "COUNT=18000", "ERR", "STATS", "HEX"},
       {"lost 17 bytes at 3000: B8 B9 BA BB BC BD BE BF C0 C1 C2 C3 C4 C5 C6 C7 C8",
        "wrong byte at 6000: received 8F, expected 70"},
       "\x8f", "17", NoErrors},
      {"framing and parity errors counted where the driver counts them",
       "loop:frame=100,parity=200,parity=300",
       {"BAUD=115200", "SEND=0x55", "COUNT=18000", "ERR", "STATS=1", "HEX"},
       {}, "", "0", "framing 1, parity 2, overrun 0, buffer overrun 0, break 0"},
      {"a range with a loss at its wrap, in a test of a range that ends below 255",
       "loop:lose=254+2",
       {"BAUD=115200", "SEND=0,199", "COUNT=18000", "ERR", "HEX", "STATS"},
       {"lost 2 bytes at 254: 36 37"}, "", "2", NoErrors},
  };
  for (const TCase& C : Cases) {
    TRunOptions Options;
    Options.Env = {{"ZAVO_COM1", C.Plug}};
    const TProgramResult R = RunProgram(C.Args, Options);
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
    // Line errors counted in a verified run are a fault too.
    EXPECT_EQ(R.Status, C.Lost == "0" && C.Out.empty() && C.LineErrors == NoErrors ? 0 : 2)
        << C.Name;
  }
}

TEST(Instruments, AnOverflowIsAnOverrunAndAPtyHasNoCounters) {
  // A plug that overruns without line timing: writes of 256 bytes into a receive queue of 16
  // overflow it however fast the receiver is, and every byte it had no room for is counted as
  // an overrun, so the counters account for what did not come back.
  TRunOptions Plug;
  Plug.Env = {{"ZAVO_COM1", "loop:nodelay,queue=16,overrun"}};
  const TProgramResult R = RunProgram({"SEND=0x55", "COUNT=40960", "STATS"}, Plug);
  const unsigned long Sent = std::stoul(ReportValue(R.Err, "BYTES SEND"));
  const unsigned long Read = std::stoul(ReportValue(R.Err, "BYTES READ"));
  ASSERT_LT(Read, Sent) << R.Err;
  EXPECT_EQ(ReportValue(R.Err, "LINE ERRORS"),
            "framing 0, parity 0, overrun " + std::to_string(Sent - Read) +
                ", buffer overrun 0, break 0");
  // A pty keeps no counters: said so, not shown as 0, in the status lines and in the report.
  TPty Pty(true);
  const TProgramResult P =
      RunProgram({Pty.Path(), "SEND=0,255", "TIME=1.5", "ERR", "STATS"}, TRunOptions{});
  EXPECT_EQ(P.Status, 0) << P.Err;
  EXPECT_EQ(ReportValue(P.Err, "LINE ERRORS"), "not available");
  const std::vector<std::string> Lines = MiddleLines(P.Err);
  ASSERT_FALSE(Lines.empty());
  EXPECT_TRUE(Lines[0].ends_with("line errors: not available")) << Lines[0];
  // Nor does a pty pace its bytes: a share of its settings' line would run to thousands of %.
  const std::regex Unpaced(R"( *[0-9]+\.[0-9] s  sent [0-9]+  read [0-9]+  [0-9]+ B/s  )"
                           R"(lost [0-9]+  wrong [0-9]+  line errors: .*)");
  for (const std::string& Line : Lines) EXPECT_TRUE(std::regex_match(Line, Unpaced)) << Line;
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
    const TProgramResult R = RunProgram({"BAUD=115200", "SEND=0x55", "COUNT=20000", "STATS"}, Options);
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

// A rate is judged only over enough data: 200 bytes (a UART's FIFO hands its last bytes over
// four characters late) over 100 ms (a read may return a couple of milliseconds after its bytes
// came), for the measurement to be within 2 %. Below that RATE= says so, nothing is compared,
// and the result file has no rate; above it the rate is measured and compared as ever.
TEST(Instruments, ARateIsJudgedOnlyOverEnoughData) {
  struct TCase {
    std::string Plug;
    unsigned Baud, Count;
    bool Judged, Warned;
  } Cases[] = {
      {"loop", 115200, 20, false, false},              // 1.7 ms
      {"loop", 921600, 150, false, false},             // 1.6 ms
      {"loop", 9600, 100, false, false},               // 104 ms, but 100 bytes
      {"loop", 2400, 150, false, false},               // 625 ms, but 150 bytes
      {"loop:rate=100000", 115200, 20, false, false},  // 13 % slow, over too little to tell
      {"loop", 9600, 600, true, false},                // 625 ms
      {"loop", 115200, 6000, true, false},             // 521 ms
      {"loop", 921600, 50000, true, false},            // 543 ms
      {"loop:rate=100000", 115200, 6000, true, true},  // 600 ms
  };
  static const std::regex NotJudged(
      "not judged: ([0-9]+) bytes? in [0-9]+\\.[0-9] ms is too little to measure a rate on \\(it "
      "takes 200 bytes over 100\\.0 ms\\)");
  TTempDir Dir;
  std::vector<std::future<TProgramResult>> Runs;
  for (std::size_t I = 0; I < std::size(Cases); ++I)
    Runs.push_back(std::async(std::launch::async, [&C = Cases[I], Path = Dir.Path() + "/" +
                                                                       std::to_string(I) + ".json"] {
      TRunOptions Options;
      Options.Env = {{"ZAVO_COM1", C.Plug}};
      return RunProgram({"BAUD=" + std::to_string(C.Baud), "SEND=0,255",
                         "COUNT=" + std::to_string(C.Count), "ERR", "STATS", "REPORT=" + Path},
                        Options);
    }));
  for (std::size_t I = 0; I < std::size(Cases); ++I) {
    const TCase& C = Cases[I];
    const std::string Name = C.Plug + " at " + std::to_string(C.Baud) + ", COUNT=" + std::to_string(C.Count);
    const std::string Path = Dir.Path() + "/" + std::to_string(I) + ".json";
    const TProgramResult R = Runs[I].get();
    EXPECT_EQ(R.Status, 0) << Name << "\n" << R.Err;
    EXPECT_EQ(ReportValue(R.Err, "BYTES READ"), std::to_string(C.Count)) << Name;
    EXPECT_EQ(ReportValue(R.Err, "BYTES LOST"), "0") << Name;
    const std::string Rate = ReportValue(R.Err, "RATE");
    const std::string J = ReadFileText(Path);
    EXPECT_EQ(SchemaProblems(J), "") << Name << "\n" << J;
    std::smatch M;
    if (C.Judged) {
      const double Nominal = C.Baud / 10.0;
      EXPECT_TRUE(std::regex_match(Rate, std::regex("[0-9]+ B/s \\(the settings give " +
                                                    Format("%.0f", Nominal) + " B/s\\)")))
          << Name << "\n" << R.Err;
      EXPECT_EQ(J.find("\"not_judged\""), std::string::npos) << Name << "\n" << J;
      EXPECT_EQ(J.find("\"measured_bytes_per_second\": null"), std::string::npos) << Name << "\n" << J;
    } else {
      // The plug hands a burst of a few milliseconds over in two reads or so; a reader that a
      // busy host held back takes it in one, and then no rate was measured at all.
      if (Rate == "not measured" && C.Count * 10.0 / C.Baud < 0.005) continue;
      ASSERT_TRUE(std::regex_match(Rate, M, NotJudged)) << Name << "\n" << R.Err;
      // The first read's bytes came before the span began.
      EXPECT_LT(std::stoul(M[1]), C.Count) << Name;
      EXPECT_NE(J.find("\"measured_bytes_per_second\": null, \"not_judged\": {\"bytes\": " +
                       std::string(M[1]) + ", \"seconds\": "),
                std::string::npos)
          << Name << "\n" << J;
    }
    EXPECT_EQ(ReportValue(R.Err, "RATE WARNING").empty(), !C.Warned) << Name << "\n" << R.Err;
  }
}

TEST(Instruments, StatusLinesAreRewrittenInPlaceOnATerminal) {
  TPty Terminal;
  TRunOptions Options;
  Options.Env = {{"ZAVO_COM1", "loop"}};
  Options.Exe = "/bin/sh";
  const TProgramResult R = RunProgram({"-c", "exec \"$0\" \"$@\" 2>" + Terminal.Path(), ZAVO_EXE,
                                   "BAUD=115200", "SEND=0,255", "COUNT=45000", "ERR", "STATS"},
                                  Options);
  EXPECT_EQ(R.Status, 0) << R.Err;
  std::string Err;
  char Buf[4096];
  for (ssize_t N; (N = read(Terminal.Master(), Buf, sizeof Buf)) > 0;) Err.append(Buf, N);
  const std::size_t From = Err.find("RXBUFF=4096\r\nREDIRECTED\r\n");
  const std::size_t To = Err.find("\r\nBYTES SEND=\t45000\r\n");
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
    const TProgramResult R = RunProgram(Args, Options);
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
  EXPECT_EQ(Names(Dir.Path()),
            (std::vector<std::string>{"Result.XML", "faults.json", "interrupted.json", "pass.json"}));
}

// A signal may come at any moment around the run's own end: while the sender stops, while the
// report is written, after the result file is. Whichever ends the run writes the file, and the
// process ends as the file says. Which one wins is the timing's business, not the test's.
TEST(Instruments, TheResultFileAndTheExitStatusAgreeWhereverTheSignalFalls) {
  TTempDir Dir;
  struct TCase {
    const char* Name;
    bool Pty;       // an echoing pty, else the plug
    std::vector<std::string> Args;
    std::string SignalOn;
    std::vector<int> DelaysMs;
  };
  const TCase Cases[] = {
      // The main thread ends its send while the signal's report is on its way.
      {"an endless send stopped", true, {"SEND=0,255", "COUNT=0", "ERR"}, "RXBUFF=", {700, 700, 700, 700, 700}},
      {"around the report of a limited send", false, {"BAUD=115200", "SEND=0,255", "COUNT=300", "ERR"},
       "\r\nBYTES SEND=", {0, 1, 2, 3, 5, 8, 13}},
      {"around the natural end of a limited send", false,
       {"BAUD=115200", "SEND=0,255", "COUNT=300", "ERR"}, "RXBUFF=", {1900, 1950, 2000, 2050, 2100, 2150}},
  };
  int Run = 0;
  for (const TCase& C : Cases) {
    for (const int Delay : C.DelaysMs) {
      SCOPED_TRACE(std::string(C.Name) + ", signal " + std::to_string(Delay) + " ms after the text");
      TPty Pty(true);
      TRunOptions Options;
      Options.Env = {{"ZAVO_COM1", "loop"}};
      Options.SignalOn = C.SignalOn;
      Options.SignalDelayMs = Delay;
      Options.Signal = SIGTERM;
      std::vector<std::string> Args = C.Args;
      if (C.Pty) Args.insert(Args.begin(), Pty.Path());
      const std::string Path = Dir.Path() + "/run" + std::to_string(Run++) + ".json";
      Args.push_back("REPORT=" + Path);
      const TProgramResult R = RunProgram(Args, Options);
      ASSERT_FALSE(R.TimedOut);
      const std::string Text = ReadFileText(Path);
      ASSERT_FALSE(Text.empty()) << R.Err;
      EXPECT_EQ(SchemaProblems(Text), "") << Text;
      EXPECT_NE(Text.find("\"exit_code\": " + std::to_string(R.Status) + "\n"), std::string::npos)
          << "status " << R.Status << "\n" << Text;
      const std::string End = R.Status == 128 + SIGTERM ? "interrupted" : "completed";
      EXPECT_NE(Text.find("\"end\": \"" + End + "\""), std::string::npos)
          << "status " << R.Status << "\n" << Text;
    }
  }
  EXPECT_EQ(Names(Dir.Path()).size(), static_cast<std::size_t>(Run)) << "a temporary file left";
}

// A stream checked against its own pattern: its faults by their offset in the received stream,
// as HEX lines, in the result file, and in the JUnit failure.
TEST(Instruments, APrbsStreamsFaultsAreShownAndReportedWhereTheyAre) {
  TTempDir Dir;
  // The plug loses 3 sent bytes at 3000 and inverts the one sent at 6000, which is received at
  // 5997; the slip shows at the first byte that differs from the stream it followed.
  std::vector<std::uint8_t> Sent(20000);
  TPrbsGenerator(15, 8).Fill(Sent.data(), Sent.size());
  std::size_t SlipAt = 3000;
  while (Sent[SlipAt + 3] == Sent[SlipAt]) ++SlipAt;
  const std::string Resync = "resync at " + std::to_string(SlipAt) + ": 3 bytes lost";
  const std::string BitErrors = Format("bit errors at 5997: received %02X, expected %02X",
                                       Sent[6000] ^ 0xFF, Sent[6000]);
  TRunOptions Options;
  Options.Env = {{"ZAVO_COM1", "loop:nodelay,queue=65536,lose=3000+3,flip=6000"}};
  for (const std::string File : {"prbs.json", "prbs.xml"}) {
    SCOPED_TRACE(File);
    const std::string Path = Dir.Path() + "/" + File;
    const TProgramResult R =
        RunProgram({"SEND=PRBS15", "COUNT=20000", "ERR", "HEX", "REPORT=" + Path}, Options);
    EXPECT_EQ(R.Status, 2) << R.Err;
    EXPECT_NE(R.Err.find("\r\n" + Resync + "\r\n"), std::string::npos) << R.Err;
    EXPECT_NE(R.Err.find("\r\n" + BitErrors + "\r\n"), std::string::npos) << R.Err;
    EXPECT_LT(R.Err.find(Resync), R.Err.find(BitErrors)) << R.Err;
    const std::string Checked = ReportValue(R.Err, "BITS CHECKED");
    const std::string Text = ReadFileText(Path);
    const auto Has = [&Text](const std::string& Part) { return Text.find(Part) != std::string::npos; };
    if (File.ends_with(".xml")) {
      EXPECT_EQ(JUnitProblems(Text), "") << Text;
      EXPECT_TRUE(Has("BIT_ERRORS=8 BITS_CHECKED=" + Checked + " BER=" + ReportValue(R.Err, "BER") +
                      " RESYNCS=1 exit code 2")) << Text;
      EXPECT_TRUE(Has(Format("resync at offset %zu: 3 bytes lost\n", SlipAt))) << Text;
      EXPECT_TRUE(Has(Format("bit errors at offset 5997: received %02X, expected %02X\n",
                             Sent[6000] ^ 0xFF, Sent[6000]))) << Text;
      continue;
    }
    EXPECT_EQ(SchemaProblems(Text), "") << Text;
    EXPECT_TRUE(Has("\"stream_check\": {\"bit_errors\": 8, \"bits_checked\": " + Checked + ", \"ber\": "))
        << Text;
    EXPECT_TRUE(Has("\"resyncs\": 1}")) << Text;
    EXPECT_TRUE(Has(Format("{\"kind\": \"resync\", \"offset\": %zu, \"lost\": 3},\n    "
                           "{\"kind\": \"bit errors\", \"offset\": 5997, \"received\": \"%02X\", "
                           "\"expected\": \"%02X\"}\n  ]",
                           SlipAt, Sent[6000] ^ 0xFF, Sent[6000]))) << Text;
  }
}

// The report's file is tried before anything is opened: a run that could not write it ends
// there, with the reason, instead of after a test whose verdict its exit code would hide.
TEST(Instruments, AnUnwritableReportStopsTheRunBeforeThePortIsOpened) {
  TTempDir Dir;
  std::filesystem::create_directory(Dir.Path() + "/taken");
  const struct {
    const char* Name;
    std::string Path;
    std::string Reason;
  } Cases[] = {
      {"a folder that does not exist", Dir.Path() + "/no such folder/run.json", platform::SysErrorMessage(ENOENT)},
      {"a folder in the way of the file", Dir.Path() + "/taken", platform::SysErrorMessage(EISDIR)},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    // A device that does not open, and a test whose data would be found wrong: neither is
    // reached.
    for (const std::vector<std::string>& Device : {std::vector<std::string>{"/dev/zavo-no-such-tty"},
                                                   std::vector<std::string>{}}) {
      TRunOptions Options;
      Options.Env = {{"ZAVO_COM1", "loop:flip=10"}};
      std::vector<std::string> Args = {"BAUD=115200", "SEND=0,255", "COUNT=1000", "ERR", "REPORT=" + C.Path};
      Args.insert(Args.begin(), Device.begin(), Device.end());
      const TProgramResult R = RunProgram(Args, Options);
      EXPECT_EQ(R.Status, 1) << R.Err;
      EXPECT_EQ(R.Err, "Cannot write report " + C.Path + ": " + C.Reason + "\r\n");
    }
  }
  EXPECT_EQ(Names(Dir.Path()), std::vector<std::string>{"taken"});
  EXPECT_TRUE(std::filesystem::is_empty(Dir.Path() + "/taken"));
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
  const TProgramResult R =
      RunProgram({Pty.Path(), "SEND=0,255", "ERR", "REPORT=" + Path}, Options);
  EXPECT_EQ(R.Status, 1) << R.Err;
  const std::string Text = ReadFileText(Path);
  EXPECT_EQ(SchemaProblems(Text), "") << Text;
  EXPECT_NE(Text.find("\"end\": \"device error\""), std::string::npos) << Text;
  EXPECT_NE(Text.find("\"exit_code\": 1"), std::string::npos) << Text;
}

// A run that fails before its test begins still writes its result file, with the error: a file
// left from an earlier pass would tell CI that this run passed too.
TEST(Instruments, AFailedRunReplacesTheResultFileOfAnEarlierPass) {
  TPty Busy;
  TPty Quiet;
  // Held as another serial program holds a port.
  const int Holder = open(Busy.Path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(Holder, 0);
  ASSERT_EQ(flock(Holder, LOCK_EX | LOCK_NB), 0);
  // A port on 127.0.0.1 where nothing listens: bound, then closed again.
  const int Socket = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t Length = sizeof Address;
  ASSERT_EQ(bind(Socket, reinterpret_cast<sockaddr*>(&Address), sizeof Address), 0);
  ASSERT_EQ(getsockname(Socket, reinterpret_cast<sockaddr*>(&Address), &Length), 0);
  const std::string Server = "socket://127.0.0.1:" + std::to_string(ntohs(Address.sin_port));
  close(Socket);
  const struct {
    const char* Name;
    std::vector<std::string> Args;
    std::string Said;  // in the file's message
    bool Several;
  } Cases[] = {
      {"a device that does not exist", {"/dev/zavo-no-such-tty", "SEND=0,255", "ERR"},
       "No such file or directory: /dev/zavo-no-such-tty", false},
      {"a busy port", {Busy.Path(), "SEND=0,255", "ERR"}, "Device or resource busy: " + Busy.Path(), false},
      {"a setting the device refuses", {Quiet.Path(), "SEND=0,255", "ERR", "BREAK=10"}, "break", false},
      {"a server that cannot be reached", {Server, "SEND=0,255", "ERR"}, "Connection refused", false},
      {"invalid commands", {"loop", "SEND=0,255", "ERR", "NOSUCHCOMMAND"}, "Invalid commands", false},
      {"several ports refused", {"loop", "loop", "SEND=0,255"}, "cannot share standard output", true},
  };
  TTempDir Dir;
  for (const auto& C : Cases)
    for (const std::string Name : {"ci.json", "ci.xml"}) {
      SCOPED_TRACE(std::string(C.Name) + ", " + Name);
      const std::string Path = Dir.Path() + "/" + Name;
      TRunOptions Options;
      Options.Env = {{"ZAVO_COM1", "loop:nodelay"}};
      const TProgramResult Pass =
          RunProgram({"BAUD=115200", "SEND=0,255", "COUNT=1000", "ERR", "REPORT=" + Path}, Options);
      ASSERT_EQ(Pass.Status, 0) << Pass.Err;
      std::vector<std::string> Args = C.Args;
      Args.push_back("REPORT=" + Path);
      const TProgramResult R = RunProgram(Args, Options);
      EXPECT_EQ(R.Status, 1) << R.Err;
      EXPECT_EQ(R.Err.find("Performing"), std::string::npos) << R.Err;
      const std::string Text = ReadFileText(Path);
      if (EndsWith(Name, ".json")) {
        EXPECT_EQ(SchemaProblems(Text), "") << Text;
        EXPECT_NE(Text.find("\"end\": \"error\""), std::string::npos) << Text;
        EXPECT_NE(Text.find("\"exit_code\": 1\n}"), std::string::npos) << Text;
        EXPECT_NE(Text.find(C.Said), std::string::npos) << Text;
        EXPECT_NE(Text.find(C.Several ? "\"ports\": []" : "\"counts\": null"), std::string::npos) << Text;
        if (!C.Several) {
          EXPECT_NE(Text.find("\"device\": \"" + C.Args[0] + "\""), std::string::npos) << Text;
        }
      } else {
        EXPECT_EQ(JUnitProblems(Text), "") << Text;
        EXPECT_NE(Text.find("failures=\"0\" errors=\"1\""), std::string::npos) << Text;
        EXPECT_NE(Text.find(C.Said), std::string::npos) << Text;
      }
    }
  close(Holder);
}

// Only a regular file, or nothing, is replaced by the result file: a device, a fifo or a link
// at the path is refused before the port is opened, and left as it was.
TEST(Instruments, AReportPathThatIsNoRegularFileIsRefusedAndLeftAsItIs) {
  TTempDir Dir;
  const std::string Target = Dir.WriteFile("target.json", "someone's");
  ASSERT_EQ(mkfifo((Dir.Path() + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink(Target.c_str(), (Dir.Path() + "/link.json").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (Dir.Path() + "/dangling.xml").c_str()), 0);
  const bool Root = geteuid() == 0;
  // The null device's numbers, made anew in the folder: /dev/null itself is never at stake.
  if (Root) {
    ASSERT_EQ(mknod((Dir.Path() + "/node").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  }
  const struct {
    const char* Name;
    mode_t Type;
    std::string What;
  } Cases[] = {{"fifo", S_IFIFO, "a fifo"},
               {"link.json", S_IFLNK, "a symbolic link"},
               {"dangling.xml", S_IFLNK, "a symbolic link"},
               {"node", S_IFCHR, "a character device"}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    const std::string Path = Dir.Path() + "/" + C.Name;
    if (C.Type == S_IFCHR && !Root) continue;  // only root makes a device node
    TRunOptions Options;
    Options.Env = {{"ZAVO_COM1", "loop:nodelay"}};
    for (const std::vector<std::string>& Device :
         {std::vector<std::string>{}, std::vector<std::string>{"loop:nodelay", "loop:nodelay"}}) {
      std::vector<std::string> Args = Device;
      for (const char* A : {"BAUD=115200", "SEND=0,255", "COUNT=1000", "ERR"}) Args.push_back(A);
      Args.push_back("REPORT=" + Path);
      const TProgramResult R = RunProgram(Args, Options);
      EXPECT_EQ(R.Status, 1) << R.Err;
      EXPECT_EQ(R.Err, "Cannot write report " + Path + ": it is " + C.What + ", not a regular file\r\n");
      struct stat Info {};
      ASSERT_EQ(lstat(Path.c_str(), &Info), 0);
      EXPECT_EQ(Info.st_mode & S_IFMT, C.Type);
    }
  }
  EXPECT_EQ(ReadFileText(Target), "someone's");
}
