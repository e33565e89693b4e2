// The clocks the simulated plug takes its time from: the real one, and one that tests drive.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform {

/// Time on a clock of the plug, from an arbitrary origin.
using TSimTime = std::chrono::nanoseconds;
constexpr TSimTime NoDeadline = TSimTime::max();

/// Where the plug takes its time from, so that tests can drive it without sleeping.
class TLoopbackClock {
public:
  virtual ~TLoopbackClock() = default;
  virtual TSimTime Now() = 0;
  /// Blocks on Cond (Lock held, as for Cond.wait) until notified or the clock reaches
  /// Deadline (NoDeadline: until notified). May return early; the caller checks again.
  /// Batched: the clock may wake the waiter later than Deadline, to wake it less often;
  /// otherwise it wakes it at Deadline.
  virtual void WaitUntil(std::condition_variable& Cond, std::unique_lock<std::mutex>& Lock,
                         TSimTime Deadline, bool Batched = true) = 0;
};

/// The steady clock. A batched waiter is not woken by the clock sooner than MinWait after it
/// began waiting (notifications still wake it at once): like a UART driver batching its
/// interrupts, this keeps a fast line from waking a reader or writer for every byte.
class TRealClock : public TLoopbackClock {
public:
  static constexpr TSimTime MinWait = std::chrono::milliseconds(1);
  TSimTime Now() override;
  void WaitUntil(std::condition_variable& Cond, std::unique_lock<std::mutex>& Lock,
                 TSimTime Deadline, bool Batched = true) override;
};

/// A clock for tests: time stands still until the test moves it, or until a waiter with a
/// deadline moves it there (batched or not), so that one thread can drive a timeline without real sleeping.
/// A wait without a deadline blocks for real until another thread notifies.
class TFakeClock : public TLoopbackClock {
public:
  TSimTime Now() override { return TSimTime(FNow.load()); }
  void Set(TSimTime At) { FNow.store(At.count()); }
  void Advance(TSimTime By) { FNow.fetch_add(By.count()); }
  void WaitUntil(std::condition_variable& Cond, std::unique_lock<std::mutex>& Lock,
                 TSimTime Deadline, bool Batched = true) override;
  /// Threads now blocked in a wait without deadline; lets a test act once a waiter is stuck.
  int BlockedWaiters() const { return FBlocked.load(); }

private:
  std::atomic<std::int64_t> FNow{0};
  std::atomic<int> FBlocked{0};
};

}  // namespace platform
