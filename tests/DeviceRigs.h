// The devices the program has, each wired as a loop-back, for the tests that every device must
// pass alike. Each system's file lists its own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/devices/CommDevice.h"

/// One device, opened and wired so that what it sends comes back.
class TRigInstance {
public:
  virtual ~TRigInstance() = default;
  /// Null when it would not open.
  virtual platform::TCommDevice* Device() { return FDevice.get(); }

protected:
  std::unique_ptr<platform::TCommDevice> FDevice;
};

/// How a device answers a call that not every device can serve.
enum TRigAnswer {
  raServes,   // it must serve the call
  raRefuses,  // it must refuse it, with ErrorNotSupported
  raEither,   // not known here: it may do either
};

struct TRig {
  std::string Name;
  /// Why this device is not here (or "" when it is).
  std::function<std::string()> Missing;
  std::function<std::unique_ptr<TRigInstance>()> Open;
  /// It refuses settings no line can have (the system's driver under Wine takes what it gets).
  bool RefusesImpossibleSettings = true;
  /// It keeps the data bits and parity asked for (a pty shows its 8N, as Wine over one does).
  bool KeepsTheFrame = true;
  /// Whether it counts line errors.
  TRigAnswer LineErrors = raEither;
  /// Whether it reads its modem inputs; where it must, they read ModemInputsAtStart (DTR and
  /// RTS on, as it opens), and where it may, any of CTS, DSR, RI and RLSD.
  TRigAnswer ModemInputs = raEither;
  platform::DWORD ModemInputsAtStart = 0;
  /// Whether it says it has modem lines, once its line is set (a network port knows from the
  /// server's answers to DTR and RTS).
  TRigAnswer ModemLines = raEither;
  /// Whether it confirms its internal loop-back.
  TRigAnswer InternalLoopback = raEither;
  /// The sub-type it reports, where that is known.
  std::optional<platform::DWORD> SubType = std::nullopt;
};

inline void PrintTo(const TRig& Rig, std::ostream* Out) { *Out << Rig.Name; }

/// The simulated plug, and what the system has: a pty, the port that ZAVO_TEST_DEVICE names
/// (a real UART in its loop-back mode, say), COM5 under Wine.
std::vector<TRig> DeviceRigs();
