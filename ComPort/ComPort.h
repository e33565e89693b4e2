// One serial port: its settings, kept in the device control block, and the device itself.
#pragma once

#include <initializer_list>
#include <string>

#include "platform/Comm.h"

/// A small set of enumeration members, as the option sets of the port are used.
template <class E>
class TSet {
public:
  TSet() = default;
  TSet(std::initializer_list<E> Members) {
    for (E M : Members) FBits |= 1u << static_cast<unsigned>(M);
  }
  bool Has(E M) const { return (FBits >> static_cast<unsigned>(M)) & 1u; }
  bool Empty() const { return FBits == 0; }

private:
  unsigned FBits = 0;
};

enum TOpenOption { ooRead, ooWrite, ooOverlapped };
using TOpenOptions = TSet<TOpenOption>;

enum TPurgeOption { poIgnoreError, poTxAbort, poRxAbort, poTxClear, poRxClear };
using TPurgeOptions = TSet<TPurgeOption>;

/// Threads: after set-up, the receiver calls Purge, SetDTR, HasInput, WaitInput, Read and
/// WaitRead (FComStat, FErrors, FReadOverlapped); the sender calls Write, WaitWrite and Drain
/// (FWriteOverlapped). Settings are not changed once the receiver runs.
class TComPort {
public:
  /// Names the port from DeviceControl (or DevicePath, when given: the device itself) and opens
  /// it unless Options is empty.
  TComPort(const std::string& DeviceControl, TOpenOptions Options,
           const std::string& DevicePath = "");
  virtual ~TComPort();
  TComPort(const TComPort&) = delete;
  TComPort& operator=(const TComPort&) = delete;

  // Settings. Every setter marks a change when the value differs and then applies pending
  // changes, unless an update bracket is open or the port is closed.
  bool Flag(platform::DWORD Mask) const;
  void SetFlag(platform::DWORD Mask, bool Value);
  platform::DWORD Field(platform::DWORD Mask) const;
  /// Value must fit the field; it is not masked.
  void SetField(platform::DWORD Mask, platform::BYTE Value);
  void SetBaudRate(platform::DWORD Value);
  void SetByteSize(platform::BYTE Value);
  void SetStopBits(platform::BYTE Value);
  void SetParity(platform::BYTE Value);
  void BeginUpdate();
  void EndUpdate();
  /// Sends FDCB to an open port; raises when the device refuses it (FChanged then stays set).
  void Apply();
  void SetSoftRTS(bool Value);
  void SetCtsPerByte(bool Value);
  /// What the driver runs of the settings that differ from FDCB, as "Data Bits 8 (7 asked)",
  /// joined by commas; empty when it runs them all. Raises when the settings cannot be read.
  std::string DriverKept() const;
  /// The nine-line settings text of the announcement.
  std::string Describe() const;

  // Device.
  void Open(TOpenOptions Options);
  void Close();
  void Purge(TPurgeOptions Options);
  void SetDTR(bool Value);
  /// Raises RTS or lowers it; the RTS circuit must be ON or OFF, which the driver then leaves.
  void SetRTS(bool Value);
  /// The modem inputs that are on (MS_CTS_ON, MS_DSR_ON, MS_RING_ON, MS_RLSD_ON). Raises the
  /// OS error, ErrorNotSupported when the device has no control lines.
  platform::DWORD ModemStatus();
  /// Empty when the device has modem lines; else why Test, which needs Lines, cannot be done
  /// there: "DEVICE has no modem lines: Test needs Lines\r\n". One question to the device, which
  /// sends nothing; raises the OS error of a device that cannot tell (one gone).
  std::string ModemLinesRefusal(const std::string& Test, const std::string& Lines) const;
  /// The UART's internal loop-back on or off, for the rest of the open (the close turns it off
  /// again). Raises "Internal loop-back is not supported by DEVICE" when the device refuses or
  /// ignores it; the simulated plug takes it and changes nothing.
  void SetInternalLoopback(bool On);
  /// The driver's latency setting; false when the device tells none.
  bool LatencySetting(platform::TLatencySetting& Setting) const;
  /// The driver's low-latency flag on or off for the rest of the open (the close puts back the
  /// flag found). Raises "DEVICE has no low-latency mode ..." when the driver refuses or
  /// ignores it.
  void SetLowLatency(bool On);
  /// The break condition on or off, right away (SETBREAK, CLRBREAK). Raises "DEVICE sends no
  /// break ..." when the device has none to send.
  void SetBreak(bool On);
  /// A break received is counted in the line errors and kept out of the data for the rest of
  /// the open; false when the device cannot keep it out (it then arrives as a 0 byte).
  bool IgnoreBreaks();
  /// The driver's RS-485 mode set to Want for the rest of the open (the close puts back the
  /// configuration found); what the driver set, read back. Raises "DEVICE has no RS-485 mode
  /// ..." when the device has none.
  platform::TRs485Setting SetRs485(const platform::TRs485Setting& Want);
  bool HasInput();
  /// The bytes in the receive queue; 0 when the device cannot tell. For the receiver's thread:
  /// it shares nothing with HasInput.
  platform::DWORD InputQueued() const;
  /// The bytes in the transmit queue, not yet sent; 0 when the device cannot tell. For the
  /// sender's thread, as InputQueued is for the receiver's.
  platform::DWORD OutputQueued() const;
  /// Sends XOFF (Stop) or XON ahead of what is queued; false when the device cannot.
  bool SendFlowControl(bool Stop);
  /// Waits until input is queued or Milliseconds pass, so that a poller need not spin.
  void WaitInput(platform::DWORD Milliseconds);
  void Read(void* Buffer, platform::DWORD Count);
  bool WaitRead(platform::DWORD& Count, bool Wait);
  /// Raises what the device raised; Written is then the bytes that went before the failure
  /// (a write that returns has taken all Count, or gives its count at WaitWrite).
  void Write(const void* Buffer, platform::DWORD Count, platform::DWORD& Written);
  void Write(const void* Buffer, platform::DWORD Count) {
    platform::DWORD Written = 0;
    Write(Buffer, Count, Written);
  }
  /// Count: the bytes written, on a failure too.
  bool WaitWrite(platform::DWORD& Count, bool Wait);
  /// Read, then WaitRead until it is done: the bytes already queued, at most Count; 0 when
  /// none came.
  platform::DWORD ReadQueued(void* Buffer, platform::DWORD Count);
  /// Write, then WaitWrite until every byte is queued.
  void WriteAndWait(const void* Buffer, platform::DWORD Count);
  /// Returns once every byte written has left the port.
  void Drain();
  /// The line errors the driver counted since the open; false when it keeps none. Any thread.
  bool LineErrors(platform::TLineErrorCounts& Counts) const;
  /// The device paces bytes at its line rate (a UART, the line-timed plug; not a pty).
  bool LineTimed() const { return FCommProp.dwProvSubType == platform::PST_RS232; }
  /// Drain means that the bytes have left the line; a network port's means only that its
  /// server has them, ahead of a line that still has to send them.
  bool Drains() const { return FCommProp.dwProvSubType != platform::PST_NETWORK_BRIDGE; }

  bool IsOpen() const { return FHandle != 0; }

  platform::DCB FDCB{};
  platform::COMMPROP FCommProp{};
  platform::COMSTAT FComStat{};
  platform::DWORD FErrors = 0;
  std::string FPortName;
  std::string FDeviceControl;
  platform::HANDLE FHandle = 0;
  int FUpdateCount = 0;
  bool FChanged = false;
  bool FSoftRTS = false;
  bool FCtsPerByte = false;
  platform::OVERLAPPED FReadOverlapped{};
  platform::OVERLAPPED FWriteOverlapped{};
  platform::OVERLAPPED* FReadOvl = nullptr;
  platform::OVERLAPPED* FWriteOvl = nullptr;

private:
  /// The device as the user would name it in a message.
  std::string UserDeviceName() const;
  void Changed(bool Differs);
  /// Stores Value in Setting, marking a change when it differs, then the apply rule.
  template <class T>
  void Store(T& Setting, T Value);
  void WriteGated(const void* Buffer, platform::DWORD Count, platform::DWORD& Written);
  void WaitWriteOverlapped();
  void LowerSoftRTS();
  void LowerSoftRTSQuietly() noexcept;
};

/// The port name a device-control string opens: "COM" and the digits after it, in the case
/// written, when the string starts with COM in any case; otherwise "COM1".
std::string PortNameOf(const std::string& DeviceControl);

/// The announcement's names for a parity, a stop-bits value and a DTR or RTS circuit.
std::string ParityName(unsigned Parity);
std::string StopBitsName(unsigned StopBits);
std::string CircuitName(unsigned Circuit);
