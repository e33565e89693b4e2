// The system's header for the Windows implementation files, included before any of ours.
// <windows.h> defines as macros many names that our headers declare as constants of the same
// value (GENERIC_READ, EV_CTS, NOPARITY, ...); they are undefined here, so that those names mean
// ours, and Windows' records and calls are written with :: (::DCB, ::CreateFileA).
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#undef ERROR_IO_INCOMPLETE
#undef ERROR_IO_PENDING
#undef PST_UNSPECIFIED
#undef PST_RS232
#undef PST_NETWORK_BRIDGE
#undef MS_CTS_ON
#undef MS_DSR_ON
#undef MS_RING_ON
#undef MS_RLSD_ON
#undef STD_INPUT_HANDLE
#undef STD_OUTPUT_HANDLE
#undef STD_ERROR_HANDLE
#undef ENABLE_PROCESSED_INPUT
#undef ENABLE_PROCESSED_OUTPUT
#undef ENABLE_WRAP_AT_EOL_OUTPUT
#undef CTRL_C_EVENT
#undef CTRL_BREAK_EVENT
#undef CTRL_CLOSE_EVENT
#undef CTRL_SHUTDOWN_EVENT
#undef INVALID_HANDLE_VALUE
#undef DTR_CONTROL_DISABLE
#undef DTR_CONTROL_ENABLE
#undef DTR_CONTROL_HANDSHAKE
#undef RTS_CONTROL_DISABLE
#undef RTS_CONTROL_ENABLE
#undef RTS_CONTROL_HANDSHAKE
#undef RTS_CONTROL_TOGGLE
#undef NOPARITY
#undef ODDPARITY
#undef EVENPARITY
#undef MARKPARITY
#undef SPACEPARITY
#undef ONESTOPBIT
#undef ONE5STOPBITS
#undef TWOSTOPBITS
#undef COMMPROP_INITIALIZED
#undef GENERIC_READ
#undef GENERIC_WRITE
#undef OPEN_EXISTING
#undef FILE_FLAG_OVERLAPPED
#undef PURGE_TXABORT
#undef PURGE_RXABORT
#undef PURGE_TXCLEAR
#undef PURGE_RXCLEAR
#undef SETRTS
#undef CLRRTS
#undef SETDTR
#undef CLRDTR
#undef SETBREAK
#undef CLRBREAK
#undef EV_CTS

#include "platform/Comm.h"

namespace platform {

/// Windows' handle for one of ours that stands for a system object.
inline ::HANDLE SystemHandle(HANDLE Handle) { return reinterpret_cast<::HANDLE>(Handle); }
/// Ours for a system handle; the system's invalid value stays invalid.
inline HANDLE OurHandle(::HANDLE Handle) { return reinterpret_cast<HANDLE>(Handle); }

/// The system's device control block for ours. The flag word's masks are the positions of the
/// system's bit fields, but the fields are set one by one: bit-field layout is the compiler's.
inline ::DCB ToSystemDcb(const DCB& D) {
  ::DCB S{};
  S.DCBlength = sizeof(::DCB);
  S.BaudRate = D.BaudRate;
  S.fBinary = (D.Flags & fBinary) != 0;
  S.fParity = (D.Flags & fParity) != 0;
  S.fOutxCtsFlow = (D.Flags & fOutxCtsFlow) != 0;
  S.fOutxDsrFlow = (D.Flags & fOutxDsrFlow) != 0;
  S.fDtrControl = (D.Flags & fDtrControl) >> 4;
  S.fDsrSensitivity = (D.Flags & fDsrSensitivity) != 0;
  S.fTXContinueOnXoff = (D.Flags & fTXContinueOnXoff) != 0;
  S.fOutX = (D.Flags & fOutX) != 0;
  S.fInX = (D.Flags & fInX) != 0;
  S.fErrorChar = (D.Flags & fErrorChar) != 0;
  S.fNull = (D.Flags & fNull) != 0;
  S.fRtsControl = (D.Flags & fRtsControl) >> 12;
  S.fAbortOnError = (D.Flags & fAbortOnError) != 0;
  S.wReserved = D.wReserved;
  S.XonLim = D.XonLim;
  S.XoffLim = D.XoffLim;
  S.ByteSize = D.ByteSize;
  S.Parity = D.Parity;
  S.StopBits = D.StopBits;
  S.XonChar = D.XonChar;
  S.XoffChar = D.XoffChar;
  S.ErrorChar = D.ErrorChar;
  S.EofChar = D.EofChar;
  S.EvtChar = D.EvtChar;
  S.wReserved1 = D.wReserved1;
  return S;
}

/// Ours for the system's device control block.
inline DCB FromSystemDcb(const ::DCB& S) {
  DCB D{};
  D.DCBlength = sizeof(DCB);
  D.BaudRate = S.BaudRate;
  D.Flags = (S.fBinary ? fBinary : 0) | (S.fParity ? fParity : 0) |
            (S.fOutxCtsFlow ? fOutxCtsFlow : 0) | (S.fOutxDsrFlow ? fOutxDsrFlow : 0) |
            DWORD{S.fDtrControl} << 4 | (S.fDsrSensitivity ? fDsrSensitivity : 0) |
            (S.fTXContinueOnXoff ? fTXContinueOnXoff : 0) | (S.fOutX ? fOutX : 0) |
            (S.fInX ? fInX : 0) | (S.fErrorChar ? fErrorChar : 0) | (S.fNull ? fNull : 0) |
            DWORD{S.fRtsControl} << 12 | (S.fAbortOnError ? fAbortOnError : 0);
  D.wReserved = S.wReserved;
  D.XonLim = S.XonLim;
  D.XoffLim = S.XoffLim;
  D.ByteSize = S.ByteSize;
  D.Parity = S.Parity;
  D.StopBits = S.StopBits;
  D.XonChar = S.XonChar;
  D.XoffChar = S.XoffChar;
  D.ErrorChar = S.ErrorChar;
  D.EofChar = S.EofChar;
  D.EvtChar = S.EvtChar;
  D.wReserved1 = S.wReserved1;
  return D;
}

/// Fails as the system call just did: its error, without the context of an earlier one.
inline bool FailWithSystemError() {
  SetLastError(::GetLastError());
  return false;
}

}  // namespace platform
