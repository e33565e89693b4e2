// A TCP server on 127.0.0.1 for the tests of network ports, written on the system's own
// sockets so that it shares no code with the client side it tests.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

/// The system's sockets, as the listener uses them (TestSockets-*.cpp). A socket is an
/// intptr_t; NoSocket stands for none.
namespace testsock {
constexpr std::intptr_t NoSocket = -1;
/// A socket listening on 127.0.0.1 at a port the system chose, which Port is set to.
std::intptr_t Listen(unsigned& Port);
/// The next connection to Listener, or NoSocket when none came within Milliseconds.
std::intptr_t Accept(std::intptr_t Listener, int Milliseconds);
/// Whether bytes (or the end) can be read from S within Milliseconds.
bool Readable(std::intptr_t S, int Milliseconds);
/// As send and recv: the count, 0 at the end, -1 on failure.
long Send(std::intptr_t S, const char* Data, std::size_t Count);
long Receive(std::intptr_t S, char* Buffer, std::size_t Size);
void Close(std::intptr_t S);
}  // namespace testsock

/// Listens at a free port of 127.0.0.1 and serves the tests one connection at a time: the
/// test accepts and talks itself, or hands every connection to an echo thread.
class TListener {
public:
  TListener();
  ~TListener();
  TListener(const TListener&) = delete;
  TListener& operator=(const TListener&) = delete;

  unsigned Port() const { return FPort; }
  /// Waits up to Milliseconds for a connection, which replaces the one held; false if none came.
  bool Accept(int Milliseconds = 10000);
  bool SendAll(const std::string& Bytes);
  /// Count bytes from the connection, fewer if it ends or stays silent for Milliseconds.
  std::string ReceiveUpTo(std::size_t Count, int Milliseconds = 10000);
  /// Closes the connection held, which its client sees as the end of the stream.
  void ClosePeer();
  /// From now on sends back every byte of every connection, until the listener goes.
  void Echo();

private:
  std::intptr_t FListener = testsock::NoSocket;
  std::intptr_t FPeer = testsock::NoSocket;
  unsigned FPort = 0;
  std::atomic<bool> FStopping{false};
  std::thread FEcho;
};
