// What a device is asked to run: the line's settings, as every backend takes them, without the
// device control block's packing. Converted from and into a DCB in one place.
#pragma once

#include "platform/Comm.h"

namespace platform {

struct TLineSettings {
  DWORD BaudRate = 9600;
  BYTE DataBits = 8;
  BYTE Parity = NOPARITY;       // NOPARITY .. SPACEPARITY
  BYTE StopBits = ONESTOPBIT;   // ONESTOPBIT, ONE5STOPBITS, TWOSTOPBITS
  bool CheckParity = false;     // received bytes are checked against their parity bit
  bool CtsFlow = false;         // output waits for CTS
  bool DsrFlow = false;         // output waits for DSR
  bool DsrSensitivity = false;  // input is dropped while DSR is low
  BYTE Dtr = DTR_CONTROL_ENABLE;  // DTR_CONTROL_*
  BYTE Rts = RTS_CONTROL_ENABLE;  // RTS_CONTROL_*
  bool XonXoffOut = false;      // output stops at XOFF
  bool XonXoffIn = false;       // XOFF is sent while the input is full
  char XonChar = 0x11;
  char XoffChar = 0x13;

  bool operator==(const TLineSettings&) const = default;
};

/// The line settings a DCB holds.
TLineSettings LineSettingsOf(const DCB& Dcb);
/// Puts Line into Dcb; the DCB's other fields stay as they are.
void PutLineSettings(const TLineSettings& Line, DCB& Dcb);

}  // namespace platform
