// The serial ports a machine has, found without opening any of them.
#pragma once

#include <string>
#include <vector>

namespace platform {

struct TSerialPortInfo {
  std::string Device;  // what opens it: /dev/ttyUSB0, COM3
  std::string StableName;  // the /dev/serial/by-id name, or empty
  std::string Driver;
  // For a USB adapter; empty otherwise.
  std::string UsbId;  // vendor:product, in hex
  std::string Maker, Product, Serial;
};

/// The machine's serial ports, in name order. On Linux from /sys/class/tty and /dev/serial
/// below Root ("" for the machine itself, a fake tree in tests): ttys with a device behind
/// them, less the placeholders with no UART behind them (their sysfs type is 0).
std::vector<TSerialPortInfo> ListSerialPorts(const std::string& Root = "");

}  // namespace platform
