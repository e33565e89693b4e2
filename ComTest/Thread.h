// A thread object in the manner the test is written for: created suspended, started with
// Resume, asked to stop with Terminate, and polled through Terminated.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Platform.h"

/// The message of a thread that could not start (E from std::thread's constructor): the
/// system's error, and that it was a thread's start that met it.
std::string ThreadStartFailure(const std::exception& E);

class TThread {
public:
  TThread() = default;
  /// A derived class must call Stop in its own destructor, while its Execute can still run.
  virtual ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  /// Starts the thread; Execute is skipped when Terminate came first. Raises Exception with
  /// ThreadStartFailure's message when the system has no thread to give.
  void Resume();
  void Terminate();
  bool Terminated() const { return FTerminated.load(); }
  /// The system's id of the running thread; 0 before it started.
  platform::DWORD ThreadID() const { return FThreadID.load(); }
  /// Waits until Terminate was called or Execute ended, at most Milliseconds.
  void WaitForTerminated(platform::DWORD Milliseconds);
  /// Waits until Execute ended (or never started), at most Milliseconds; true when it did.
  bool WaitForFinish(platform::DWORD Milliseconds);
  /// Waits until Execute said it is ready (SignalReady) or ended.
  void WaitForReady();
  /// Terminates and waits for the thread to end; one never resumed counts as ended at once.
  void Stop();

  /// Set when an exception left Execute; FailureMessage is its message.
  bool Failed() const { return FFailed.load(); }
  std::string FailureMessage() const;

protected:
  virtual void Execute() = 0;
  /// Tells WaitForReady that the thread's start-up is done.
  void SignalReady();

private:
  void Main();

  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFailed{false};
  std::atomic<platform::DWORD> FThreadID{0};
  mutable std::mutex FLock;  // guards FStarted, FFinished, FReady, FFailure
  std::condition_variable FSignal;
  bool FStarted = false;
  bool FFinished = false;
  bool FReady = false;
  std::string FFailure;
  std::thread FThread;
};
