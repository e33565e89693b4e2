// The test server's sockets on Linux.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Listener.h"

namespace testsock {

std::intptr_t Listen(unsigned& Port) {
  const int S = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (S < 0) return NoSocket;
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t Length = sizeof A;
  if (bind(S, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 || listen(S, 4) != 0 ||
      getsockname(S, reinterpret_cast<sockaddr*>(&A), &Length) != 0) {
    close(S);
    return NoSocket;
  }
  Port = ntohs(A.sin_port);
  return S;
}

bool Readable(std::intptr_t S, int Milliseconds) {
  pollfd P{static_cast<int>(S), POLLIN, 0};
  return poll(&P, 1, Milliseconds) > 0;
}

std::intptr_t Accept(std::intptr_t Listener, int Milliseconds) {
  if (!Readable(Listener, Milliseconds)) return NoSocket;
  const int S = accept4(static_cast<int>(Listener), nullptr, nullptr, SOCK_CLOEXEC);
  return S < 0 ? NoSocket : S;
}

long Send(std::intptr_t S, const char* Data, std::size_t Count) {
  return static_cast<long>(send(static_cast<int>(S), Data, Count, MSG_NOSIGNAL));
}

long Receive(std::intptr_t S, char* Buffer, std::size_t Size) {
  return static_cast<long>(recv(static_cast<int>(S), Buffer, Size, 0));
}

void Close(std::intptr_t S) { close(static_cast<int>(S)); }

}  // namespace testsock
