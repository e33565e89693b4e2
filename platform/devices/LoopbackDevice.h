// The simulated loop-back plug: what is written comes back, with the usual plug wiring
// (TX to RX, RTS to CTS, DTR to DSR and DCD, each wire removable, RI to DTR on request), line timing from the baud rate and frame,
// a delay with jitter between the line and the receive queue, and faults injected at chosen bytes.
// With the xonxoff option it takes XON and XOFF as a driver with XON=ON does, and sends its own.
// Two plug devices can be joined instead as the ends of a null-modem cable, each end's line
// feeding the other end's receiver.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/devices/CommDevice.h"
#include "platform/devices/LoopbackClock.h"
#include "platform/devices/LoopbackOptions.h"

namespace platform {

class TLoopbackLink;

/// The lines of the plug whose changes are recorded (DSR, DCD and RI follow DTR).
enum TLoopbackLine { llRts, llCts, llDtr };

struct TLineChange {
  TSimTime At;
  TLoopbackLine Line;
  bool Level;
  bool operator==(const TLineChange&) const = default;
};

/// The plug, or one end of a cable. Its state is computed lazily from the clock: every call first brings the line
/// up to the clock's now, so no thread wakes per byte. All members may be called from any thread.
/// A byte whose last bit leaves the line at T is in flight until T + delay + its jitter (never
/// before the byte ahead of it), then enters the receive queue, or overruns it when it is full.
/// A byte in flight has left the transmit side (Drain does not wait for it) and is not yet in
/// the receive queue (GetStatus does not count it, Purge does not clear it).
class TLoopbackDevice : public TCommDevice {
public:
  /// The record of line changes keeps at most this many, dropping the oldest.
  static constexpr std::size_t MaxChanges = 65536;

  TLoopbackDevice(const TLoopbackOptions& Options, std::shared_ptr<TLoopbackClock> Clock);

  bool GetLine(TLineSettings& Line) override;
  /// Fails with ErrorInvalidParameter for what cannot be simulated: baud 0, data bits outside 5..8,
  /// parity above 4, stop bits above 2.
  bool SetLine(const TLineSettings& Line) override;
  bool GetProperties(COMMPROP& Prop) override;
  /// cbInQue: the bytes in the receive queue, not those still in flight.
  bool GetStatus(COMSTAT& Stat) override;
  /// Clears the queues named; bytes in flight still arrive, as bytes on a wire would.
  bool Purge(DWORD Flags) override;
  /// Fails with ErrorInvalidParameter for RTS in handshake or toggle mode and DTR in handshake mode, which
  /// the device drives itself, as a serial driver refuses them.
  bool Escape(DWORD Func) override;
  bool Read(void* Buffer, DWORD Count, DWORD& Got) override;
  /// Waits while the transmit queue is full. Without line timing the line passes nothing into a
  /// full receive queue (unless the overrun option is set), so a write then waits for the
  /// reader, as on a pty. A write cut short by PURGE_TXABORT or by Close fails with
  /// ErrorOperationAborted, Written the bytes it queued.
  bool Write(const void* Buffer, DWORD Count, DWORD& Written) override;
  bool SetEventMask(DWORD Mask) override;
  /// Fails with ErrorInvalidParameter when EV_CTS is not in the mask.
  bool WaitCtsChange() override;
  /// Wakes at the next arrival, or, when more bytes arrive within TRealClock::MinWait after it,
  /// once the last of them has: a short burst is read whole at its last arrival, and a stream
  /// wakes its reader once per MinWait, not per byte.
  bool WaitInput(DWORD Milliseconds) override;
  /// Bytes in flight count as gone, as on a real line. Bytes held for room in the receive queue count as gone, as a pty's do: only the reader
  /// can take them.
  bool Drain() override;
  /// Counts since the open: the frame= and parity= bytes received, Overrun once per byte
  /// lost because the receive queue was full (the same as Overruns), and the breaks received.
  bool GetLineErrors(TLineErrorCounts& Counts) override;
  /// The inputs as the plug wires them: CTS from RTS (or the CTS clock), DSR and DCD from DTR,
  /// RI from DTR with the ri option; an input without its wire is never on.
  bool GetModemLines(DWORD& Lines) override;
  /// The break holds the line at space from now (or from the end of the byte on it) until it
  /// is cleared; no byte starts meanwhile. At its end the receiver sees one break, when it
  /// lasted a frame of the sender's at least (any length without line timing), after the
  /// delay: counted in GetLineErrors' Break and queued as a 0 byte, unless the receiver
  /// ignores breaks. The nobreak and dead options lose it.
  bool SetBreak(bool On) override;
  bool SetBreakIgnored(bool On) override;
  /// Taken, and nothing changes: the plug loops back already.
  bool SetInternalLoopback(bool On) override;
  /// Sends XOFF (Stop) or XON ahead of the queue, after the byte on the line, whatever holds
  /// the transmitter.
  bool SendFlowControl(bool Stop) override;
  /// The plug's RS-485 mode: stored and read back with the delays clamped to
  /// MaxRs485DelayMs, as a driver clamps them. The end then drives the line while a byte is
  /// queued or on it and for the delay after the last bit, and RTS follows that (on, or with
  /// RtsOnSend false off); the delay before is only reported. Two cable ends in the mode are a
  /// two-wire bus: a byte that reaches an end while it drives is lost, counted as a framing
  /// error there. The close turns the mode off.
  bool SetRs485(const TRs485Setting& Want, TRs485Setting& Got) override;
  static constexpr unsigned MaxRs485DelayMs = 100;
  /// Ends the writes and the waits for CTS still pending, with ErrorOperationAborted; puts the
  /// RS-485 mode back as it was at the open (off).
  void Close() override;

  // What a test looks at, each brought up to the clock's now.
  bool Rts();
  bool Cts();
  bool Dtr();
  bool Dsr();
  bool Dcd();
  bool Ri();
  std::vector<BYTE> ReceiveQueue();
  std::vector<BYTE> TransmitQueue();
  /// When each byte in flight to this end's receive queue reaches it, first to arrive first.
  std::vector<TSimTime> Arrivals();
  /// Bytes lost because this end's receive queue was full.
  std::uint64_t Overruns();
  /// Bytes this end sent that its injected faults (lose, drop, dead) lost, counted as they leave the line.
  std::uint64_t Lost();
  /// Changes of this end's RTS, CTS and DTR, oldest first.
  std::vector<TLineChange> Changes();
  /// This end's transmitter holds for an XOFF it received (xonxoff, XON=ON).
  bool HeldByXoff();
  /// The RS-485 mode as it stands, as the plug reads it back.
  TRs485Setting Rs485();
  /// The time a byte of this end's frame takes on its line.
  TSimTime ByteTime();

  /// End Side of Link, whose simulation (one lock, one clock) it shares with the other end; a
  /// plug is a link of one side that feeds itself. OpenLoopbackCable makes them.
  TLoopbackDevice(std::shared_ptr<TLoopbackLink> Link, int Side);

private:
  const std::shared_ptr<TLoopbackLink> FLink;
  const int FSide;
};

/// A plug on the real clock, configured by the comma-separated options after "loop:" (empty:
/// the defaults). Null, with the offending option in Bad, when one is unknown or malformed.
std::unique_ptr<TCommDevice> OpenLoopbackDevice(const std::string& Options, std::string& Bad);

/// The two ends of a simulated null-modem cable.
template <class T>
struct TLoopbackCableEnds {
  std::unique_ptr<T> A, B;
};

/// A null-modem cable between two plug devices on Clock: TX of each end to RX of the other,
/// RTS to the other's CTS, DTR to the other's DSR and DCD (and RI with the ri option). Each
/// end's options apply to what it transmits (faults, delay and jitter, line timing, rate=,
/// overrun, dead, seed=), its missing input wires (nocts, nodsr, nodcd, ctsclock, ri) to its
/// inputs, and queue= to its own two queues. A byte sent with another rate or frame than the
/// receiver has set arrives as sent, counted as a framing error at the receiver. A closed end
/// receives nothing: what reaches it is lost, so the other end's writes still go out, and its
/// output lines stay as they were.
TLoopbackCableEnds<TLoopbackDevice> OpenLoopbackCable(const TLoopbackOptions& A, const TLoopbackOptions& B,
                                                      std::shared_ptr<TLoopbackClock> Clock);

/// A cable on the real clock from the option texts of its two ends (as after "loop:"). Both
/// null, with the offending option in Bad, when one is unknown or malformed.
TLoopbackCableEnds<TCommDevice> OpenLoopbackCable(const std::string& A, const std::string& B, std::string& Bad);

}  // namespace platform
