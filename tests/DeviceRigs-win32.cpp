#include <cstdlib>
#include <memory>
#include <string>

#include "DeviceRigs.h"

namespace {

// Opened once for all the tests: under Wine a second open of the port right after a close
// failed.
class TCom5Rig : public TRigInstance {
public:
  platform::TCommDevice* Device() override {
    static std::unique_ptr<platform::TCommDevice> Port =
        platform::OpenTtyDevice(platform::DefaultCommDevicePath(5));
    return Port.get();
  }
};

}  // namespace

std::vector<TRig> SystemRigs() {
  TRig Com5{"COM5",
            [] {
              const char* Mode = std::getenv("ZAVO_TEST_COM5");
              return Mode && std::string(Mode) == "echo" ? std::string()
                                                         : std::string("COM5 is no loop-back here");
            },
            [] { return std::make_unique<TCom5Rig>(); }};
  Com5.RefusesImpossibleSettings = false;
  Com5.KeepsTheFrame = false;
  // What the system's driver answers under Wine is its own: it may serve or refuse the line
  // errors, the modem inputs and the internal loop-back, and no sub-type is known for it.
  return {Com5};
}
