// A copier between pty masters: a far end that reflects, or a null-modem cable between two ptys,
// that can drop or change one chosen byte on its way.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

/// What an echo or a bridge does to the byte at Index of what passes it (-1: nothing).
struct TMischief {
  long DropIndex = -1;
  long FlipIndex = -1;
};

/// Copies what arrives on From to To, byte Index dropped or inverted as Mischief says, after
/// DelayMs; To -1 takes it and passes it nowhere (a line that ends open). Stops when destroyed.
class TRelay {
public:
  TRelay(int From, int To, TMischief Mischief = {}, int DelayMs = 0)
      : FThread([=, this] { Loop(From, {To}, Mischief, DelayMs); }) {}
  /// Copies to two masters at once: a line split to two receivers.
  TRelay(int From, int To, int AlsoTo) : FThread([=, this] { Loop(From, {To, AlsoTo}, {}, 0); }) {}
  ~TRelay() {
    FStop = true;
    FThread.join();
  }
  TRelay(const TRelay&) = delete;
  TRelay& operator=(const TRelay&) = delete;
  long Passed() const { return FPassed; }

private:
  void Loop(int From, std::vector<int> Tos, TMischief Mischief, int DelayMs) {
    char Buf[4096];
    long Index = 0;
    while (!FStop) {
      pollfd P{From, POLLIN, 0};
      if (poll(&P, 1, 10) <= 0) continue;
      const ssize_t N = read(From, Buf, sizeof Buf);
      if (N <= 0) continue;
      std::string Out;
      for (ssize_t I = 0; I < N; ++I, ++Index) {
        if (Index == Mischief.DropIndex) continue;
        Out += Index == Mischief.FlipIndex ? static_cast<char>(~Buf[I]) : Buf[I];
      }
      if (DelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(DelayMs));
      for (const int To : Tos)
        for (std::size_t Done = 0; To >= 0 && Done < Out.size() && !FStop;) {
          const ssize_t W = write(To, Out.data() + Done, Out.size() - Done);
          if (W > 0) Done += static_cast<std::size_t>(W);
          pollfd Wait{To, POLLOUT, 0};
          if (W < 0) poll(&Wait, 1, 10);
        }
      FPassed += static_cast<long>(Out.size());
    }
  }

  std::atomic<bool> FStop{false};
  std::atomic<long> FPassed{0};
  std::thread FThread;
};
