// The test server's logic, the same on every system.
#include "Listener.h"

#include <stdexcept>

TListener::TListener() {
  FListener = testsock::Listen(FPort);
  if (FListener == testsock::NoSocket) throw std::runtime_error("no listening socket");
}

TListener::~TListener() {
  FStopping = true;
  if (FEcho.joinable()) FEcho.join();
  ClosePeer();
  testsock::Close(FListener);
}

bool TListener::Accept(int Milliseconds) {
  const std::intptr_t S = testsock::Accept(FListener, Milliseconds);
  if (S == testsock::NoSocket) return false;
  ClosePeer();
  FPeer = S;
  return true;
}

bool TListener::SendAll(const std::string& Bytes) {
  for (std::size_t Done = 0; Done < Bytes.size();) {
    const long N = testsock::Send(FPeer, Bytes.data() + Done, Bytes.size() - Done);
    if (N <= 0) return false;
    Done += static_cast<std::size_t>(N);
  }
  return true;
}

std::string TListener::ReceiveUpTo(std::size_t Count, int Milliseconds) {
  std::string Got;
  char Buffer[4096];
  while (Got.size() < Count && testsock::Readable(FPeer, Milliseconds)) {
    const long N = testsock::Receive(FPeer, Buffer, std::min(sizeof Buffer, Count - Got.size()));
    if (N <= 0) break;
    Got.append(Buffer, static_cast<std::size_t>(N));
  }
  return Got;
}

void TListener::ClosePeer() {
  if (FPeer != testsock::NoSocket) testsock::Close(FPeer);
  FPeer = testsock::NoSocket;
}

void TListener::Echo() {
  // Short waits, so that the thread sees FStopping soon.
  FEcho = std::thread([this] {
    while (!FStopping) {
      const std::intptr_t S = testsock::Accept(FListener, 50);
      if (S == testsock::NoSocket) continue;
      char Buffer[4096];
      while (!FStopping) {
        if (!testsock::Readable(S, 50)) continue;
        const long N = testsock::Receive(S, Buffer, sizeof Buffer);
        if (N <= 0) break;
        for (long Done = 0; Done < N;) {
          const long M = testsock::Send(S, Buffer + Done, static_cast<std::size_t>(N - Done));
          if (M <= 0) break;
          Done += M;
        }
      }
      testsock::Close(S);
    }
  });
}
