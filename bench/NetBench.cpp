#include "bench/NetBench.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tuple>

namespace {

constexpr const char* Ser2netPath = "/usr/sbin/ser2net";
constexpr int ReadyTimeoutMs = 10000;

[[noreturn]] void Fail(const std::string& What) {
  throw std::runtime_error(What + ": " + std::strerror(errno));
}

using TClock = std::chrono::steady_clock;

long MillisecondsSince(TClock::time_point Start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - Start).count();
}

std::string ReadText(const std::string& Path) {
  std::ifstream In(Path);
  std::ostringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

sockaddr_in Loopback(int Port) {
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_port = htons(static_cast<uint16_t>(Port));
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return Address;
}

/// A 127.0.0.1 port free a moment ago.
int FreePort() {
  const int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Fd < 0) Fail("socket");
  sockaddr_in Address = Loopback(0);
  socklen_t Size = sizeof Address;
  if (bind(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0 ||
      getsockname(Fd, reinterpret_cast<sockaddr*>(&Address), &Size) != 0) {
    const int Error = errno;
    close(Fd);
    errno = Error;
    Fail("bind 127.0.0.1:0");
  }
  close(Fd);
  return ntohs(Address.sin_port);
}

/// Whether something listens on 127.0.0.1:Port, from /proc/net/tcp: a connection to ser2net
/// would open the device and keep the next client away for a moment after it closed.
bool Listening(int Port) {
  std::istringstream Table(ReadText("/proc/net/tcp"));
  char Wanted[32];
  std::snprintf(Wanted, sizeof Wanted, "0100007F:%04X", Port);
  std::string Line;
  std::getline(Table, Line);
  while (std::getline(Table, Line)) {
    std::istringstream Fields(Line);
    std::string Slot, Local, Remote, State;
    Fields >> Slot >> Local >> Remote >> State;
    if (Local == Wanted && State == "0A") return true;  // TCP_LISTEN
  }
  return false;
}

double ThreadCpuSeconds() {
  timespec T{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &T);
  return T.tv_sec + T.tv_nsec / 1e9;
}

}  // namespace

TBenchDir::TBenchDir() {
  const char* Tmp = std::getenv("TMPDIR");
  std::string Template = std::string(Tmp && *Tmp ? Tmp : "/tmp") + "/zavo-bench-XXXXXX";
  if (!mkdtemp(Template.data())) Fail("mkdtemp " + Template);
  FPath = Template;
}

TBenchDir::~TBenchDir() {
  for (const auto& File : FFiles) unlink(File.c_str());
  rmdir(FPath.c_str());
}

std::string TBenchDir::Write(const std::string& Name, const std::string& Text) {
  const std::string Path = Own(Name);
  std::ofstream Out(Path);
  Out << Text;
  if (!Out.flush()) Fail("write " + Path);
  return Path;
}

std::string TBenchDir::Own(const std::string& Name) {
  FFiles.push_back(FPath + "/" + Name);
  return FFiles.back();
}

TServerChild::TServerChild(const std::vector<std::string>& Argv, const std::string& ErrPath) {
  // Made before fork: the benchmark has threads, the child may only exec.
  std::vector<char*> Args;
  for (const auto& Arg : Argv) Args.push_back(const_cast<char*>(Arg.c_str()));
  Args.push_back(nullptr);
  const int Null = open("/dev/null", O_RDWR | O_CLOEXEC);
  const int Err = open(ErrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (Null < 0 || Err < 0) {
    const int Error = errno;
    for (int Fd : {Null, Err})
      if (Fd >= 0) close(Fd);
    errno = Error;
    Fail("open " + ErrPath);
  }
  FPid = fork();
  if (FPid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    dup2(Null, 0);
    dup2(Null, 1);
    dup2(Err, 2);
    // Nothing of ours may live on in the server: a pty master there would keep the line up.
    close_range(3, ~0U, 0);
    execv(Args[0], Args.data());
    _exit(127);
  }
  const int ForkError = errno;
  close(Null);
  close(Err);
  if (FPid < 0) {
    errno = ForkError;
    Fail("fork for " + Argv[0]);
  }
}

bool TServerChild::Running() {
  int Status = 0;
  if (!FReaped && waitpid(FPid, &Status, WNOHANG) == FPid) FReaped = true;
  return !FReaped;
}

void TServerChild::Stop() {
  if (!Running()) return;
  kill(FPid, SIGTERM);
  const auto Start = TClock::now();
  while (Running() && MillisecondsSince(Start) < 2000) usleep(10000);
  // Once reaped, the PID may be another process's.
  if (FReaped) return;
  kill(FPid, SIGKILL);
  int Status = 0;
  while (waitpid(FPid, &Status, 0) < 0 && errno == EINTR) {
  }
  FReaped = true;
}

double TServerChild::CpuSeconds() const {
  if (FReaped) return 0;
  const std::string Stat = ReadText("/proc/" + std::to_string(FPid) + "/stat");
  // Fields after the command's closing parenthesis, which may itself hold spaces.
  const auto Close = Stat.rfind(')');
  if (Close == std::string::npos) return 0;
  std::istringstream Fields(Stat.substr(Close + 2));
  std::string Field;
  unsigned long long UserTicks = 0, SystemTicks = 0;
  for (int K = 3; K <= 13; ++K) Fields >> Field;  // state .. cmajflt
  Fields >> UserTicks >> SystemTicks;
  return static_cast<double>(UserTicks + SystemTicks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

TSer2netServer::TSer2netServer(const std::string& DevicePath, unsigned BufSize) {
  const std::string Buffers = BufSize == 0 ? std::string()
                                           : "    dev-to-net-bufsize: " + std::to_string(BufSize) +
                                                 "\n    net-to-dev-bufsize: " + std::to_string(BufSize) + "\n";
  const std::string ErrPath = FDir.Own("stderr");
  // A free port can be taken between our look and ser2net's bind: then it starts again.
  for (int Attempt = 1;; ++Attempt) {
    FRfc2217Port = FreePort();
    do FRawPort = FreePort();
    while (FRawPort == FRfc2217Port);
    std::string Config;
    for (const auto& [Name, Accepter, Port] :
         {std::tuple{"rfc2217", "telnet(rfc2217),tcp", FRfc2217Port}, std::tuple{"raw", "tcp", FRawPort}})
      Config += std::string("connection: &") + Name + "\n  accepter: " + Accepter + ",127.0.0.1," +
                std::to_string(Port) +
                "\n  timeout: 0\n  connector: serialdev," + DevicePath +
                ",115200n81,local\n  options:\n    kickolduser: false\n" + Buffers;
    const std::string ConfigPath = FDir.Write("ser2net.yaml", Config);
    // -n: in the foreground, so that its PID is the one to stop; -u: no lock files left in
    // /var/lock; -P: its PID file here, not in /run.
    FProcess = std::make_unique<TServerChild>(
        std::vector<std::string>{Ser2netPath, "-n", "-u", "-c", ConfigPath, "-P", FDir.Own("ser2net.pid")},
        ErrPath);
    const auto Start = TClock::now();
    bool Exited = false;
    while (!(Listening(FRfc2217Port) && Listening(FRawPort))) {
      Exited = !FProcess->Running();
      if (Exited || MillisecondsSince(Start) > ReadyTimeoutMs) break;
      usleep(10000);
    }
    if (!Exited && Listening(FRfc2217Port) && Listening(FRawPort)) return;
    FProcess->Stop();
    if (Attempt == 3 || !Exited)
      throw std::runtime_error("ser2net did not listen on 127.0.0.1:" + std::to_string(FRfc2217Port) +
                               "," + std::to_string(FRawPort) + ": " + ReadText(ErrPath));
  }
}

namespace {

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
  const sockaddr_in Address = Loopback(Port);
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
