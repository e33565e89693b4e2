#include "DeviceRigs.h"

#include "platform/devices/LoopbackDevice.h"

std::vector<TRig> SystemRigs();

std::vector<TRig> DeviceRigs() {
  class TPlug : public TRigInstance {
  public:
    TPlug() {
      std::string Bad;
      FDevice = platform::OpenLoopbackDevice("nodelay", Bad);
    }
  };
  std::vector<TRig> Rigs = {
      {"plug", [] { return std::string(); }, [] { return std::make_unique<TPlug>(); }},
  };
  for (TRig& R : SystemRigs()) Rigs.push_back(std::move(R));
  return Rigs;
}
