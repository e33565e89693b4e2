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

// A pseudo-terminal for the port. With Echo its master sends back what it receives, like a
// loop-back plug, and counts it; CloseMaster pulls the plug out for good.
class TPty {
public:
  explicit TPty(bool Echo = false) {
    char Name[128];
    if (openpty(&FMaster, &FSlave, Name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    termios T;
    tcgetattr(FSlave, &T);
    cfmakeraw(&T);
    tcsetattr(FSlave, TCSANOW, &T);
    FPath = Name;
    fcntl(FMaster, F_SETFL, O_NONBLOCK);
    if (Echo) FEcho = std::thread([this] { EchoLoop(); });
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
