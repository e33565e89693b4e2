/*
 * Builds the device list for the shared loop-back tests: the simulated plug, opened without line
 * timing and set to serve every optional call, followed by the rigs SystemRigs gives for this
 * system.
 */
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
  // Missing returns an empty string, so the plug is always present.
  TRig Plug{"plug", [] { return std::string(); }, [] { return std::make_unique<TPlug>(); }};
  Plug.LineErrors = raServes;
  Plug.ModemInputs = raServes;
  Plug.ModemInputsAtStart = platform::MS_CTS_ON | platform::MS_DSR_ON | platform::MS_RLSD_ON;
  Plug.ModemLines = raServes;
  Plug.InternalLoopback = raServes;
  Plug.SubType = platform::PST_UNSPECIFIED;  // it runs without line timing here
  std::vector<TRig> Rigs = {Plug};
  // The plug stays first, ahead of the system's rigs.
  for (TRig& R : SystemRigs()) Rigs.push_back(std::move(R));
  return Rigs;
}
