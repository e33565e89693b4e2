#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "ComTest/Common.h"
#include "TestUtil.h"
#include "platform/Platform.h"

using namespace platform;

namespace {

TEST(OSError, MessagesReadAsTheUserSeesThem) {
  struct TCase {
    DWORD Code;
    const char* Context;
    const char* Message;
  } Cases[] = {
      // Each ends its line, so that the shell's prompt comes on a line of its own.
      {0, "", "A call to an OS function failed\r\n"},
      {ENOENT, "", "System Error.  Code: 2.\r\nNo such file or directory\r\n"},
      {EACCES, "/dev/ttyUSB7", "System Error.  Code: 13.\r\nPermission denied: /dev/ttyUSB7\r\n"},
      {ERROR_IO_PENDING, "", "System Error.  Code: 997.\r\nOverlapped I/O operation is in progress\r\n"},
  };
  for (const TCase& C : Cases) {
    SetLastErrorWithContext(C.Code, C.Context);
    try {
      Win32Check(false);
      ADD_FAILURE() << "no exception for " << C.Code;
    } catch (const EOSError& E) {
      EXPECT_EQ(E.Message, C.Message);
      EXPECT_EQ(E.ErrorCode, C.Code);
    }
  }
  SetLastError(EBADF);
  EXPECT_NO_THROW(Win32Check(true));
}

/// Puts Fd of this process on another file for the fixture's life.
class TFdSwap {
public:
  TFdSwap(int Fd, int Other) : FFd(Fd), FSaved(dup(Fd)) { dup2(Other, Fd); }
  ~TFdSwap() {
    dup2(FSaved, FFd);
    close(FSaved);
  }

private:
  int FFd, FSaved;
};

struct TPty {
  int Master = -1, Slave = -1;
  TPty() { EXPECT_EQ(openpty(&Master, &Slave, nullptr, nullptr, nullptr), 0); }
  ~TPty() {
    close(Master);
    close(Slave);
  }
};

TEST(ConsoleMode, StandardOutputIsAConsoleOnlyOnATerminal) {
  const HANDLE Out = GetStdHandle(STD_OUTPUT_HANDLE);
  {
    TPty Pty;
    TFdSwap Swap(1, Pty.Slave);
    EXPECT_TRUE(SetConsoleMode(Out, ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT));
  }
  TTempDir Dir;
  const int File = open(Dir.WriteFile("out", "").c_str(), O_WRONLY);
  int Pipe[2];
  ASSERT_EQ(pipe(Pipe), 0);
  for (int Redirected : {File, Pipe[1]}) {
    TFdSwap Swap(1, Redirected);
    EXPECT_FALSE(SetConsoleMode(Out, ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT));
  }
  for (int Fd : {File, Pipe[0], Pipe[1]}) close(Fd);
}

void ExpectCooked(int Fd) {
  termios T{};
  ASSERT_EQ(tcgetattr(Fd, &T), 0);
  EXPECT_TRUE(T.c_lflag & ICANON);
  EXPECT_TRUE(T.c_lflag & ECHO);
  EXPECT_TRUE(T.c_iflag & ICRNL);
}

TEST(ConsoleMode, InputOnATerminalGivesKeysOneByOneAndComesBack) {
  TPty Pty;
  ExpectCooked(Pty.Slave);
  {
    TFdSwap Swap(0, Pty.Slave);
    ASSERT_TRUE(SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), ENABLE_PROCESSED_INPUT));
    termios T{};
    ASSERT_EQ(tcgetattr(Pty.Slave, &T), 0);
    EXPECT_FALSE(T.c_lflag & (ICANON | ECHO));
    EXPECT_TRUE(T.c_lflag & ISIG);  // Ctrl+C stays a signal
    EXPECT_FALSE(T.c_iflag & ICRNL);  // Enter gives a carriage return
    EXPECT_EQ(T.c_cc[VMIN], 1);

    // A key is there to read at once, and Enter arrives as CR.
    ASSERT_EQ(write(Pty.Master, "k\r", 2), 2);
    char Buf[8];
    DWORD N = 0;
    ASSERT_TRUE(ReadFile(GetStdHandle(STD_INPUT_HANDLE), Buf, 1, &N, nullptr));
    ASSERT_TRUE(ReadFile(GetStdHandle(STD_INPUT_HANDLE), Buf + 1, 1, &N, nullptr));
    EXPECT_EQ(std::string(Buf, 2), "k\r");

    RestoreConsole();
    RestoreConsole();  // harmless the second time
  }
  ExpectCooked(Pty.Slave);
}

TEST(ConsoleMode, InputThatIsNoTerminalIsLeftAlone) {
  int Pipe[2];
  ASSERT_EQ(pipe(Pipe), 0);
  {
    TFdSwap Swap(0, Pipe[0]);
    EXPECT_FALSE(SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), ENABLE_PROCESSED_INPUT));
  }
  close(Pipe[0]);
  close(Pipe[1]);
}

// The control handler ends the process, so each case runs in a child process of its own,
// forked so that it shares the parent's pty.

std::atomic<int> Calls{0};
std::atomic<bool> Running{false};

BOOL Refuse(DWORD Event) {
  WriteErr("event " + std::to_string(Event) + "\n");
  return false;
}

/// Takes the first Ctrl+C, raising a second one while it runs; refuses the second.
BOOL TakeOnceThenRefuse(DWORD Event) {
  if (Running.exchange(true)) WriteErr("concurrent\n");
  const int Call = ++Calls;
  if (Call == 1) kill(getpid(), SIGINT);
  Running = false;
  WriteErr("call " + std::to_string(Call) + " event " + std::to_string(Event) + "\n");
  return Call > 1 ? false : true;
}

[[noreturn]] void WaitToBeEnded() {
  alarm(20);  // a lost signal ends the child by SIGALRM instead of hanging the test
  for (;;) Sleep(1000);
}

struct TSignalCase {
  int Signal;
  DWORD Event;
};

/// Ignored by whoever started the suite (nohup, a background job of a script), a signal stays
/// ignored, as the program means it to: there is nothing to take then.
bool IgnoredByTheParent(int Signal) {
  struct sigaction Old {};
  sigaction(Signal, nullptr, &Old);
  return Old.sa_handler == SIG_IGN;
}

void PrintTo(const TSignalCase& C, std::ostream* Os) { *Os << strsignal(C.Signal); }

/// Ends a child, whose input is a pty in console mode with Handler (if any) added, by End, and
/// expects it to end as Ends says, having written Err, and the terminal to be back as it was.
void ExpectEndWithTheTerminalRestored(PHANDLER_ROUTINE Handler, const std::function<void()>& End,
                                      const std::function<bool(int)>& Ends, const std::string& Err) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must share the parent's pty
  TPty Pty;
  EXPECT_EXIT(
      {
        dup2(Pty.Slave, 0);
        if (Handler) SetConsoleCtrlHandler(Handler, true);
        SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), ENABLE_PROCESSED_INPUT);
        End();
      },
      Ends, Err);
  ExpectCooked(Pty.Slave);
}

class ControlHandler : public ::testing::TestWithParam<TSignalCase> {};

TEST_P(ControlHandler, RunsTheHandlerThenEndsByTheSignalWithTheTerminalRestored) {
  const TSignalCase C = GetParam();
  if (IgnoredByTheParent(C.Signal)) GTEST_SKIP() << strsignal(C.Signal) << " is ignored";
  ExpectEndWithTheTerminalRestored(
      Refuse, [C] { kill(getpid(), C.Signal); WaitToBeEnded(); }, ::testing::KilledBySignal(C.Signal),
      "^event " + std::to_string(C.Event) + "\n$");
}

INSTANTIATE_TEST_SUITE_P(Signals, ControlHandler,
                         ::testing::Values(TSignalCase{SIGINT, CTRL_C_EVENT},
                                           TSignalCase{SIGQUIT, CTRL_BREAK_EVENT},
                                           TSignalCase{SIGHUP, CTRL_CLOSE_EVENT},
                                           TSignalCase{SIGTERM, CTRL_SHUTDOWN_EVENT}));

TEST(ControlHandlerRuns, OneAtATimeAndASignalDuringARunIsKept) {
  if (IgnoredByTheParent(SIGINT)) GTEST_SKIP() << "SIGINT is ignored";
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must share the parent's pty
  EXPECT_EXIT(
      {
        SetConsoleCtrlHandler(TakeOnceThenRefuse, true);
        kill(getpid(), SIGINT);
        WaitToBeEnded();
      },
      ::testing::KilledBySignal(SIGINT), "^call 1 event 0\ncall 2 event 0\n$");
}

TEST(ConsoleModeWithoutHandler, ASignalStillRestoresTheTerminal) {
  if (IgnoredByTheParent(SIGTERM)) GTEST_SKIP() << "SIGTERM is ignored";
  ExpectEndWithTheTerminalRestored(
      nullptr, [] { kill(getpid(), SIGTERM); WaitToBeEnded(); }, ::testing::KilledBySignal(SIGTERM), "");
}

TEST(ConsoleModeWithoutHandler, ANormalEndRestoresTheTerminal) {
  ExpectEndWithTheTerminalRestored(nullptr, [] { std::exit(0); }, ::testing::ExitedWithCode(0), "");
}

TEST(ProcessServices, ThreadIdsAndProgramPath) {
  const DWORD Main = GetCurrentThreadId();
  EXPECT_EQ(Main, static_cast<DWORD>(getpid()));  // gtest runs tests on the main thread
  DWORD Other = Main;
  std::thread([&] { Other = GetCurrentThreadId(); }).join();
  EXPECT_NE(Other, Main);
  const std::string Path = ProgramPath();
  EXPECT_EQ(Path.substr(Path.rfind('/') + 1), "zavo_tests");
}

TEST(StandardStreams, AWriteToAReaderThatHasGoneFailsAndLeavesNoSignalBehind) {
  // SIGPIPE stays blocked after a write; a signal left pending would end the process as soon as
  // anything unblocked it. A fresh thread starts with the signal unblocked, as a program's do.
  int Pipe[2];
  ASSERT_EQ(pipe(Pipe), 0);
  close(Pipe[0]);
  {
    TFdSwap Swap(1, Pipe[1]);
    std::thread([] {
      sigset_t None;
      sigemptyset(&None);
      pthread_sigmask(SIG_SETMASK, &None, nullptr);
      for (int K = 0; K < 2; ++K) {
        DWORD N = 0;
        EXPECT_FALSE(WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "x", 1, &N, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(EPIPE));
        sigset_t Pending;
        sigpending(&Pending);
        EXPECT_FALSE(sigismember(&Pending, SIGPIPE)) << "after write " << K;
      }
    }).join();
  }
  close(Pipe[1]);
}

}  // namespace
