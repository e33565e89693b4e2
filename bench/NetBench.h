// What the network row needs: ser2net in front of a pty echo, started and stopped by its PID,
// and a plain TCP copy through it, the limit the program's network device is held against.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

/// A directory of its own under $TMPDIR (or /tmp), removed with the files written into it.
class TBenchDir {
public:
  TBenchDir();
  ~TBenchDir();
  TBenchDir(const TBenchDir&) = delete;
  TBenchDir& operator=(const TBenchDir&) = delete;
  const std::string& Path() const { return FPath; }
  /// Writes Text to Name in the directory; returns its path.
  std::string Write(const std::string& Name, const std::string& Text);
  /// Names a file that someone else writes there, so that it goes with the directory.
  std::string Own(const std::string& Name);

private:
  std::string FPath;
  std::vector<std::string> FFiles;
};

/// A server child: standard input and output on /dev/null, standard error to ErrPath. Stopped
/// by its PID when it goes, and sent SIGTERM by the kernel should the benchmark die first.
class TServerChild {
public:
  TServerChild(const std::vector<std::string>& Argv, const std::string& ErrPath);
  ~TServerChild() { Stop(); }
  TServerChild(const TServerChild&) = delete;
  TServerChild& operator=(const TServerChild&) = delete;
  /// Whether it has not ended yet (reaps it when it has).
  bool Running();
  /// SIGTERM, then SIGKILL after two seconds, and reaps it; at once when it is gone.
  void Stop();
  /// Its user and system time so far, from /proc; 0 once it has gone.
  double CpuSeconds() const;

private:
  pid_t FPid = -1;
  bool FReaped = false;
};

/// ser2net on a configuration of its own (never /etc/ser2net.yaml) with two accepters on
/// 127.0.0.1 for DevicePath at 115200n81, as the tests start it: RFC 2217 and raw TCP. Only one
/// client can hold the device at a time, so each run of the row starts its own.
class TSer2netServer {
public:
  /// Returns once both ports listen; throws with ser2net's standard error after 10 s. BufSize,
  /// when not 0, sets ser2net's buffers each way (dev-to-net-bufsize, net-to-dev-bufsize).
  explicit TSer2netServer(const std::string& DevicePath, unsigned BufSize = 0);
  int Rfc2217Port() const { return FRfc2217Port; }
  int RawPort() const { return FRawPort; }
  /// ser2net's own CPU time so far.
  double CpuSeconds() const { return FProcess->CpuSeconds(); }

private:
  TBenchDir FDir;
  int FRfc2217Port = 0, FRawPort = 0;
  std::unique_ptr<TServerChild> FProcess;
};

struct TCopyResult {
  bool Ok = false;
  std::string Error;       // why not, when not Ok
  double Seconds = 0;      // from the first write to the last byte read
  double CpuSeconds = 0;   // of the writing and the reading thread together
};

/// The plain copy: Bytes of the 0..255 stream to 127.0.0.1:Port in blocks of Block (a multiple
/// of 256) on one thread, read back and compared on another, as fast as they go. With Telnet,
/// 0xFF goes doubled and what comes back is taken apart as a Telnet stream, the server's
/// negotiation left unanswered: the least a client of the RFC 2217 accepter has to do.
TCopyResult TcpCopy(int Port, std::uint64_t Bytes, unsigned Block, bool Telnet = false);
