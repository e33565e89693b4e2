#include <cstdlib>

#include "DeviceRigs.h"
#include "Pty-posix.h"
#include "RemoteServers-posix.h"
#include "platform/devices/NetDevice.h"

namespace {

class TPtyRig : public TRigInstance {
public:
  TPtyRig() : FPty(true) { FDevice = platform::OpenTtyDevice(FPty.Path()); }

private:
  TPty FPty;  // outlives the device: its echo is the far end
};

class TNamedRig : public TRigInstance {
public:
  explicit TNamedRig(const std::string& Path) { FDevice = platform::OpenTtyDevice(Path); }
};

/// A pty echo behind ser2net, reached through its RFC 2217 or its raw accepter.
class TSer2netRig : public TRigInstance {
public:
  explicit TSer2netRig(bool ComPortControl) : FServer(FEcho.Path()) {
    FDevice = platform::OpenNetDevice(
        (ComPortControl ? "rfc2217://127.0.0.1:" + std::to_string(FServer.Rfc2217Port())
                        : "socket://127.0.0.1:" + std::to_string(FServer.RawPort())));
  }

private:
  TPtyEcho FEcho;  // outlives the server and the device: its echo is the far end
  TSer2net FServer;
};

std::string NamedPath() {
  const char* Path = std::getenv("ZAVO_TEST_DEVICE");
  return Path ? Path : "";
}

}  // namespace

std::vector<TRig> SystemRigs() {
  // A pty has no line: no errors to count, no modem lines, no loop-back of its own.
  TRig Pty{"pty", [] { return std::string(); }, [] { return std::make_unique<TPtyRig>(); }};
  Pty.LineErrors = raRefuses;
  Pty.ModemInputs = raRefuses;
  Pty.ModemLines = raRefuses;
  Pty.InternalLoopback = raRefuses;
  Pty.SubType = platform::PST_UNSPECIFIED;
  Pty.KeepsTheFrame = false;  // Linux's pty keeps 8 data bits and no parity, and reads back so
  // A device with a loop-back, such as a UART of the test guest in its own loop-back mode.
  TRig Named{"ZAVO_TEST_DEVICE",
             [] {
               return NamedPath().empty() ? std::string("ZAVO_TEST_DEVICE names no device with a loop-back")
                                          : "";
             },
             [] { return std::make_unique<TNamedRig>(NamedPath()); }};
  Named.SubType = platform::PST_RS232;
  // A port on the network: the line's pace is the server's, the frame what the server answers.
  // ser2net answers the state masks with a notification of each, so both are there (all 0 on
  // a pty), but it confirms no DTR or RTS there: no modem lines; raw TCP has none of them.
  const auto Ser2net = [] { return Ser2netInstalled() ? std::string() : "ser2net is not installed"; };
  TRig Rfc2217{"rfc2217", Ser2net, [] { return std::make_unique<TSer2netRig>(true); }};
  Rfc2217.LineErrors = raServes;
  Rfc2217.ModemInputs = raServes;
  Rfc2217.ModemLines = raRefuses;
  Rfc2217.InternalLoopback = raRefuses;
  Rfc2217.SubType = platform::PST_NETWORK_BRIDGE;  // a drain says only that the server has the bytes
  TRig Raw{"socket", Ser2net, [] { return std::make_unique<TSer2netRig>(false); }};
  Raw.LineErrors = raRefuses;
  Raw.ModemInputs = raRefuses;
  Raw.ModemLines = raRefuses;
  Raw.InternalLoopback = raRefuses;
  Raw.SubType = platform::PST_NETWORK_BRIDGE;
  return {Pty, Named, Rfc2217, Raw};
}
