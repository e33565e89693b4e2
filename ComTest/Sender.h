// The sender: the five ways a test transmits (the console, a fill, a range, a PRBS, and the
// loop the fill and range share), cut into writes and counted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/Platform.h"

class TComPort;
class TExpectedData;

/// What the test tells the sender of its state; any of them may change while the sender runs,
/// from another thread.
class TSendControl {
public:
  virtual ~TSendControl() = default;
  /// The test was told to stop (its end, or a control event).
  virtual bool StopAsked() const = 0;
  /// The receiver was told to stop.
  virtual bool ReceiverTerminated() const = 0;
  virtual bool ReceiverFailed() const = 0;
  /// Standard output carried the received data and its reader went away.
  virtual bool OutputClosed() const = 0;
  /// TIME has run out since the sending began.
  virtual bool TimeUp() const = 0;
};

/// Threads: runs on the test's main thread; Sent may be read from any.
class TSender {
public:
  /// Expected: with ERR, where each chunk is published before it is written; else null.
  TSender(TComPort& Port, TExpectedData* Expected, const TSendControl& Control);

  /// Sends what is typed on the console until it ends or the test must stop.
  void SendConsole();
  /// Sends Value, Count bytes; at or below 0: until stopped.
  void SendFill(std::uint8_t Value, std::int64_t Count);
  /// Sends First to Last over and over, Count bytes in all; at or below 0: until stopped.
  void SendRange(std::uint8_t First, std::uint8_t Last, std::int64_t Count);
  /// Sends Period (1 to 256 bytes) over and over, as SendRange does.
  void SendPeriod(const std::vector<std::uint8_t>& Period, std::int64_t Count);
  /// Sends the PRBS of that order in characters of the port's data bits, Count of them; at or
  /// below 0: until stopped. Inverted: every bit flipped (a pair's second end).
  void SendPrbs(int Order, std::int64_t Count, bool Inverted = false);

  /// BREAK: a break of Ms milliseconds before the first byte, then one every EverySeconds
  /// (0: none) while bytes are sent; Ms 0: no breaks. Before the send.
  void SetBreaks(unsigned Ms, double EverySeconds);
  /// The breaks sent so far.
  std::uint64_t BreaksSent() const { return FBreaksSent; }
  /// The bytes handed to the port so far.
  std::uint64_t Sent() const { return FSent; }
  /// The send has ended and its last byte has left the port (as far as the port can tell).
  bool Ended() const { return FEnded; }
  /// The send has ended on its own (its count, its data or TIME), not cut short by a stop or
  /// by the receiver's end: every byte it was to send went.
  bool Completed() const { return FCompleted; }
  /// Over a port that cannot tell when its bytes have left the line (a network port, whose
  /// server's buffers lie ahead of its UART): Returned gives the bytes of this stream received
  /// back so far, and the sender keeps no more than half a second of line in flight beyond
  /// them, so that TIME and BREAK keep time and a stop leaves little on the way. Before the
  /// send.
  void LimitInFlight(std::function<std::uint64_t()> Returned);
  /// What ends the console's send and a read test's wait: a stop, the receiver's end or
  /// failure, or TIME.
  bool MustStop() const;

private:
  /// Sends the first Size bytes of FTxBuf over and over, Count bytes in all; at or below 0:
  /// until stopped.
  void SendLoop(unsigned Size, std::int64_t Count);
  /// Writes N bytes of FTxBuf from Offset, in pieces where the bytes in flight are limited;
  /// returns how many went, fewer only where CutShort ended it between pieces.
  unsigned SendChunk(unsigned N, unsigned Offset = 0);
  /// The bytes one write takes in a fill or range send of period Size.
  unsigned ChunkSize(unsigned Size) const;
  /// Lets the last bytes leave the port; the test then waits for them to come back.
  void FinishSending();
  /// On a line that paces its bytes: waits until the transmit queue holds no more than Bytes,
  /// or the send must end.
  void AwaitQueue(unsigned Bytes);
  /// With LimitInFlight: waits until some of Bytes may go without more than the window in
  /// flight, or the send must end; returns how many may go (all of them without a limit).
  unsigned AwaitRoom(unsigned Bytes);
  /// With LimitInFlight: waits until every byte sent has come back, or nothing has for a
  /// while.
  void AwaitReturned();

  /// What ends a send before its COUNT: a failed receiver, the data's reader gone, or TIME.
  bool CutShort() const;

  /// With BREAK, a break before this chunk when one is due: the line drained, so that no byte
  /// is cut by it, then held at space for exactly its time.
  void BreakIfDue();

  TComPort& FPort;
  TExpectedData* const FExpected;
  const TSendControl& FControl;
  std::vector<std::uint8_t> FTxBuf = std::vector<std::uint8_t>(256);
  std::atomic<std::uint64_t> FSent{0};
  std::atomic<bool> FEnded{false};
  std::atomic<bool> FCompleted{false};
  // LimitInFlight's: the bytes come back so far, and the rate they came back at lately (bytes
  // per second, measured over FRateSpan), which may be above the settings' on a far end that
  // does not pace.
  std::function<std::uint64_t()> FReturned;
  std::chrono::steady_clock::time_point FRateAt;
  std::uint64_t FReturnedAt = 0;
  double FReturnRate = 0;
  std::uint64_t FWrittenOff = 0;  // bytes in flight given up for lost
  unsigned FBreakMs = 0;
  double FBreakEvery = 0;
  std::chrono::steady_clock::time_point FLastBreak;
  std::atomic<std::uint64_t> FBreaksSent{0};
};
