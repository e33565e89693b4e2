#include "platform/Windows-win32.h"

#include "platform/PortList.h"

namespace platform {

std::vector<TSerialPortInfo> ListSerialPorts(const std::string&) {
  // The COM ports the system knows, each with the device behind it.
  std::vector<TSerialPortInfo> Ports;
  for (int N = 1; N <= 256; ++N) {
    const std::string Name = "COM" + std::to_string(N);
    char Target[512];
    if (::QueryDosDeviceA(Name.c_str(), Target, sizeof Target) == 0) continue;
    TSerialPortInfo P;
    P.Device = Name;
    P.Driver = Target;
    Ports.push_back(P);
  }
  return Ports;
}

std::vector<std::string> KernelConsoles(const std::string&) { return {}; }

}  // namespace platform
