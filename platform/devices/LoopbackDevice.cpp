// The simulated loop-back plug. Nothing runs in the background: the plug keeps the state of
// the line (the byte on it and when its last bit arrives, the bytes in flight and when each
// arrives, the next CTS clock tick) and every call first plays the events up to the clock's
// now, one at a time, in time order.
#include "platform/devices/LoopbackDevice.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <random>

namespace platform {

namespace {

std::uint64_t SplitMix64(std::uint64_t X) {
  X += 0x9E3779B97F4A7C15ull;
  X = (X ^ (X >> 30)) * 0xBF58476D1CE4E5B9ull;
  X = (X ^ (X >> 27)) * 0x94D049BB133111EBull;
  return X ^ (X >> 31);
}

std::uint64_t FrameHalfBits(const TLineSettings& Line) {
  // Half bits, so that 1.5 stop bits stay whole: start, data, parity, then the stop bits.
  const std::uint64_t Stop = Line.StopBits == ONESTOPBIT ? 2 : Line.StopBits == ONE5STOPBITS ? 3 : 4;
  return 2 * (1 + Line.DataBits + (Line.Parity != NOPARITY ? 1 : 0)) + Stop;
}

// Commonly documented values of the properties record, for what the plug can do.
constexpr DWORD ServiceSerialComm = 0x0001;
constexpr DWORD BaudUser = 0x10000000;                         // any rate
constexpr DWORD CapabilitiesDtrDsrRtsCtsRlsd = 0x0007;
constexpr DWORD SettableParityBaudDataStopHandshakeRlsd = 0x005F;
constexpr WORD SettableData5To8 = 0x000F;
constexpr WORD SettableStopAndParityAll = 0x1F07;

// Without its wire CTS never changes, whatever the CTS clock would do.
TLoopbackOptions Wired(TLoopbackOptions Options) {
  if (Options.NoCts) Options.CtsClockMs = 0;
  return Options;
}

}  // namespace

// The index of a flow byte, which is none of the bytes written: no fault names it.
constexpr std::uint64_t FlowIndex = ~std::uint64_t(0);

// A byte that has left the line and not yet reached the receive queue.
struct TInFlight {
  TSimTime At;  // when it reaches the receive queue
  BYTE Value;
  std::uint64_t Index;
  bool Break = false;  // the end of a break, in place of a byte
};

// One end of the link: its transmitter (the queue, the byte on the line, the bytes in flight
// to the far end's receive queue), its receive queue and its lines. The faults of a byte
// depend on the sender's options, seed and the byte's index alone.
struct TLoopbackSide {
  TLoopbackSide(const TLoopbackOptions& Options, TSimTime Now);

  bool Survives(std::uint64_t Index) const;
  BYTE Garbled(BYTE Value, std::uint64_t Index) const;
  TSimTime Flight(std::uint64_t Index) const;
  TSimTime RunEnd(TSimTime Start, std::uint64_t Bytes, std::uint64_t HalfBits, std::uint64_t Baud) const;
  double Random(std::uint64_t Index, unsigned Stream) const;
  bool RtsWanted() const;
  bool DtrWanted() const;
  DWORD LineRate() const;
  bool Sending() const { return LineBusy || !Tx.empty(); }
  /// XON/XOFF is on at this end's receiver, which then takes the flow bytes out of the data.
  bool TakesFlowBytes() const { return Options.XonXoff && Line.XonXoffOut; }
  bool HeldByXoff() const { return TakesFlowBytes() && !Options.NoXoff && XoffIn; }

  const TLoopbackOptions Options;
  std::uint64_t Seed;
  TLineSettings Line;
  std::deque<BYTE> Tx;
  std::deque<BYTE> Rx;
  std::deque<TInFlight> InFlight;          // sent by this end, oldest first, so in order of arrival
  TSimTime LastArrival = TSimTime::min();  // of the last byte put in flight
  std::uint64_t NextIndex = 0;             // index (among all bytes written) of the head of Tx

  // The byte on the line, and the run of back-to-back bytes it belongs to: the end of the
  // k-th byte of a run is computed from the run's start, so rounding never accumulates.
  bool LineBusy = false;
  BYTE LineByte = 0;
  std::uint64_t LineIndex = 0;
  TSimTime LineEnd{0};
  TSimTime RunStart{0};
  std::uint64_t RunBytes = 0;  // bytes started in the run; 0: the next byte starts a new run
  std::uint64_t RunHalfBits = 0;
  std::uint64_t RunBaud = 1;

  bool RtsSet = true;  // RTS as SetLine or Escape left it, for the modes that do not drive it
  TRs485Setting Rs485;  // the plug's own RS-485 mode: RTS then follows the sending
  /// In that mode, when the driver stops driving the bus after the last bit's delay; NoDeadline
  /// while it is not holding on.
  TSimTime Rs485HoldUntil = NoDeadline;
  bool Rs485Driving() const { return Rs485.Enabled && (Sending() || Rs485HoldUntil != NoDeadline); }
  bool DtrSet = true;
  bool Rts = true;
  bool Cts = true;  // the input, from the far end's RTS or the CTS clock
  bool Dtr = true;
  TSimTime NextCtsTick = NoDeadline;

  // XON/XOFF: a flow byte goes out ahead of the queue, even while the transmitter is held, as a
  // UART sends it; it has no index among the bytes written and no faults.
  int FlowOut = -1;          // the flow byte waiting for the line; -1: none
  bool FlowOnLine = false;   // the byte on the line is a flow byte
  bool XoffIn = false;       // an XOFF has arrived and no XON since
  bool XoffOut = false;      // this end's receiver sent XOFF at its high-water mark

  DWORD EventMask = 0;
  std::uint64_t MaskGeneration = 0;
  std::uint64_t CtsChangeCount = 0;
  std::uint64_t CtsSeen = 0;
  std::uint64_t TxAbortGeneration = 0;
  bool Closed = false;

  std::uint64_t Overruns = 0;
  std::uint64_t FrameErrors = 0;
  std::uint64_t ParityErrors = 0;
  std::uint64_t Lost = 0;
  std::deque<TLineChange> Changes;

  // The break condition holds the line at space from BreakSince; no byte starts meanwhile.
  bool BreakOn = false;
  TSimTime BreakSince{0};
  std::uint64_t Breaks = 0;    // received, whether ignored or not
  bool BreakIgnored = false;   // a break received is counted, not queued as a 0 byte
};

TLoopbackSide::TLoopbackSide(const TLoopbackOptions& Options, TSimTime Now) : Options(Wired(Options)) {
  if (this->Options.HasSeed) {
    Seed = this->Options.Seed;
  } else {
    std::random_device Device;
    Seed = (std::uint64_t(Device()) << 32) ^ Device();
  }
  if (this->Options.NoCts) Cts = false;
  if (this->Options.CtsClockMs != 0) {
    Cts = false;
    NextCtsTick = Now + std::chrono::milliseconds(this->Options.CtsClockMs);
  }
}

// The simulation of a plug (one side, feeding itself) or of a cable (two sides, each feeding
// the other), under one lock and on one clock, so that both ends see one timeline.
class TLoopbackLink {
public:
  TLoopbackLink(const std::vector<TLoopbackOptions>& Options, std::shared_ptr<TLoopbackClock> Clock);

  // What waiters wait for, to see whether a call must wake them.
  struct TSideWatch {
    bool RxEmpty, Sending;
    std::size_t TxQueued;
    std::uint64_t CtsChanges, TxAborts, Masks;
  };
  struct TWatch {
    TSimTime Next;
    std::array<TSideWatch, 2> Side;
  };

  TLoopbackSide& Peer(int Side) { return Sides[PeerOf(Side)]; }
  const TLoopbackSide& Peer(int Side) const { return Sides[PeerOf(Side)]; }
  int PeerOf(int Side) const { return Sides.size() == 1 ? Side : 1 - Side; }
  // A cable end that is closed takes nothing in; a plug, its own far end, still does.
  bool Deaf(int Side) const { return Sides.size() > 1 && Sides[Side].Closed; }

  void Advance();
  void AdvanceTo(TSimTime Now);
  TWatch Watch() const;
  void Commit(const TWatch& Before);
  TSimTime NextEvent() const;
  void Settle(TSimTime At);
  void TryStart(int Side, TSimTime At);
  void FinishByte(int Side);
  void Arrive(int From, BYTE Value, std::uint64_t Index);
  void ArriveBreak(int From);
  /// Side's break on or off at Now.
  void SetBreak(int Side, bool On);
  void InputDeadline(int Side, TSimTime& Deadline, bool& Batched) const;
  void SetModemLine(TLoopbackSide& Side, bool& Line, TLoopbackLine Which, bool Level, TSimTime At);
  bool FlowAllows(int Side) const;
  bool HeldForRoom(int Side) const;
  bool DsrIn(int Side) const { return Peer(Side).Dtr && !Sides[Side].Options.NoDsr; }
  bool DcdIn(int Side) const { return Peer(Side).Dtr && !Sides[Side].Options.NoDcd; }
  bool RiIn(int Side) const { return Peer(Side).Dtr && Sides[Side].Options.Ri; }
  void Wait(std::unique_lock<std::mutex>& Lock, TSimTime Deadline, bool Batched = true);

  const std::shared_ptr<TLoopbackClock> Clock;
  std::mutex Lock;
  std::condition_variable Cond;  // notified when a call changes what a waiter waits for
  TSimTime Now;                  // the time the simulation has reached
  std::vector<TLoopbackSide> Sides;
};

TLoopbackLink::TLoopbackLink(const std::vector<TLoopbackOptions>& Options, std::shared_ptr<TLoopbackClock> Clock)
    : Clock(std::move(Clock)), Now(this->Clock->Now()) {
  Sides.reserve(Options.size());
  for (const auto& Each : Options) Sides.emplace_back(Each, Now);
}

// --- the simulation ---

void TLoopbackLink::Advance() { AdvanceTo(std::max(Clock->Now(), Now)); }

void TLoopbackLink::AdvanceTo(TSimTime To) {
  for (auto& Side : Sides) {
    if (Side.Options.CtsClockMs == 0 || Side.LineBusy || !Side.Tx.empty() || !Side.InFlight.empty()) continue;
    // Nothing but the CTS clock happens while the line is idle: skip an even number of its
    // ticks at once, so that a plug left alone for hours does not replay every one of them.
    const TSimTime Period = std::chrono::milliseconds(Side.Options.CtsClockMs);
    if (To > Side.NextCtsTick + 2 * Period) {
      std::int64_t Skip = (To - Side.NextCtsTick) / Period - 1;
      Skip -= Skip % 2;
      Side.NextCtsTick += Skip * Period;
      Side.CtsChangeCount += static_cast<std::uint64_t>(Skip);
    }
  }
  const int Count = static_cast<int>(Sides.size());
  for (;;) {
    const TSimTime Next = NextEvent();
    if (Next > To) break;
    // A byte in flight arrives before a byte that leaves the line at the same time, which
    // cannot have overtaken it.
    [&] {
      for (int S = 0; S < Count; ++S) {
        auto& Side = Sides[S];
        if (!Side.InFlight.empty() && Side.InFlight.front().At == Next) {
          const TInFlight Byte = Side.InFlight.front();
          Side.InFlight.pop_front();
          return Byte.Break ? ArriveBreak(S) : Arrive(S, Byte.Value, Byte.Index);
        }
      }
      for (int S = 0; S < Count; ++S)
        if (Sides[S].LineBusy && Sides[S].LineEnd == Next) return FinishByte(S);
      for (auto& Side : Sides) {
        if (Side.Rs485HoldUntil == Next) {
          Side.Rs485HoldUntil = NoDeadline;
          return;
        }
      }
      for (auto& Side : Sides) {
        if (Side.NextCtsTick == Next) {
          Side.NextCtsTick += std::chrono::milliseconds(Side.Options.CtsClockMs);
          return SetModemLine(Side, Side.Cts, llCts, !Side.Cts, Next);
        }
      }
    }();
    Settle(Next);
  }
  Now = To;
}

TSimTime TLoopbackLink::NextEvent() const {
  TSimTime Next = NoDeadline;
  for (const auto& Side : Sides)
    Next = std::min({Next, Side.LineBusy ? Side.LineEnd : NoDeadline, Side.NextCtsTick, Side.Rs485HoldUntil,
                     Side.InFlight.empty() ? NoDeadline : Side.InFlight.front().At});
  return Next;
}

// Brings the lines in line with the queues at At, then lets the next byte go if it may.
void TLoopbackLink::Settle(TSimTime At) {
  for (auto& Side : Sides) SetModemLine(Side, Side.Rts, llRts, Side.RtsWanted(), At);
  for (std::size_t S = 0; S < Sides.size(); ++S) {
    auto& Side = Sides[S];
    if (Side.Options.CtsClockMs == 0)
      SetModemLine(Side, Side.Cts, llCts, Peer(static_cast<int>(S)).Rts && !Side.Options.NoCts, At);
  }
  for (auto& Side : Sides) SetModemLine(Side, Side.Dtr, llDtr, Side.DtrWanted(), At);
  for (std::size_t S = 0; S < Sides.size(); ++S) TryStart(static_cast<int>(S), At);
}

TLoopbackLink::TWatch TLoopbackLink::Watch() const {
  TWatch Result{NextEvent(), {}};
  for (std::size_t S = 0; S < Sides.size(); ++S) {
    const auto& Side = Sides[S];
    Result.Side[S] = {Side.Rx.empty(), Side.Sending(), Side.Tx.size(), Side.CtsChangeCount,
                      Side.TxAbortGeneration, Side.MaskGeneration};
  }
  return Result;
}

// Ends a call that changed the link at Now. Waiters sleep until the next event they knew of,
// so they are woken only when the change brought an event forward or may have given them what
// they wait for; waking them on every call would have a reader and a writer wake each other
// for every few bytes.
void TLoopbackLink::Commit(const TWatch& Before) {
  Settle(Now);
  AdvanceTo(Now);
  const TWatch After = Watch();
  bool Wake = After.Next < Before.Next;
  for (std::size_t S = 0; S < Sides.size(); ++S) {
    const TSideWatch& B = Before.Side[S];
    const TSideWatch& A = After.Side[S];
    Wake = Wake || (B.RxEmpty && !A.RxEmpty) || (B.Sending && !A.Sending) || A.TxQueued < B.TxQueued ||
           A.CtsChanges != B.CtsChanges || A.TxAborts != B.TxAborts || A.Masks != B.Masks;
  }
  if (Wake) Cond.notify_all();
}

void TLoopbackLink::TryStart(int S, TSimTime At) {
  auto& Side = Sides[S];
  if (Side.LineBusy || Side.BreakOn || Side.Tx.empty() || !FlowAllows(S) || HeldForRoom(S)) return;
  if (Side.LineBusy) return;
  const bool Flow = Side.FlowOut >= 0;
  if (!Flow && (Side.Tx.empty() || !FlowAllows(S) || HeldForRoom(S) || Side.HeldByXoff())) return;
  const std::uint64_t HalfBits = FrameHalfBits(Side.Line);
  const bool BackToBack = Side.RunBytes != 0 && At == Side.LineEnd && HalfBits == Side.RunHalfBits &&
                          Side.LineRate() == Side.RunBaud;
  if (!BackToBack) {
    Side.RunStart = At;
    Side.RunBytes = 0;
    Side.RunHalfBits = HalfBits;
    Side.RunBaud = Side.LineRate();
  }
  ++Side.RunBytes;
  Side.LineEnd = Side.RunEnd(Side.RunStart, Side.RunBytes, Side.RunHalfBits, Side.RunBaud);
  Side.LineBusy = true;
  Side.FlowOnLine = Flow;
  if (Flow) {
    Side.LineByte = static_cast<BYTE>(Side.FlowOut);
    Side.FlowOut = -1;
    return;
  }
  Side.LineByte = Side.Tx.front();
  Side.Tx.pop_front();
  Side.LineIndex = Side.NextIndex++;
}

// The end of the last bit of the Bytes-th byte of a run that began at Start.
TSimTime TLoopbackSide::RunEnd(TSimTime Start, std::uint64_t Bytes, std::uint64_t HalfBits,
                               std::uint64_t Baud) const {
  if (Options.NoDelay) return Start;
  // 128 bits: a run at a high rate can outgrow 64 bits of bytes times half bits times 1e9.
  const unsigned __int128 Ns = static_cast<unsigned __int128>(Bytes) * HalfBits * 1000000000u / (2u * Baud);
  return Start + TSimTime(static_cast<std::int64_t>(Ns));
}

void TLoopbackLink::FinishByte(int S) {
  auto& Side = Sides[S];
  Side.LineBusy = false;
  const bool Flow = Side.FlowOnLine;
  Side.FlowOnLine = false;
  if (Side.Rs485.Enabled && Side.Rs485.DelayAfterMs > 0)
    Side.Rs485HoldUntil = Side.LineEnd + std::chrono::milliseconds(Side.Rs485.DelayAfterMs);
  if (!Flow)
    for (const auto& Addition : Side.Options.Additions)
      if (Addition.Pos == Side.LineIndex) {
        // Added on the line ahead of the byte, they arrive with it, whatever becomes of it.
        const BYTE Inverse = static_cast<BYTE>(~Side.LineByte);
        const TSimTime At = std::max(Side.LineEnd + Side.Flight(Side.LineIndex), Side.LastArrival);
        Side.LastArrival = At;
        for (std::uint64_t K = 0; K < Addition.Len; ++K) {
          if (At == Side.LineEnd && Side.InFlight.empty())
            Arrive(S, Inverse, FlowIndex);
          else
            Side.InFlight.push_back({At, Inverse, FlowIndex});
        }
      }
  if (!Flow && !Side.Survives(Side.LineIndex)) {
    ++Side.Lost;
    return;
  }
  const BYTE Value = Flow ? Side.LineByte : Side.Garbled(Side.LineByte, Side.LineIndex);
  const std::uint64_t Index = Flow ? FlowIndex : Side.LineIndex;
  const TSimTime Flight = Flow ? std::chrono::microseconds(Side.Options.DelayUs) : Side.Flight(Index);
  const TSimTime At = std::max(Side.LineEnd + Flight, Side.LastArrival);
  Side.LastArrival = At;
  // Without delay or jitter a byte arrives as it leaves the line, so that the lines it moves
  // (a handshake on a full queue) move before the next byte may start.
  if (At == Side.LineEnd && Side.InFlight.empty()) return Arrive(S, Value, Index);
  Side.InFlight.push_back({At, Value, Index});
}

// The faults depend on the byte's index alone, so that they repeat whatever the timing.
bool TLoopbackSide::Survives(std::uint64_t Index) const {
  if (Options.Dead) return false;
  for (const auto& Loss : Options.Losses)
    if (Index >= Loss.Pos && Index - Loss.Pos < Loss.Len) return false;
  return !(Options.DropRate > 0 && Random(Index, 0) < Options.DropRate);
}

BYTE TLoopbackSide::Garbled(BYTE Value, std::uint64_t Index) const {
  for (const auto Flip : Options.Flips)
    if (Index == Flip) Value = static_cast<BYTE>(~Value);
  if (Options.CorruptRate > 0 && Random(Index, 1) < Options.CorruptRate)
    Value ^= static_cast<BYTE>(1 + SplitMix64(Seed + 4 * Index + 2) % 255);  // never 0
  return Value;
}

// How long byte Index takes from the line to the receive queue, were nothing ahead of it: the
// delay and a draw of 0..jitter whole nanoseconds, uniform, from stream 3 (0 to 2 are the
// faults').
TSimTime TLoopbackSide::Flight(std::uint64_t Index) const {
  TSimTime Time = std::chrono::microseconds(Options.DelayUs);
  if (Options.JitterUs != 0) {
    const double Span = static_cast<double>(Options.JitterUs) * 1000 + 1;
    Time += TSimTime(std::min(static_cast<std::int64_t>(Random(Index, 3) * Span),
                              static_cast<std::int64_t>(Options.JitterUs) * 1000));
  }
  return Time;
}

namespace {

// The receive queue's high-water and low-water marks, where XON/XOFF input flow control
// sends XOFF and, once the queue has drained, XON.
std::size_t XoffAbove(DWORD Queue) { return std::max<std::size_t>(1, Queue * std::size_t(3) / 4); }
std::size_t XonBelow(DWORD Queue) { return Queue / 4; }

// Whether a receiver set to Receiver's rate and frame misreads what Sender sends.
bool FramesDiffer(const TLoopbackSide& Sender, const TLoopbackSide& Receiver) {
  if (Sender.Options.NoDelay) return false;  // an untimed line has no frame to miss
  return Sender.LineRate() != Receiver.LineRate() || Sender.Line.DataBits != Receiver.Line.DataBits ||
         Sender.Line.Parity != Receiver.Line.Parity || Sender.Line.StopBits != Receiver.Line.StopBits;
}

}  // namespace

void TLoopbackLink::Arrive(int From, BYTE Value, std::uint64_t Index) {
  const auto& Sender = Sides[From];
  auto& Receiver = Peer(From);
  if (Deaf(PeerOf(From))) return;
  // Two ends in RS-485 mode share one pair of wires: a byte that reaches an end while that end
  // drives them collides with what it drives, and arrives as nothing but a framing error.
  if (Sides.size() > 1 && Sender.Rs485.Enabled && Receiver.Rs485Driving()) {
    ++Receiver.FrameErrors;
    return;
  }
  if (Receiver.TakesFlowBytes() &&
      (Value == static_cast<BYTE>(Receiver.Line.XonChar) || Value == static_cast<BYTE>(Receiver.Line.XoffChar))) {
    Receiver.XoffIn = Value == static_cast<BYTE>(Receiver.Line.XoffChar);
    return;  // taken as flow control, not data
  }
  if (Receiver.Rx.size() >= Receiver.Options.QueueSize) {
    ++Receiver.Overruns;  // once per byte lost, as a UART that overruns flags each byte it loses
    return;
  }
  Receiver.Rx.push_back(Value);
  // A byte named twice still has one error.
  const auto Marked = [Index](const std::vector<std::uint64_t>& Positions) {
    return std::find(Positions.begin(), Positions.end(), Index) != Positions.end();
  };
  // The bytes arrive as sent whatever the receiver's frame: the count says they were misread.
  if (Marked(Sender.Options.FrameErrors) || FramesDiffer(Sender, Receiver)) ++Receiver.FrameErrors;
  if (Marked(Sender.Options.ParityErrors)) ++Receiver.ParityErrors;
  // Its own XOFF goes out on its own line: a plug holds itself back through its loop.
  if (Receiver.Options.XonXoff && Receiver.Line.XonXoffIn && !Receiver.XoffOut &&
      Receiver.Rx.size() >= XoffAbove(Receiver.Options.QueueSize)) {
    Receiver.XoffOut = true;
    Receiver.FlowOut = static_cast<BYTE>(Receiver.Line.XoffChar);
  }
}

// As a UART shows it: the break counted, and a 0 byte queued unless the receiver ignores breaks.
void TLoopbackLink::ArriveBreak(int From) {
  auto& Receiver = Peer(From);
  if (Deaf(PeerOf(From))) return;
  ++Receiver.Breaks;
  if (Receiver.BreakIgnored) return;
  if (Receiver.Rx.size() >= Receiver.Options.QueueSize) {
    ++Receiver.Overruns;
    return;
  }
  Receiver.Rx.push_back(0);
}

void TLoopbackLink::SetBreak(int S, bool On) {
  auto& Side = Sides[S];
  if (Side.BreakOn == On) return;
  if (On) {
    // A byte on the line leaves it whole: the break follows its last bit.
    Side.BreakOn = true;
    Side.BreakSince = Side.LineBusy ? Side.LineEnd : Now;
    return;
  }
  Side.BreakOn = false;
  Side.RunBytes = 0;  // the next byte starts a run of its own
  const TSimTime End = std::max(Now, Side.BreakSince);
  // A receiver takes a line at space for less than a frame as a byte gone wrong, not a break;
  // an untimed line has no frame to measure it by.
  const bool Long = Side.Options.NoDelay ||
                    End - Side.BreakSince >= TSimTime(static_cast<std::int64_t>(
                                                 FrameHalfBits(Side.Line) * 1000000000u / (2u * Side.LineRate())));
  if (!Long || Side.Options.NoBreak || Side.Options.Dead) return;
  const TSimTime At = std::max(End + std::chrono::microseconds(Side.Options.DelayUs), Side.LastArrival);
  Side.LastArrival = At;
  if (At <= Now && Side.InFlight.empty()) return ArriveBreak(S);
  Side.InFlight.push_back({At, 0, 0, true});
}

// The draw for byte Index depends on the seed and the index alone, so a run repeats whatever
// the timing, the reads or the other options.
double TLoopbackSide::Random(std::uint64_t Index, unsigned Stream) const {
  return static_cast<double>(SplitMix64(Seed + 4 * Index + Stream) >> 11) * 0x1.0p-53;
}

void TLoopbackLink::SetModemLine(TLoopbackSide& Side, bool& Line, TLoopbackLine Which, bool Level, TSimTime At) {
  if (Line == Level) return;
  Line = Level;
  if (Which == llCts) ++Side.CtsChangeCount;
  if (Side.Changes.size() == TLoopbackDevice::MaxChanges) Side.Changes.pop_front();
  Side.Changes.push_back({At, Which, Level});
}

bool TLoopbackLink::FlowAllows(int S) const {
  const auto& Side = Sides[S];
  return (!Side.Line.CtsFlow || Side.Cts) && (!Side.Line.DsrFlow || DsrIn(S));
}

// A timed line overruns a full receive queue, as a UART does; a line without timing is a pty,
// which holds the writer instead, unless the overrun option asks for the UART's way. Room is
// kept for the bytes in flight, so that a delayed pty loses nothing either. A closed far end
// holds nothing.
bool TLoopbackLink::HeldForRoom(int S) const {
  const auto& Side = Sides[S];
  return Side.Options.NoDelay && !Side.Options.Overrun && !Deaf(PeerOf(S)) &&
         Peer(S).Rx.size() + Side.InFlight.size() >= Peer(S).Options.QueueSize;
}

bool TLoopbackSide::RtsWanted() const {
  if (Rs485.Enabled) return Rs485Driving() == Rs485.RtsOnSend;
  switch (Line.Rts) {
    case RTS_CONTROL_HANDSHAKE: return Rx.size() < Options.QueueSize;
    case RTS_CONTROL_TOGGLE: return LineBusy || !Tx.empty();
    default: return RtsSet;
  }
}

DWORD TLoopbackSide::LineRate() const { return Options.LineRate != 0 ? Options.LineRate : Line.BaudRate; }

bool TLoopbackSide::DtrWanted() const {
  if (Line.Dtr == DTR_CONTROL_HANDSHAKE) return Rx.size() < Options.QueueSize;
  return DtrSet;
}

void TLoopbackLink::Wait(std::unique_lock<std::mutex>& Held, TSimTime Deadline, bool Batched) {
  Clock->WaitUntil(Cond, Held, Deadline, Batched);
  Advance();
}

// When a reader waiting for input wakes: clamp(BurstEnd, First, First + MinWait), First the
// next arrival and BurstEnd the last arrival of the bytes now in flight, on the line and queued
// behind it, so that a short burst is read whole at its last byte while a stream still wakes
// its reader once per MinWait. The bytes still queued are projected back to back on the line;
// where something may hold them (flow control, the CTS clock, a full pty), the burst is taken
// to last longer than MinWait. An estimate that wakes the reader early costs a second wait.
void TLoopbackLink::InputDeadline(int Side, TSimTime& Deadline, bool& Batched) const {
  constexpr TSimTime Window = TRealClock::MinWait;
  const TLoopbackSide& Sender = Peer(Side);
  TSimTime First = NoDeadline;
  TSimTime Last = NoDeadline;  // NoDeadline: later than First + Window, or not known
  TSimTime Previous = Sender.LastArrival;
  const auto Add = [&](TSimTime LineEnd, std::uint64_t Index) {
    if (!Sender.Survives(Index)) return;
    Previous = std::max(LineEnd + Sender.Flight(Index), Previous);
    if (First == NoDeadline) First = Previous;
    Last = Previous;
  };
  if (!Sender.InFlight.empty()) {
    First = Sender.InFlight.front().At;
    Last = Sender.InFlight.back().At;
  }
  if (Sender.LineBusy) Add(Sender.LineEnd, Sender.LineIndex);
  if (!Sender.Tx.empty()) {
    const bool Projected = Sender.LineBusy && !Sender.Line.CtsFlow && !Sender.Line.DsrFlow &&
                           !Sender.TakesFlowBytes() && Sender.Options.CtsClockMs == 0;
    if (!Projected) {
      Last = NoDeadline;
    } else {
      // A frame or rate set since the byte on the line began a new run from its end.
      const bool NewRun = Sender.RunBytes == 0;
      const TSimTime Start = NewRun ? Sender.LineEnd : Sender.RunStart;
      const std::uint64_t Done = NewRun ? 0 : Sender.RunBytes;
      const std::uint64_t HalfBits = NewRun ? FrameHalfBits(Sender.Line) : Sender.RunHalfBits;
      const std::uint64_t Baud = NewRun ? Sender.LineRate() : Sender.RunBaud;
      const TSimTime Delay = std::chrono::microseconds(Sender.Options.DelayUs);
      for (std::size_t K = 0; K < Sender.Tx.size(); ++K) {
        const TSimTime End = Sender.RunEnd(Start, Done + 1 + K, HalfBits, Baud);
        if (First != NoDeadline && End + Delay > First + Window) {
          Last = NoDeadline;
          break;
        }
        Add(End, Sender.NextIndex + K);
      }
    }
  }
  if (First == NoDeadline) {  // nothing known to come: wait for the next event, as the writer does
    Deadline = NextEvent();
    Batched = true;
    return;
  }
  Deadline = Last == NoDeadline ? First + Window : std::clamp(Last, First, First + Window);
  Batched = false;
}

// --- the device calls ---

TLoopbackDevice::TLoopbackDevice(const TLoopbackOptions& Options, std::shared_ptr<TLoopbackClock> Clock)
    : TLoopbackDevice(std::make_shared<TLoopbackLink>(std::vector<TLoopbackOptions>{Options}, std::move(Clock)), 0) {}

TLoopbackDevice::TLoopbackDevice(std::shared_ptr<TLoopbackLink> Link, int Side)
    : FLink(std::move(Link)), FSide(Side) {}

bool TLoopbackDevice::GetLine(TLineSettings& Line) {
  std::lock_guard Lock(FLink->Lock);
  Line = FLink->Sides[FSide].Line;
  return true;
}

bool TLoopbackDevice::SetLine(const TLineSettings& Line) {
  if (Line.BaudRate == 0 || Line.DataBits < 5 || Line.DataBits > 8 || Line.Parity > SPACEPARITY ||
      Line.StopBits > TWOSTOPBITS) {
    SetLastError(ErrorInvalidParameter);
    return false;
  }
  std::lock_guard Lock(FLink->Lock);
  FLink->Advance();
  const auto Before = FLink->Watch();
  auto& Me = FLink->Sides[FSide];
  Me.Line = Line;
  Me.RunBytes = 0;  // the byte on the line keeps its timing; the next uses the new frame
  switch (Line.Rts) {
    case RTS_CONTROL_DISABLE: Me.RtsSet = false; break;
    case RTS_CONTROL_ENABLE: Me.RtsSet = true; break;
  }
  switch (Line.Dtr) {
    case DTR_CONTROL_DISABLE: Me.DtrSet = false; break;
    case DTR_CONTROL_ENABLE: Me.DtrSet = true; break;
  }
  FLink->Commit(Before);
  return true;
}

bool TLoopbackDevice::GetProperties(COMMPROP& Prop) {
  const TLoopbackOptions& Options = FLink->Sides[FSide].Options;  // fixed at the open
  std::memset(&Prop, 0, sizeof Prop);
  Prop.wPacketLength = sizeof(COMMPROP);
  Prop.wPacketVersion = 2;
  Prop.dwServiceMask = ServiceSerialComm;
  Prop.dwMaxTxQueue = Options.QueueSize;
  Prop.dwMaxRxQueue = Options.QueueSize;
  Prop.dwMaxBaud = BaudUser;
  // Without line timing it paces nothing, as a pty does not.
  Prop.dwProvSubType = Options.NoDelay ? PST_UNSPECIFIED : PST_RS232;
  Prop.dwProvCapabilities = CapabilitiesDtrDsrRtsCtsRlsd;
  Prop.dwSettableParams = SettableParityBaudDataStopHandshakeRlsd;
  Prop.dwSettableBaud = BaudUser;
  Prop.wSettableData = SettableData5To8;
  Prop.wSettableStopParity = SettableStopAndParityAll;
  Prop.dwCurrentTxQueue = Options.QueueSize;
  Prop.dwCurrentRxQueue = Options.QueueSize;
  return true;
}

bool TLoopbackDevice::GetStatus(COMSTAT& Stat) {
  std::lock_guard Lock(FLink->Lock);
  FLink->Advance();
  const auto& Me = FLink->Sides[FSide];
  const bool Waiting = !Me.Tx.empty() && !Me.LineBusy;
  Stat.Flags = (Waiting && Me.Line.CtsFlow && !Me.Cts ? 0x01 : 0) |
               (Waiting && Me.Line.DsrFlow && !FLink->DsrIn(FSide) ? 0x02 : 0) |
               (Waiting && Me.HeldByXoff() ? 0x08 : 0) | (Me.XoffOut ? 0x10 : 0);
  Stat.cbInQue = static_cast<DWORD>(Me.Rx.size());
  Stat.cbOutQue = static_cast<DWORD>(Me.Tx.size());
  return true;
}

bool TLoopbackDevice::Purge(DWORD Flags) {
  std::lock_guard Lock(FLink->Lock);
  FLink->Advance();
  const auto Before = FLink->Watch();
  auto& Me = FLink->Sides[FSide];
  if (Flags & (PURGE_TXABORT | PURGE_TXCLEAR)) {
    Me.NextIndex += Me.Tx.size();  // purged bytes keep their places in the count of bytes written
    Me.Tx.clear();
  }
  if (Flags & PURGE_TXABORT) ++Me.TxAbortGeneration;
  if (Flags & (PURGE_RXABORT | PURGE_RXCLEAR)) Me.Rx.clear();
  FLink->Commit(Before);
  return true;
}

bool TLoopbackDevice::Escape(DWORD Func) {
  std::lock_guard Lock(FLink->Lock);
  FLink->Advance();
  const auto Before = FLink->Watch();
  auto& Me = FLink->Sides[FSide];
  const DWORD RtsMode = Me.Line.Rts;
  const DWORD DtrMode = Me.Line.Dtr;
  switch (Func) {
    case SETRTS:
    case CLRRTS:
      if (RtsMode == RTS_CONTROL_HANDSHAKE || RtsMode == RTS_CONTROL_TOGGLE) {
        SetLastError(ErrorInvalidParameter);
        return false;
      }
      Me.RtsSet = Func == SETRTS;
      break;
    case SETDTR:
    case CLRDTR:
      if (DtrMode == DTR_CONTROL_HANDSHAKE) {
        SetLastError(ErrorInvalidParameter);
        return false;
      }
      Me.DtrSet = Func == SETDTR;
      break;
    default:
      SetLastError(ErrorInvalidParameter);
      return false;
  }
  FLink->Commit(Before);
  return true;
}

bool TLoopbackDevice::SetBreak(bool On) {
  std::lock_guard Lock(FLink->Lock);
  FLink->Advance();
  const auto Before = FLink->Watch();
  FLink->SetBreak(FSide, On);
  FLink->Commit(Before);
  return true;
}

bool TLoopbackDevice::SetBreakIgnored(bool On) {
  std::lock_guard Lock(FLink->Lock);
  FLink->Sides[FSide].BreakIgnored = On;
  return true;
}

bool TLoopbackDevice::Read(void* Buffer, DWORD Count, DWORD& Got) {
  std::lock_guard Lock(FLink->Lock);
  FLink->Advance();
  const auto Before = FLink->Watch();
  auto& Rx = FLink->Sides[FSide].Rx;
  Got = static_cast<DWORD>(std::min<std::size_t>(Count, Rx.size()));
  std::copy_n(Rx.begin(), Got, static_cast<BYTE*>(Buffer));
  Rx.erase(Rx.begin(), Rx.begin() + Got);
  auto& Me = FLink->Sides[FSide];
  if (Me.XoffOut && Rx.size() <= XonBelow(Me.Options.QueueSize)) {
    Me.XoffOut = false;
    Me.FlowOut = static_cast<BYTE>(Me.Line.XonChar);
  }
  if (Got != 0) FLink->Commit(Before);  // room in the queue raises a handshake line again
  return true;
}

bool TLoopbackDevice::Write(const void* Buffer, DWORD Count, DWORD& Written) {
  std::unique_lock Lock(FLink->Lock);
  auto& Me = FLink->Sides[FSide];
  const std::uint64_t Generation = Me.TxAbortGeneration;
  const BYTE* Bytes = static_cast<const BYTE*>(Buffer);
  Written = 0;
  FLink->Advance();
  for (;;) {
    if (Me.TxAbortGeneration != Generation || Me.Closed) {
      SetLastError(ErrorOperationAborted);
      return false;
    }
    const DWORD Room = static_cast<DWORD>(Me.Options.QueueSize - Me.Tx.size());
    const DWORD Take = std::min(Count - Written, Room);
    if (Take != 0) {
      const auto Before = FLink->Watch();
      Me.Tx.insert(Me.Tx.end(), Bytes + Written, Bytes + Written + Take);
      Written += Take;
      FLink->Commit(Before);
    }
    if (Written == Count) return true;
    // Bytes just queued may have gone straight onto the line and made room: try again first.
    if (Take == 0) FLink->Wait(Lock, FLink->NextEvent());
  }
}

bool TLoopbackDevice::SetEventMask(DWORD Mask) {
  std::lock_guard Lock(FLink->Lock);
  FLink->Advance();
  auto& Me = FLink->Sides[FSide];
  Me.EventMask = Mask;
  ++Me.MaskGeneration;
  Me.CtsSeen = Me.CtsChangeCount;
  FLink->Cond.notify_all();  // a new mask ends a pending wait
  return true;
}

bool TLoopbackDevice::WaitCtsChange() {
  std::unique_lock Lock(FLink->Lock);
  auto& Me = FLink->Sides[FSide];
  if (!(Me.EventMask & EV_CTS)) {
    SetLastError(ErrorInvalidParameter);
    return false;
  }
  const std::uint64_t Generation = Me.MaskGeneration;
  FLink->Advance();
  // A new mask ends a pending wait, as it does on the system the program was designed for.
  while (Me.CtsChangeCount == Me.CtsSeen && Me.MaskGeneration == Generation && !Me.Closed)
    FLink->Wait(Lock, FLink->NextEvent());
  if (Me.Closed) {
    SetLastError(ErrorOperationAborted);
    return false;
  }
  Me.CtsSeen = Me.CtsChangeCount;
  return true;
}

bool TLoopbackDevice::WaitInput(DWORD Milliseconds) {
  std::unique_lock Lock(FLink->Lock);
  FLink->Advance();
  const auto& Rx = FLink->Sides[FSide].Rx;
  const TSimTime End = FLink->Now + std::chrono::milliseconds(Milliseconds);
  while (Rx.empty() && FLink->Now < End) {
    TSimTime Deadline;
    bool Batched;
    FLink->InputDeadline(FSide, Deadline, Batched);
    FLink->Wait(Lock, std::min(End, Deadline), Batched);
  }
  return !Rx.empty();
}

bool TLoopbackDevice::Drain() {
  std::unique_lock Lock(FLink->Lock);
  FLink->Advance();
  const auto& Me = FLink->Sides[FSide];
  while (Me.Sending() && !FLink->HeldForRoom(FSide) && !Me.Closed) FLink->Wait(Lock, FLink->NextEvent());
  return true;
}

// --- what tests look at ---

bool TLoopbackDevice::Rts() {
  std::lock_guard Lock(FLink->Lock);
  FLink->Advance();
  return FLink->Sides[FSide].Rts;
}

bool TLoopbackDevice::Cts() {
  std::lock_guard Lock(FLink->Lock);
  FLink->Advance();
  return FLink->Sides[FSide].Cts;
}

bool TLoopbackDevice::Dtr() {
  std::lock_guard Lock(FLink->Lock);
  FLink->Advance();
  return FLink->Sides[FSide].Dtr;
}

bool TLoopbackDevice::Dsr() {
  std::lock_guard Lock(FLink->Lock);
  FLink->Advance();
  return FLink->DsrIn(FSide);
}

bool TLoopbackDevice::Dcd() {
  std::lock_guard Lock(FLink->Lock);
  FLink->Advance();
  return FLink->DcdIn(FSide);
}

bool TLoopbackDevice::Ri() {
  std::lock_guard Lock(FLink->Lock);
  FLink->Advance();
  return FLink->RiIn(FSide);
}

bool TLoopbackDevice::GetModemLines(DWORD& Lines) {
  std::lock_guard Lock(FLink->Lock);
  FLink->Advance();
  Lines = (FLink->Sides[FSide].Cts ? MS_CTS_ON : 0) | (FLink->DsrIn(FSide) ? MS_DSR_ON : 0) |
          (FLink->DcdIn(FSide) ? MS_RLSD_ON : 0) | (FLink->RiIn(FSide) ? MS_RING_ON : 0);
  return true;
}

bool TLoopbackDevice::SetInternalLoopback(bool) { return true; }

bool TLoopbackDevice::SendFlowControl(bool Stop) {
  std::lock_guard Lock(FLink->Lock);
  FLink->Advance();
  const auto Before = FLink->Watch();
  auto& Me = FLink->Sides[FSide];
  Me.FlowOut = static_cast<BYTE>(Stop ? Me.Line.XoffChar : Me.Line.XonChar);
  FLink->Commit(Before);
  return true;
}

bool TLoopbackDevice::HeldByXoff() {
  std::lock_guard Lock(FLink->Lock);
  FLink->Advance();
  return FLink->Sides[FSide].HeldByXoff();
}

bool TLoopbackDevice::SetRs485(const TRs485Setting& Want, TRs485Setting& Got) {
  std::lock_guard Lock(FLink->Lock);
  FLink->Advance();
  const auto Before = FLink->Watch();
  auto& Me = FLink->Sides[FSide];
  Me.Rs485 = Want;
  Me.Rs485.DelayBeforeMs = std::min(Want.DelayBeforeMs, MaxRs485DelayMs);
  Me.Rs485.DelayAfterMs = std::min(Want.DelayAfterMs, MaxRs485DelayMs);
  Me.Rs485HoldUntil = NoDeadline;
  Got = Me.Rs485;
  FLink->Commit(Before);
  return true;
}

TRs485Setting TLoopbackDevice::Rs485() {
  std::lock_guard Lock(FLink->Lock);
  return FLink->Sides[FSide].Rs485;
}

void TLoopbackDevice::Close() {
  std::lock_guard Lock(FLink->Lock);
  FLink->Advance();
  const auto Before = FLink->Watch();
  FLink->Sides[FSide].Closed = true;
  // The mode goes back to the plug's own at the open, off, as a driver's configuration does.
  FLink->Sides[FSide].Rs485 = TRs485Setting{};
  FLink->Sides[FSide].Rs485HoldUntil = NoDeadline;
  // A cable end takes nothing in from now on (what reached it before is kept), so a writer at
  // the far end held for room here goes on; a plug's own line is left as it is.
  if (FLink->Sides.size() > 1) FLink->Commit(Before);
  FLink->Cond.notify_all();
}

std::vector<BYTE> TLoopbackDevice::ReceiveQueue() {
  std::lock_guard Lock(FLink->Lock);
  FLink->Advance();
  const auto& Rx = FLink->Sides[FSide].Rx;
  return {Rx.begin(), Rx.end()};
}

std::vector<BYTE> TLoopbackDevice::TransmitQueue() {
  std::lock_guard Lock(FLink->Lock);
  FLink->Advance();
  const auto& Tx = FLink->Sides[FSide].Tx;
  return {Tx.begin(), Tx.end()};
}

std::vector<TSimTime> TLoopbackDevice::Arrivals() {
  std::lock_guard Lock(FLink->Lock);
  FLink->Advance();
  std::vector<TSimTime> Times;
  for (const TInFlight& Byte : FLink->Peer(FSide).InFlight) Times.push_back(Byte.At);
  return Times;
}

bool TLoopbackDevice::GetLineErrors(TLineErrorCounts& Counts) {
  std::lock_guard Lock(FLink->Lock);
  FLink->Advance();
  const auto& Me = FLink->Sides[FSide];
  Counts = TLineErrorCounts();
  Counts.Frame = Me.FrameErrors;
  Counts.Parity = Me.ParityErrors;
  Counts.Overrun = Me.Overruns;
  Counts.Break = Me.Breaks;
  return true;
}

std::uint64_t TLoopbackDevice::Overruns() {
  std::lock_guard Lock(FLink->Lock);
  FLink->Advance();
  return FLink->Sides[FSide].Overruns;
}

std::uint64_t TLoopbackDevice::Lost() {
  std::lock_guard Lock(FLink->Lock);
  FLink->Advance();
  return FLink->Sides[FSide].Lost;
}

std::vector<TLineChange> TLoopbackDevice::Changes() {
  std::lock_guard Lock(FLink->Lock);
  FLink->Advance();
  const auto& Changes = FLink->Sides[FSide].Changes;
  return {Changes.begin(), Changes.end()};
}

TSimTime TLoopbackDevice::ByteTime() {
  std::lock_guard Lock(FLink->Lock);
  const auto& Me = FLink->Sides[FSide];
  if (Me.Options.NoDelay) return TSimTime(0);
  return TSimTime(static_cast<std::int64_t>(FrameHalfBits(Me.Line) * 1000000000u / (2u * Me.LineRate())));
}

TLoopbackCableEnds<TLoopbackDevice> OpenLoopbackCable(const TLoopbackOptions& A, const TLoopbackOptions& B,
                                                      std::shared_ptr<TLoopbackClock> Clock) {
  auto Link = std::make_shared<TLoopbackLink>(std::vector<TLoopbackOptions>{A, B}, std::move(Clock));
  return {std::make_unique<TLoopbackDevice>(Link, 0), std::make_unique<TLoopbackDevice>(Link, 1)};
}

TLoopbackCableEnds<TCommDevice> OpenLoopbackCable(const std::string& A, const std::string& B, std::string& Bad) {
  TLoopbackOptions ParsedA, ParsedB;
  if (!ParseLoopbackOptions(A, ParsedA, Bad) || !ParseLoopbackOptions(B, ParsedB, Bad)) {
    SetLastError(ErrorInvalidParameter);
    return {};
  }
  auto Ends = OpenLoopbackCable(ParsedA, ParsedB, std::make_shared<TRealClock>());
  return {std::move(Ends.A), std::move(Ends.B)};
}

std::unique_ptr<TCommDevice> OpenLoopbackDevice(const std::string& Options, std::string& Bad) {
  TLoopbackOptions Parsed;
  if (!ParseLoopbackOptions(Options, Parsed, Bad)) {
    SetLastError(ErrorInvalidParameter);
    return nullptr;
  }
  return std::make_unique<TLoopbackDevice>(Parsed, std::make_shared<TRealClock>());
}

}  // namespace platform
