// The simulated loop-back plug: what is written comes back, with the usual plug wiring
// (TX to RX, RTS to CTS, DTR to DSR and DCD), line timing from the baud rate and frame,
// and faults injected at chosen bytes.
#pragma once

#include <memory>
#include <string>

#include "platform/CommDevice.h"

namespace platform {

struct TLoopOptions;  // defined below by the plug's implementation

/// Parses the comma-separated options after "loop:" (empty: the defaults). False with the
/// offending option in Bad when one is unknown or malformed.
bool ParseLoopOptions(const std::string& Text, TLoopOptions& Options, std::string& Bad);

/// A plug on the real clock.
std::unique_ptr<TCommDevice> OpenLoopbackDevice(const TLoopOptions& Options);

}  // namespace platform
