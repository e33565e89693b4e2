// A TCP connection for the network devices: the system's sockets behind one small class.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/Platform.h"

namespace platform {

/// One connected TCP stream, with Nagle off (a serial byte must not wait for company) and a
/// peer that goes silent detected: data unacknowledged for DeadMilliseconds, or a connection
/// that is only read from and whose keep-alive probes go unanswered for about as long, fails
/// the calls with ErrorConnectionLost. One thread may send while another receives; Shutdown
/// may come from any thread.
class TSocket {
public:
  ~TSocket();
  TSocket(const TSocket&) = delete;
  TSocket& operator=(const TSocket&) = delete;

  /// Connects to Host (a name, an IPv4 address, or an IPv6 one without brackets) at Port,
  /// trying each address the name has, within TimeoutMilliseconds in all. Null with Problem
  /// set to what went wrong, in words ("Connection refused", "the name does not resolve: ...").
  static std::unique_ptr<TSocket> Connect(const std::string& Host, unsigned Port,
                                          DWORD TimeoutMilliseconds, DWORD DeadMilliseconds,
                                          std::string& Problem);

  /// Sends all Count bytes; false with the last error set when the connection failed.
  bool SendAll(const void* Data, std::size_t Count);
  /// Waits for bytes and returns how many came (at most Size); 0 when the peer closed the
  /// connection or Shutdown was called; -1 with the last error set when it failed.
  long Receive(void* Buffer, std::size_t Size);
  /// The bytes sent that the peer has not acknowledged yet (0 where the system cannot tell).
  std::size_t Unacknowledged() const;
  /// The bytes the peer has acknowledged since the connection was made; false where the system
  /// cannot tell. Any thread.
  bool Acknowledged(std::uint64_t& Bytes) const;
  /// Ends the connection both ways: a Receive waiting on another thread returns, a SendAll
  /// fails. Safe to call more than once.
  void Shutdown();

private:
  explicit TSocket(std::intptr_t Handle) : FHandle(Handle) {}
  std::intptr_t FHandle;
};

}  // namespace platform
