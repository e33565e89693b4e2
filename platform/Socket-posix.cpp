// TCP over the BSD sockets of Linux.
#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <linux/tcp.h>  // not netinet/tcp.h: its tcp_info lacks the bytes acknowledged
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "platform/Socket.h"
#include "platform/devices/RemoteAddress.h"

namespace platform {

namespace {

/// What the system says of Code, as a problem reads ("Connection refused").
std::string Said(int Code) { return SysErrorMessage(static_cast<DWORD>(Code)); }

/// A connection that goes silent is found within about Dead milliseconds: the user timeout for
/// data that is not acknowledged, keep-alive probes for a line that is only read.
void KeepWatch(int Fd, DWORD Dead) {
  const int On = 1;
  setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &On, sizeof On);
  // TCP_USER_TIMEOUT is in milliseconds, so Dead is passed on unchanged.
  const unsigned UserTimeout = Dead;
  setsockopt(Fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &UserTimeout, sizeof UserTimeout);
  setsockopt(Fd, SOL_SOCKET, SO_KEEPALIVE, &On, sizeof On);
  // With Dead at 10000 ms, probing starts after Idle = 5 s of quiet, then sends Probes = 10 - 5 =
  // 5 probes one second apart, so a silent peer is found after about 10 s. Both values are kept at
  // least 1.
  const int Idle = std::max<int>(1, static_cast<int>(Dead / 2000));
  const int Interval = 1;
  const int Probes = std::max<int>(1, static_cast<int>(Dead / 1000) - Idle);
  setsockopt(Fd, IPPROTO_TCP, TCP_KEEPIDLE, &Idle, sizeof Idle);
  setsockopt(Fd, IPPROTO_TCP, TCP_KEEPINTVL, &Interval, sizeof Interval);
  setsockopt(Fd, IPPROTO_TCP, TCP_KEEPCNT, &Probes, sizeof Probes);
}

/// Connects Fd (non-blocking) to Address within Milliseconds; 0 or the errno that ended it.
int ConnectWithin(int Fd, const addrinfo& Address, int Milliseconds) {
  if (connect(Fd, Address.ai_addr, Address.ai_addrlen) == 0) return 0;
  // On a non-blocking socket the connect goes on in the background after EINPROGRESS, and after
  // EINTR as well, so both cases wait for writability.
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  pollfd P{Fd, POLLOUT, 0};
  for (;;) {
    const int N = poll(&P, 1, Milliseconds);
    // Poll returning 0 means the time left ran out with no answer.
    if (N == 0) return ETIMEDOUT;
    if (N > 0) break;
    if (errno != EINTR) return errno;
  }
  int Error = 0;
  socklen_t Length = sizeof Error;
  // Writability only says the attempt ended; SO_ERROR says how, with 0 for a connection made.
  if (getsockopt(Fd, SOL_SOCKET, SO_ERROR, &Error, &Length) != 0) return errno;
  return Error;
}

}  // namespace

TSocket::~TSocket() {
  if (FHandle >= 0) close(static_cast<int>(FHandle));
}

std::unique_ptr<TSocket> TSocket::Connect(const std::string& Host, unsigned Port,
                                          DWORD TimeoutMilliseconds, DWORD DeadMilliseconds,
                                          std::string& Problem) {
  addrinfo Hints{};
  Hints.ai_family = AF_UNSPEC;
  Hints.ai_socktype = SOCK_STREAM;
  // The port is always passed as digits, so no service name lookup is needed.
  Hints.ai_flags = AI_NUMERICSERV;
  addrinfo* Found = nullptr;
  const int Resolved = getaddrinfo(Host.c_str(), std::to_string(Port).c_str(), &Hints, &Found);
  if (Resolved != 0) {
    Problem = "the name " + Host + " does not resolve (" +
              (Resolved == EAI_SYSTEM ? Said(errno) : std::string(gai_strerror(Resolved))) + ")";
    return nullptr;
  }
  const auto Deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMilliseconds);
  int Last = ETIMEDOUT;
  std::unique_ptr<TSocket> Connected;
  for (addrinfo* A = Found; A && !Connected; A = A->ai_next) {
    // Every address draws on the same deadline, so the total wait never exceeds
    // TimeoutMilliseconds however many addresses the name has.
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
        Deadline - std::chrono::steady_clock::now()).count();
    if (Left <= 0) {
      Last = ETIMEDOUT;
      break;
    }
    const int Fd = socket(A->ai_family, A->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                          A->ai_protocol);
    if (Fd < 0) {
      Last = errno;
      continue;
    }
    // Held owns the descriptor from here on, so each continue closes a failed socket through the
    // destructor.
    std::unique_ptr<TSocket> Held(new TSocket(Fd));
    Last = ConnectWithin(Fd, *A, static_cast<int>(Left));
    if (Last != 0) continue;
    // The transfers block, so the socket is made blocking again once connected.
    fcntl(Fd, F_SETFL, fcntl(Fd, F_GETFL) & ~O_NONBLOCK);
    KeepWatch(Fd, DeadMilliseconds);
    Connected = std::move(Held);
  }
  freeaddrinfo(Found);
  if (!Connected)
    Problem = Last == ETIMEDOUT ? "no answer within " + SecondsText(TimeoutMilliseconds) + " s"
                                : Said(Last);
  return Connected;
}

bool TSocket::SendAll(const void* Data, std::size_t Count) {
  const char* P = static_cast<const char*>(Data);
  while (Count > 0) {
    // MSG_NOSIGNAL turns a peer that has gone away into EPIPE instead of a SIGPIPE.
    const ssize_t N = send(static_cast<int>(FHandle), P, Count, MSG_NOSIGNAL);
    if (N < 0) {
      if (errno == EINTR) continue;
      SetLastError(static_cast<DWORD>(errno));
      return false;
    }
    // Send may take only part of the bytes; the loop goes on from where it stopped.
    P += N;
    Count -= static_cast<std::size_t>(N);
  }
  return true;
}

long TSocket::Receive(void* Buffer, std::size_t Size) {
  for (;;) {
    const ssize_t N = recv(static_cast<int>(FHandle), Buffer, Size, 0);
    // Zero means the peer closed the connection, or Shutdown was called.
    if (N >= 0) return static_cast<long>(N);
    if (errno == EINTR) continue;
    SetLastError(static_cast<DWORD>(errno));
    return -1;
  }
}

std::size_t TSocket::Unacknowledged() const {
  int Queued = 0;
  // SIOCOUTQ counts the bytes still in the send queue. A failed ioctl reads as nothing
  // outstanding.
  if (ioctl(static_cast<int>(FHandle), SIOCOUTQ, &Queued) != 0) return 0;
  return static_cast<std::size_t>(std::max(Queued, 0));
}

bool TSocket::Acknowledged(std::uint64_t& Bytes) const {
  tcp_info Info{};
  socklen_t Size = sizeof Info;
  // The kernel fills in only as much of tcp_info as it knows. A reply too short to reach
  // tcpi_bytes_acked counts as not knowing.
  if (getsockopt(static_cast<int>(FHandle), IPPROTO_TCP, TCP_INFO, &Info, &Size) != 0 ||
      Size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof Info.tcpi_bytes_acked)
    return false;
  Bytes = Info.tcpi_bytes_acked;
  return true;
}

// Shutting down both ways makes a recv blocked on another thread return 0, and later sends fail.
void TSocket::Shutdown() { shutdown(static_cast<int>(FHandle), SHUT_RDWR); }

}  // namespace platform
