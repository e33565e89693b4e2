/*
 * Test fixtures for network serial devices. They read a pty's line settings, start pyserial's RFC
 * 2217 server and wait for the port it reports, and provide a nonblocking TCP client plus two
 * in-process listeners. TSilentServer and TScriptedRfc2217Server each run one background thread
 * that polls the listener and the read end of a wake pipe; each destructor writes a byte to the
 * pipe, joins the thread, then closes every descriptor. The scripted server parses Telnet and com
 * port subnegotiations per connection. Every write it sends to the client happens under FLock, so
 * Inject and Tell from the test thread never interleave with Serve's own output.
 */
#include "RemoteServers-posix.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "platform/devices/Termios2.h"
#include "tests/LinePace.h"

namespace {

constexpr const char* PythonPath = "/usr/bin/python3";
// How long TPortManager waits for the server's PORT line before it stops the child and throws.
constexpr int ReadyTimeoutMs = 10000;

using TClock = std::chrono::steady_clock;

// Whole milliseconds since Start, truncated, for bounding wait loops.
int MillisecondsSince(TClock::time_point Start) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - Start).count());
}

// Runs Command through the shell with all output discarded; true only when std::system reports
// status 0.
bool Quietly(const std::string& Command) { return std::system((Command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

// Both reads use the slave the test holds open, so they see what the server last set. Any failure
// throws with errno set.
TPtyLine TPtyEcho::Termios() const {
  termios T{};
  if (tcgetattr(FPty.Slave(), &T) != 0) FailWithSystemError("tcgetattr " + Path());
  TPtyLine Line;
  // Termios2GetSpeed returns its error instead of setting errno, so it is copied into errno for
  // FailWithSystemError.
  if (const int Error = platform::Termios2GetSpeed(FPty.Slave(), &Line.Baud)) {
    errno = Error;
    FailWithSystemError("termios2 speed of " + Path());
  }
  switch (T.c_cflag & CSIZE) {
    case CS5: Line.DataBits = 5; break;
    case CS6: Line.DataBits = 6; break;
    case CS7: Line.DataBits = 7; break;
    // CS8 and any unexpected CSIZE value both read as 8.
    default: Line.DataBits = 8; break;
  }
  Line.Parity = (T.c_cflag & PARENB) != 0;
  Line.OddParity = (T.c_cflag & PARODD) != 0;
  Line.StickParity = (T.c_cflag & CMSPAR) != 0;
  Line.TwoStopBits = (T.c_cflag & CSTOPB) != 0;
  Line.RtsCts = (T.c_cflag & CRTSCTS) != 0;
  // True only when both IXON and IXOFF are set; either one alone reads as false.
  Line.XonXoff = (T.c_iflag & IXON) && (T.c_iflag & IXOFF);
  return Line;
}

bool PyserialInstalled() {
  // The access check comes first, so a missing interpreter is reported without spawning a shell.
  // The import succeeds only when pyserial has its RFC 2217 module.
  return access(PythonPath, X_OK) == 0 && Quietly(std::string(PythonPath) + " -c 'import serial.rfc2217'");
}

TPortManager::TPortManager(const std::string& DevicePath) {
  FProcess = std::make_unique<TServerProcess>(std::vector<std::string>{
      PythonPath, std::string(ZAVO_SOURCE_DIR) + "/tests/remote/rfc2217_server.py", DevicePath, "0"});
  const auto Start = TClock::now();
  // It binds port 0 itself, so no port can be lost to a race; it says which it got.
  while (MillisecondsSince(Start) < ReadyTimeoutMs) {
    const std::string Out = FProcess->Out();
    const auto Line = Out.find("PORT ");
    // The number is taken only once a newline follows "PORT ", so a partly written line is never
    // parsed. For example, "PORT 40123\n" gives 40123, read by atoi from five bytes past the
    // match.
    if (Line != std::string::npos && Out.find('\n', Line) != std::string::npos) {
      FPort = std::atoi(Out.c_str() + Line + 5);
      return;
    }
    // A child that exits early ends the wait at once, and its standard error goes into the
    // exception.
    if (!FProcess->Running()) break;
    usleep(10000);
  }
  // Standard error is captured before Stop so the message keeps what the child printed.
  const std::string Err = FProcess->Err();
  FProcess->Stop();
  throw std::runtime_error("rfc2217_server.py did not listen: " + Err);
}

TTcpClient::TTcpClient(int Port, int TimeoutMs) {
  // The connect is nonblocking so that poll can enforce TimeoutMs. The socket stays nonblocking
  // afterwards, which is why Send and the receive methods handle EAGAIN.
  FFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (FFd < 0) FailWithSystemError("socket");
  const sockaddr_in Address = remote::Loopback(Port);
  const std::string Where = "connect 127.0.0.1:" + std::to_string(Port);
  // EINPROGRESS means the connect is pending. Any other error closes the socket and throws, with
  // errno saved across close.
  if (connect(FFd, reinterpret_cast<const sockaddr*>(&Address), sizeof Address) != 0) {
    if (errno != EINPROGRESS) {
      const int Error = errno;
      close(FFd);
      errno = Error;
      FailWithSystemError(Where);
    }
    pollfd P{FFd, POLLOUT, 0};
    int Error = 0;
    socklen_t Size = sizeof Error;
    // A poll timeout (0) or failure (-1) both become ETIMEDOUT. Otherwise SO_ERROR holds the
    // connect's result, such as ECONNREFUSED for RefusingPort.
    if (poll(&P, 1, TimeoutMs) != 1) Error = ETIMEDOUT;
    else getsockopt(FFd, SOL_SOCKET, SO_ERROR, &Error, &Size);
    if (Error != 0) {
      close(FFd);
      errno = Error;
      FailWithSystemError(Where);
    }
  }
  const int One = 1;
  // Small writes such as single bytes or Telnet commands go out at once; a failure here is
  // ignored.
  setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
}

TTcpClient::~TTcpClient() {
  if (FFd >= 0) close(FFd);
}

// MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE. EAGAIN and EINTR
// wait up to 100 ms for room and retry, while a zero return or any other error marks the client
// closed.
bool TTcpClient::Send(const std::string& Data) {
  for (std::size_t Done = 0; Done < Data.size();) {
    const ssize_t N = send(FFd, Data.data() + Done, Data.size() - Done, MSG_NOSIGNAL);
    if (N > 0) {
      Done += static_cast<std::size_t>(N);
      continue;
    }
    if (N < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd P{FFd, POLLOUT, 0};
      poll(&P, 1, 100);
      continue;
    }
    FClosed = true;
    return false;
  }
  return true;
}

// TimeoutMs is an idle limit that restarts with every arrival, so the call can run longer than
// TimeoutMs while data keeps coming.
std::string TTcpClient::ReceiveFor(int TimeoutMs) {
  std::string Got;
  char Buf[4096];
  while (!FClosed) {
    pollfd P{FFd, POLLIN, 0};
    if (poll(&P, 1, TimeoutMs) <= 0) break;
    const ssize_t N = recv(FFd, Buf, sizeof Buf, 0);
    if (N > 0) Got.append(Buf, static_cast<std::size_t>(N));
    else if (N == 0 || (errno != EAGAIN && errno != EINTR)) FClosed = true;
  }
  return Got;
}

// Unlike ReceiveFor, TimeoutMs bounds the whole call: Left shrinks on each pass, and an empty poll
// just loops until Left reaches 0. The result can exceed Size, because each recv takes up to 4096
// bytes.
std::string TTcpClient::ReceiveAtLeast(std::size_t Size, int TimeoutMs) {
  std::string Got;
  const auto Start = TClock::now();
  while (Got.size() < Size && !FClosed) {
    const int Left = TimeoutMs - MillisecondsSince(Start);
    if (Left <= 0) break;
    pollfd P{FFd, POLLIN, 0};
    if (poll(&P, 1, Left) <= 0) continue;
    char Buf[4096];
    const ssize_t N = recv(FFd, Buf, sizeof Buf, 0);
    if (N > 0) Got.append(Buf, static_cast<std::size_t>(N));
    else if (N == 0 || (errno != EAGAIN && errno != EINTR)) FClosed = true;
  }
  return Got;
}

TSilentServer::TSilentServer() {
  FListener = remote::BindFreePort(FPort);
  // The pipe is only the destructor's wake channel.
  if (listen(FListener, 16) != 0 || pipe2(FWake, O_CLOEXEC) != 0) {
    close(FListener);
    FailWithSystemError("listen 127.0.0.1:" + std::to_string(FPort));
  }
  // Accepted descriptors are never read or written, only kept in Held and closed when the thread
  // ends. Clients therefore see an open, silent connection until the server is destroyed.
  FThread = std::thread([this] {
    std::vector<int> Held;
    for (;;) {
      pollfd P[2] = {{FListener, POLLIN, 0}, {FWake[0], POLLIN, 0}};
      if (poll(P, 2, -1) < 0 && errno != EINTR) break;
      // Any event on the wake pipe ends the loop, and it is checked before a pending connection is
      // accepted.
      if (P[1].revents) break;
      if (!(P[0].revents & POLLIN)) continue;
      const int Fd = accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
      if (Fd < 0) continue;
      Held.push_back(Fd);
      ++FAccepted;
    }
    for (int Fd : Held) close(Fd);
  });
}

TSilentServer::~TSilentServer() {
  (void)!write(FWake[1], "x", 1);
  FThread.join();
  close(FListener);
  close(FWake[0]);
  close(FWake[1]);
}

// The port was free when chosen and nothing listens on it, so a connect there is refused.
int RefusingPort() { return remote::FreePort(); }

namespace {

// Telnet command bytes, and 44, the COM-PORT-OPTION number.
constexpr std::uint8_t TnIac = 255, TnDont = 254, TnDo = 253, TnWont = 252, TnWill = 251,
                       TnSb = 250, TnSe = 240, TnComPort = 44;

/// Data as a Telnet stream carries it: every 0xFF doubled.
std::string TelnetData(const std::string& Data) {
  std::string Out;
  for (char C : Data) {
    Out += C;
    if (static_cast<std::uint8_t>(C) == TnIac) Out += C;
  }
  return Out;
}

// Same retry rule as TTcpClient::Send, for a raw descriptor; false once the peer is gone.
bool WriteAll(int Fd, const std::string& Bytes) {
  for (std::size_t Done = 0; Done < Bytes.size();) {
    const ssize_t N = send(Fd, Bytes.data() + Done, Bytes.size() - Done, MSG_NOSIGNAL);
    if (N > 0) {
      Done += static_cast<std::size_t>(N);
    } else if (N < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd P{Fd, POLLOUT, 0};
      poll(&P, 1, 100);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

TScriptedRfc2217Server::TScriptedRfc2217Server(TScriptedKnobs Knobs) : FKnobs(std::move(Knobs)) {
  FListener = remote::BindFreePort(FPort);
  if (listen(FListener, 4) != 0 || pipe2(FWake, O_CLOEXEC) != 0) {
    close(FListener);
    FailWithSystemError("listen 127.0.0.1:" + std::to_string(FPort));
  }
  // Clients are served one at a time: the next accept happens only after Serve returns. Until
  // then, a second client waits in the backlog of 4.
  FThread = std::thread([this] {
    for (;;) {
      pollfd P[2] = {{FListener, POLLIN, 0}, {FWake[0], POLLIN, 0}};
      if (poll(P, 2, -1) < 0 && errno != EINTR) return;
      if (P[1].revents) return;
      if (!(P[0].revents & POLLIN)) continue;
      const int Fd = accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
      if (Fd < 0) continue;
      FClient = Fd;
      Serve(Fd);
      {
        std::lock_guard<std::mutex> Guard(FLock);
        // FClient is reset under FLock before close, so Inject or Tell holding the lock never
        // writes to a closed descriptor.
        FClient = -1;
      }
      close(Fd);
    }
  });
}

TScriptedRfc2217Server::~TScriptedRfc2217Server() {
  (void)!write(FWake[1], "x", 1);
  FThread.join();
  close(FListener);
  close(FWake[0]);
  close(FWake[1]);
}

bool TScriptedRfc2217Server::Inject(const std::string& Data) {
  std::lock_guard<std::mutex> Guard(FLock);
  return FClient >= 0 && WriteAll(FClient, TelnetData(Data));
}

// Server codes are client codes plus 100. For example, Tell(6, 0x10) sends IAC SB 44 106 0x10 IAC
// SE, with the value byte escaped.
bool TScriptedRfc2217Server::Tell(std::uint8_t Command, std::uint8_t Value) {
  const std::string Out = {static_cast<char>(TnIac), static_cast<char>(TnSb), static_cast<char>(TnComPort),
                           static_cast<char>(Command + 100)};
  std::lock_guard<std::mutex> Guard(FLock);
  return FClient >= 0 && WriteAll(FClient, Out + TelnetData(std::string(1, static_cast<char>(Value))) +
                                               std::string{static_cast<char>(TnIac), static_cast<char>(TnSe)});
}

std::vector<std::uint32_t> TScriptedRfc2217Server::RatesAsked() const {
  std::lock_guard<std::mutex> Guard(FLock);
  return FRatesAsked;
}

void TScriptedRfc2217Server::Serve(int Fd) {
  // The parser state lives across recv calls, so a command split between two reads still parses.
  enum { psData, psIac, psOption, psSub, psSubIac } State = psData;
  std::uint8_t Verb = 0;
  std::string Sub;
  std::uint32_t Rate = 115200;
  // Index 2 is the data size (8), 3 the parity (1), 4 the stop size (1) and 5 the control (1);
  // every other entry starts at 0.
  std::uint8_t Values[13] = {0, 0, 8, 1, 1, 1};  // what it runs, by command code
  std::uint8_t Modem = 0;  // the modem inputs, with LoopbackLines
  bool BreakOn = false;    // with LoopbackBreaks
  const auto Answer = [&](std::uint8_t Command, const std::string& Value) {
    std::string Out;
    if (const auto Before = FKnobs.DataBefore.find(Command); Before != FKnobs.DataBefore.end())
      Out = TelnetData(Before->second);
    Out += {static_cast<char>(TnIac), static_cast<char>(TnSb), static_cast<char>(TnComPort),
            static_cast<char>(Command + 100)};
    Out += TelnetData(Value);
    Out += {static_cast<char>(TnIac), static_cast<char>(TnSe)};
    return Out;
  };
  const auto Option = [](std::uint8_t V, std::uint8_t O) {
    return std::string{static_cast<char>(TnIac), static_cast<char>(V), static_cast<char>(O)};
  };
  // The client gets DO COM-PORT and the text, then the return closes the connection without
  // reading it.
  if (!FKnobs.TurnAway.empty()) {
    std::lock_guard<std::mutex> Guard(FLock);
    WriteAll(Fd, Option(TnDo, TnComPort) + TelnetData(FKnobs.TurnAway));
    return;
  }
  // With PacedEcho or DribbleMs the echo waits in a UART's transmit queue and leaves at the
  // line's pace; while the queue is full the connection is not read, so the client's data
  // backs up in TCP as in front of a real server's port.
  constexpr std::size_t QueueSize = 4096;
  const bool Paced = FKnobs.PacedEcho || FKnobs.DribbleMs > 0;
  TLinePace Line;
  // Bits per frame are 1 start bit, plus the data size, plus a parity bit when parity is above 1
  // (1 is none), plus the stop bits (2 means 2, 3 means 1.5). So 9600 8N1 gives FrameRate(9600,
  // 10), and DribbleMs 2 gives 500 bytes a second.
  const auto LineRate = [&] {
    if (FKnobs.DribbleMs > 0) return 1000.0 / FKnobs.DribbleMs;
    const double Stop = Values[4] == 2 ? 2 : Values[4] == 3 ? 1.5 : 1;
    return TLinePace::FrameRate(Rate, 1 + Values[2] + (Values[3] > 1 ? 1 : 0) + Stop);
  };
  char Buf[4096];
  for (;;) {
    // Frozen, it blocks on the wake pipe alone, leaving the socket unread but open until the
    // thread returns.
    if (FKnobs.FreezeAfter >= 0 && FEchoed >= FKnobs.FreezeAfter) {
      pollfd W{FWake[0], POLLIN, 0};
      while (poll(&W, 1, -1) < 0 && errno == EINTR) {
      }
      return;
    }
    // Recomputed on every pass because SET-BAUDRATE, -DATASIZE, -PARITY or -STOPSIZE may have
    // changed since the last one.
    if (Paced) Line.SetRate(LineRate());
    const int PaceWait = Paced ? Line.WaitMs() : -1;
    const bool Full = Paced && Line.Size() >= QueueSize;
    // With the queue full, no socket events are asked for, so client data is left unread and backs
    // up in TCP.
    pollfd P[2] = {{Fd, static_cast<short>(Full ? 0 : POLLIN), 0}, {FWake[0], POLLIN, 0}};
    // The poll waits for the pace delay when PaceWait is 0 or more, else the CTS clock period when
    // that is set, else indefinitely.
    const int Ready = poll(P, 2, PaceWait >= 0 ? PaceWait : FKnobs.CtsClockMs > 0 ? FKnobs.CtsClockMs : -1);
    if (Ready < 0 && errno != EINTR) return;
    if (P[1].revents) return;
    // Due echo is drained after every wake, whatever caused it.
    if (Paced) {
      const std::string Due = Line.Take();
      FEchoed += static_cast<long>(Due.size());
      std::lock_guard<std::mutex> Guard(FLock);
      if (!Due.empty() && !WriteAll(Fd, TelnetData(Due))) return;
    }
    // A timeout that came from the pace wait only releases echo; it is not a CTS tick.
    if (Ready == 0 && PaceWait >= 0) continue;
    if (Ready == 0) {  // the clock's tick: CTS turns over, and the delta says so
      Modem ^= 0x10;
      std::lock_guard<std::mutex> Guard(FLock);
      if (!WriteAll(Fd, Answer(7, std::string(1, static_cast<char>(Modem | 0x01))))) return;
      continue;
    }
    if (!(P[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    // Reads only as much as the queue has room for, and at least 1 byte; for example, a queue
    // holding 4000 bytes allows 96.
    const std::size_t Room = Paced ? std::max<std::size_t>(1, QueueSize - std::min(QueueSize, Line.Size())) : sizeof Buf;
    const ssize_t N = recv(Fd, Buf, std::min(Room, sizeof Buf), 0);
    if (N <= 0) {
      if (N < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      return;
    }
    std::string Out, Echo;
    bool Close = false;
    for (ssize_t K = 0; K < N && !Close; ++K) {
      const std::uint8_t B = static_cast<std::uint8_t>(Buf[K]);
      switch (State) {
        case psData:
          if (B == TnIac) {
            State = psIac;
          } else {
            Echo += static_cast<char>(B);
          }
          break;
        case psIac:
          if (B == TnIac) {
            Echo += static_cast<char>(B);
            State = psData;
          } else if (B >= TnWill && B <= TnDont) {
            Verb = B;
            State = psOption;
          } else if (B == TnSb) {
            Sub.clear();
            State = psSub;
          } else {
            // Any other command, such as NOP, is skipped.
            State = psData;
          }
          break;
        case psOption:
          // Agrees to the client's BINARY, SGA and COM-PORT; it is the server, so never does
          // COM-PORT itself.
          if (Verb == TnWill) {
            Out += Option(TnDo, B);
            if (B == TnComPort && FKnobs.ModemState >= 0)
              Out += Answer(7, std::string(1, static_cast<char>(FKnobs.ModemState)));
          } else if (Verb == TnDo) {
            // DO COM-PORT is refused with WONT; every other DO is accepted with WILL, and WONT or
            // DONT get no reply.
            Out += Option(B == TnComPort ? TnWont : TnWill, B);
          }
          State = psData;
          break;
        case psSub:
          if (B == TnIac) State = psSubIac;
          else Sub += static_cast<char>(B);
          break;
        case psSubIac:
          // A doubled IAC inside a subnegotiation is a literal 0xFF.
          if (B == TnIac) {
            Sub += static_cast<char>(B);
            State = psSub;
            break;
          }
          State = psData;
          // Only a complete COM-PORT subnegotiation with a command byte is acted on; anything else
          // is dropped.
          if (B != TnSe || Sub.size() < 2 || static_cast<std::uint8_t>(Sub[0]) != TnComPort) break;
          {
            const std::uint8_t Command = static_cast<std::uint8_t>(Sub[1]);
            const std::string Value = Sub.substr(2);
            // The rate arrives big-endian: 00 01 E2 40 is 123456. It is recorded even when
            // unanswered, and 0 is a query that keeps the current Rate.
            if (Command == 1 && Value.size() == 4) {
              std::uint32_t Asked = 0;
              for (char C : Value) Asked = Asked << 8 | static_cast<std::uint8_t>(C);
              {
                std::lock_guard<std::mutex> Guard(FLock);
                FRatesAsked.push_back(Asked);
              }
              if (Asked != 0) Rate = FKnobs.Rate ? FKnobs.Rate(Asked) : Asked;
              if (FKnobs.Unanswered.count(Command)) break;
              std::string Running;
              for (int Shift = 24; Shift >= 0; Shift -= 8)
                Running += static_cast<char>(Rate >> Shift & 0xFF);
              // Keeps the last RateAnswerBytes bytes, capped at 4; with 2, 00 01 E2 40 is answered
              // as E2 40.
              Out += Answer(Command, Running.substr(4 - std::min<std::size_t>(4, FKnobs.RateAnswerBytes)));
            } else if (Command >= 2 && Command <= 12 && Value.size() == 1) {
              if (FKnobs.Unanswered.count(Command)) break;
              const std::uint8_t V = static_cast<std::uint8_t>(Value[0]);
              // Echo from this read counts too, so lines can be lost within the very read that
              // brings the first data.
              const bool DataCame = FEchoed + static_cast<long>(Echo.size()) > 0;
              if (Command == 5 && V >= 7 && V <= 12 &&
                  (FKnobs.NoModemLines || (FKnobs.LinesLostWithData && DataCame)))
                break;
              // 0 asks what runs (for SET-CONTROL, the flow control); anything else sets it.
              if (Command <= 4 || (Command == 5 && V <= 3)) {
                if (V != 0) Values[Command] = V;
                Out += Answer(Command, std::string(1, static_cast<char>(Values[Command])));
              } else {
                Out += Answer(Command, Value);
                if (Command == 5 && FKnobs.LoopbackBreaks && (V == 5 || V == 6)) {
                  // Only an off that follows an on reports NOTIFY-LINESTATE with the break bit
                  // 0x10.
                  if (V == 6 && BreakOn) Out += Answer(6, std::string(1, '\x10'));
                  BreakOn = V == 5;
                }
                if (Command == 5 && FKnobs.LoopbackLines && V >= 8 && V <= 12 && V != 10) {
                  // CTS 0x10 follows RTS; DSR 0x20 and DCD 0x80 follow DTR; deltas 0x01, 0x02, 0x08.
                  const std::uint8_t Before = Modem;
                  // Worked case: from 0, V 8 sets Modem to 0xA0, Changed is 0xA0, Deltas is 0x0A,
                  // and 0xAA is sent.
                  if (V == 8) Modem |= 0xA0;
                  if (V == 9) Modem &= ~0xA0;
                  if (V == 11) Modem |= 0x10;
                  if (V == 12) Modem &= ~0x10;
                  const std::uint8_t Changed = Before ^ Modem;
                  const std::uint8_t Deltas = (Changed & 0x10 ? 0x01 : 0) |
                                              (Changed & 0x20 ? 0x02 : 0) | (Changed & 0x80 ? 0x08 : 0);
                  if (Changed) Out += Answer(7, std::string(1, static_cast<char>(Modem | Deltas)));
                }
              }
            }
          }
          break;
      }
    }
    // Trims this read's echo so the total echoed is exactly CloseAfter. For example, with 10
    // already echoed, CloseAfter 12 and 5 new bytes, 2 are kept.
    if (FKnobs.CloseAfter >= 0 && FEchoed + static_cast<long>(Echo.size()) >= FKnobs.CloseAfter) {
      Echo.resize(static_cast<std::size_t>(std::max(0L, FKnobs.CloseAfter - FEchoed)));
      Close = true;
    }
    // Paced echo goes into the queue and is counted in FEchoed only when Take releases it.
    if (Paced) {
      Line.Add(Echo.data(), Echo.size());
      Echo.clear();
    }
    FEchoed += static_cast<long>(Echo.size());
    {
      std::lock_guard<std::mutex> Guard(FLock);
      // Negotiation replies and answers from this read go out ahead of its echo, in one write.
      if (!WriteAll(Fd, Out + TelnetData(Echo))) return;
    }
    if (Close) {
      // Silent for a while first, as a server killed a moment after its last byte.
      pollfd W{FWake[0], POLLIN, 0};
      // The wait ends early if the wake pipe is signalled, so the destructor is not held up.
      if (FKnobs.CloseDelayMs > 0) poll(&W, 1, FKnobs.CloseDelayMs);
      return;
    }
  }
}
