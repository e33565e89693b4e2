// A device in memory for the tests of what sits above a device (the port handles, TComPort, the
// test control): every call succeeds and is recorded, and a test makes the one it is about fail.
#pragma once

#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/devices/CommDevice.h"

enum TFakeCall {
  fcGetLine, fcSetLine, fcGetProperties, fcGetStatus, fcPurge, fcEscape, fcRead, fcWrite,
  fcSetEventMask, fcWaitCtsChange, fcWaitInput, fcDrain, fcGetLineErrors, fcGetModemLines,
  fcSetInternalLoopback, fcHasModemLines, fcClose
};

/// The fake, shared by the test and every device opened from it (copies share it too), so that
/// what it recorded outlives the port that owned the device. Any thread may use it.
///
/// What it does unless told otherwise: the line keeps what was set (and runs the rate asked),
/// both queues hold 4096 bytes, a write is sent at once, a read takes what Receive queued (and
/// what was written, with Echo), WaitInput waits for that, CTS changes whenever asked, the
/// device says it has modem lines (RTS and DTR switch), and it has neither modem inputs to read,
/// line-error counts nor an internal loop-back.
class TFakeDevice {
  using DWORD = platform::DWORD;

public:
  TFakeDevice() : FState(std::make_shared<TState>()) {}

  /// A device over the fake. With Behind, each call that the fake does not fail is Behind's:
  /// the record and the failures over a real device.
  std::unique_ptr<platform::TCommDevice> Open(std::unique_ptr<platform::TCommDevice> Behind = nullptr) const;
  /// An opener (for TOpenerGuard) that opens a device over the fake for every port.
  platform::TCommDeviceOpener Opener() const {
    return [Fake = *this](const std::string&) { return Fake.Open(); };
  }

  /// Every Call fails with Error from now on; 0 lets them succeed again. A failed call is
  /// recorded, sets the last error and gives nothing back.
  void Fail(TFakeCall Call, DWORD Error);
  /// The write that takes the bytes written past Bytes sends only up to them and fails with
  /// Error, as a line that breaks in the middle of a write; every write after it fails too.
  void FailWritesAfter(DWORD Bytes, DWORD Error);
  /// Runs Action at the start of every Call, outside the fake's lock (to hold a call up).
  void Before(TFakeCall Call, std::function<void()> Action);
  /// The rate the driver runs when asked for one (as asked until a test says otherwise).
  void RunsRate(std::function<DWORD(DWORD Asked)> Rate);
  /// The line's settings as the device is found, before anything sets them.
  void SetFoundLine(const platform::TLineSettings& Line);
  /// Bytes for reads to find, as if they had come in on the line.
  void Receive(const std::string& Bytes);
  /// What was written comes back to be read, as through a loop-back plug.
  void SetEcho(bool On);
  /// The bytes GetStatus says wait to be sent.
  void SetOutQueue(DWORD Bytes);

  /// The calls of the kinds in Of, in order, each as "SetLine 19200", "Escape SETRTS",
  /// "Write 3", "Drain"...; a failed call ends in " failed".
  std::vector<std::string> Log(std::initializer_list<TFakeCall> Of) const;
  /// How often Call was made.
  int Count(TFakeCall Call) const;
  /// The size of every write that succeeded, in order, and all the bytes they sent.
  std::vector<DWORD> WriteSizes() const;
  std::string Sent() const;

private:
  class TOpened;
  struct TEntry {
    TFakeCall Call;
    std::string Text;
    bool Failed;
  };
  struct TState {
    mutable std::mutex Lock;
    std::condition_variable InputCame;
    std::map<TFakeCall, DWORD> Errors;
    std::map<TFakeCall, std::function<void()>> Actions;
    std::function<DWORD(DWORD)> Rate;
    platform::TLineSettings Line;
    std::string Input;
    bool Echo = false;
    DWORD OutQueue = 0;
    bool WritesLimited = false;
    std::size_t WriteLimit = 0;  // with WritesLimited: the bytes written before writes fail
    DWORD WriteLimitError = 0;
    std::vector<TEntry> Entries;
    std::vector<DWORD> Sizes;
    std::string Sent;
  };
  std::shared_ptr<TState> FState;
};
