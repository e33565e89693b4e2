// Serial ports on the network: a device server's port over RFC 2217, or a raw TCP port.
#pragma once

#include <memory>
#include <string>

#include "platform/devices/CommDevice.h"

namespace platform {

/// Connects to the network device Url (rfc2217://HOST:PORT or socket://HOST:PORT, see
/// ParseRemoteAddress) and, for RFC 2217, negotiates the com port option and reads the
/// server's settings. Raises Exception with a message naming Url when Url is malformed, the
/// connection cannot be made, or the server does not speak the option in time.
std::unique_ptr<TCommDevice> OpenNetDevice(const std::string& Url);

}  // namespace platform
