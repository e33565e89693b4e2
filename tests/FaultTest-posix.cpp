// Faults and bad input in whole runs of the program: a device that goes away, ports that cannot
// be used, catalogues and arguments that are no use, standard streams that are closed or full.
// Each must end with a clear message or a sound result, never a crash or a hang.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "EndToEnd.h"
#include "Pty-posix.h"
#include "TestUtil.h"

namespace {

const std::string Announced = "RXBUFF=4096\r\n";

}  // namespace

TEST(Faults, TheDeviceGoingAwayEndsTheTestWithItsReportAndAnError) {
  struct TCase {
    const char* Name;
    std::vector<std::string> Args;
    int Times;  // the verified sends raced the receiver's end against the sender: repeat them
  };
  const TCase Cases[] = {
      {"fill test without end", {"BAUD=115200", "SEND=0x55"}, 2},
      {"verified fill test", {"BAUD=115200", "SEND=0x55", "COUNT=2000000000", "ERR"}, 8},
      {"verified range test", {"BAUD=115200", "SEND=0,255", "COUNT=2000000000", "ERR"}, 8},
      {"read test", {"BAUD=115200", "READ="}, 2},
      {"console send from a keyboard nobody types on", {"BAUD=115200", "ERR"}, 2},
  };
  struct TRun {
    const TCase* Case;
    int DelayMs;
  };
  std::vector<TRun> Runs;
  for (const TCase& C : Cases)
    for (int I = 0; I < C.Times; ++I) Runs.push_back({&C, 50 + 400 * I / C.Times});
  // A few at a time: each mostly waits on its grace times.
  constexpr std::size_t Batch = 6;
  for (std::size_t First = 0; First < Runs.size(); First += Batch) {
    std::vector<std::future<TProgramResult>> Results;
    for (std::size_t I = First; I < std::min(Runs.size(), First + Batch); ++I)
      Results.push_back(std::async(std::launch::async, [Run = Runs[I]] {
        TPty Pty(true);
        TRunOptions Options;
        Options.Env = {{"ZAVO_COM1", Pty.Path()}};
        Options.TimeoutMs = 20000;
        // Standard input that stays open with nothing more to read, as a keyboard.
        int Keyboard[2];
        if (pipe(Keyboard) != 0) return TProgramResult{};
        if (write(Keyboard[1], "hello", 5) != 5) return TProgramResult{};
        Options.StdinFd = Keyboard[0];
        Options.WhenErrHolds = {Announced, [&Pty, Run] {
                                  usleep(Run.DelayMs * 1000);  // into the transfer
                                  Pty.CloseMaster();
                                }};
        TProgramResult R = RunProgram(Run.Case->Args, Options);
        close(Keyboard[0]);
        close(Keyboard[1]);
        R.Out = Pty.Path();  // nothing else comes there in these runs
        return R;
      }));
    for (std::size_t I = First; I < std::min(Runs.size(), First + Batch); ++I) {
      const TProgramResult R = Results[I - First].get();
      const std::string Device = R.Out;
      const std::string Name =
          std::string(Runs[I].Case->Name) + ", closed after " + std::to_string(Runs[I].DelayMs) + " ms";
      EXPECT_FALSE(R.TimedOut) << Name;
      EXPECT_EQ(R.Status, 1) << Name << "\n" << R.Err;
      EXPECT_EQ(Occurrences(R.Err, "BYTES SEND=\t"), 1u) << Name << "\n" << R.Err;
      // The device's error names it, and ends its line.
      EXPECT_TRUE(EndsWith(R.Err, "\r\nSystem Error.  Code: 5.\r\nInput/output error: " + Device + "\r\n"))
          << Name << "\n" << R.Err;
    }
  }
}

// A line that hangs up while the run waits for its end failed before the end: the hang-up is
// found however late it comes, in the wait for bytes that never came back and in the
// receiver's grace after the stop, when nothing reads the line any more.
TEST(Faults, AHangUpWhileTheRunWaitsForItsEndIsAnError) {
  struct TCase {
    const char* Name;
    std::vector<std::string> Args;
    std::size_t Echoed;  // bytes the far end sends back before it goes quiet
    int CloseAfterMs;    // from the moment it went quiet
  } Cases[] = {
      // The 5 bytes that never come back get a second; the close comes in the grace after it.
      {"a verified send whose last bytes are missing", {"BAUD=115200", "SEND=0,255", "COUNT=3000", "ERR"},
       2995, 1500},
      {"the same, closed while the last bytes are awaited", {"BAUD=115200", "SEND=0,255", "COUNT=3000", "ERR"},
       2995, 500},
      {"a read test, closed after its TIME", {"BAUD=115200", "READ=", "TIME=1"}, 0, 1500},
  };
  for (const TCase& C : Cases) {
    TPty Pty;
    std::atomic<bool> Done{false};
    std::thread Far;
    TRunOptions Options;
    Options.Env = {{"ZAVO_COM1", Pty.Path()}};
    Options.TimeoutMs = 20000;
    Options.WhenErrHolds = {Announced, [&] {
                              Far = std::thread([&] {
                                // Echoes the first C.Echoed bytes, then swallows the rest.
                                std::size_t Seen = 0;
                                char Buf[4096];
                                auto Quiet = std::chrono::steady_clock::now();
                                while (!Done) {
                                  pollfd P{Pty.Master(), POLLIN, 0};
                                  if (poll(&P, 1, 5) > 0) {
                                    const ssize_t N = read(Pty.Master(), Buf, sizeof Buf);
                                    if (N <= 0) continue;
                                    const std::size_t Back =
                                        Seen >= C.Echoed ? 0 : std::min<std::size_t>(N, C.Echoed - Seen);
                                    Seen += static_cast<std::size_t>(N);
                                    if (Back > 0 && write(Pty.Master(), Buf, Back) != static_cast<ssize_t>(Back))
                                      break;
                                    Quiet = std::chrono::steady_clock::now();
                                  }
                                  const bool SentAll = C.Echoed == 0 || Seen >= C.Echoed;
                                  if (SentAll && std::chrono::steady_clock::now() - Quiet >=
                                                     std::chrono::milliseconds(C.CloseAfterMs))
                                    break;
                                }
                                Pty.CloseMaster();
                              });
                            }};
    const TProgramResult R = RunProgram(C.Args, Options);
    Done = true;
    if (Far.joinable()) Far.join();
    EXPECT_FALSE(R.TimedOut) << C.Name;
    EXPECT_EQ(R.Status, 1) << C.Name << "\n" << R.Err;
    EXPECT_EQ(Occurrences(R.Err, "BYTES SEND=\t"), 1u) << C.Name << "\n" << R.Err;
    EXPECT_TRUE(EndsWith(R.Err, "\r\nSystem Error.  Code: 5.\r\nInput/output error: " + Pty.Path() + "\r\n"))
        << C.Name << "\n" << R.Err;
  }
}

TEST(Faults, APortThatCannotBeUsedIsNamedInTheError) {
  TTempDir Dir;
  TPty Pty;
  // Another holder has the terminal exclusively, as a second tester or a modem daemon would.
  const int Holder = open(Pty.Path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(Holder, 0);
  ASSERT_EQ(ioctl(Holder, TIOCEXCL), 0);
  const std::string File = Dir.WriteFile("plain-file", "not a port");
  const std::string Directory = Dir.Path() + "/a-directory";
  mkdir(Directory.c_str(), 0700);
  struct TCase {
    const char* Name;
    std::string Device;
    std::string Err;
  };
  const TCase Cases[] = {
      {"busy", Pty.Path(), "Code: 16.\r\nDevice or resource busy: " + Pty.Path() + "\r\n"},
      {"missing", Dir.Path() + "/ttyNone", "Code: 2.\r\nNo such file or directory: " + Dir.Path() + "/ttyNone\r\n"},
      {"regular file", File, "Code: 25.\r\nInappropriate ioctl for device: " + File + "\r\n"},
      {"/dev/null", "/dev/null", "Code: 25.\r\nInappropriate ioctl for device: /dev/null\r\n"},
      {"directory", Directory, "Code: 21.\r\nIs a directory: " + Directory + "\r\n"},
  };
  for (const TCase& C : Cases) {
    const TProgramResult R =
        RunProgram({"SEND=0x55", "COUNT=10"}, std::map<std::string, std::string>{{"ZAVO_COM1", C.Device}});
    EXPECT_EQ(R.Status, 1) << C.Name;
    EXPECT_EQ(R.Err, "System Error.  " + C.Err) << C.Name;
  }
  close(Holder);
}

namespace {

std::string Sections(int Count) {
  std::string S;
  for (int I = 0; I < Count; ++I)
    S += "[S" + std::to_string(I) + "]\nNAME=n" + std::to_string(I) + "\nCOUNT=3\n";
  return S;
}

std::string Junk(std::size_t Size) {
  std::mt19937 Random(5);
  std::string S(Size, '\0');
  for (char& C : S) C = static_cast<char>(Random());
  return S;
}

std::string Large() {
  std::string S = "[T]\nNAME=Large\nCOUNT=3\n[FILL]\n";
  for (int I = 0; S.size() < 10'000'000; ++I)
    S += "K" + std::to_string(I) + "=" + std::string(60, 'v') + "\n";
  return S;
}

}  // namespace

TEST(Faults, ACatalogueThatIsNoUseStillLetsTheProgramRun) {
  struct TCase {
    const char* Name;
    std::string Catalogue;  // empty: a directory stands where the catalogue should be
    std::string UsageHead;  // how the usage text starts
    std::string Test;       // the TEST argument of a run
    std::string RunHead;    // how that run's standard error starts; a test it lacks stops it
  };
  const TCase Cases[] = {
      {"unreadable: a directory", "", "ZAVO [TEST=] \r\n     [CFG=] \r\n", "T",
       "No test T in the catalogue\r\n"},
      {"10 MB large", Large(), "ZAVO [TEST=T|FILL] \r\n", "T", "Performing Large test"},
      {"binary junk", Junk(100'000), "ZAVO [TEST=", "T", "No test T in the catalogue\r\n"},
      // The name lists are read through a buffer of 16 KB, so the usage names only the first.
      {"10 000 sections", Sections(10'000), "ZAVO [TEST=S0|S1|S2|", "S9999",
       "Performing n9999 test"},
  };
  for (const TCase& C : Cases) {
    TTempDir Dir;
    const std::string Exe = CopyProgram(Dir, C.Catalogue.empty() ? nullptr : &C.Catalogue);
    if (C.Catalogue.empty()) mkdir((Dir.Path() + "/zavo.INI").c_str(), 0700);
    TRunOptions Options;
    Options.Exe = Exe;
    const TProgramResult Usage = RunProgram({}, Options);
    EXPECT_EQ(Usage.Status, 0) << C.Name;
    EXPECT_EQ(Usage.Err.substr(0, C.UsageHead.size()), C.UsageHead) << C.Name;
    EXPECT_LT(Usage.Err.size(), 20'000u) << C.Name;
    EXPECT_TRUE(EndsWith(Usage.Err, "[idsr=on|off]")) << C.Name;

    Options.Env = {{"ZAVO_COM1", "loop:nodelay"}};
    const TProgramResult Run = RunProgram({"TEST=" + C.Test, "SEND=0x41", "COUNT=3", "ERR"}, Options);
    EXPECT_EQ(Run.Err.substr(0, C.RunHead.size()), C.RunHead) << C.Name;
    if (C.RunHead.rfind("No test", 0) == 0) {
      EXPECT_EQ(Run.Status, 1) << C.Name;
      EXPECT_EQ(Run.Err, C.RunHead) << C.Name;
      continue;
    }
    EXPECT_EQ(Run.Status, 0) << C.Name << "\n" << Run.Err.substr(0, 2000);
    EXPECT_TRUE(EndsWith(Run.Err, "BYTES SEND=\t3\r\nBYTES READ=\t3\r\nBYTES WRONG=\t0\r\n"))
        << C.Name;
  }
}

TEST(Faults, ArgumentsOf100000CharactersAreTakenAsAnyOther) {
  const std::string Letters(100'000, 'a'), Digits(100'000, '9');
  struct TCase {
    const char* Name;
    std::string Arg;
    std::string ErrHead;  // standard error up to the announcement, or all of it
    std::string TestName;
    int Status;           // a mistake stops the run before the port is opened
  };
  const std::string Upper(100'000, 'A');
  const TCase Cases[] = {
      {"unknown", "X" + Letters, "Invalid command: X" + Upper + "\r\n" + SeeHelp, "", 1},
      {"baud rate", "BAUD=" + Digits, "Invalid port settings: BAUD=" + Digits + "\r\n", "", 1},
      {"data bits", "DATA=" + Digits, "Invalid port settings: DATA=" + Digits + "\r\n", "", 1},
      {"test name", "TEST=" + Letters, "No test " + Upper + " in the catalogue\r\n", "", 1},
      {"configuration name", "CFG=" + Letters, "No configuration " + Upper + " in the catalogue\r\n", "", 1},
      {"byte values", "SEND=" + Digits.substr(50'000) + "," + Letters.substr(50'000),
       "Invalid command: SEND=" + Digits.substr(50'000) + "," + Upper.substr(50'000) +
           " (SEND takes CON, PRBSn, a byte or a range a,b: each value 65, 0x41, $41, X41 or 'A)\r\n" +
           SeeHelp,
       "", 1},
      {"count", "COUNT=" + Digits,
       "Invalid command: COUNT=" + Digits +
           " (COUNT takes a whole number of bytes, as 1000, $3E8 or 0x3E8; 0 or below: until stopped)\r\n" +
           SeeHelp,
       "", 1},
  };
  for (const TCase& C : Cases) {
    const TProgramResult R = RunProgram({C.Arg, "SEND=0x41", "COUNT=3", "ERR"},
                                    std::map<std::string, std::string>{{"ZAVO_COM1", "loop:nodelay"}});
    EXPECT_EQ(R.Status, C.Status) << C.Name;
    if (R.Err == C.ErrHead) continue;  // stopped before the port was opened
    EXPECT_EQ(R.Err.substr(0, C.ErrHead.size()), C.ErrHead) << C.Name;
    EXPECT_EQ(R.Err.substr(C.ErrHead.size(), 12 + std::string(C.TestName).size()),
              "Performing " + C.TestName + " ")
        << C.Name;
    EXPECT_TRUE(EndsWith(R.Err, "BYTES SEND=\t3\r\nBYTES READ=\t3\r\nBYTES WRONG=\t0\r\n"))
        << C.Name;
  }
}

TEST(Faults, ClosedStandardStreamsAreNotTakenByThePort) {
  // A stream closed when the program starts leaves its number free: the port must not get it,
  // or received data would be sent again, or console input read from the port.
  struct TCase {
    const char* Name;
    std::string Redirect;
    std::vector<std::string> Args;
    int Status;
    std::string ErrEnd;
  };
  const TCase Cases[] = {
      // The data it would copy out is lost: an error, not a pass.
      {"standard output", ">&-", {"BAUD=115200", "SEND=0x41", "COUNT=3000"}, 1,
       "\r\nSystem Error.  Code: 9.\r\nBad file descriptor: standard output\r\n"},
      {"standard input", "<&-", {"BAUD=115200"}, 1,
       "\r\nBYTES SEND=\t0\r\nBYTES READ=\t0\r\nSystem Error.  Code: 9.\r\nBad file descriptor\r\n"},
  };
  for (const TCase& C : Cases) {
    TPty Pty(true);
    TRunOptions Options;
    Options.Env = {{"ZAVO_COM1", Pty.Path()}};
    Options.Exe = "/bin/sh";
    Options.TimeoutMs = 15000;
    std::vector<std::string> Args = {"-c", "exec \"$0\" \"$@\" " + C.Redirect, ZAVO_EXE};
    Args.insert(Args.end(), C.Args.begin(), C.Args.end());
    const TProgramResult R = RunProgram(Args, Options);
    EXPECT_EQ(R.Status, C.Status) << C.Name << "\n" << R.Err;
    EXPECT_TRUE(EndsWith(R.Err, C.ErrEnd)) << C.Name << "\n" << R.Err;
    Pty.CloseMaster();
    // Never sent again through the port, as it would be if the port had the number.
    EXPECT_LE(Pty.Echoed(), C.Redirect == ">&-" ? 3000 : 0) << C.Name;
  }
}

TEST(Faults, StandardOutputWhoseReaderIsGoneEndsTheTestQuietly) {
  int Pipe[2];
  ASSERT_EQ(pipe(Pipe), 0);
  close(Pipe[0]);
  TRunOptions Options;
  Options.Env = {{"ZAVO_COM1", "loop:nodelay"}};
  Options.StdoutFd = Pipe[1];
  const TProgramResult R = RunProgram({"BAUD=115200", "SEND=0x41", "COUNT=3000"}, Options);
  close(Pipe[1]);
  // The exit code of a broken pipe, and no message of an error after the report.
  EXPECT_EQ(R.Status, 141) << R.Err;
  const std::size_t At = R.Err.rfind("\r\nBYTES SEND=\t");
  ASSERT_NE(At, std::string::npos) << R.Err;
  const std::string Read = ReportValue(R.Err, "BYTES READ");
  EXPECT_TRUE(EndsWith(R.Err, "\r\nBYTES READ=\t" + Read + "\r\n")) << R.Err;
}

TEST(Faults, AFullStandardOutputHoldsTheReceiverUntilItIsRead) {
  int Pipe[2];
  ASSERT_EQ(pipe(Pipe), 0);
  const int Capacity = fcntl(Pipe[0], F_GETPIPE_SZ);
  std::string Drained;
  std::atomic<bool> Ended{false};
  std::thread Reader([&] {
    // Nothing is read until the pipe is full and the receiver is blocked on it.
    // The pipe is full when what it holds stops growing: a block goes in whole, so some room
    // may be left.
    for (int Queued = 0, Before = -1, Still = 0; Still < 20 && !Ended; usleep(10000)) {
      ioctl(Pipe[0], FIONREAD, &Queued);
      Still = Queued == Before && Queued > Capacity / 2 ? Still + 1 : 0;
      Before = Queued;
    }
    char Buf[4096];
    for (ssize_t N; (N = read(Pipe[0], Buf, sizeof Buf)) > 0;) Drained.append(Buf, N);
  });
  // A line-timed plug: at no delay the sender outruns any receiver and most bytes are lost
  // before the pipe can fill.
  TRunOptions Options;
  Options.Env = {{"ZAVO_COM1", "loop"}};
  Options.StdoutFd = Pipe[1];
  const TProgramResult R = RunProgram({"BAUD=3000000", "SEND=0x41", "COUNT=200000"}, Options);
  Ended = true;
  close(Pipe[1]);
  Reader.join();
  close(Pipe[0]);
  EXPECT_FALSE(R.TimedOut);
  EXPECT_EQ(R.Status, 0) << R.Err;
  EXPECT_EQ(Occurrences(R.Err, "BYTES SEND=\t200000\r\n"), 1u) << R.Err;
  EXPECT_GE(Drained.size(), static_cast<std::size_t>(Capacity - 256));
  EXPECT_EQ(Drained, std::string(Drained.size(), 'A'));
}

TEST(Faults, AConsoleSendPastItsCountEndsWhenTheReceiverStopsAtIt) {
  // Standard output is full at the start, so the receiver is held on its first bytes while the
  // sender fills the plug's queues and waits in a write for room; once the test drains the
  // pipe the receiver ends at its COUNT, and the sender must not be left waiting.
  int Pipe[2];
  ASSERT_EQ(pipe(Pipe), 0);
  fcntl(Pipe[1], F_SETPIPE_SZ, 4096);
  const int Capacity = fcntl(Pipe[1], F_GETPIPE_SZ);
  fcntl(Pipe[1], F_SETFL, O_NONBLOCK);
  const std::string Full(Capacity, 'p');
  ASSERT_EQ(write(Pipe[1], Full.data(), Full.size()), Capacity);
  fcntl(Pipe[1], F_SETFL, 0);
  std::string Drained;
  std::thread Reader([&] {
    usleep(500000);
    char Buf[4096];
    for (ssize_t N; (N = read(Pipe[0], Buf, sizeof Buf)) > 0;) Drained.append(Buf, N);
  });
  TRunOptions Options;
  Options.Env = {{"ZAVO_COM1", "loop:nodelay"}};
  Options.Input = std::string(32768, 'x');  // far more than the queues, all of it in the pipe
  Options.StdoutFd = Pipe[1];
  Options.TimeoutMs = 20000;
  const TProgramResult R = RunProgram({"BAUD=115200", "COUNT=5"}, Options);
  close(Pipe[1]);
  Reader.join();
  close(Pipe[0]);
  EXPECT_FALSE(R.TimedOut);
  EXPECT_EQ(R.Status, 0) << R.Err;
  EXPECT_EQ(Drained, Full + "xxxxx");
}

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool Sanitized = true;  // their shadow memory makes address-space limits meaningless
#else
constexpr bool Sanitized = false;
#endif

long ResidentKilobytes(int Pid) {
  std::ifstream Status("/proc/" + std::to_string(Pid) + "/status");
  for (std::string Line; std::getline(Status, Line);)
    if (Line.rfind("VmRSS:", 0) == 0) return std::stol(Line.substr(6));
  return -1;
}

}  // namespace

TEST(Faults, AVerifiedRunWithoutTheResourcesItNeedsIsAnErrorNeverAPass) {
  if (Sanitized) GTEST_SKIP() << "address-space limits do not work with sanitizers";
  // Each run has a fault injected, under a limit of its address space somewhere between too
  // small to start and plenty: it must find the fault (2) or fail with an error (1), never pass.
  struct TCase {
    const char* Name;
    std::vector<std::string> Args;
    std::string Com1;
    std::string Input;
  };
  const TCase Cases[] = {
      {"range send", {"BAUD=115200", "SEND=0,255", "COUNT=3000", "ERR"}, "loop:nodelay,flip=100", ""},
      {"console send", {"BAUD=115200", "ERR"}, "loop:nodelay,flip=2", "hello, world"},
  };
  struct TRun {
    const TCase* Case;
    int Kilobytes;
    std::future<TProgramResult> Result;
  };
  // Finely where the program's own needs are, a few megabytes: its threads take little.
  std::vector<int> Limits;
  for (int Kilobytes = 4096; Kilobytes < 12288; Kilobytes += 256) Limits.push_back(Kilobytes);
  for (int Kilobytes = 12288; Kilobytes <= 40960; Kilobytes += 2048) Limits.push_back(Kilobytes);
  std::vector<TRun> Runs;
  for (const TCase& C : Cases)
    for (const int Kilobytes : Limits)
      Runs.push_back({&C, Kilobytes, std::async(std::launch::async, [&C, Kilobytes] {
                        TRunOptions Options;
                        Options.Exe = "/usr/bin/prlimit";
                        Options.Env = {{"ZAVO_COM1", C.Com1}};
                        Options.Input = C.Input;
                        std::vector<std::string> Args = {
                            "--as=" + std::to_string(Kilobytes << 10), ZAVO_EXE};
                        Args.insert(Args.end(), C.Args.begin(), C.Args.end());
                        return RunProgram(Args, Options);
                      })});
  int FailedAfterTheAnnouncement = 0;
  for (TRun& Run : Runs) {
    const TProgramResult R = Run.Result.get();
    const std::string Name = std::string(Run.Case->Name) + " in " + std::to_string(Run.Kilobytes) + " kB";
    // Too small for the loader to map the program and its libraries: it never ran.
    if (R.Status == 127) continue;
    EXPECT_TRUE(R.Status == 1 || R.Status == 2) << Name << ": " << R.Status << "\n" << R.Err;
    if (R.Status == 2) {
      EXPECT_TRUE(EndsWith(R.Err, "BYTES WRONG=\t1\r\n")) << Name << "\n" << R.Err;
    }
    if (R.Status == 1 && R.Err.find(Announced) != std::string::npos) {
      ++FailedAfterTheAnnouncement;
      EXPECT_NE(R.Err.find("BYTES WRONG=\t0\r\nSystem Error.  Code: "), std::string::npos)
          << Name << "\n" << R.Err;
    }
  }
  EXPECT_GT(FailedAfterTheAnnouncement, 0) << "no limit reached the verification's own needs";
}

TEST(Faults, AConsoleSendIntoADeadLineKeepsItsMemoryFlat) {
  if (Sanitized) GTEST_SKIP() << "sanitizers' shadow memory grows with what they watch";
  // 64 MB piped in and nothing back: the expected data may not grow with it.
  long First = -1, Most = 0;
  TRunOptions Options;
  Options.Env = {{"ZAVO_COM1", "loop:nodelay,dead"}};
  Options.Input = std::string(64 << 20, 'x');
  Options.WhileRunning = {50, [&](int Pid) {
                            const long Now = ResidentKilobytes(Pid);
                            if (Now <= 0) return;
                            if (First < 0) First = Now;
                            Most = std::max(Most, Now);
                          }};
  const TProgramResult R = RunProgram({"BAUD=115200", "ERR"}, Options);
  EXPECT_EQ(R.Status, 2) << R.Err;
  EXPECT_TRUE(EndsWith(R.Err, "BYTES SEND=\t67108864\r\nBYTES READ=\t0\r\nBYTES WRONG=\t0\r\n")) << R.Err;
  ASSERT_GT(First, 0);
  EXPECT_LT(Most - First, 16 << 10) << "resident from " << First << " kB to " << Most << " kB";
}

// A signal may come at any moment of the start, before the announcement too: in the middle of
// the open, whatever it had set is put back, and the next run finds the port free.
TEST(Faults, ASignalAtAnyMomentOfTheStartLeavesThePortAsItWasFound) {
  TPty Pty(true);  // its slave stays open here, as another program would keep it
  const termios Found = Pty.Cook();
  for (int Run = 0; Run < 20; ++Run) {
    const int DelayMs = Run;
    const int Signal = Run % 2 ? SIGTERM : SIGINT;
    SCOPED_TRACE("signal " + std::to_string(Signal) + " after " + std::to_string(DelayMs) + " ms");
    TRunOptions Options;
    Options.Env = {{"ZAVO_COM1", Pty.Path()}};
    Options.TimeoutMs = 20000;
    bool Sent = false;
    // Looked at first as soon as the program runs, then after DelayMs.
    Options.WhileRunning = {DelayMs, [&Sent, Signal, DelayMs, Looks = 0](int Pid) mutable {
                              if (Sent || (++Looks < 2 && DelayMs > 0)) return;
                              kill(Pid, Signal);
                              Sent = true;
                            }};
    const TProgramResult R = RunProgram({"BAUD=250000", "SEND=0x55"}, Options);
    EXPECT_EQ(R.Status, 128 + Signal) << R.Err;
    termios After{};
    ASSERT_EQ(tcgetattr(Pty.Slave(), &After), 0);
    EXPECT_EQ(After.c_lflag, Found.c_lflag);
    EXPECT_EQ(After.c_cflag, Found.c_cflag);
    int Held = 1;
    ASSERT_EQ(ioctl(Pty.Slave(), TIOCGEXCL, &Held), 0);
    ASSERT_EQ(Held, 0) << "still held exclusively";
  }
  const TProgramResult Next = RunProgram({"BAUD=115200", "SEND=0x55", "COUNT=10"}, {{"ZAVO_COM1", Pty.Path()}});
  EXPECT_EQ(Next.Status, 0) << Next.Err;
}

TEST(Faults, APortIsLeftAsItWasFoundAfterANormalEndAndAfterASignal) {
  struct TCase {
    const char* Name;
    int Signal;  // 0: the run ends by itself
    int Status;
  };
  const TCase Cases[] = {{"normal end", 0, 0}, {"Ctrl+C", SIGINT, 130}, {"terminated", SIGTERM, 143},
                         {"hung up", SIGHUP, 129}};
  for (const TCase& C : Cases) {
    TPty Pty(true);  // its slave stays open here, as another program would keep it
    const termios Found = Pty.Cook();
    TRunOptions Options;
    Options.Env = {{"ZAVO_COM1", Pty.Path()}};
    Options.TimeoutMs = 20000;
    std::vector<std::string> Args = {"BAUD=250000", "SEND=0x55"};
    if (C.Signal == 0) {
      Args.push_back("COUNT=5000");
    } else {
      Options.SignalOn = Announced;
      Options.SignalDelayMs = 300;
      Options.Signal = C.Signal;
    }
    const TProgramResult R = RunProgram(Args, Options);
    EXPECT_EQ(R.Status, C.Status) << C.Name << "\n" << R.Err;
    termios After{};
    ASSERT_EQ(tcgetattr(Pty.Slave(), &After), 0);
    EXPECT_EQ(After.c_iflag, Found.c_iflag) << C.Name;
    EXPECT_EQ(After.c_oflag, Found.c_oflag) << C.Name;
    EXPECT_EQ(After.c_cflag, Found.c_cflag) << C.Name;
    EXPECT_EQ(After.c_lflag, Found.c_lflag) << C.Name;
    int Held = 1;
    ASSERT_EQ(ioctl(Pty.Slave(), TIOCGEXCL, &Held), 0);
    EXPECT_EQ(Held, 0) << C.Name << ": still held exclusively";
    // And the next test can have it.
    const TProgramResult Next = RunProgram({"BAUD=115200", "SEND=0x55", "COUNT=10"}, Options.Env);
    EXPECT_EQ(Next.Status, 0) << C.Name << "\n" << Next.Err;
  }
}
