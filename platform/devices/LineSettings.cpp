/*
 * Converts between the line settings and a DCB in both directions: LineSettingsOf reads the fields
 * and the flag bits out, and PutLineSettings writes them back. The DTR and RTS modes are stored in
 * the flag word as fields shifted by 4 and 12.
 */
#include "platform/devices/LineSettings.h"

namespace platform {

TLineSettings LineSettingsOf(const DCB& Dcb) {
  TLineSettings L;
  L.BaudRate = Dcb.BaudRate;
  L.DataBits = Dcb.ByteSize;
  L.Parity = Dcb.Parity;
  L.StopBits = Dcb.StopBits;
  L.CheckParity = Dcb.Flags & fParity;
  L.CtsFlow = Dcb.Flags & fOutxCtsFlow;
  L.DsrFlow = Dcb.Flags & fOutxDsrFlow;
  L.DsrSensitivity = Dcb.Flags & fDsrSensitivity;
  // The masked field shifted back down gives the mode value itself, so the result equals what
  // PutLineSettings shifted in.
  L.Dtr = static_cast<BYTE>((Dcb.Flags & fDtrControl) >> 4);
  L.Rts = static_cast<BYTE>((Dcb.Flags & fRtsControl) >> 12);
  L.XonXoffOut = Dcb.Flags & fOutX;
  L.XonXoffIn = Dcb.Flags & fInX;
  L.XonChar = Dcb.XonChar;
  L.XoffChar = Dcb.XoffChar;
  return L;
}

void PutLineSettings(const TLineSettings& L, DCB& Dcb) {
  constexpr DWORD LineFlags = fParity | fOutxCtsFlow | fOutxDsrFlow | fDtrControl |
                              fDsrSensitivity | fOutX | fInX | fRtsControl;
  Dcb.BaudRate = L.BaudRate;
  Dcb.ByteSize = L.DataBits;
  Dcb.Parity = L.Parity;
  Dcb.StopBits = L.StopBits;
  // Only the LineFlags bits are cleared and refilled, so fBinary, fNull and the other flags keep
  // their value. Each shifted mode is masked by its field, so a mode value too large for the field
  // cannot spill into the neighbouring flags.
  Dcb.Flags = (Dcb.Flags & ~LineFlags) | (L.CheckParity ? fParity : 0) |
              (L.CtsFlow ? fOutxCtsFlow : 0) | (L.DsrFlow ? fOutxDsrFlow : 0) |
              (DWORD{L.Dtr} << 4 & fDtrControl) | (L.DsrSensitivity ? fDsrSensitivity : 0) |
              (L.XonXoffOut ? fOutX : 0) | (L.XonXoffIn ? fInX : 0) |
              (DWORD{L.Rts} << 12 & fRtsControl);
  Dcb.XonChar = L.XonChar;
  Dcb.XoffChar = L.XoffChar;
}

}  // namespace platform
