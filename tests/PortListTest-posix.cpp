// --list over a fake sysfs tree: a USB adapter, a UART, a placeholder port, a virtual console
// and the kernel's console list, and the text that names each port's COMn. Nothing is opened.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ComTest/report/PortListing.h"
#include "Seams.h"
#include "TestUtil.h"
#include "platform/PortList.h"
#include "platform/devices/CommDevice.h"

namespace fs = std::filesystem;

namespace {

void Write(const fs::path& File, const std::string& Text) {
  fs::create_directories(File.parent_path());
  std::ofstream(File) << Text << "\n";
}

void Link(const fs::path& Target, const fs::path& At) {
  fs::create_directories(At.parent_path());
  fs::create_directory_symlink(Target, At);
}

/// The tree as a 6.1 kernel lays it out, below Root.
void MakeTree(const fs::path& Root) {
  const fs::path Sys = Root / "sys";
  const fs::path Usb = Sys / "devices/pci0000:00/0000:00:04.0/usb1/1-1";
  Write(Usb / "idVendor", "0403");
  Write(Usb / "idProduct", "6001");
  Write(Usb / "manufacturer", "FTDI");
  Write(Usb / "product", "FT232R USB UART");
  Write(Usb / "serial", "A12345");
  fs::create_directories(Usb / "1-1:1.0/ttyUSB0");
  fs::create_directories(Sys / "bus/usb-serial/drivers/ftdi_sio");
  Link(Sys / "bus/usb-serial/drivers/ftdi_sio", Usb / "1-1:1.0/ttyUSB0/driver");
  Link(Usb / "1-1:1.0/ttyUSB0", Sys / "class/tty/ttyUSB0/device");
  // The serial core's port and controller devices stand between the tty and the UART.
  const fs::path Uart = Sys / "devices/platform/serial8250";
  for (const char* Driver : {"serial8250", "port", "ctrl"})
    fs::create_directories(Sys / "bus/platform/drivers" / Driver);
  Link(Sys / "bus/platform/drivers/serial8250", Uart / "driver");
  Link(Sys / "bus/platform/drivers/ctrl", Uart / "serial8250:0/driver");
  for (const char* Port : {"serial8250:0.1", "serial8250:0.3"}) {
    fs::create_directories(Uart / "serial8250:0" / Port);
    Link(Sys / "bus/platform/drivers/port", Uart / "serial8250:0" / Port / "driver");
  }
  // Named as no device of this machine is, so that nothing here can be taken for one.
  Link(Uart / "serial8250:0/serial8250:0.1", Sys / "class/tty/ttyFAKE1/device");
  Write(Sys / "class/tty/ttyFAKE1/type", "4");
  Link(Uart / "serial8250:0/serial8250:0.3", Sys / "class/tty/ttyFAKE3/device");
  Write(Sys / "class/tty/ttyFAKE3/type", "0");  // no UART there
  fs::create_directories(Sys / "class/tty/tty1");  // a virtual console: no device
  fs::create_directories(Root / "dev/serial/by-id");
  fs::create_symlink("../../ttyUSB0", Root / "dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A12345-if00-port0");
}

}  // namespace

TEST(PortList, ListsTheLinesOfAFakeTreeAndNamesTheirPorts) {
  TTempDir Dir;
  MakeTree(Dir.Path());
  const auto Ports = platform::ListSerialPorts(Dir.Path());
  ASSERT_EQ(Ports.size(), 2u);
  EXPECT_EQ(Ports[0].Device, "/dev/ttyFAKE1");
  EXPECT_EQ(Ports[0].Driver, "serial8250");
  EXPECT_EQ(Ports[0].UsbId, "");
  EXPECT_EQ(Ports[1].Device, "/dev/ttyUSB0");
  EXPECT_EQ(Ports[1].StableName, "usb-FTDI_FT232R_USB_UART_A12345-if00-port0");
  EXPECT_EQ(Ports[1].Driver, "ftdi_sio");
  EXPECT_EQ(Ports[1].UsbId, "0403:6001");
  EXPECT_EQ(Ports[1].Maker, "FTDI");
  EXPECT_EQ(Ports[1].Product, "FT232R USB UART");
  EXPECT_EQ(Ports[1].Serial, "A12345");

  // Each port with the COMn whose variable names it; a port no COMn names has none.
  TEnvGuard Env;
  Env.UnsetPortMappings().Set("ZAVO_COM2", "/dev/ttyFAKE1").Set("ZAVO_COM5", "/dev/ttyUSB0");
  EXPECT_EQ(PortListing(Ports),
            "/dev/ttyFAKE1  driver: serial8250  COM2 (ZAVO_COM2)\n"
            "/dev/ttyUSB0  by-id: usb-FTDI_FT232R_USB_UART_A12345-if00-port0  driver: ftdi_sio"
            "  usb: 0403:6001  maker: FTDI  product: FT232R USB UART  serial: A12345  COM5 (ZAVO_COM5)\n");
  Env.Unset("ZAVO_COM5");
  EXPECT_EQ(PortListing({Ports[1]}).find("COM"), std::string::npos);
  Env.Unset("ZAVO_COM2");
  EXPECT_EQ(PortListing({}), "No serial ports found\n");
  EXPECT_TRUE(platform::ListSerialPorts(Dir.Path() + "/nothing-here").empty());
}

TEST(PortList, MarksTheKernelsConsolesAndGivesThemNoDefaultCom) {
  TTempDir Dir;
  MakeTree(Dir.Path());
  Write(Dir.Path() + "/sys/class/tty/console/active", "tty0 ttyFAKE1");
  EXPECT_EQ(platform::KernelConsoles(Dir.Path()),
            (std::vector<std::string>{"/dev/tty0", "/dev/ttyFAKE1"}));
  EXPECT_TRUE(platform::KernelConsoles(Dir.Path() + "/nothing-here").empty());
  const auto Ports = platform::ListSerialPorts(Dir.Path());
  ASSERT_EQ(Ports.size(), 2u);
  EXPECT_TRUE(Ports[0].Console);  // ttyFAKE1
  EXPECT_FALSE(Ports[1].Console);

  // COM64's default device, as a console and not: by default only the port that is none.
  TEnvGuard Env;
  Env.UnsetPortMappings();
  platform::TSerialPortInfo Uart;
  Uart.Device = platform::DefaultCommDevicePath(64);
  Uart.Driver = "serial8250";
  const struct {
    bool Console;
    bool Mapped;  // ZAVO_COM64 names the device, or is unset
    std::string Line;
  } Cases[] = {
      {false, false, Uart.Device + "  driver: serial8250  COM64\n"},
      {true, false, Uart.Device + "  driver: serial8250  console\n"},
      {true, true, Uart.Device + "  driver: serial8250  console  COM64 (ZAVO_COM64)\n"},
  };
  for (const auto& C : Cases) {
    Uart.Console = C.Console;
    TEnvGuard Mapping;
    if (C.Mapped) Mapping.Set("ZAVO_COM64", Uart.Device);
    EXPECT_EQ(PortListing({Uart}), C.Line);
  }
}

TEST(PortList, TheProgramListsWithoutOpeningAnything) {
  // This machine's ports (its console among them) are listed, never opened: a listing
  // succeeds with every COMn mapped to a dead plug.
  for (const char* Flag : {"--list", "-l"}) {
    const TProgramResult R = RunProgram({Flag});
    EXPECT_EQ(R.Status, 0) << Flag;
    EXPECT_EQ(R.Err, "") << Flag;
    ASSERT_FALSE(R.Out.empty()) << Flag;
    EXPECT_EQ(R.Out.back(), '\n') << Flag;
  }
}
