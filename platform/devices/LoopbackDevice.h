// The simulated loop-back plug: what is written comes back, with the usual plug wiring
// (TX to RX, RTS to CTS, DTR to DSR and DCD, each wire removable, RI to DTR on request), line timing from the baud rate and frame,
// a delay with jitter between the line and the receive queue, and faults injected at chosen bytes.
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

/// The lines of the plug whose changes are recorded (DSR, DCD and RI follow DTR).
enum TLoopbackLine { llRts, llCts, llDtr };

struct TLineChange {
  TSimTime At;
  TLoopbackLine Line;
  bool Level;
  bool operator==(const TLineChange&) const = default;
};

/// The plug. Its state is computed lazily from the clock: every call first brings the line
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
  /// Counts since the open: the frame= and parity= bytes received, and Overrun once per byte
  /// lost because the receive queue was full (the same as Overruns).
  bool GetLineErrors(TLineErrorCounts& Counts) override;
  /// The inputs as the plug wires them: CTS from RTS (or the CTS clock), DSR and DCD from DTR,
  /// RI from DTR with the ri option; an input without its wire is never on.
  bool GetModemLines(DWORD& Lines) override;
  /// Taken, and nothing changes: the plug loops back already.
  bool SetInternalLoopback(bool On) override;
  /// Ends the writes and the waits for CTS still pending, with ErrorOperationAborted.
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
  /// When each byte in flight reaches the receive queue, first to arrive first.
  std::vector<TSimTime> Arrivals();
  /// Bytes lost because the receive queue was full.
  std::uint64_t Overruns();
  /// Bytes lost by the injected faults (lose, drop, dead), counted as they leave the line.
  std::uint64_t Lost();
  /// Changes of RTS, CTS and DTR, oldest first.
  std::vector<TLineChange> Changes();
  TSimTime ByteTime();

private:
  // A byte that has left the line and not yet reached the receive queue.
  struct TInFlight {
    TSimTime At;  // when it reaches the receive queue
    BYTE Value;
    std::uint64_t Index;
  };

  // What waiters wait for, to see whether a call must wake them.
  struct TWatch {
    TSimTime Next;
    bool RxEmpty, Sending;
    std::size_t TxQueued;
    std::uint64_t CtsChanges, TxAborts, Masks;
  };

  void Advance();
  void AdvanceTo(TSimTime Now);
  TWatch Watch() const;
  void Commit(const TWatch& Before);
  TSimTime NextEvent() const;
  void Settle(TSimTime At);
  void TryStart(TSimTime At);
  void FinishByte();
  bool Survives(std::uint64_t Index) const;
  BYTE Garbled(BYTE Value, std::uint64_t Index) const;
  TSimTime Flight(std::uint64_t Index) const;
  TSimTime RunEnd(TSimTime Start, std::uint64_t Bytes, std::uint64_t HalfBits, std::uint64_t Baud) const;
  void Arrive(BYTE Value, std::uint64_t Index);
  void InputDeadline(TSimTime& Deadline, bool& Batched) const;
  void SetModemLine(bool& Line, TLoopbackLine Which, bool Level, TSimTime At);
  bool FlowAllows() const;
  bool HeldForRoom() const;
  bool DsrIn() const { return FDtr && !FOptions.NoDsr; }
  bool RtsWanted() const;
  bool DtrWanted() const;
  DWORD LineRate() const;
  double Random(std::uint64_t Index, unsigned Stream) const;
  void Wait(std::unique_lock<std::mutex>& Lock, TSimTime Deadline, bool Batched = true);

  const TLoopbackOptions FOptions;
  const std::shared_ptr<TLoopbackClock> FClock;
  std::uint64_t FSeed;
  std::mutex FLock;
  std::condition_variable FCond;  // notified when a call changes what a waiter waits for

  TSimTime FNow;  // the time the simulation has reached
  TLineSettings FLine;
  std::deque<BYTE> FTx;
  std::deque<BYTE> FRx;
  std::deque<TInFlight> FInFlight;             // oldest first, so in order of arrival
  TSimTime FLastArrival = TSimTime::min();     // of the last byte put in flight
  std::uint64_t FNextIndex = 0;  // index (among all bytes written) of the head of FTx

  // The byte on the line, and the run of back-to-back bytes it belongs to: the end of the
  // k-th byte of a run is computed from the run's start, so rounding never accumulates.
  bool FLineBusy = false;
  BYTE FLineByte = 0;
  std::uint64_t FLineIndex = 0;
  TSimTime FLineEnd{0};
  TSimTime FRunStart{0};
  std::uint64_t FRunBytes = 0;  // bytes started in the run; 0: the next byte starts a new run
  std::uint64_t FRunHalfBits = 0;
  std::uint64_t FRunBaud = 1;

  bool FRtsSet = true;  // RTS as SetLine or Escape left it, for the modes that do not drive it
  bool FDtrSet = true;
  bool FRts = true;
  bool FCts = true;
  bool FDtr = true;
  TSimTime FNextCtsTick = NoDeadline;

  DWORD FEventMask = 0;
  std::uint64_t FMaskGeneration = 0;
  std::uint64_t FCtsChangeCount = 0;
  std::uint64_t FCtsSeen = 0;
  std::uint64_t FTxAbortGeneration = 0;
  bool FClosed = false;

  std::uint64_t FOverruns = 0;
  std::uint64_t FFrameErrors = 0;
  std::uint64_t FParityErrors = 0;
  std::uint64_t FLost = 0;
  std::deque<TLineChange> FChanges;
};

/// A plug on the real clock, configured by the comma-separated options after "loop:" (empty:
/// the defaults). Null, with the offending option in Bad, when one is unknown or malformed.
std::unique_ptr<TCommDevice> OpenLoopbackDevice(const std::string& Options, std::string& Bad);

}  // namespace platform
