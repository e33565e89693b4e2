#include <cstdlib>

#include "DeviceRigs.h"
#include "Pty-posix.h"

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
  Pty.InternalLoopback = raRefuses;
  Pty.SubType = platform::PST_UNSPECIFIED;
  // A device with a loop-back, such as a UART of the test guest in its own loop-back mode.
  TRig Named{"ZAVO_TEST_DEVICE",
             [] {
               return NamedPath().empty() ? std::string("ZAVO_TEST_DEVICE names no device with a loop-back")
                                          : "";
             },
             [] { return std::make_unique<TNamedRig>(NamedPath()); }};
  Named.SubType = platform::PST_RS232;
  return {Pty, Named};
}
