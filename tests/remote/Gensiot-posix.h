// gensio's gensiot as a device server, as the tests and the benchmark start it: on 127.0.0.1
// at a port free at run time, stopped by its PID, in front of a pty echo of the caller's.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "tests/remote/Ser2net-posix.h"

namespace remote {

/// Whether gensiot is installed where TGensiot looks for it.
bool GensiotInstalled();

/// What a TGensiot's accepter speaks.
enum TGensiotAccepter { gaRfc2217, gaRaw };

/// gensiot --server with one accepter on 127.0.0.1 (RFC 2217 or raw TCP) for DevicePath at
/// Baud, n81 (all that the raw accepter ever runs); each connection opens the device afresh.
class TGensiot {
public:
  /// Returns once the port listens; throws with gensiot's standard error after 10 s.
  TGensiot(const std::string& DevicePath, TGensiotAccepter Accepter, unsigned Baud = 115200);
  int Port() const { return FPort; }
  pid_t Pid() const { return FProcess->Pid(); }
  TServerProcess& Process() { return *FProcess; }
  /// gensiot's own CPU time so far.
  double CpuSeconds() const { return FProcess->CpuSeconds(); }

private:
  int FPort = 0;
  std::unique_ptr<TServerProcess> FProcess;
};

}  // namespace remote
