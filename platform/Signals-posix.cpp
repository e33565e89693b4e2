// The control signals over POSIX: Ctrl+C, Ctrl+\, a hang-up and termination, taken by a thread
// of their own and handed to the control handlers as console control events.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/ControlHandlers.h"
#include "platform/Platform.h"
#include "platform/Signals-posix.h"
#include "platform/devices/CommDevice.h"

namespace platform {

namespace {

const int ControlSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

/// Puts the terminal back when a signal ends a process that has no control handler.
void OnFatalSignal(int Signal) { RestoreAndDie(Signal); }

sigset_t WatchedSignals;

DWORD EventOf(int Signal) {
  switch (Signal) {
    case SIGINT: return CTRL_C_EVENT;
    case SIGQUIT: return CTRL_BREAK_EVENT;
    case SIGHUP: return CTRL_CLOSE_EVENT;
    default: return CTRL_SHUTDOWN_EVENT;
  }
}

/// Takes the control signals one at a time: a signal that comes while a handler runs stays
/// pending in the kernel and is taken once the handler has returned.
void WatchSignals() {
  for (;;) {
    int Signal = 0;
    if (sigwait(&WatchedSignals, &Signal) != 0) continue;
    bool Handled = false;
    for (PHANDLER_ROUTINE Handler : ControlHandlerChain())
      if ((Handled = Handler(EventOf(Signal)))) break;
    if (Handled) continue;
    // Ordinary code here, unlike a signal handler: the ports can be put back too.
    RestoreOpenTtys(true);
    RestoreAndDie(Signal);
  }
}

}  // namespace

void RestoreAndDie(int Signal) {
  RestoreConsole();
  ::signal(Signal, SIG_DFL);
  // A break asked for by the user is no crash: no core file for SIGQUIT.
  const rlimit NoCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &NoCore);
  sigset_t Set;
  sigemptyset(&Set);
  sigaddset(&Set, Signal);
  pthread_sigmask(SIG_UNBLOCK, &Set, nullptr);
  ::raise(Signal);
  ::_exit(128 + Signal);  // only if the signal did not end the process
}

void InstallRestoringHandlers() {
  static std::once_flag Once;
  std::call_once(Once, [] {
    std::atexit(RestoreConsole);
    for (int Signal : ControlSignals) {
      struct sigaction Old {};
      ::sigaction(Signal, nullptr, &Old);
      if (Old.sa_handler != SIG_DFL) continue;  // ignored by our parent, or taken by someone
      struct sigaction New {};
      New.sa_handler = OnFatalSignal;
      sigemptyset(&New.sa_mask);
      ::sigaction(Signal, &New, nullptr);
    }
  });
}

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE Handler, BOOL Add) {
  if (!Handler) {
    SetLastError(EINVAL);
    return false;
  }
  static std::once_flag Once;
  std::call_once(Once, [] {
    sigemptyset(&WatchedSignals);
    for (int Signal : ControlSignals) {
      struct sigaction Old {};
      ::sigaction(Signal, nullptr, &Old);
      // A signal our parent had us ignore (nohup, a background job) stays ignored.
      if (Old.sa_handler != SIG_IGN) sigaddset(&WatchedSignals, Signal);
    }
    // Blocked here, the signals stay blocked in every thread started from now on, so only the
    // watcher takes them; the caller must come here before it starts any thread.
    pthread_sigmask(SIG_BLOCK, &WatchedSignals, nullptr);
    std::thread(WatchSignals).detach();
  });
  return ChangeControlHandlers(Handler, Add);
}

int ControlEventExitCode(DWORD CtrlType) {
  // The reverse of EventOf: the signal's default action ends the process with 128 + signal.
  switch (CtrlType) {
    case CTRL_C_EVENT: return 128 + SIGINT;
    case CTRL_BREAK_EVENT: return 128 + SIGQUIT;
    case CTRL_CLOSE_EVENT: return 128 + SIGHUP;
    default: return 128 + SIGTERM;
  }
}

int BrokenPipeExitCode() {
  // What the default action of the SIGPIPE that the write would have raised ends a process with.
  return 128 + SIGPIPE;
}

}  // namespace platform
