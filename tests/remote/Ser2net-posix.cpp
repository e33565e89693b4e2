#include "tests/remote/Ser2net-posix.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace remote {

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
  std::ifstream In(Path, std::ios::binary);
  std::ostringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

}  // namespace

TScratchDir::TScratchDir() {
  const char* Base = std::getenv("TMPDIR");
  std::string Template = std::string(Base && *Base ? Base : "/tmp") + "/zavo-server-XXXXXX";
  if (!mkdtemp(Template.data())) Fail("mkdtemp " + Template);
  FPath = Template;
}

TScratchDir::~TScratchDir() {
  std::error_code Ignored;
  std::filesystem::remove_all(FPath, Ignored);
}

std::string TScratchDir::WriteFile(const std::string& Name, const std::string& Text) const {
  const std::string Path = FPath + "/" + Name;
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out << Text;
  if (!Out.flush()) Fail("write " + Path);
  return Path;
}

TServerProcess::TServerProcess(const std::vector<std::string>& Argv)
    : FOutPath(FDir.Path() + "/stdout"), FErrPath(FDir.Path() + "/stderr") {
  if (Argv.empty()) throw std::invalid_argument("TServerProcess: no program");
  // Everything the child needs is made before fork: this process has threads.
  std::vector<char*> Args;
  for (const auto& Arg : Argv) Args.push_back(const_cast<char*>(Arg.c_str()));
  Args.push_back(nullptr);
  const int Out = open(FOutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int Err = open(FErrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int Null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (Out < 0 || Err < 0 || Null < 0) {
    const int Error = errno;
    for (int Fd : {Out, Err, Null})
      if (Fd >= 0) close(Fd);
    errno = Error;
    Fail("open in " + FDir.Path());
  }
  const pid_t Parent = getpid();
  FPid = fork();
  if (FPid == 0) {
    // A server left behind by a crashed run would hold its port and the pty; the parent may
    // have gone before the request was made.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != Parent) _exit(127);
    dup2(Null, 0);
    dup2(Out, 1);
    dup2(Err, 2);
    // No descriptor of ours may live on in the server: a pty master held there would keep
    // the line up after the plug was pulled.
    close_range(3, ~0U, 0);
    execv(Args[0], Args.data());
    const char Failed[] = "exec failed\n";
    (void)!write(2, Failed, sizeof Failed - 1);
    _exit(127);
  }
  const int ForkError = errno;
  close(Out);
  close(Err);
  close(Null);
  if (FPid < 0) {
    errno = ForkError;
    Fail("fork for " + Argv[0]);
  }
}

void TServerProcess::Reap(int Options) {
  if (FReaped) return;
  int Status = 0;
  pid_t Got;
  while ((Got = waitpid(FPid, &Status, Options)) < 0 && errno == EINTR) {
  }
  if (Got == FPid) FReaped = true;
}

bool TServerProcess::Running() {
  Reap(WNOHANG);
  return !FReaped;
}

void TServerProcess::Stop() {
  if (!Running()) return;
  kill(FPid, SIGTERM);
  const auto Start = TClock::now();
  while (Running() && MillisecondsSince(Start) < 2000) usleep(10000);
  Kill();
}

void TServerProcess::Kill() {
  // Once reaped, the PID may be another process's.
  if (FReaped) return;
  kill(FPid, SIGKILL);
  Reap(0);
}

std::string TServerProcess::Out() const { return ReadText(FOutPath); }

std::string TServerProcess::Err() const { return ReadText(FErrPath); }

double TServerProcess::CpuSeconds() const {
  if (FReaped) return 0;
  const std::string Stat = ReadText("/proc/" + std::to_string(FPid) + "/stat");
  // The fields after the command's closing parenthesis, which may itself hold spaces.
  const auto Close = Stat.rfind(')');
  if (Close == std::string::npos) return 0;
  std::istringstream Fields(Stat.substr(Close + 2));
  std::string Field;
  unsigned long long UserTicks = 0, SystemTicks = 0;
  for (int K = 3; K <= 13; ++K) Fields >> Field;  // state .. cmajflt
  Fields >> UserTicks >> SystemTicks;
  return static_cast<double>(UserTicks + SystemTicks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

sockaddr_in Loopback(int Port) {
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_port = htons(static_cast<uint16_t>(Port));
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return Address;
}

int BindFreePort(int& Port) {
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
  Port = ntohs(Address.sin_port);
  return Fd;
}

int FreePort() {
  int Port = 0;
  close(BindFreePort(Port));
  return Port;
}

bool Listening(int Port) {
  std::istringstream Table(ReadText("/proc/net/tcp"));
  char Wanted[32];
  std::snprintf(Wanted, sizeof Wanted, "0100007F:%04X", Port);
  std::string Line;
  std::getline(Table, Line);  // the heading
  while (std::getline(Table, Line)) {
    std::istringstream Fields(Line);
    std::string Slot, Local, Remote, State;
    Fields >> Slot >> Local >> Remote >> State;
    if (Local == Wanted && State == "0A") return true;  // TCP_LISTEN
  }
  return false;
}

bool Ser2netInstalled() { return access(Ser2netPath, X_OK) == 0; }

TSer2net::TSer2net(const std::string& DevicePath, unsigned BufSize, unsigned Baud)
    : TSer2net(std::vector<std::string>{DevicePath}, BufSize, Baud) {}

TSer2net::TSer2net(const std::vector<std::string>& DevicePaths, unsigned BufSize, unsigned Baud) {
  const std::string Buffers = BufSize == 0 ? std::string()
                                           : "    dev-to-net-bufsize: " + std::to_string(BufSize) +
                                                 "\n    net-to-dev-bufsize: " + std::to_string(BufSize) + "\n";
  // A free port can be taken between our look and ser2net's bind: then it starts again.
  for (int Attempt = 1;; ++Attempt) {
    // Held together while they are picked, so that they all differ.
    FPorts.assign(3 * DevicePaths.size(), 0);
    std::vector<int> Held;
    for (int& Port : FPorts) Held.push_back(BindFreePort(Port));
    for (int Fd : Held) close(Fd);
    std::string Config;
    for (std::size_t D = 0; D < DevicePaths.size(); ++D) {
      const struct {
        const char* Name;
        const char* Accepter;
        int Port;
      } Connections[] = {{"rfc2217", "telnet(rfc2217),tcp", Rfc2217Port(D)},
                         {"raw", "tcp", RawPort(D)},
                         {"telnet", "telnet,tcp", TelnetPort(D)}};
      // The first device's names as they always were; the others' numbered.
      const std::string Suffix = D == 0 ? "" : std::to_string(D);
      for (const auto& C : Connections)
        Config += std::string("connection: &") + C.Name + Suffix + "\n" +
                  "  accepter: " + C.Accepter + ",127.0.0.1," + std::to_string(C.Port) + "\n" +
                  "  timeout: 0\n"
                  "  connector: serialdev," + DevicePaths[D] + "," + std::to_string(Baud) + "n81,local\n"
                  "  options:\n"
                  "    kickolduser: false\n" + Buffers;
    }
    FConfigPath = FDir.WriteFile("ser2net.yaml", Config);
    // -n: in the foreground, so that its PID is the one to stop (-d would add its log on
    // standard output, empty in every case measured); -u: no UUCP lock files left
    // behind in /var/lock by a killed server; -P: its PID file here, not in /run.
    FProcess = std::make_unique<TServerProcess>(std::vector<std::string>{
        Ser2netPath, "-n", "-u", "-c", FConfigPath, "-P", FDir.Path() + "/ser2net.pid"});
    const auto AllListen = [this] {
      return std::all_of(FPorts.begin(), FPorts.end(), [](int Port) { return Listening(Port); });
    };
    const auto Start = TClock::now();
    bool Exited = false;
    while (!AllListen()) {
      Exited = !FProcess->Running();
      if (Exited || MillisecondsSince(Start) > ReadyTimeoutMs) break;
      usleep(10000);
    }
    if (!Exited && AllListen()) return;
    const std::string Err = FProcess->Err();
    FProcess->Stop();
    if (Attempt == 3 || !Exited)
    {
      std::string Ports;
      for (int Port : FPorts) Ports += (Ports.empty() ? "" : ",") + std::to_string(Port);
      throw std::runtime_error("ser2net did not listen on 127.0.0.1:" + Ports + ": " + Err);
    }
  }
}

}  // namespace remote
