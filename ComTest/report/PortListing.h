// The text of --list: the machine's serial ports, each with the COMn that names it.
#pragma once

#include <string>
#include <vector>

#include "platform/PortList.h"

/// One line a port: its device, stable name, driver, a USB adapter's IDs, maker, product and
/// serial number, "console" for a kernel's console, then the COM ports that map to it (through
/// ZAVO_COMn, or by default; a console only through ZAVO_COMn, as the default is refused).
std::string PortListing(const std::vector<platform::TSerialPortInfo>& Ports);
