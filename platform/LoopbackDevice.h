// The simulated loop-back plug: what is written comes back, with the usual plug wiring
// (TX to RX, RTS to CTS, DTR to DSR and DCD), line timing from the baud rate and frame,
// and faults injected at chosen bytes.
#pragma once

#include <memory>
#include <string>

#include "platform/CommDevice.h"

namespace platform {

/// A plug on the real clock, configured by the comma-separated options after "loop:" (empty:
/// the defaults). Null, with the offending option in Bad, when one is unknown or malformed.
std::unique_ptr<TCommDevice> OpenLoopbackDevice(const std::string& Options, std::string& Bad);

}  // namespace platform
