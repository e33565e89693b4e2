// The one interface behind a port handle: a real tty or the simulated loop-back plug.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/Comm.h"
#include "platform/devices/LineSettings.h"

namespace platform {

/// A serial device. A failing call returns false with the last error set (SetLastError).
/// Reads and writes may run on two threads at once; everything else runs on one thread, but for
/// GetLineErrors, which any thread may call beside them.
class TCommDevice {
public:
  virtual ~TCommDevice() = default;

  /// The settings the line runs: what was last set, with what the driver really does (the rate
  /// it runs) where the device can tell.
  virtual bool GetLine(TLineSettings& Line) = 0;
  /// Skips what the device cannot do instead of failing (a pty has no modem lines).
  virtual bool SetLine(const TLineSettings& Line) = 0;
  virtual bool GetProperties(COMMPROP& Prop) = 0;
  /// Queue lengths (cbInQue, cbOutQue).
  virtual bool GetStatus(COMSTAT& Stat) = 0;
  /// PURGE_* flags.
  virtual bool Purge(DWORD Flags) = 0;
  /// SETRTS, CLRRTS, SETDTR, CLRDTR.
  virtual bool Escape(DWORD Func) = 0;
  /// Reads at most Count of the bytes already queued; never waits.
  virtual bool Read(void* Buffer, DWORD Count, DWORD& Got) = 0;
  /// Returns once all Count bytes are queued for sending.
  virtual bool Write(const void* Buffer, DWORD Count, DWORD& Written) = 0;
  /// Starts watching for the events of Mask (EV_CTS); forgets changes seen so far.
  virtual bool SetEventMask(DWORD Mask) = 0;
  /// Returns once CTS has changed since the mask was set or since this last returned;
  /// at once when such a change is already pending.
  virtual bool WaitCtsChange() = 0;
  /// Waits until input is queued or Milliseconds pass; true when input is queued.
  virtual bool WaitInput(DWORD Milliseconds) = 0;
  /// Returns once every byte written has left the device.
  virtual bool Drain() = 0;
  /// The line errors counted since the device was opened; false with ErrorNotSupported when
  /// the device keeps no counts (a pty), which is what a device that does not override it says.
  virtual bool GetLineErrors(TLineErrorCounts& Counts);
  /// The modem inputs that are on (MS_CTS_ON, MS_DSR_ON, MS_RING_ON, MS_RLSD_ON); false with
  /// ErrorNotSupported when the device has no control lines, as the default says.
  virtual bool GetModemLines(DWORD& Lines);
  /// Whether the device has modem lines: DTR and RTS that Escape switches, CTS, DSR, DCD and RI
  /// that GetModemLines reads. False with ErrorNotSupported when it has none (a pty), with
  /// another error when it cannot tell (a device gone). The default asks GetModemLines: a device
  /// that reads no inputs has no lines.
  virtual bool HasModemLines();
  /// Turns the internal loop-back on or off and confirms it by reading it back; false with
  /// ErrorNotSupported when the device has none or ignores the request. The default has none,
  /// so turning it off succeeds.
  virtual bool SetInternalLoopback(bool On);
  /// Sends XOFF (Stop) or XON, the characters the line settings name, ahead of anything queued;
  /// false with ErrorNotSupported when the device cannot (a network port), as the default says.
  virtual bool SendFlowControl(bool Stop);
  /// The driver's latency setting as it stands; false with ErrorNotSupported when the device
  /// has none to tell (a pty, the plug), as the default says.
  virtual bool GetLatencySetting(TLatencySetting& Setting);
  /// Sets or clears the driver's low-latency flag and confirms it by reading it back; the close
  /// puts back the flag found at the open, on every path. False with ErrorNotSupported when the
  /// driver has no such flag or ignores it. The default has none, so clearing it succeeds.
  virtual bool SetLowLatency(bool On);
  /// Sets (On) or clears the break condition on the transmit line, right away: the caller
  /// drains first and times the break itself. The close clears a break left on. False with
  /// ErrorNotSupported when the device carries no break, as the default says.
  virtual bool SetBreak(bool On);
  /// A break received is counted (GetLineErrors' Break) and kept out of the data, instead of
  /// arriving as a 0 byte, for the rest of the open. False with ErrorNotSupported when the
  /// device cannot keep it out, as the default says.
  virtual bool SetBreakIgnored(bool On);
  /// Puts the device into the RS-485 mode Want (or out of it) and reads back into Got what the
  /// driver set; the close puts back the configuration found at the open, on every path. False
  /// with ErrorNotSupported when the device has no RS-485 mode, as the default says.
  virtual bool SetRs485(const TRs485Setting& Want, TRs485Setting& Got);
  /// Its handle is closed while other threads may still be in its calls: ends the waits that
  /// nothing else would end, as closing a handle cancels its pending operations. The default
  /// has none to end.
  virtual void Close() {}
  /// What the announcement adds about the device, lines ending in "\r\n"; empty for none.
  virtual std::string Remark() { return std::string(); }
};

/// The system's usual device for port COMNumber (Number above 0).
std::string DefaultCommDevicePath(unsigned Number);

/// Opens the tty at Path exclusively (a lock other serial programs see, and TIOCEXCL), in raw
/// binary mode; closing it puts the tty back as it was found. Null with the last error set
/// (context: Path) when it cannot; refused access to a device comes with advice on what grants
/// it (SetLastErrorAdvice).
std::unique_ptr<TCommDevice> OpenTtyDevice(const std::string& Path);

/// Puts every tty still open back as it was found and gives up its holds, for a process that a
/// signal is about to end. ForExit: no tty opens after it (an open under way fails), so that
/// nothing set between the restore and the end outlives the process.
void RestoreOpenTtys(bool ForExit = false);

using TCommDeviceOpener = std::function<std::unique_ptr<TCommDevice>(const std::string& PortName)>;
/// For tests: CreateFileA opens ports through Opener instead of the ZAVO_COMn mapping; an
/// empty Opener restores the mapping. Opener returns null with the last error set to refuse.
void SetCommDeviceOpener(TCommDeviceOpener Opener);

/// For tests: CreateFileA reads the kernel's consoles below Root (see KernelConsoles) instead
/// of the machine's own; "" restores them.
void SetKernelConsoleRoot(const std::string& Root);

}  // namespace platform
