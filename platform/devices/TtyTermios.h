// The termios side of a tty's line settings, as pure functions, so that the mapping is seen
// and tested apart from any tty.
#pragma once

#include <termios.h>

#include "platform/devices/LineSettings.h"

namespace platform {

/// The raw binary mode the port always runs in: the program transfers binary data only, and
/// the default line discipline would swallow XON/XOFF bytes and translate CR and LF.
void MakeRaw(termios& T);

/// Puts Line's frame and flow control into T, in raw mode; the rate is set apart (termios2).
/// False for values no termios has. Linux has one or two stop bits: 1.5 goes out as 2. CRTSCTS
/// is both directions at once (CTS gates output, RTS follows the input buffer), so it is on
/// only with CTS flow control, never for RTS handshaking alone.
bool PutLineInTermios(const TLineSettings& Line, termios& T);

/// The line a tty shows: its termios, its rate, and its modem lines (null: it has none, and
/// DTR and RTS read as on). Flow control is never taken from it: a run starts without any.
TLineSettings LineOfTermios(const termios& T, unsigned Baud, const int* ModemLines);

}  // namespace platform
