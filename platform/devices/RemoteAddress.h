// The names of network devices: rfc2217://HOST:PORT and socket://HOST:PORT, with options.
#pragma once

#include <string>

#include "platform/Platform.h"

namespace platform {

struct TRemoteAddress {
  bool ComPortControl = false;  // rfc2217://: settings are sent; socket:// is raw TCP
  std::string Host;             // a name or an address; an IPv6 one without its brackets
  unsigned Port = 0;
  /// For the connection, each answer of the server, and the silence that ends a connection.
  DWORD TimeoutMilliseconds = 5000;
};

/// Whether Text is written as a network device, SCHEME://..., well formed or not: what a user
/// meant as a device, so that its mistake is named as one.
bool LooksRemote(const std::string& Text);
/// Reads Text into Address; empty when it is a network device, otherwise what is wrong, in
/// words.
std::string ParseRemoteAddress(const std::string& Text, TRemoteAddress& Address);
/// Milliseconds as seconds for a message: "5", "2.5".
std::string SecondsText(DWORD Milliseconds);

}  // namespace platform
