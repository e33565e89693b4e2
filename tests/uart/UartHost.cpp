// The host end of ./dev uart: serves QEMU's socket chardevs. Each line socket sends back what
// arrives, like a loop-back plug at the far end of the emulated port; the control socket takes
// one command a line from the guest (tests/uart/uartctl.c) and answers each with one line.
//
//   zavo_uart_host --line NAME=PATH... --control PATH [--monitor PATH]
//   zavo_uart_host --pattern N      writes the N bytes that "feed" sends, for comparing
//
// Commands: ping | flush NAME | feed NAME N | gone NAME | back NAME | unplug ID
//   flush   drops what the line has not sent back yet, so that no case sees the last one's data
//   feed    sends N bytes (0, 1, ... 255, 0, ...) into the line, for a read test
//   gone    closes the line's connection and stops listening: the echo goes away mid-run
//   back    listens again and answers once QEMU has reconnected
//   unplug  has the QEMU monitor remove device ID (the USB adapter) at run time
// It prints "ready" once every socket listens, and ends when the control connection closes.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct TLine {
  std::string Name, Path;
  int Listen = -1, Conn = -1;
  std::string Pending;  // received or fed, not yet sent back
};

// A line always reads what QEMU sends: QEMU's USB serial adapter writes to its chardev with a
// blocking write that stalls the whole guest, so an echo that stopped reading while QEMU stops
// reading the echo would deadlock both. Past this much unsent data the echo drops bytes instead,
// as an overrun would. QEMU's adapter takes the guest's output far faster than it hands the
// guest its input, so a fill leaves much behind here: "flush" drops it between cases.
constexpr std::size_t MaxPending = 16 * 1024 * 1024;

long long NowMs() {
  timespec T;
  clock_gettime(CLOCK_MONOTONIC, &T);
  return T.tv_sec * 1000LL + T.tv_nsec / 1000000;
}

void Log(const char* Format, const std::string& What) {
  std::fprintf(stderr, "zavo_uart_host: ");
  std::fprintf(stderr, Format, What.c_str());
  std::fprintf(stderr, "\n");
}

sockaddr_un Address(const std::string& Path) {
  sockaddr_un A{};
  A.sun_family = AF_UNIX;
  std::snprintf(A.sun_path, sizeof A.sun_path, "%s", Path.c_str());
  return A;
}

int Listen(const std::string& Path) {
  unlink(Path.c_str());
  const int Fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un A = Address(Path);
  if (Fd < 0 || bind(Fd, reinterpret_cast<const sockaddr*>(&A), sizeof A) != 0 || listen(Fd, 2) != 0) {
    std::perror(Path.c_str());
    std::exit(2);
  }
  return Fd;
}

void Close(int& Fd) {
  if (Fd >= 0) close(Fd);
  Fd = -1;
}

bool WriteAll(int Fd, const std::string& Data) {
  for (std::size_t Done = 0; Done < Data.size();) {
    const ssize_t N = write(Fd, Data.data() + Done, Data.size() - Done);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) return false;
    Done += N;
  }
  return true;
}

std::string Pattern(std::size_t N) {
  std::string S(N, '\0');
  for (std::size_t I = 0; I < N; ++I) S[I] = static_cast<char>(I % 256);
  return S;
}

// Sends one command to the QEMU monitor and waits for its next prompt.
bool Monitor(const std::string& Path, const std::string& Command) {
  const int Fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un A = Address(Path);
  if (Fd < 0 || connect(Fd, reinterpret_cast<const sockaddr*>(&A), sizeof A) != 0) {
    if (Fd >= 0) close(Fd);
    return false;
  }
  std::string Seen;
  bool Sent = false;
  const long long Deadline = NowMs() + 5000;
  while (NowMs() < Deadline) {
    pollfd P{Fd, POLLIN, 0};
    if (poll(&P, 1, 100) <= 0) continue;
    char Buf[1024];
    const ssize_t N = read(Fd, Buf, sizeof Buf);
    if (N <= 0) break;
    Seen.append(Buf, N);
    if (Seen.find("(qemu) ") == std::string::npos) continue;
    if (Sent) {
      close(Fd);
      return true;
    }
    Seen.clear();
    Sent = WriteAll(Fd, Command + "\n");
  }
  close(Fd);
  return false;
}

}  // namespace

int main(int Argc, char** Argv) {
  std::vector<TLine> Lines;
  std::string ControlPath, MonitorPath;
  for (int I = 1; I < Argc; ++I) {
    const std::string A = Argv[I];
    if (A == "--pattern" && I + 1 < Argc) {
      const std::string S = Pattern(std::strtoul(Argv[++I], nullptr, 10));
      return WriteAll(1, S) ? 0 : 1;
    } else if (A == "--line" && I + 1 < Argc) {
      const std::string NameAndPath = Argv[++I];
      const auto Eq = NameAndPath.find('=');
      if (Eq == std::string::npos) break;
      TLine L;
      L.Name = NameAndPath.substr(0, Eq);
      L.Path = NameAndPath.substr(Eq + 1);
      Lines.push_back(L);
    } else if (A == "--control" && I + 1 < Argc) {
      ControlPath = Argv[++I];
    } else if (A == "--monitor" && I + 1 < Argc) {
      MonitorPath = Argv[++I];
    } else {
      ControlPath.clear();
      break;
    }
  }
  if (ControlPath.empty()) {
    std::fprintf(stderr, "usage: zavo_uart_host --line NAME=PATH... --control PATH [--monitor PATH]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  for (TLine& L : Lines) L.Listen = Listen(L.Path);
  int ControlListen = Listen(ControlPath), Control = -1;
  std::string Command;
  TLine* Returning = nullptr;  // a "back" waiting for QEMU to reconnect
  long long ReturnDeadline = 0;
  std::printf("ready\n");
  std::fflush(stdout);

  auto Answer = [&Control](const std::string& Text) {
    if (Control >= 0) WriteAll(Control, Text + "\n");
  };
  auto Find = [&Lines](const std::string& Name) -> TLine* {
    for (TLine& L : Lines)
      if (L.Name == Name) return &L;
    return nullptr;
  };
  auto Run = [&](const std::string& Text) {
    char Verb[32] = "", Name[64] = "";
    unsigned long Count = 0;
    std::sscanf(Text.c_str(), "%31s %63s %lu", Verb, Name, &Count);
    const std::string V = Verb;
    TLine* L = Find(Name);
    Log("command: %s", Text);
    if (V == "ping") return Answer("ok");
    if (V == "unplug")
      return Answer(!MonitorPath.empty() && Monitor(MonitorPath, "device_del " + std::string(Name))
                        ? "ok" : "err monitor");
    if (!L) return Answer("err no line " + std::string(Name));
    if (V == "flush") {
      L->Pending.clear();
      return Answer("ok");
    }
    if (V == "feed") {
      if (L->Conn < 0) return Answer("err not connected");
      L->Pending += Pattern(Count);
      return Answer("ok");
    }
    if (V == "gone") {
      Close(L->Conn);
      Close(L->Listen);
      unlink(L->Path.c_str());
      L->Pending.clear();
      return Answer("ok");
    }
    if (V == "back") {
      if (L->Listen < 0) L->Listen = Listen(L->Path);
      if (L->Conn >= 0) return Answer("ok");
      Returning = L;
      ReturnDeadline = NowMs() + 10000;
      return;
    }
    Answer("err unknown command");
  };

  for (;;) {
    std::vector<pollfd> P;
    std::vector<int*> Which;
    auto Watch = [&](int& Fd, short Events) {
      if (Fd < 0) return;
      P.push_back({Fd, Events, 0});
      Which.push_back(&Fd);
    };
    for (TLine& L : Lines) {
      Watch(L.Listen, POLLIN);
      Watch(L.Conn, L.Pending.empty() ? POLLIN : POLLIN | POLLOUT);
    }
    Watch(ControlListen, POLLIN);
    Watch(Control, POLLIN);
    if (poll(P.data(), P.size(), 100) < 0 && errno != EINTR) return 2;

    for (std::size_t I = 0; I < P.size(); ++I) {
      if (!P[I].revents) continue;
      int* Fd = Which[I];
      if (*Fd != P[I].fd) continue;  // closed or replaced by an earlier event of this round
      if (Fd == &ControlListen) {
        Close(Control);
        Control = accept4(ControlListen, nullptr, nullptr, SOCK_CLOEXEC);
        continue;
      }
      if (Fd == &Control) {
        char Buf[256];
        const ssize_t N = read(Control, Buf, sizeof Buf);
        if (N <= 0) {
          Log("%scontrol connection closed: the guest is gone", "");
          return 0;
        }
        Command.append(Buf, N);
        for (std::size_t End; (End = Command.find('\n')) != std::string::npos;) {
          std::string Text = Command.substr(0, End);
          Command.erase(0, End + 1);
          while (!Text.empty() && (Text.back() == '\r' || Text.back() == ' ')) Text.pop_back();
          if (!Text.empty()) Run(Text);
        }
        continue;
      }
      for (TLine& L : Lines) {
        if (Fd == &L.Listen) {
          // Non-blocking: a write larger than the socket's room must not wait for QEMU, which
          // may itself be waiting to write to this process.
          const int New = accept4(L.Listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (New < 0) break;
          // Little room in the socket, so that little is beyond the reach of "flush".
          const int Room = 16 * 1024;
          setsockopt(New, SOL_SOCKET, SO_SNDBUF, &Room, sizeof Room);
          Close(L.Conn);
          L.Conn = New;
          L.Pending.clear();
          Log("%s connected", L.Name);
          if (Returning == &L) {
            Returning = nullptr;
            Answer("ok");
          }
        } else if (Fd == &L.Conn) {
          if (P[I].revents & POLLOUT) {
            const ssize_t N = write(L.Conn, L.Pending.data(), L.Pending.size());
            if (N > 0) L.Pending.erase(0, N);
          }
          if (P[I].revents & (POLLIN | POLLHUP | POLLERR)) {
            char Buf[16384];
            const ssize_t N = read(L.Conn, Buf, sizeof Buf);
            if (N > 0) {
              if (L.Pending.size() < MaxPending)
                L.Pending.append(Buf, N);
              else
                Log("%s: echo overrun, bytes dropped", L.Name);
            } else if (N == 0 || errno != EAGAIN) {
              Log("%s disconnected", L.Name);
              Close(L.Conn);
              L.Pending.clear();
            }
          }
        }
        if (Fd == &L.Listen || Fd == &L.Conn) break;
      }
    }
    if (Returning && NowMs() > ReturnDeadline) {
      Returning = nullptr;
      Answer("err no reconnect");
    }
  }
}
