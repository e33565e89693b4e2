/*
 * Builds the text of the port list: one line per port, from the fields the platform reports,
 * followed by each name from COM1 to COM64 whose device path resolves to that port. A COMn bound
 * through its ZAVO_COMn variable is marked so, and a console port lists only such bound names.
 */
#include "ComTest/report/PortListing.h"

#include <cstdlib>

#include "platform/Comm.h"

std::string PortListing(const std::vector<platform::TSerialPortInfo>& Ports) {
  if (Ports.empty()) return "No serial ports found\n";
  std::string Text;
  for (const platform::TSerialPortInfo& P : Ports) {
    std::string Line = P.Device;
    if (!P.StableName.empty()) Line += "  by-id: " + P.StableName;
    if (!P.Driver.empty()) Line += "  driver: " + P.Driver;
    if (!P.UsbId.empty()) {
      Line += "  usb: " + P.UsbId;
      if (!P.Maker.empty()) Line += "  maker: " + P.Maker;
      if (!P.Product.empty()) Line += "  product: " + P.Product;
      if (!P.Serial.empty()) Line += "  serial: " + P.Serial;
    }
    if (P.Console) Line += "  console";
    // A name counts when CommDevicePath gives this port's device; an empty ZAVO_COMn counts as
    // unset.
    for (unsigned N = 1; N <= 64; ++N) {
      const std::string Com = "COM" + std::to_string(N);
      if (platform::CommDevicePath(Com) != P.Device) continue;
      const char* Mapped = std::getenv(("ZAVO_" + Com).c_str());
      const bool Named = Mapped && *Mapped;
      if (P.Console && !Named) continue;  // the default mapping refuses the console
      Line += "  " + Com + (Named ? " (ZAVO_" + Com + ")" : "");
    }
    Text += Line + "\n";
  }
  return Text;
}
