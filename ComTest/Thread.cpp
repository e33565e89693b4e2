/*
 * Resume starts Main on a std::thread; Main runs Execute unless already terminated, turns any
 * exception into a message, and publishes the end under the lock. All waits share one mutex and
 * condition variable: each change of state (terminate, ready, finish) notifies it, and each wait
 * checks its own predicate. Stop terminates, marks a thread that never started as finished, and
 * joins unless called from the thread itself.
 */
#include "ComTest/Thread.h"

#include <chrono>
#include <system_error>

#include "ComTest/SysUtils.h"

std::string ThreadStartFailure(const std::exception& E) {
  std::string Message = ExceptionMessage(E);
  while (!Message.empty() && (Message.back() == '\n' || Message.back() == '\r')) Message.pop_back();
  return Message + ": a thread could not start\r\n";
}

TThread::~TThread() { Stop(); }

void TThread::Resume() {
  std::lock_guard<std::mutex> Guard(FLock);
  if (FStarted) return;
  try {
    FThread = std::thread(&TThread::Main, this);  // then it never started
  } catch (const std::system_error& E) {
    // The system error becomes the program's own exception, its message naming the thread's start.
    throw platform::Exception(ThreadStartFailure(E));
  }
  // Set only once the thread exists, so a failed start leaves it unstarted and Stop can still mark
  // it finished.
  FStarted = true;
}

void TThread::Main() {
  FThreadID = platform::GetCurrentThreadId();
  std::string Failure;
  bool Failed = false;
  if (!Terminated()) {
    try {
      Execute();
    } catch (const std::exception& E) {
      Failed = true;
      try {
        Failure = ExceptionMessage(E);
      } catch (...) {  // no memory even for the message: the failure still counts, and says so
        Failure = "Out of memory\r\n";  // short enough to need none
      }
    }
  }
  // The results are set under the lock before notifying, so a waiter that wakes sees the message
  // and FFinished together.
  std::lock_guard<std::mutex> Guard(FLock);
  FFailure = Failure;
  FFailed = Failed;
  FFinished = true;
  FSignal.notify_all();
}

void TThread::Terminate() {
  // Notifying under the lock keeps a waiter from missing the flag between checking its predicate
  // and going to sleep.
  FTerminated = true;
  std::lock_guard<std::mutex> Guard(FLock);
  FSignal.notify_all();
}

void TThread::WaitForTerminated(platform::DWORD Milliseconds) {
  std::unique_lock<std::mutex> Guard(FLock);
  FSignal.wait_for(Guard, std::chrono::milliseconds(Milliseconds),
                   [this] { return FTerminated.load() || FFinished; });
}

bool TThread::WaitForFinish(platform::DWORD Milliseconds) {
  std::unique_lock<std::mutex> Guard(FLock);
  // !FStarted ends the wait at once, returning true, for a thread that was never resumed.
  return FSignal.wait_for(Guard, std::chrono::milliseconds(Milliseconds),
                          [this] { return FFinished || !FStarted; });
}

void TThread::SignalReady() {
  std::lock_guard<std::mutex> Guard(FLock);
  FReady = true;
  FSignal.notify_all();
}

void TThread::WaitForReady() {
  std::unique_lock<std::mutex> Guard(FLock);
  // FFinished also ends this untimed wait when Execute ends, or throws, before calling
  // SignalReady.
  FSignal.wait(Guard, [this] { return FReady || FFinished || !FStarted; });
}

void TThread::Stop() {
  Terminate();
  {
    // A thread never started would only see Terminated and end: it need not be started for
    // that, and starting one here could fail in a destructor.
    std::lock_guard<std::mutex> Guard(FLock);
    if (!FStarted) {
      FStarted = true;
      FFinished = true;
      FSignal.notify_all();
    }
  }
  // Joining from the thread's own Execute is an error in std::thread, so a Stop from there only
  // terminates.
  if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
}

std::string TThread::FailureMessage() const {
  std::lock_guard<std::mutex> Guard(FLock);
  return FFailure;
}
