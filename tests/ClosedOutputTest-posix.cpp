// A test whose standard output carries the received data ends when the reader of it goes
// away, as `zavo ... | head` needs; a verified test, whose output is only its wrong bytes, goes
// on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "EndToEnd.h"
#include "Pty-posix.h"
#include "TestUtil.h"

namespace {

/// A pipe as the program's standard output whose reader keeps the first Keep bytes and then
/// closes its end, as `head -c Keep` does; Keep 0: closed before the program starts.
struct TClosingReader {
  explicit TClosingReader(std::size_t Keep) {
    if (pipe2(Fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    if (Keep == 0) {
      close(Fds[0]);
      return;
    }
    Reader = std::thread([this, Keep] {
      char Buf[256];
      while (Kept.size() < Keep) {
        const ssize_t N = read(Fds[0], Buf, std::min(sizeof Buf, Keep - Kept.size()));
        if (N <= 0) break;
        Kept.append(Buf, static_cast<std::size_t>(N));
      }
      close(Fds[0]);
    });
  }
  /// After the run: the reader sees the end of the pipe if it is still waiting.
  void Done() {
    close(Fds[1]);
    if (Reader.joinable()) Reader.join();
  }
  int Fds[2];
  std::thread Reader;
  std::string Kept;
};

}  // namespace

TEST(ClosedOutput, EndsATestWhoseOutputIsTheDataButNotAVerifiedOne) {
  TTempDir Dir;
  struct TCase {
    const char* Name;
    std::vector<std::string> Args;
    std::string Com1;  // "pty": a pty fed without end; "echo": a pty loop-back
    std::size_t Keep;
    int Status;
    std::string Tail;  // the report's end, when known
  };
  const TCase Cases[] = {
      {"a read test into head -c 100", {"BAUD=115200", "READ="}, "pty", 100, 141, ""},
      {"a read test with a COUNT it does not reach", {"BAUD=115200", "READ=", "COUNT=100000000"},
       "pty", 1000, 141, ""},
      {"an endless fill into head -c 100", {"BAUD=115200", "SEND=65", "COUNT=0"}, "loop", 100, 141, ""},
      {"an endless fill on a pty loop-back into head", {"BAUD=115200", "SEND=65", "COUNT=0"}, "echo",
       100, 141, ""},
      {"an endless range at full speed into a closed pipe", {"BAUD=115200", "SEND=0,255", "COUNT=0"},
       "loop:nodelay", 0, 141, ""},
      {"a limited fill into a closed pipe", {"BAUD=115200", "SEND=0x41", "COUNT=3000000"},
       "loop:nodelay", 0, 141, ""},
      // Standard output gets only the wrong bytes: the verdict is what the test is for.
      {"a verified test goes on", {"BAUD=115200", "SEND=0,255", "COUNT=3000", "ERR"}, "loop:nodelay",
       0, 0, Report(3000, 3000, 0)},
      {"a verified test whose wrong byte finds the pipe closed",
       {"BAUD=115200", "SEND=0,255", "COUNT=3000", "ERR"}, "loop:nodelay,flip=100", 0, 2,
       Report(3000, 3000, 1)},
      {"the result file", {"BAUD=115200", "SEND=65", "COUNT=0", "REPORT=" + Dir.Path() + "/r.json"},
       "loop", 100, 141, ""},
  };
  for (const TCase& C : Cases) {
    TPty Pty(C.Com1 == "echo");
    TRunOptions Options;
    Options.Env = {{"ZAVO_COM1", C.Com1 == "pty" || C.Com1 == "echo" ? Pty.Path() : C.Com1}};
    Options.TimeoutMs = 20000;  // before, these ran until killed
    TClosingReader Out(C.Keep);
    Options.StdoutFd = Out.Fds[1];
    TProgramResult R;
    {
      std::unique_ptr<TPtyFeeder> Feeder;
      if (C.Com1 == "pty") Feeder = std::make_unique<TPtyFeeder>(Pty, 'A');
      R = RunProgram(C.Args, Options);
    }
    Out.Done();
    EXPECT_FALSE(R.TimedOut) << C.Name;
    EXPECT_EQ(R.Status, C.Status) << C.Name << "\n" << R.Err;
    EXPECT_EQ(Out.Kept.size(), C.Keep) << C.Name;
    // The report, once, at the end.
    EXPECT_EQ(Occurrences(R.Err, "\r\nBYTES SEND=\t"), 1u) << C.Name << "\n" << R.Err;
    if (!C.Tail.empty()) {
      EXPECT_TRUE(EndsWith(R.Err, C.Tail)) << C.Name << "\n" << R.Err;
    }
    if (C.Status == 141) {
      const std::string Read = ReportValue(R.Err, "BYTES READ");
      ASSERT_FALSE(Read.empty()) << C.Name << "\n" << R.Err;
      EXPECT_GE(std::stoul(Read), C.Keep) << C.Name;
      // Sending stops at once: no grace for bytes that no one would see.
      if (C.Args[1] != "READ=") {
        EXPECT_LT(std::stoul(ReportValue(R.Err, "BYTES SEND")), 3000000u) << C.Name;
      }
    }
  }
  const std::string Text = ReadFileText(Dir.Path() + "/r.json");
  EXPECT_EQ(SchemaProblems(Text), "") << Text;
  EXPECT_NE(Text.find("\"end\": \"interrupted\""), std::string::npos) << Text;
  EXPECT_NE(Text.find("\"exit_code\": 141"), std::string::npos) << Text;
}

TEST(ClosedOutput, AConsoleSendEndsToo) {
  // Standard input stays open and quiet after a line: only the closed output ends the test.
  int In[2];
  ASSERT_EQ(pipe2(In, O_CLOEXEC), 0);
  ASSERT_EQ(write(In[1], "hello\r\n", 7), 7);
  TClosingReader Out(0);
  TRunOptions Options;
  Options.Env = {{"ZAVO_COM1", "loop:nodelay"}};
  Options.StdinFd = In[0];
  Options.StdoutFd = Out.Fds[1];
  Options.TimeoutMs = 20000;
  const TProgramResult R = RunProgram({"BAUD=115200"}, Options);
  Out.Done();
  close(In[0]);
  close(In[1]);
  EXPECT_FALSE(R.TimedOut);
  EXPECT_EQ(R.Status, 141) << R.Err;
  EXPECT_TRUE(EndsWith(R.Err, Report(7, 7))) << R.Err;
}

// A standard output that takes nothing (a full disk; /dev/full always is) loses the data the
// test puts out: the test ends as an error with the system's words, not as a pass. A verified
// test, whose output is only its wrong bytes, meets it only at a wrong byte.
TEST(ClosedOutput, AFailingStandardOutputEndsTheTestAsAnError) {
  const std::string Full = "System Error.  Code: 28.\r\nNo space left on device: standard output\r\n";
  const struct {
    const char* Name;
    std::vector<std::string> Args;
    std::string Com1;
    int Status;
    std::string Tail;
  } Cases[] = {
      {"a range copied out", {"BAUD=115200", "SEND=0,255", "COUNT=3000"}, "loop:nodelay", 1, Full},
      {"an endless fill", {"BAUD=115200", "SEND=65", "COUNT=0"}, "loop", 1, Full},
      {"a verified test", {"BAUD=115200", "SEND=0,255", "COUNT=3000", "ERR"}, "loop:nodelay", 0,
       Report(3000, 3000, 0)},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TTempDir Dir;
    const std::string Path = Dir.Path() + "/r.json";
    const int DevFull = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(DevFull, 0);
    TRunOptions Options;
    Options.Env = {{"ZAVO_COM1", C.Com1}};
    Options.StdoutFd = DevFull;
    Options.TimeoutMs = 20000;
    std::vector<std::string> Args = C.Args;
    Args.push_back("REPORT=" + Path);
    const TProgramResult R = RunProgram(Args, Options);
    close(DevFull);
    EXPECT_FALSE(R.TimedOut);
    EXPECT_EQ(R.Status, C.Status) << R.Err;
    EXPECT_TRUE(EndsWith(R.Err, C.Tail)) << R.Err;
    EXPECT_EQ(Occurrences(R.Err, "\r\nBYTES SEND=\t"), 1u) << R.Err;
    const std::string Text = ReadFileText(Path);
    EXPECT_EQ(SchemaProblems(Text), "") << Text;
    EXPECT_NE(Text.find(C.Status ? "\"end\": \"error\"" : "\"end\": \"completed\""), std::string::npos) << Text;
    if (C.Status) {
      EXPECT_NE(Text.find("No space left on device: standard output"), std::string::npos) << Text;
    }
  }
}
