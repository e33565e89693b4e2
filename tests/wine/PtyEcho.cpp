// Runs a command beside a pseudo-terminal that sends back whatever reaches it, like a loop-back
// plug: the Windows build's tests under Wine reach it as a COM port.
//
//   zavo_pty_echo [--no-echo] -- COMMAND [ARGS...]
//
// Every "{}" in the arguments becomes the terminal's path. The exit status is the command's.
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

int main(int Argc, char** Argv) {
  bool Echo = true;
  int First = 1;
  for (; First < Argc && std::strcmp(Argv[First], "--") != 0; ++First)
    if (std::strcmp(Argv[First], "--no-echo") == 0) Echo = false;
  if (First + 1 >= Argc) {
    std::fprintf(stderr, "usage: zavo_pty_echo [--no-echo] -- COMMAND [ARGS...]\n");
    return 2;
  }
  int Master = -1, Slave = -1;
  char Name[128];
  if (openpty(&Master, &Slave, Name, nullptr, nullptr) != 0) {
    std::perror("openpty");
    return 2;
  }
  termios T;
  tcgetattr(Slave, &T);
  cfmakeraw(&T);
  tcsetattr(Slave, TCSANOW, &T);

  std::vector<std::string> Args;
  for (int I = First + 1; I < Argc; ++I) {
    std::string A = Argv[I];
    for (std::size_t At; (At = A.find("{}")) != std::string::npos;) A.replace(At, 2, Name);
    Args.push_back(A);
  }
  std::vector<char*> Exec;
  for (auto& A : Args) Exec.push_back(A.data());
  Exec.push_back(nullptr);

  // The slave stays open here too, so that the master never sees a hang-up between the
  // command's opens and closes of the terminal.
  std::atomic<bool> Stopping{false};
  std::thread Echoer([&] {
    char Buf[4096];
    while (!Stopping) {
      pollfd P{Master, POLLIN, 0};
      if (poll(&P, 1, 20) <= 0) continue;
      const ssize_t N = read(Master, Buf, sizeof Buf);
      if (N <= 0 || !Echo) continue;
      for (ssize_t Done = 0; Done < N;) {
        const ssize_t W = write(Master, Buf + Done, static_cast<size_t>(N - Done));
        if (W > 0) Done += W;
      }
    }
  });
  const pid_t Pid = fork();
  if (Pid == 0) {
    close(Master);
    close(Slave);
    execvp(Exec[0], Exec.data());
    std::perror(Exec[0]);
    _exit(127);
  }
  int Status = 0;
  while (Pid > 0 && waitpid(Pid, &Status, 0) < 0) {
  }
  Stopping = true;
  Echoer.join();
  close(Master);
  close(Slave);
  if (Pid < 0) return 2;
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
}
