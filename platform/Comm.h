// The communications calls the serial port is driven through, with our own records.
// A port handle is backed by a device (a real tty, or the simulated loop-back plug) chosen
// when the port is opened by name; see CreateFileA.
#pragma once

#include <string>
#include <vector>

#include "platform/Platform.h"

namespace platform {

/// The device control block: 28 bytes, the flag word's bits addressed by the masks below.
struct DCB {
  DWORD DCBlength;
  DWORD BaudRate;
  DWORD Flags;
  WORD wReserved;
  WORD XonLim;
  WORD XoffLim;
  BYTE ByteSize;
  BYTE Parity;
  BYTE StopBits;
  char XonChar;
  char XoffChar;
  char ErrorChar;
  char EofChar;
  char EvtChar;
  WORD wReserved1;
};
static_assert(sizeof(DCB) == 28);

// Masks of the flag word.
constexpr DWORD fBinary = 0x0001;
constexpr DWORD fParity = 0x0002;
constexpr DWORD fOutxCtsFlow = 0x0004;
constexpr DWORD fOutxDsrFlow = 0x0008;
constexpr DWORD fDtrControl = 0x0030;
constexpr DWORD fDsrSensitivity = 0x0040;
constexpr DWORD fTXContinueOnXoff = 0x0080;
constexpr DWORD fOutX = 0x0100;
constexpr DWORD fInX = 0x0200;
constexpr DWORD fErrorChar = 0x0400;
constexpr DWORD fNull = 0x0800;
constexpr DWORD fRtsControl = 0x3000;
constexpr DWORD fAbortOnError = 0x4000;

// Values of the fDtrControl and fRtsControl fields.
constexpr BYTE DTR_CONTROL_DISABLE = 0;
constexpr BYTE DTR_CONTROL_ENABLE = 1;
constexpr BYTE DTR_CONTROL_HANDSHAKE = 2;
constexpr BYTE RTS_CONTROL_DISABLE = 0;
constexpr BYTE RTS_CONTROL_ENABLE = 1;
constexpr BYTE RTS_CONTROL_HANDSHAKE = 2;
constexpr BYTE RTS_CONTROL_TOGGLE = 3;

// Parity and StopBits values.
constexpr BYTE NOPARITY = 0;
constexpr BYTE ODDPARITY = 1;
constexpr BYTE EVENPARITY = 2;
constexpr BYTE MARKPARITY = 3;
constexpr BYTE SPACEPARITY = 4;
constexpr BYTE ONESTOPBIT = 0;
constexpr BYTE ONE5STOPBITS = 1;
constexpr BYTE TWOSTOPBITS = 2;

/// The driver's properties: 64 bytes.
struct COMMPROP {
  WORD wPacketLength;
  WORD wPacketVersion;
  DWORD dwServiceMask;
  DWORD dwReserved1;
  DWORD dwMaxTxQueue;
  DWORD dwMaxRxQueue;
  DWORD dwMaxBaud;
  DWORD dwProvSubType;
  DWORD dwProvCapabilities;
  DWORD dwSettableParams;
  DWORD dwSettableBaud;
  WORD wSettableData;
  WORD wSettableStopParity;
  DWORD dwCurrentTxQueue;
  DWORD dwCurrentRxQueue;
  DWORD dwProvSpec1;
  DWORD dwProvSpec2;
  WORD wcProvChar[1];
};
static_assert(sizeof(COMMPROP) == 64);
constexpr DWORD COMMPROP_INITIALIZED = 0xE73CF52E;

/// Queue state.
struct COMSTAT {
  DWORD Flags;  // fCtsHold 0x01 ... as the system has them; not examined by the program
  DWORD cbInQue;
  DWORD cbOutQue;
};

/// dwProvSubType: a device that paces bytes at its line rate (a UART, the line-timed plug), one
/// that does not (a pseudo-terminal, the plug with nodelay), or a network port, whose line is
/// behind a server that takes bytes long before its UART has sent them, so that a drain says
/// only that the server has them.
constexpr DWORD PST_UNSPECIFIED = 0x0000;
constexpr DWORD PST_RS232 = 0x0001;
constexpr DWORD PST_NETWORK_BRIDGE = 0x0100;

/// The line errors that a port's driver has counted since the port was opened.
struct TLineErrorCounts {
  std::uint64_t Frame = 0;
  std::uint64_t Parity = 0;
  std::uint64_t Overrun = 0;        // the UART's receiver overran
  std::uint64_t BufferOverrun = 0;  // the driver's receive buffer was full
  std::uint64_t Break = 0;
};

/// What a driver does to the time a received byte takes to reach the reader, where it says.
struct TLatencySetting {
  /// The adapter's latency timer in milliseconds (latency_timer in sysfs, as ftdi_sio has it):
  /// received bytes are held up to that long before the adapter sends them to the host.
  bool HasTimer = false;
  int TimerMs = 0;
  /// The driver's low-latency flag (ASYNC_LOW_LATENCY through TIOCGSERIAL).
  bool HasLowLatency = false;
  bool LowLatency = false;
};

/// The driver's RS-485 mode: RTS switched by the driver around each transmission, to enable a
/// half-duplex transceiver's driver.
struct TRs485Setting {
  bool Enabled = false;
  /// RTS on while sending (SER_RS485_RTS_ON_SEND); false: RTS low while sending and on after
  /// (SER_RS485_RTS_AFTER_SEND), for transceivers wired the other way round.
  bool RtsOnSend = true;
  /// Milliseconds RTS is switched before the first bit goes out, and held after the last.
  unsigned DelayBeforeMs = 0;
  unsigned DelayAfterMs = 0;
  bool operator==(const TRs485Setting&) const = default;
};

/// An asynchronous operation's record. Operations of this layer finish before they return and
/// leave their outcome here, so that GetOverlappedResult reports it.
struct OVERLAPPED {
  std::uintptr_t Internal;      // error code of the finished operation, 0 for success
  std::uintptr_t InternalHigh;  // bytes transferred
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
};

// CreateFileA
constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;

// PurgeComm
constexpr DWORD PURGE_TXABORT = 1;
constexpr DWORD PURGE_RXABORT = 2;
constexpr DWORD PURGE_TXCLEAR = 4;
constexpr DWORD PURGE_RXCLEAR = 8;

// EscapeCommFunction
constexpr DWORD SETRTS = 3;
constexpr DWORD CLRRTS = 4;
constexpr DWORD SETDTR = 5;
constexpr DWORD CLRDTR = 6;
constexpr DWORD SETBREAK = 8;  // the break condition on: the line held at space until CLRBREAK
constexpr DWORD CLRBREAK = 9;

// SetCommMask / WaitCommEvent
constexpr DWORD EV_CTS = 0x0008;

// GetCommModemStatus: the inputs that are on, with the values Windows gives them.
constexpr DWORD MS_CTS_ON = 0x0010;
constexpr DWORD MS_DSR_ON = 0x0020;
constexpr DWORD MS_RING_ON = 0x0040;
constexpr DWORD MS_RLSD_ON = 0x0080;  // DCD

/// Opens the port Name ("COMn", in any case). COMn is the device that the environment variable
/// ZAVO_COMn names: a device path, "loop" / "loop:OPTIONS" for the simulated loop-back plug, or
/// a network device (rfc2217://HOST:PORT, socket://HOST:PORT); without it, the system's usual
/// device for COMn. Name may also be a device path or a network device itself. A tty is opened
/// exclusively and put into raw binary mode. Fails with INVALID_HANDLE_VALUE and the last error
/// (its context: the device path); raises Exception("Invalid loop-back option: %s\r\n") for a
/// bad plug option, Exception(KernelConsoleRefusal(...)) for the kernel's console by default,
/// and Exception for a network device that is malformed or cannot be reached (OpenNetDevice).
HANDLE CreateFileA(const char* Name, DWORD Access, DWORD Share, void* Security, DWORD Disposition,
                   DWORD Flags, HANDLE Template);

/// The device path (or loop-back description) that CreateFileA would open for Name.
std::string CommDevicePath(const std::string& Name);

/// The message by which CreateFileA refuses port Name ("COMn") before opening anything: when
/// no ZAVO_COMn maps it, and its default device is one of Consoles (the kernel's consoles, as
/// KernelConsoles gives them), which a port by default never is. Empty when Name may be opened:
/// a device path or a ZAVO_COMn is what the user named.
std::string KernelConsoleRefusal(const std::string& Name,
                                 const std::vector<std::string>& Consoles);

/// The device that the port handle Port opened, as messages name it.
std::string CommDeviceName(HANDLE Port);
/// What the announcement adds about the device of Port (a network port's settings that are not
/// its own, say), lines ending in "\r\n"; empty for none.
std::string CommDeviceRemark(HANDLE Port);

BOOL GetCommState(HANDLE Port, DCB* Dcb);
/// Applies Dcb; line-control settings the device cannot take (a pty's modem lines) are skipped.
BOOL SetCommState(HANDLE Port, const DCB* Dcb);
BOOL GetCommProperties(HANDLE Port, COMMPROP* Prop);
BOOL ClearCommError(HANDLE Port, DWORD* Errors, COMSTAT* Stat);
BOOL PurgeComm(HANDLE Port, DWORD Flags);
BOOL EscapeCommFunction(HANDLE Port, DWORD Func);
BOOL SetCommMask(HANDLE Port, DWORD Mask);
/// With EV_CTS in the mask: waits for the next change of CTS.
BOOL WaitCommEvent(HANDLE Port, DWORD* Mask, OVERLAPPED* Ovl);
BOOL GetOverlappedResult(HANDLE File, OVERLAPPED* Ovl, DWORD* Transferred, BOOL Wait);
HANDLE CreateEventA(void* Security, BOOL ManualReset, BOOL InitialState, const char* Name);

/// The port's line-error counts since it was opened; FALSE with ErrorNotSupported when its
/// device keeps none (a pseudo-terminal). Any thread may call it, beside reads and writes.
BOOL GetCommLineErrors(HANDLE Port, TLineErrorCounts* Counts);

/// The modem inputs that are on now (MS_CTS_ON ...); FALSE with ErrorNotSupported when the
/// device has no control lines (a pseudo-terminal).
BOOL GetCommModemStatus(HANDLE Port, DWORD* ModemStat);

/// Our own call: TRUE when the port's device has modem lines (DTR and RTS to switch, CTS, DSR,
/// DCD and RI to read); FALSE with ErrorNotSupported when it has none (a pseudo-terminal, an
/// RFC 2217 server that did not confirm DTR and RTS), with another error when it cannot tell.
BOOL HasCommModemLines(HANDLE Port);

/// Our own call: turns the UART's internal loop-back on or off (transmitter to receiver and
/// outputs to inputs inside the chip, nothing on the pins) and reads it back. FALSE with
/// ErrorNotSupported when the device refuses it or ignores it (turning it off where there is
/// none succeeds); the plug takes it and changes nothing.
BOOL SetCommInternalLoopback(HANDLE Port, BOOL On);

/// Our own calls: the driver's latency setting (the adapter's latency timer, the low-latency
/// flag), FALSE with ErrorNotSupported when the device tells none; and the low-latency flag set
/// or cleared for the rest of the open and read back, FALSE with ErrorNotSupported when the
/// driver has none or ignores it.
BOOL GetCommLatencySetting(HANDLE Port, TLatencySetting* Setting);
BOOL SetCommLowLatency(HANDLE Port, BOOL On);

/// Our own call: a break received is counted in the line errors (Break) and not delivered as
/// a 0 byte, for the rest of the open (IGNBRK); FALSE with ErrorNotSupported when the device
/// cannot keep a break out of the data.
BOOL SetCommBreakIgnored(HANDLE Port, BOOL On);
/// Our own call: sends XOFF (Stop) or XON ahead of what is queued, as TransmitCommChar does
/// with the DCB's characters; FALSE with ErrorNotSupported where the device cannot.
BOOL SendCommFlowControl(HANDLE Port, BOOL Stop);
/// Our own call: the driver's RS-485 mode set to Want for the rest of the open (the close puts
/// back the configuration found) and read back into Got, which holds what the driver made of it
/// (drivers clamp the delays). FALSE with ErrorNotSupported when the device has no RS-485 mode.
BOOL SetCommRs485(HANDLE Port, const TRs485Setting* Want, TRs485Setting* Got);

/// Waits until input is queued on the port or Milliseconds pass; true when input is queued.
BOOL WaitCommInput(HANDLE Port, DWORD Milliseconds);
/// Waits until every byte given to the port has left it (on the line).
BOOL FlushFileBuffers(HANDLE Port);

/// Adjusts the settings that the mode string names (optional "COMn:" prefix, then
/// NAME=value settings or the positional "baud,parity,data,stop" form). A string with anything
/// else is refused as a whole: Dcb is left as it was.
BOOL BuildCommDCBA(const char* Def, DCB* Dcb);

}  // namespace platform
