// A pseudo-terminal for the tests that put a port or a console on one.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/devices/Termios2.h"
#include "tests/LinePace.h"

/// How an echoing pty's master sends back what it receives: at once, or as a UART with a
/// loop-back plug would, at the rate and frame the slave's termios give.
enum TEchoPace { epInstant, epLineRate };

// A pseudo-terminal for the port. With Echo its master sends back what it receives, like a
// loop-back plug, and counts it; CloseMaster pulls the plug out for good.
class TPty {
public:
  explicit TPty(bool Echo = false, TEchoPace Pace = epInstant) {
    char Name[128];
    if (openpty(&FMaster, &FSlave, Name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    termios T;
    tcgetattr(FSlave, &T);
    cfmakeraw(&T);
    tcsetattr(FSlave, TCSANOW, &T);
    FPath = Name;
    fcntl(FMaster, F_SETFL, O_NONBLOCK);
    if (Echo && Pace == epLineRate) FEcho = std::thread([this] { PacedEchoLoop(); });
    else if (Echo) FEcho = std::thread([this] { EchoLoop(); });
  }
  ~TPty() {
    CloseMaster();
    close(FSlave);
  }
  void CloseMaster() {
    FStopping = true;
    if (FEcho.joinable()) FEcho.join();
    if (FMaster >= 0) close(FMaster);
    FMaster = -1;
  }
  const std::string& Path() const { return FPath; }
  /// Puts the slave in a cooked, echoing mode at 38400, as another program may leave it, so
  /// that a raw mode left behind shows; returns the termios as the kernel then holds it.
  termios Cook() const {
    termios T{};
    tcgetattr(FSlave, &T);
    T.c_lflag |= ICANON | ECHO | ISIG;
    T.c_iflag |= ICRNL;
    T.c_oflag |= OPOST;
    cfsetspeed(&T, B38400);
    if (tcsetattr(FSlave, TCSANOW, &T) != 0 || tcgetattr(FSlave, &T) != 0)
      throw std::runtime_error("tcsetattr");
    return T;
  }
  int Master() const { return FMaster; }
  int Slave() const { return FSlave; }
  /// Bytes the master received so far.
  long Echoed() const { return FEchoed; }

private:
  void EchoLoop() {
    char Buf[4096];
    while (!FStopping) {
      pollfd P{FMaster, POLLIN, 0};
      if (poll(&P, 1, 10) <= 0) continue;
      const ssize_t N = read(FMaster, Buf, sizeof Buf);
      if (N <= 0) continue;
      FEchoed += N;
      // The program may stop reading (blocked on its standard output, say): stay stoppable.
      for (ssize_t Done = 0; Done < N && !FStopping;) {
        const ssize_t W = write(FMaster, Buf + Done, static_cast<size_t>(N - Done));
        if (W > 0) Done += W;
        pollfd Out{FMaster, POLLOUT, 0};
        if (W < 0) poll(&Out, 1, 10);
      }
    }
  }

  /// Bytes per second of the line as the slave is set now: the rate through termios2, the frame
  /// from its termios (a pty keeps CS8 and no parity, but keeps CSTOPB).
  double LineRate() const {
    termios T{};
    unsigned Baud = 0;
    if (tcgetattr(FSlave, &T) != 0 || platform::Termios2GetSpeed(FSlave, &Baud) != 0) return 0;
    const tcflag_t Size = T.c_cflag & CSIZE;
    const unsigned Data = Size == CS5 ? 5 : Size == CS6 ? 6 : Size == CS7 ? 7 : 8;
    const unsigned Bits = 1 + Data + ((T.c_cflag & PARENB) ? 1 : 0) + ((T.c_cflag & CSTOPB) ? 2 : 1);
    return TLinePace::FrameRate(Baud, Bits);
  }
  // What comes in waits in a transmit queue of a UART's size and leaves at the line's rate,
  // read again at every step, so that a server's change of rate takes effect as on a real
  // port; a full queue stops the reads, and the writer behind the pty waits, as behind a UART.
  void PacedEchoLoop() {
    constexpr std::size_t QueueSize = 4096;
    TLinePace Line;
    char Buf[QueueSize];
    while (!FStopping) {
      Line.SetRate(LineRate());
      const int Wait = Line.WaitMs();
      pollfd P{FMaster, static_cast<short>(Line.Size() < QueueSize ? POLLIN : 0), 0};
      poll(&P, 1, Wait < 0 || Wait > 10 ? 10 : Wait);
      if (P.revents & POLLIN) {
        const ssize_t N = read(FMaster, Buf, QueueSize - Line.Size());
        if (N > 0) {
          FEchoed += N;
          Line.Add(Buf, static_cast<std::size_t>(N));
        }
      }
      const std::string Due = Line.Take();
      if (Due.empty()) continue;
      const ssize_t W = write(FMaster, Due.data(), Due.size());
      // A program that stops reading holds the line's bytes here, not in a lost overrun.
      Line.PutBack(Due.substr(W > 0 ? static_cast<std::size_t>(W) : 0));
    }
  }

  int FMaster = -1, FSlave = -1;
  std::string FPath;
  std::thread FEcho;
  std::atomic<bool> FStopping{false};
  std::atomic<long> FEchoed{0};
};

/// Writes Byte to the pty's master until destroyed: a line that never goes quiet.
class TPtyFeeder {
public:
  TPtyFeeder(const TPty& Pty, char Byte)
      : FFd(Pty.Master()), FThread([this, Byte] {
          const std::string Chunk(256, Byte);
          while (!FStop) {
            if (write(FFd, Chunk.data(), Chunk.size()) > 0) continue;
            pollfd P{FFd, POLLOUT, 0};
            poll(&P, 1, 10);
          }
        }) {}
  ~TPtyFeeder() {
    FStop = true;
    FThread.join();
  }

private:
  int FFd;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};
