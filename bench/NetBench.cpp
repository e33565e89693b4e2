#include "bench/NetBench.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "tests/remote/Ser2net-posix.h"

namespace {

[[noreturn]] void Fail(const std::string& What) {
  throw std::runtime_error(What + ": " + std::strerror(errno));
}

using TClock = std::chrono::steady_clock;

double ThreadCpuSeconds() {
  timespec T{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &T);
  return T.tv_sec + T.tv_nsec / 1e9;
}

constexpr unsigned char Iac = 255, Sb = 250, Se = 240, Will = 251, Dont = 254;

/// Takes the data out of a Telnet stream, a read at a time.
class TTelnetData {
public:
  /// Appends the data bytes of In to Out.
  void Take(const char* In, std::size_t Size, std::vector<char>& Out) {
    for (std::size_t K = 0; K < Size; ++K) {
      const unsigned char C = static_cast<unsigned char>(In[K]);
      switch (FState) {
        case stData:
          if (C == Iac) FState = stIac;
          else Out.push_back(static_cast<char>(C));
          break;
        case stIac:
          if (C == Iac) Out.push_back(static_cast<char>(C));
          FState = C == Iac ? stData : C == Sb ? stSub : C >= Will && C <= Dont ? stOption : stData;
          break;
        case stOption: FState = stData; break;
        case stSub: if (C == Iac) FState = stSubIac; break;
        case stSubIac: FState = C == Se ? stData : stSub; break;
      }
    }
  }

private:
  enum { stData, stIac, stOption, stSub, stSubIac } FState = stData;
};

/// Data as it goes on the wire: as it is, or with 0xFF doubled for Telnet.
std::string Wire(const char* Data, std::size_t Size, bool Telnet) {
  std::string Out;
  for (std::size_t K = 0; K < Size; ++K) {
    Out.push_back(Data[K]);
    if (Telnet && static_cast<unsigned char>(Data[K]) == Iac) Out.push_back(Data[K]);
  }
  return Out;
}

}  // namespace

TCopyResult TcpCopy(int Port, std::uint64_t Bytes, unsigned Block, bool Telnet) {
  if (Block == 0 || Block % 256 != 0) throw std::invalid_argument("TcpCopy: a block of whole periods");
  TCopyResult R;
  const int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Fd < 0) Fail("socket");
  const sockaddr_in Address = remote::Loopback(Port);
  if (connect(Fd, reinterpret_cast<const sockaddr*>(&Address), sizeof Address) != 0) {
    R.Error = "connect 127.0.0.1:" + std::to_string(Port) + ": " + std::strerror(errno);
    close(Fd);
    return R;
  }
  // Nagle off, as the program's network device has it; a stalled server ends the copy.
  const int One = 1;
  setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
  const timeval Stall{10, 0};
  setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &Stall, sizeof Stall);
  setsockopt(Fd, SOL_SOCKET, SO_SNDTIMEO, &Stall, sizeof Stall);

  constexpr std::size_t ReadSize = 65536;
  std::vector<char> Pattern(std::max<std::size_t>(Block, ReadSize) + 256);
  for (std::size_t K = 0; K < Pattern.size(); ++K) Pattern[K] = static_cast<char>(K);
  // Every block starts the period afresh; only the last may be shorter.
  const std::string Full = Wire(Pattern.data(), Block, Telnet);
  const std::string Tail = Wire(Pattern.data(), static_cast<std::size_t>(Bytes % Block), Telnet);
  std::atomic<bool> WriteFailed{false};
  std::atomic<double> WriterCpu{0};
  const auto Start = TClock::now();
  std::thread Writer([&] {
    const double Cpu0 = ThreadCpuSeconds();
    for (std::uint64_t Sent = 0; Sent < Bytes && !WriteFailed;) {
      const bool Last = Bytes - Sent < Block;
      const std::string& Out = Last ? Tail : Full;
      for (std::size_t Done = 0; Done < Out.size() && !WriteFailed;) {
        const ssize_t N = send(Fd, Out.data() + Done, Out.size() - Done, MSG_NOSIGNAL);
        if (N < 0 && errno == EINTR) continue;
        if (N <= 0) WriteFailed = true;
        else Done += static_cast<std::size_t>(N);
      }
      Sent += Last ? Bytes - Sent : Block;
    }
    WriterCpu = ThreadCpuSeconds() - Cpu0;
  });
  const double Cpu0 = ThreadCpuSeconds();
  std::vector<char> In(ReadSize), Data;
  Data.reserve(ReadSize);
  TTelnetData Decoder;
  std::uint64_t Got = 0;
  while (Got < Bytes && !WriteFailed) {
    const ssize_t N = recv(Fd, In.data(), In.size(), 0);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) {
      R.Error = N == 0 ? "the server closed" : std::string("recv: ") + std::strerror(errno);
      break;
    }
    const char* Came = In.data();
    std::size_t Size = static_cast<std::size_t>(N);
    if (Telnet) {
      Data.clear();
      Decoder.Take(In.data(), Size, Data);
      Came = Data.data();
      Size = Data.size();
    }
    if (Got + Size > Bytes || std::memcmp(Came, Pattern.data() + Got % 256, Size) != 0) {
      R.Error = "wrong data within bytes " + std::to_string(Got) + ".." + std::to_string(Got + Size);
      break;
    }
    Got += Size;
  }
  const auto End = TClock::now();
  const double ReaderCpu = ThreadCpuSeconds() - Cpu0;
  // Wakes a writer blocked on a server that no longer reads.
  shutdown(Fd, SHUT_RDWR);
  Writer.join();
  close(Fd);
  if (WriteFailed && R.Error.empty()) R.Error = "send failed";
  if (R.Error.empty() && Got != Bytes) R.Error = "got " + std::to_string(Got) + " bytes";
  R.Ok = R.Error.empty();
  R.Seconds = std::chrono::duration<double>(End - Start).count();
  R.CpuSeconds = ReaderCpu + WriterCpu;
  return R;
}
