// The control handlers that SetConsoleCtrlHandler keeps: one list on every system, which each
// system's Signals file hands its control events to.
#pragma once

#include <vector>

#include "platform/Platform.h"

namespace platform {

/// Adds Handler, or takes away the last one added that is Handler; false with
/// ErrorInvalidParameter when there is none to take away.
bool ChangeControlHandlers(PHANDLER_ROUTINE Handler, bool Add);

/// The handlers in the order they are to run, the last one added first: a copy, so that a
/// handler may add or take away handlers while it runs.
std::vector<PHANDLER_ROUTINE> ControlHandlerChain();

}  // namespace platform
