/*
 * The real clock waits on the condition variable until a steady_clock deadline. The fake clock
 * never sleeps for a deadline: it moves its own time forward to that deadline instead.
 */
#include "platform/devices/LoopbackClock.h"

#include <algorithm>

namespace platform {

TSimTime TRealClock::Now() {
  return std::chrono::duration_cast<TSimTime>(std::chrono::steady_clock::now().time_since_epoch());
}

void TRealClock::WaitUntil(std::condition_variable& Cond, std::unique_lock<std::mutex>& Lock,
                           TSimTime Deadline, bool Batched) {
  if (Deadline == NoDeadline) {
    Cond.wait(Lock);
    return;
  }
  // With batching, a deadline 0.2 ms away becomes 1 ms away; a notification still wakes the waiter
  // sooner.
  if (Batched) Deadline = std::max(Deadline, Now() + MinWait);
  Cond.wait_until(Lock, std::chrono::steady_clock::time_point(
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(Deadline)));
}

void TFakeClock::WaitUntil(std::condition_variable& Cond, std::unique_lock<std::mutex>& Lock,
                           TSimTime Deadline, bool) {
  if (Deadline == NoDeadline) {
    ++FBlocked;
    Cond.wait(Lock);
    --FBlocked;
    return;
  }
  std::int64_t Current = FNow.load();
  // The time is raised only if it is still before Deadline, so an Advance made meanwhile by
  // another thread is kept. The call returns at once, without waiting on Cond.
  while (Current < Deadline.count() && !FNow.compare_exchange_weak(Current, Deadline.count())) {
  }
}

}  // namespace platform
