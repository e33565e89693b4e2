// The simulated loop-back plug. Nothing runs in the background: the plug keeps the state of
// the line (the byte on it and when its last bit arrives, the bytes in flight and when each
// arrives, the next CTS clock tick) and every call first plays the events up to the clock's
// now, one at a time, in time order.
#include "platform/devices/LoopbackDevice.h"

#include <algorithm>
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

TLoopbackDevice::TLoopbackDevice(const TLoopbackOptions& Options, std::shared_ptr<TLoopbackClock> Clock)
    : FOptions(Wired(Options)), FClock(std::move(Clock)), FNow(FClock->Now()) {
  if (FOptions.HasSeed) {
    FSeed = FOptions.Seed;
  } else {
    std::random_device Device;
    FSeed = (std::uint64_t(Device()) << 32) ^ Device();
  }
  if (FOptions.NoCts) FCts = false;
  if (FOptions.CtsClockMs != 0) {
    FCts = false;
    FNextCtsTick = FNow + std::chrono::milliseconds(FOptions.CtsClockMs);
  }
}

// --- the simulation ---

void TLoopbackDevice::Advance() { AdvanceTo(std::max(FClock->Now(), FNow)); }

void TLoopbackDevice::AdvanceTo(TSimTime Now) {
  if (FOptions.CtsClockMs != 0 && !FLineBusy && FTx.empty() && FInFlight.empty()) {
    // Nothing but the CTS clock happens while the line is idle: skip an even number of its
    // ticks at once, so that a plug left alone for hours does not replay every one of them.
    const TSimTime Period = std::chrono::milliseconds(FOptions.CtsClockMs);
    if (Now > FNextCtsTick + 2 * Period) {
      std::int64_t Skip = (Now - FNextCtsTick) / Period - 1;
      Skip -= Skip % 2;
      FNextCtsTick += Skip * Period;
      FCtsChangeCount += static_cast<std::uint64_t>(Skip);
    }
  }
  for (;;) {
    const TSimTime Next = NextEvent();
    if (Next > Now) break;
    // A byte in flight arrives before a byte that leaves the line at the same time, which
    // cannot have overtaken it.
    if (!FInFlight.empty() && FInFlight.front().At == Next) {
      const TInFlight Byte = FInFlight.front();
      FInFlight.pop_front();
      Arrive(Byte.Value, Byte.Index);
    } else if (FLineBusy && FLineEnd == Next) {
      FinishByte();
    } else {
      FNextCtsTick += std::chrono::milliseconds(FOptions.CtsClockMs);
      SetModemLine(FCts, llCts, !FCts, Next);
    }
    Settle(Next);
  }
  FNow = Now;
}

TSimTime TLoopbackDevice::NextEvent() const {
  return std::min({FLineBusy ? FLineEnd : NoDeadline, FNextCtsTick,
                   FInFlight.empty() ? NoDeadline : FInFlight.front().At});
}

// Brings the lines in line with the queues at At, then lets the next byte go if it may.
void TLoopbackDevice::Settle(TSimTime At) {
  SetModemLine(FRts, llRts, RtsWanted(), At);
  if (FOptions.CtsClockMs == 0) SetModemLine(FCts, llCts, FRts && !FOptions.NoCts, At);
  SetModemLine(FDtr, llDtr, DtrWanted(), At);
  TryStart(At);
}

TLoopbackDevice::TWatch TLoopbackDevice::Watch() const {
  return {NextEvent(), FRx.empty(), FLineBusy || !FTx.empty(), FTx.size(), FCtsChangeCount,
          FTxAbortGeneration, FMaskGeneration};
}

// Ends a call that changed the plug at FNow. Waiters sleep until the next event they knew of,
// so they are woken only when the change brought an event forward or may have given them what
// they wait for; waking them on every call would have a reader and a writer wake each other
// for every few bytes.
void TLoopbackDevice::Commit(const TWatch& Before) {
  Settle(FNow);
  AdvanceTo(FNow);
  const TWatch After = Watch();
  if (After.Next < Before.Next || (Before.RxEmpty && !After.RxEmpty) || (Before.Sending && !After.Sending) ||
      After.TxQueued < Before.TxQueued || After.CtsChanges != Before.CtsChanges ||
      After.TxAborts != Before.TxAborts || After.Masks != Before.Masks)
    FCond.notify_all();
}

void TLoopbackDevice::TryStart(TSimTime At) {
  if (FLineBusy || FTx.empty() || !FlowAllows() || HeldForRoom()) return;
  const std::uint64_t HalfBits = FrameHalfBits(FLine);
  const bool BackToBack = FRunBytes != 0 && At == FLineEnd && HalfBits == FRunHalfBits &&
                          LineRate() == FRunBaud;
  if (!BackToBack) {
    FRunStart = At;
    FRunBytes = 0;
    FRunHalfBits = HalfBits;
    FRunBaud = LineRate();
  }
  ++FRunBytes;
  FLineEnd = RunEnd(FRunStart, FRunBytes, FRunHalfBits, FRunBaud);
  FLineByte = FTx.front();
  FTx.pop_front();
  FLineIndex = FNextIndex++;
  FLineBusy = true;
}

// The end of the last bit of the Bytes-th byte of a run that began at Start.
TSimTime TLoopbackDevice::RunEnd(TSimTime Start, std::uint64_t Bytes, std::uint64_t HalfBits,
                                 std::uint64_t Baud) const {
  if (FOptions.NoDelay) return Start;
  // 128 bits: a run at a high rate can outgrow 64 bits of bytes times half bits times 1e9.
  const unsigned __int128 Ns = static_cast<unsigned __int128>(Bytes) * HalfBits * 1000000000u / (2u * Baud);
  return Start + TSimTime(static_cast<std::int64_t>(Ns));
}

void TLoopbackDevice::FinishByte() {
  FLineBusy = false;
  if (!Survives(FLineIndex)) {
    ++FLost;
    return;
  }
  const BYTE Value = Garbled(FLineByte, FLineIndex);
  const TSimTime At = std::max(FLineEnd + Flight(FLineIndex), FLastArrival);
  FLastArrival = At;
  // Without delay or jitter a byte arrives as it leaves the line, so that the lines it moves
  // (a handshake on a full queue) move before the next byte may start.
  if (At == FLineEnd && FInFlight.empty()) return Arrive(Value, FLineIndex);
  FInFlight.push_back({At, Value, FLineIndex});
}

// The faults depend on the byte's index alone, so that they repeat whatever the timing.
bool TLoopbackDevice::Survives(std::uint64_t Index) const {
  if (FOptions.Dead) return false;
  for (const auto& Loss : FOptions.Losses)
    if (Index >= Loss.Pos && Index - Loss.Pos < Loss.Len) return false;
  return !(FOptions.DropRate > 0 && Random(Index, 0) < FOptions.DropRate);
}

BYTE TLoopbackDevice::Garbled(BYTE Value, std::uint64_t Index) const {
  for (const auto Flip : FOptions.Flips)
    if (Index == Flip) Value = static_cast<BYTE>(~Value);
  if (FOptions.CorruptRate > 0 && Random(Index, 1) < FOptions.CorruptRate)
    Value ^= static_cast<BYTE>(1 + SplitMix64(FSeed + 4 * Index + 2) % 255);  // never 0
  return Value;
}

// How long byte Index takes from the line to the receive queue, were nothing ahead of it: the
// delay and a draw of 0..jitter whole nanoseconds, uniform, from stream 3 (0 to 2 are the
// faults').
TSimTime TLoopbackDevice::Flight(std::uint64_t Index) const {
  TSimTime Time = std::chrono::microseconds(FOptions.DelayUs);
  if (FOptions.JitterUs != 0) {
    const double Span = static_cast<double>(FOptions.JitterUs) * 1000 + 1;
    Time += TSimTime(std::min(static_cast<std::int64_t>(Random(Index, 3) * Span),
                              static_cast<std::int64_t>(FOptions.JitterUs) * 1000));
  }
  return Time;
}

void TLoopbackDevice::Arrive(BYTE Value, std::uint64_t Index) {
  if (FRx.size() >= FOptions.QueueSize) {
    ++FOverruns;  // once per byte lost, as a UART that overruns flags each byte it loses
    return;
  }
  FRx.push_back(Value);
  // A byte named twice still has one error.
  const auto Marked = [Index](const std::vector<std::uint64_t>& Positions) {
    return std::find(Positions.begin(), Positions.end(), Index) != Positions.end();
  };
  if (Marked(FOptions.FrameErrors)) ++FFrameErrors;
  if (Marked(FOptions.ParityErrors)) ++FParityErrors;
}

// The draw for byte Index depends on the seed and the index alone, so a run repeats whatever
// the timing, the reads or the other options.
double TLoopbackDevice::Random(std::uint64_t Index, unsigned Stream) const {
  return static_cast<double>(SplitMix64(FSeed + 4 * Index + Stream) >> 11) * 0x1.0p-53;
}

void TLoopbackDevice::SetModemLine(bool& Line, TLoopbackLine Which, bool Level, TSimTime At) {
  if (Line == Level) return;
  Line = Level;
  if (Which == llCts) ++FCtsChangeCount;
  if (FChanges.size() == MaxChanges) FChanges.pop_front();
  FChanges.push_back({At, Which, Level});
}

bool TLoopbackDevice::FlowAllows() const {
  return (!FLine.CtsFlow || FCts) && (!FLine.DsrFlow || DsrIn());
}

// A timed line overruns a full receive queue, as a UART does; a line without timing is a pty,
// which holds the writer instead, unless the overrun option asks for the UART's way. Room is
// kept for the bytes in flight, so that a delayed pty loses nothing either.
bool TLoopbackDevice::HeldForRoom() const {
  return FOptions.NoDelay && !FOptions.Overrun && FRx.size() + FInFlight.size() >= FOptions.QueueSize;
}

bool TLoopbackDevice::RtsWanted() const {
  switch (FLine.Rts) {
    case RTS_CONTROL_HANDSHAKE: return FRx.size() < FOptions.QueueSize;
    case RTS_CONTROL_TOGGLE: return FLineBusy || !FTx.empty();
    default: return FRtsSet;
  }
}

DWORD TLoopbackDevice::LineRate() const {
  return FOptions.LineRate != 0 ? FOptions.LineRate : FLine.BaudRate;
}

bool TLoopbackDevice::DtrWanted() const {
  if (FLine.Dtr == DTR_CONTROL_HANDSHAKE) return FRx.size() < FOptions.QueueSize;
  return FDtrSet;
}

void TLoopbackDevice::Wait(std::unique_lock<std::mutex>& Lock, TSimTime Deadline, bool Batched) {
  FClock->WaitUntil(FCond, Lock, Deadline, Batched);
  Advance();
}

// When a reader waiting for input wakes: clamp(BurstEnd, First, First + MinWait), First the
// next arrival and BurstEnd the last arrival of the bytes now in flight, on the line and queued
// behind it, so that a short burst is read whole at its last byte while a stream still wakes
// its reader once per MinWait. The bytes still queued are projected back to back on the line;
// where something may hold them (flow control, the CTS clock, a full pty), the burst is taken
// to last longer than MinWait. An estimate that wakes the reader early costs a second wait.
void TLoopbackDevice::InputDeadline(TSimTime& Deadline, bool& Batched) const {
  constexpr TSimTime Window = TRealClock::MinWait;
  TSimTime First = NoDeadline;
  TSimTime Last = NoDeadline;  // NoDeadline: later than First + Window, or not known
  TSimTime Previous = FLastArrival;
  const auto Add = [&](TSimTime LineEnd, std::uint64_t Index) {
    if (!Survives(Index)) return;
    Previous = std::max(LineEnd + Flight(Index), Previous);
    if (First == NoDeadline) First = Previous;
    Last = Previous;
  };
  if (!FInFlight.empty()) {
    First = FInFlight.front().At;
    Last = FInFlight.back().At;
  }
  if (FLineBusy) Add(FLineEnd, FLineIndex);
  if (!FTx.empty()) {
    const bool Projected = FLineBusy && !FLine.CtsFlow && !FLine.DsrFlow && FOptions.CtsClockMs == 0;
    if (!Projected) {
      Last = NoDeadline;
    } else {
      // A frame or rate set since the byte on the line began a new run from its end.
      const bool NewRun = FRunBytes == 0;
      const TSimTime Start = NewRun ? FLineEnd : FRunStart;
      const std::uint64_t Done = NewRun ? 0 : FRunBytes;
      const std::uint64_t HalfBits = NewRun ? FrameHalfBits(FLine) : FRunHalfBits;
      const std::uint64_t Baud = NewRun ? LineRate() : FRunBaud;
      const TSimTime Delay = std::chrono::microseconds(FOptions.DelayUs);
      for (std::size_t K = 0; K < FTx.size(); ++K) {
        const TSimTime End = RunEnd(Start, Done + 1 + K, HalfBits, Baud);
        if (First != NoDeadline && End + Delay > First + Window) {
          Last = NoDeadline;
          break;
        }
        Add(End, FNextIndex + K);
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

bool TLoopbackDevice::GetLine(TLineSettings& Line) {
  std::lock_guard Lock(FLock);
  Line = FLine;
  return true;
}

bool TLoopbackDevice::SetLine(const TLineSettings& Line) {
  if (Line.BaudRate == 0 || Line.DataBits < 5 || Line.DataBits > 8 || Line.Parity > SPACEPARITY ||
      Line.StopBits > TWOSTOPBITS) {
    SetLastError(ErrorInvalidParameter);
    return false;
  }
  std::lock_guard Lock(FLock);
  Advance();
  const TWatch Before = Watch();
  FLine = Line;
  FRunBytes = 0;  // the byte on the line keeps its timing; the next uses the new frame
  switch (Line.Rts) {
    case RTS_CONTROL_DISABLE: FRtsSet = false; break;
    case RTS_CONTROL_ENABLE: FRtsSet = true; break;
  }
  switch (Line.Dtr) {
    case DTR_CONTROL_DISABLE: FDtrSet = false; break;
    case DTR_CONTROL_ENABLE: FDtrSet = true; break;
  }
  Commit(Before);
  return true;
}

bool TLoopbackDevice::GetProperties(COMMPROP& Prop) {
  std::memset(&Prop, 0, sizeof Prop);
  Prop.wPacketLength = sizeof(COMMPROP);
  Prop.wPacketVersion = 2;
  Prop.dwServiceMask = ServiceSerialComm;
  Prop.dwMaxTxQueue = FOptions.QueueSize;
  Prop.dwMaxRxQueue = FOptions.QueueSize;
  Prop.dwMaxBaud = BaudUser;
  // Without line timing it paces nothing, as a pty does not.
  Prop.dwProvSubType = FOptions.NoDelay ? PST_UNSPECIFIED : PST_RS232;
  Prop.dwProvCapabilities = CapabilitiesDtrDsrRtsCtsRlsd;
  Prop.dwSettableParams = SettableParityBaudDataStopHandshakeRlsd;
  Prop.dwSettableBaud = BaudUser;
  Prop.wSettableData = SettableData5To8;
  Prop.wSettableStopParity = SettableStopAndParityAll;
  Prop.dwCurrentTxQueue = FOptions.QueueSize;
  Prop.dwCurrentRxQueue = FOptions.QueueSize;
  return true;
}

bool TLoopbackDevice::GetStatus(COMSTAT& Stat) {
  std::lock_guard Lock(FLock);
  Advance();
  const bool Waiting = !FTx.empty() && !FLineBusy;
  Stat.Flags = (Waiting && FLine.CtsFlow && !FCts ? 0x01 : 0) |
               (Waiting && FLine.DsrFlow && !DsrIn() ? 0x02 : 0);
  Stat.cbInQue = static_cast<DWORD>(FRx.size());
  Stat.cbOutQue = static_cast<DWORD>(FTx.size());
  return true;
}

bool TLoopbackDevice::Purge(DWORD Flags) {
  std::lock_guard Lock(FLock);
  Advance();
  const TWatch Before = Watch();
  if (Flags & (PURGE_TXABORT | PURGE_TXCLEAR)) {
    FNextIndex += FTx.size();  // purged bytes keep their places in the count of bytes written
    FTx.clear();
  }
  if (Flags & PURGE_TXABORT) ++FTxAbortGeneration;
  if (Flags & (PURGE_RXABORT | PURGE_RXCLEAR)) FRx.clear();
  Commit(Before);
  return true;
}

bool TLoopbackDevice::Escape(DWORD Func) {
  std::lock_guard Lock(FLock);
  Advance();
  const TWatch Before = Watch();
  const DWORD RtsMode = FLine.Rts;
  const DWORD DtrMode = FLine.Dtr;
  switch (Func) {
    case SETRTS:
    case CLRRTS:
      if (RtsMode == RTS_CONTROL_HANDSHAKE || RtsMode == RTS_CONTROL_TOGGLE) {
        SetLastError(ErrorInvalidParameter);
        return false;
      }
      FRtsSet = Func == SETRTS;
      break;
    case SETDTR:
    case CLRDTR:
      if (DtrMode == DTR_CONTROL_HANDSHAKE) {
        SetLastError(ErrorInvalidParameter);
        return false;
      }
      FDtrSet = Func == SETDTR;
      break;
    default:
      SetLastError(ErrorInvalidParameter);
      return false;
  }
  Commit(Before);
  return true;
}

bool TLoopbackDevice::Read(void* Buffer, DWORD Count, DWORD& Got) {
  std::lock_guard Lock(FLock);
  Advance();
  const TWatch Before = Watch();
  Got = static_cast<DWORD>(std::min<std::size_t>(Count, FRx.size()));
  std::copy_n(FRx.begin(), Got, static_cast<BYTE*>(Buffer));
  FRx.erase(FRx.begin(), FRx.begin() + Got);
  if (Got != 0) Commit(Before);  // room in the queue raises a handshake line again
  return true;
}

bool TLoopbackDevice::Write(const void* Buffer, DWORD Count, DWORD& Written) {
  std::unique_lock Lock(FLock);
  const std::uint64_t Generation = FTxAbortGeneration;
  const BYTE* Bytes = static_cast<const BYTE*>(Buffer);
  Written = 0;
  Advance();
  for (;;) {
    if (FTxAbortGeneration != Generation || FClosed) {
      SetLastError(ErrorOperationAborted);
      return false;
    }
    const DWORD Room = static_cast<DWORD>(FOptions.QueueSize - FTx.size());
    const DWORD Take = std::min(Count - Written, Room);
    if (Take != 0) {
      const TWatch Before = Watch();
      FTx.insert(FTx.end(), Bytes + Written, Bytes + Written + Take);
      Written += Take;
      Commit(Before);
    }
    if (Written == Count) return true;
    // Bytes just queued may have gone straight onto the line and made room: try again first.
    if (Take == 0) Wait(Lock, NextEvent());
  }
}

bool TLoopbackDevice::SetEventMask(DWORD Mask) {
  std::lock_guard Lock(FLock);
  Advance();
  FEventMask = Mask;
  ++FMaskGeneration;
  FCtsSeen = FCtsChangeCount;
  FCond.notify_all();  // a new mask ends a pending wait
  return true;
}

bool TLoopbackDevice::WaitCtsChange() {
  std::unique_lock Lock(FLock);
  if (!(FEventMask & EV_CTS)) {
    SetLastError(ErrorInvalidParameter);
    return false;
  }
  const std::uint64_t Generation = FMaskGeneration;
  Advance();
  // A new mask ends a pending wait, as it does on the system the program was designed for.
  while (FCtsChangeCount == FCtsSeen && FMaskGeneration == Generation && !FClosed)
    Wait(Lock, NextEvent());
  if (FClosed) {
    SetLastError(ErrorOperationAborted);
    return false;
  }
  FCtsSeen = FCtsChangeCount;
  return true;
}

bool TLoopbackDevice::WaitInput(DWORD Milliseconds) {
  std::unique_lock Lock(FLock);
  Advance();
  const TSimTime End = FNow + std::chrono::milliseconds(Milliseconds);
  while (FRx.empty() && FNow < End) {
    TSimTime Deadline;
    bool Batched;
    InputDeadline(Deadline, Batched);
    Wait(Lock, std::min(End, Deadline), Batched);
  }
  return !FRx.empty();
}

bool TLoopbackDevice::Drain() {
  std::unique_lock Lock(FLock);
  Advance();
  while ((FLineBusy || !FTx.empty()) && !HeldForRoom() && !FClosed) Wait(Lock, NextEvent());
  return true;
}

// --- what tests look at ---

bool TLoopbackDevice::Rts() {
  std::lock_guard Lock(FLock);
  Advance();
  return FRts;
}

bool TLoopbackDevice::Cts() {
  std::lock_guard Lock(FLock);
  Advance();
  return FCts;
}

bool TLoopbackDevice::Dtr() {
  std::lock_guard Lock(FLock);
  Advance();
  return FDtr;
}

bool TLoopbackDevice::Dsr() { return Dtr() && !FOptions.NoDsr; }
bool TLoopbackDevice::Dcd() { return Dtr() && !FOptions.NoDcd; }
bool TLoopbackDevice::Ri() { return Dtr() && FOptions.Ri; }

bool TLoopbackDevice::GetModemLines(DWORD& Lines) {
  std::lock_guard Lock(FLock);
  Advance();
  Lines = (FCts ? MS_CTS_ON : 0) | (DsrIn() ? MS_DSR_ON : 0) |
          (FDtr && !FOptions.NoDcd ? MS_RLSD_ON : 0) | (FDtr && FOptions.Ri ? MS_RING_ON : 0);
  return true;
}

bool TLoopbackDevice::SetInternalLoopback(bool) { return true; }

void TLoopbackDevice::Close() {
  std::lock_guard Lock(FLock);
  FClosed = true;
  FCond.notify_all();
}

std::vector<BYTE> TLoopbackDevice::ReceiveQueue() {
  std::lock_guard Lock(FLock);
  Advance();
  return {FRx.begin(), FRx.end()};
}

std::vector<BYTE> TLoopbackDevice::TransmitQueue() {
  std::lock_guard Lock(FLock);
  Advance();
  return {FTx.begin(), FTx.end()};
}

std::vector<TSimTime> TLoopbackDevice::Arrivals() {
  std::lock_guard Lock(FLock);
  Advance();
  std::vector<TSimTime> Times;
  for (const TInFlight& Byte : FInFlight) Times.push_back(Byte.At);
  return Times;
}

bool TLoopbackDevice::GetLineErrors(TLineErrorCounts& Counts) {
  std::lock_guard Lock(FLock);
  Advance();
  Counts = TLineErrorCounts();
  Counts.Frame = FFrameErrors;
  Counts.Parity = FParityErrors;
  Counts.Overrun = FOverruns;
  return true;
}

std::uint64_t TLoopbackDevice::Overruns() {
  std::lock_guard Lock(FLock);
  Advance();
  return FOverruns;
}

std::uint64_t TLoopbackDevice::Lost() {
  std::lock_guard Lock(FLock);
  Advance();
  return FLost;
}

std::vector<TLineChange> TLoopbackDevice::Changes() {
  std::lock_guard Lock(FLock);
  Advance();
  return {FChanges.begin(), FChanges.end()};
}

TSimTime TLoopbackDevice::ByteTime() {
  std::lock_guard Lock(FLock);
  if (FOptions.NoDelay) return TSimTime(0);
  return TSimTime(static_cast<std::int64_t>(FrameHalfBits(FLine) * 1000000000u / (2u * LineRate())));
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
