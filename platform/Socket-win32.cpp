// TCP over Winsock 2. Each transfer is overlapped and waits on the connection's stop event as
// well as on its own, so that Shutdown ends a receive (or a send) blocked on another thread:
// shutdown() is only documented to refuse later calls (under Wine a blocked recv goes on
// waiting after it), and closing the socket instead would let the system hand its number to a
// new socket while the receiving thread still uses it.
#include "platform/Windows-win32.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>

#include "platform/Socket.h"
#include "platform/devices/RemoteAddress.h"

#ifndef TCP_MAXRT
#define TCP_MAXRT 5  // ws2ipdef.h's value, which mingw's headers lack
#endif

namespace platform {

namespace {

/// Winsock, started once for the process by whichever thread connects first; 0 or its error.
int WinsockStarted() {
  static const int Code = [] {
    WSADATA Data;
    return WSAStartup(MAKEWORD(2, 2), &Data);
  }();
  return Code;
}

/// What the system says of Code, as a problem reads ("No connection could be made ...").
std::string Said(int Code) {
  const std::string Text = SysErrorMessage(static_cast<DWORD>(Code));
  return Text.empty() ? "error " + std::to_string(Code) : Text;
}

/// Ours for a Winsock error: the codes the device tells apart, the rest as they are.
DWORD OurCode(int Code) {
  switch (Code) {
    case WSAETIMEDOUT:
    case WSAENETRESET:  // the keep-alive probes went unanswered
      return ErrorTimedOut;
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAESHUTDOWN:
      return ErrorConnectionLost;
    default:
      return static_cast<DWORD>(Code);
  }
}

/// The socket and the events its two transfer threads and Shutdown wait on.
struct TConnection {
  SOCKET Socket;
  ::HANDLE Stopped = WSACreateEvent();  // set by Shutdown, never reset
  ::HANDLE Received = WSACreateEvent();
  ::HANDLE Sent = WSACreateEvent();
  explicit TConnection(SOCKET S) : Socket(S) {}
  TConnection(const TConnection&) = delete;
  TConnection& operator=(const TConnection&) = delete;
  ~TConnection() {
    closesocket(Socket);
    for (::HANDLE E : {Stopped, Received, Sent})
      if (E != WSA_INVALID_EVENT) WSACloseEvent(E);
  }
  bool IsStopped() const { return WaitForSingleObject(Stopped, 0) == WAIT_OBJECT_0; }
};

TConnection& Of(std::intptr_t Handle) { return *reinterpret_cast<TConnection*>(Handle); }

/// One overlapped send or receive of at most Size bytes, finished before it returns, or ended
/// by Shutdown; 0 with Done set, or the Winsock error.
int Transfer(TConnection& C, bool Sending, char* Data, std::size_t Size, ::DWORD& Done) {
  const ::HANDLE Event = Sending ? C.Sent : C.Received;
  WSAResetEvent(Event);
  ::OVERLAPPED Overlapped{};
  Overlapped.hEvent = Event;
  WSABUF Buffer{static_cast<ULONG>(std::min<std::size_t>(Size, 1u << 30)), Data};
  ::DWORD Flags = 0;
  const int Started = Sending
                          ? WSASend(C.Socket, &Buffer, 1, nullptr, 0, &Overlapped, nullptr)
                          : WSARecv(C.Socket, &Buffer, 1, nullptr, &Flags, &Overlapped, nullptr);
  if (Started != 0 && WSAGetLastError() != WSA_IO_PENDING) return WSAGetLastError();
  // Even a transfer that finished at once is reported through its event.
  const ::HANDLE Either[2] = {Event, C.Stopped};
  if (WSAWaitForMultipleEvents(2, Either, false, WSA_INFINITE, false) != WSA_WAIT_EVENT_0)
    CancelIoEx(reinterpret_cast<::HANDLE>(C.Socket), &Overlapped);
  // Waits for the cancelled transfer too: the system writes Overlapped until it is done.
  if (!WSAGetOverlappedResult(C.Socket, &Overlapped, &Done, true, &Flags))
    return WSAGetLastError();
  return 0;
}

/// A connection that goes silent is found within about Dead milliseconds: the retransmission
/// time-out for data that is not acknowledged, keep-alive probes for a line that is only read.
void KeepWatch(SOCKET S, DWORD Dead) {
  const BOOL On = true;
  setsockopt(S, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&On), sizeof On);
  // In whole seconds; where the system lacks it, the keep-alive probes still find the silence.
  const ::DWORD MaxRetransmit = std::max<::DWORD>(1, (Dead + 999) / 1000);
  setsockopt(S, IPPROTO_TCP, TCP_MAXRT, reinterpret_cast<const char*>(&MaxRetransmit),
             sizeof MaxRetransmit);
  // The system sends ten probes before it gives up: the first after half the time, all ten
  // within the other half.
  tcp_keepalive KeepAlive{1, std::max<ULONG>(1, Dead / 2), std::max<ULONG>(1, Dead / 20)};
  ::DWORD Returned = 0;
  WSAIoctl(S, SIO_KEEPALIVE_VALS, &KeepAlive, sizeof KeepAlive, nullptr, 0, &Returned, nullptr,
           nullptr);
}

/// Connects S (blocking again afterwards) to Address within Milliseconds; 0 or the Winsock
/// error that ended it.
int ConnectWithin(SOCKET S, const addrinfo& Address, long long Milliseconds) {
  u_long NonBlocking = 1;
  if (ioctlsocket(S, FIONBIO, &NonBlocking) != 0) return WSAGetLastError();
  int Error = 0;
  if (connect(S, Address.ai_addr, static_cast<int>(Address.ai_addrlen)) != 0) {
    Error = WSAGetLastError();
    if (Error != WSAEWOULDBLOCK) return Error;
    fd_set Writable, Failed;
    FD_ZERO(&Writable);
    FD_ZERO(&Failed);
    FD_SET(S, &Writable);
    FD_SET(S, &Failed);  // where Winsock reports a connection that failed
    timeval Wait{static_cast<long>(Milliseconds / 1000), static_cast<long>(Milliseconds % 1000) * 1000};
    const int N = select(0, nullptr, &Writable, &Failed, &Wait);
    if (N == 0) return WSAETIMEDOUT;
    if (N < 0) return WSAGetLastError();
    int Length = sizeof Error;
    if (getsockopt(S, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&Error), &Length) != 0)
      return WSAGetLastError();
    if (Error == 0 && FD_ISSET(S, &Failed)) Error = WSAECONNREFUSED;
    if (Error != 0) return Error;
  }
  u_long Blocking = 0;
  return ioctlsocket(S, FIONBIO, &Blocking) == 0 ? 0 : WSAGetLastError();
}

}  // namespace

TSocket::~TSocket() { delete &Of(FHandle); }

std::unique_ptr<TSocket> TSocket::Connect(const std::string& Host, unsigned Port,
                                          DWORD TimeoutMilliseconds, DWORD DeadMilliseconds,
                                          std::string& Problem) {
  if (const int Code = WinsockStarted(); Code != 0) {
    Problem = Said(Code);
    return nullptr;
  }
  addrinfo Hints{};
  Hints.ai_family = AF_UNSPEC;
  Hints.ai_socktype = SOCK_STREAM;
  Hints.ai_protocol = IPPROTO_TCP;
  Hints.ai_flags = AI_NUMERICSERV;
  addrinfo* Found = nullptr;
  const int Resolved = getaddrinfo(Host.c_str(), std::to_string(Port).c_str(), &Hints, &Found);
  if (Resolved != 0) {
    // getaddrinfo's codes are Winsock's, which the system has texts for.
    Problem = "the name " + Host + " does not resolve (" + Said(Resolved) + ")";
    return nullptr;
  }
  const auto Deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMilliseconds);
  int Last = WSAETIMEDOUT;
  std::unique_ptr<TSocket> Connected;
  for (addrinfo* A = Found; A && !Connected; A = A->ai_next) {
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
        Deadline - std::chrono::steady_clock::now()).count();
    if (Left <= 0) {
      Last = WSAETIMEDOUT;
      break;
    }
    const SOCKET S = WSASocketW(A->ai_family, A->ai_socktype, A->ai_protocol, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (S == INVALID_SOCKET) {
      Last = WSAGetLastError();
      continue;
    }
    auto* Connection = new TConnection(S);
    std::unique_ptr<TSocket> Held(new TSocket(reinterpret_cast<std::intptr_t>(Connection)));
    if (Connection->Stopped == WSA_INVALID_EVENT || Connection->Received == WSA_INVALID_EVENT ||
        Connection->Sent == WSA_INVALID_EVENT) {
      Last = WSAGetLastError();
      continue;
    }
    Last = ConnectWithin(S, *A, Left);
    if (Last != 0) continue;
    KeepWatch(S, DeadMilliseconds);
    Connected = std::move(Held);
  }
  freeaddrinfo(Found);
  if (!Connected)
    Problem = Last == WSAETIMEDOUT
                  ? "no answer within " + SecondsText(TimeoutMilliseconds) + " s"
                  : Said(Last);
  return Connected;
}

bool TSocket::SendAll(const void* Data, std::size_t Count) {
  TConnection& C = Of(FHandle);
  char* P = const_cast<char*>(static_cast<const char*>(Data));  // WSABUF's, never written
  while (Count > 0) {
    if (C.IsStopped()) {
      SetLastError(ErrorConnectionLost);
      return false;
    }
    ::DWORD Done = 0;
    const int Error = Transfer(C, true, P, Count, Done);
    if (Error != 0) {
      SetLastError(C.IsStopped() ? ErrorConnectionLost : OurCode(Error));
      return false;
    }
    P += Done;
    Count -= Done;
  }
  return true;
}

long TSocket::Receive(void* Buffer, std::size_t Size) {
  TConnection& C = Of(FHandle);
  if (C.IsStopped()) return 0;
  ::DWORD Done = 0;
  const int Error = Transfer(C, false, static_cast<char*>(Buffer), Size, Done);
  if (Error == 0) return static_cast<long>(Done);
  if (C.IsStopped()) return 0;  // ended by Shutdown, however the system put it
  SetLastError(OurCode(Error));
  return -1;
}

// Winsock counts no bytes that wait for their acknowledgement (SIO_TCP_INFO only those in flight).
std::size_t TSocket::Unacknowledged() const { return 0; }

// Nor the bytes acknowledged: the system's own retransmission time-out (TCP_MAXRT) finds the silence.
bool TSocket::Acknowledged(std::uint64_t&) const { return false; }

void TSocket::Shutdown() {
  TConnection& C = Of(FHandle);
  shutdown(C.Socket, SD_BOTH);  // tells the peer, which a cancelled transfer alone does not
  WSASetEvent(C.Stopped);
}

}  // namespace platform
