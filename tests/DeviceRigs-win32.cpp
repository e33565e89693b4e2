#include <cstdlib>
#include <string>

#include "DeviceRigs.h"

namespace {

class TCom5Rig : public TRigInstance {
public:
  TCom5Rig() { FDevice = platform::OpenTtyDevice(platform::DefaultCommDevicePath(5)); }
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
  return {Com5};
}
