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
  bool Console = false;  // one of the kernel's consoles (see KernelConsoles)
};

/// The machine's serial ports, in name order. On Linux from /sys/class/tty and /dev/serial
/// below Root ("" for the machine itself, a fake tree in tests): ttys with a device behind
/// them, less the placeholders with no UART behind them (their sysfs type is 0).
std::vector<TSerialPortInfo> ListSerialPorts(const std::string& Root = "");

/// The devices of the kernel's consoles (/dev/ttyS0, /dev/tty0 for the virtual consoles), the
/// last the primary one: on Linux from /sys/class/tty/console/active below Root, as for
/// ListSerialPorts. Nothing is opened but that file. Windows has no kernel console on a COM
/// port: none there.
std::vector<std::string> KernelConsoles(const std::string& Root = "");

}  // namespace platform
