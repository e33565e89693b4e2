// The test server's sockets on Winsock.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include "Listener.h"

namespace testsock {

namespace {
SOCKET Of(std::intptr_t S) { return static_cast<SOCKET>(S); }
}  // namespace

std::intptr_t Listen(unsigned& Port) {
  static const int Started = [] {
    WSADATA Data;
    return WSAStartup(MAKEWORD(2, 2), &Data);
  }();
  if (Started != 0) return NoSocket;
  const SOCKET S = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (S == INVALID_SOCKET) return NoSocket;
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int Length = sizeof A;
  if (bind(S, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 || listen(S, 4) != 0 ||
      getsockname(S, reinterpret_cast<sockaddr*>(&A), &Length) != 0) {
    closesocket(S);
    return NoSocket;
  }
  Port = ntohs(A.sin_port);
  return static_cast<std::intptr_t>(S);
}

bool Readable(std::intptr_t S, int Milliseconds) {
  WSAPOLLFD P{Of(S), POLLRDNORM, 0};
  return WSAPoll(&P, 1, Milliseconds) > 0;
}

std::intptr_t Accept(std::intptr_t Listener, int Milliseconds) {
  if (!Readable(Listener, Milliseconds)) return NoSocket;
  const SOCKET S = accept(Of(Listener), nullptr, nullptr);
  return S == INVALID_SOCKET ? NoSocket : static_cast<std::intptr_t>(S);
}

long Send(std::intptr_t S, const char* Data, std::size_t Count) {
  return send(Of(S), Data, static_cast<int>(Count), 0);
}

long Receive(std::intptr_t S, char* Buffer, std::size_t Size) {
  return recv(Of(S), Buffer, static_cast<int>(Size), 0);
}

void Close(std::intptr_t S) { closesocket(Of(S)); }

}  // namespace testsock
