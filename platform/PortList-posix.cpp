#include "platform/PortList.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace platform {

namespace {

namespace fs = std::filesystem;

/// The first line of a sysfs attribute, or empty.
std::string Attribute(const fs::path& File) {
  std::ifstream In(File);
  std::string Line;
  std::getline(In, Line);
  return Line;
}

}  // namespace

std::vector<std::string> KernelConsoles(const std::string& Root) {
  std::ifstream In(Root + "/sys/class/tty/console/active");
  std::vector<std::string> Devices;
  std::string Name;  // the names stand apart by blanks: "tty0 ttyS0"
  while (In >> Name) Devices.push_back("/dev/" + Name);
  return Devices;
}

std::vector<TSerialPortInfo> ListSerialPorts(const std::string& Root) {
  std::error_code E;
  const std::vector<std::string> Consoles = KernelConsoles(Root);
  // Stable names first: each link of /dev/serial/by-id points at its tty.
  std::vector<std::pair<std::string, std::string>> Stable;  // tty name, link name
  for (const auto& Link : fs::directory_iterator(Root + "/dev/serial/by-id", E)) {
    std::error_code LinkError;
    const fs::path Target = fs::read_symlink(Link.path(), LinkError);
    if (!LinkError) Stable.emplace_back(Target.filename().string(), Link.path().filename().string());
  }
  std::vector<TSerialPortInfo> Ports;
  for (const auto& Entry : fs::directory_iterator(Root + "/sys/class/tty", E)) {
    const fs::path Tty = Entry.path();
    const std::string Name = Tty.filename().string();
    std::error_code NoDevice;
    const fs::path Device = fs::canonical(Tty / "device", NoDevice);
    if (NoDevice) continue;  // a virtual console or a pty: no line behind it
    const std::string Type = Attribute(Tty / "type");
    TSerialPortInfo P;
    P.Device = "/dev/" + Name;
    // Newer kernels put the serial core's own port and controller devices (drivers "port" and
    // "ctrl") between the tty and the UART's device: the driver is the first one above them.
    for (fs::path Up = Device; !Up.empty() && Up != Up.root_path(); Up = Up.parent_path()) {
      std::error_code NoDriver;
      const std::string Driver = fs::canonical(Up / "driver", NoDriver).filename().string();
      if (NoDriver || Driver == "port" || Driver == "ctrl") continue;
      P.Driver = Driver;
      break;
    }
    // The 8250 driver makes ports for UARTs that may not be there: the serial core's type
    // attribute says so (0, no UART known).
    if (Type == "0") continue;
    P.Console = std::find(Consoles.begin(), Consoles.end(), P.Device) != Consoles.end();
    for (const auto& [Tty2, Link] : Stable)
      if (Tty2 == Name) P.StableName = Link;
    // A USB adapter's own attributes sit on the USB device, above the interface.
    for (fs::path Up = Device; !Up.empty() && Up != Up.root_path(); Up = Up.parent_path()) {
      const std::string Vendor = Attribute(Up / "idVendor");
      if (Vendor.empty()) continue;
      P.UsbId = Vendor + ":" + Attribute(Up / "idProduct");
      P.Maker = Attribute(Up / "manufacturer");
      P.Product = Attribute(Up / "product");
      P.Serial = Attribute(Up / "serial");
      break;
    }
    Ports.push_back(P);
  }
  std::sort(Ports.begin(), Ports.end(),
            [](const TSerialPortInfo& A, const TSerialPortInfo& B) { return A.Device < B.Device; });
  return Ports;
}

}  // namespace platform
