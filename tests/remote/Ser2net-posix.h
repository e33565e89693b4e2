// ser2net as the tests and the benchmark start it, and the child process that holds it: every
// listener on 127.0.0.1 at a port free at run time, every child stopped by its PID, nothing
// read from or left in /etc, /run or /var/lock. Each side keeps its own pty echo in front of
// which the server runs.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace remote {

/// A directory of its own under $TMPDIR (or /tmp), removed with all in it when it goes.
class TScratchDir {
public:
  TScratchDir();
  ~TScratchDir();
  TScratchDir(const TScratchDir&) = delete;
  TScratchDir& operator=(const TScratchDir&) = delete;
  const std::string& Path() const { return FPath; }
  /// Writes Text to the file Name in the directory; returns its path.
  std::string WriteFile(const std::string& Name, const std::string& Text) const;

private:
  std::string FPath;
};

/// A child process: standard input /dev/null, standard output and error each to a file, for
/// readiness and diagnostics. Stopped by its PID when Stop() is called or it goes, and sent
/// SIGTERM by the kernel should the thread that started it die first.
class TServerProcess {
public:
  /// Starts Argv[0] (a path) with Argv; throws when fork fails. A failed exec ends the child
  /// with "exec failed" on its standard error.
  explicit TServerProcess(const std::vector<std::string>& Argv);
  ~TServerProcess() { Stop(); }
  TServerProcess(const TServerProcess&) = delete;
  TServerProcess& operator=(const TServerProcess&) = delete;
  /// Its PID, also once it has ended.
  pid_t Pid() const { return FPid; }
  /// Whether the child has not ended yet (reaps it when it has).
  bool Running();
  /// SIGTERM, then SIGKILL after two seconds, and reaps it. Returns at once when it is gone.
  void Stop();
  /// SIGKILL and reap: a server that dies mid-run.
  void Kill();
  std::string Out() const;
  std::string Err() const;
  /// Its user and system time so far, from /proc; 0 once it has been reaped.
  double CpuSeconds() const;

private:
  void Reap(int Options);
  TScratchDir FDir;
  std::string FOutPath, FErrPath;
  pid_t FPid = -1;
  bool FReaped = false;
};

/// 127.0.0.1:Port.
sockaddr_in Loopback(int Port);
/// A socket bound to 127.0.0.1 at a free port, not yet listening (the port through Port).
int BindFreePort(int& Port);
/// A 127.0.0.1 port free a moment ago: someone else may take it before it is used.
int FreePort();
/// Whether something listens on 127.0.0.1:Port. Read from /proc/net/tcp rather than found by
/// connecting: a ser2net connection opens the device, and the next client within a moment of
/// its close is turned away with "Port's device already in use".
bool Listening(int Port);

/// Whether ser2net is installed where TSer2net looks for it.
bool Ser2netInstalled();

/// ser2net on its own configuration (never /etc/ser2net.yaml) with three accepters on
/// 127.0.0.1 for DevicePath at Baud, n81: RFC 2217, raw TCP and plain Telnet. Only one of them
/// can hold the device at a time; the device is free again a moment (< 0.1 s) after a client
/// goes.
class TSer2net {
public:
  /// Returns once all three ports listen; throws with ser2net's standard error after 10 s.
  /// BufSize, when not 0, sets ser2net's buffers each way (dev-to-net-bufsize,
  /// net-to-dev-bufsize). Baud is what the port runs until a client sets another, and all
  /// that the raw accepter ever runs.
  explicit TSer2net(const std::string& DevicePath, unsigned BufSize = 0, unsigned Baud = 115200);
  /// One server for several devices, each with its three accepters, as one ser2net serves a
  /// device server's ports; Device below counts them from 0.
  explicit TSer2net(const std::vector<std::string>& DevicePaths, unsigned BufSize = 0, unsigned Baud = 115200);
  int Rfc2217Port(std::size_t Device = 0) const { return FPorts.at(3 * Device); }
  int RawPort(std::size_t Device = 0) const { return FPorts.at(3 * Device + 1); }
  int TelnetPort(std::size_t Device = 0) const { return FPorts.at(3 * Device + 2); }
  pid_t Pid() const { return FProcess->Pid(); }
  TServerProcess& Process() { return *FProcess; }
  /// ser2net's own CPU time so far.
  double CpuSeconds() const { return FProcess->CpuSeconds(); }
  /// The configuration it runs.
  const std::string& ConfigPath() const { return FConfigPath; }

private:
  TScratchDir FDir;
  std::string FConfigPath;
  std::vector<int> FPorts;  // per device: RFC 2217, raw, Telnet
  std::unique_ptr<TServerProcess> FProcess;
};

}  // namespace remote
