// The pace of a serial line: what a far end queues for it leaves one byte per frame time, as
// from a UART's transmitter, not all at once.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>

/// A transmitter's queue and its line. Bytes added wait their turn; Take hands out those whose
/// last bit has left the line by now. A caller that is late gets what the line would have sent
/// meanwhile, so its lateness costs nothing as long as the queue never ran dry.
class TLinePace {
public:
  using TClock = std::chrono::steady_clock;

  /// Bytes per second on the line; 0 holds everything (a line at B0).
  void SetRate(double BytesPerSecond) {
    if (BytesPerSecond == FRate) return;
    const bool WasHeld = FRate <= 0;
    FRate = BytesPerSecond;
    if (WasHeld && !FQueue.empty()) FHeadEnd = TClock::now() + ByteTime();
  }
  /// The rate of a frame of Bits bits (start, data, parity and stop) at Baud.
  static double FrameRate(double Baud, double Bits) { return Bits > 0 ? Baud / Bits : 0; }

  void Add(const char* Data, std::size_t Size) {
    if (Size == 0) return;
    // A byte queued on an idle line starts at once; on a busy one it follows the last.
    if (FQueue.empty()) FHeadEnd = std::max(TClock::now(), FLastEnd) + ByteTime();
    FQueue.append(Data, Size);
  }
  /// The bytes that have left the line by now, taken from the queue.
  std::string Take() {
    if (FRate <= 0) return {};
    const auto Now = TClock::now();
    std::size_t N = 0;
    while (N < FQueue.size() && FHeadEnd <= Now) {
      ++N;
      FLastEnd = FHeadEnd;
      FHeadEnd += ByteTime();
    }
    std::string Out = FQueue.substr(0, N);
    FQueue.erase(0, N);
    return Out;
  }
  /// Puts back at the head what Take gave and the far side could not take yet: it goes first.
  void PutBack(const std::string& Bytes) {
    if (Bytes.empty()) return;
    FQueue.insert(0, Bytes);
    FHeadEnd = TClock::now();
  }
  std::size_t Size() const { return FQueue.size(); }
  bool Empty() const { return FQueue.empty(); }
  /// How long to wait for the next byte, in steps of at least StepMs; -1 when none waits.
  int WaitMs(int StepMs = 1) const {
    if (FQueue.empty() || FRate <= 0) return -1;
    const auto Left = std::chrono::duration_cast<std::chrono::microseconds>(FHeadEnd - TClock::now()).count();
    return std::max<int>(StepMs, static_cast<int>((Left + 999) / 1000));
  }

private:
  TClock::duration ByteTime() const {
    return std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(FRate > 0 ? 1 / FRate : 0));
  }
  double FRate = 0;
  std::string FQueue;
  TClock::time_point FHeadEnd{}, FLastEnd{};
};
