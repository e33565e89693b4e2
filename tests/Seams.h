// Guards over the process-wide settings that tests change: each puts back what it found when
// it goes, however the test ends, so that tests can share one process.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ComTest/Catalogue.h"
#include "TestUtil.h"
#include "platform/devices/CommDevice.h"

/// The variable's value, or nullopt when it is not set.
inline std::optional<std::string> EnvironmentValue(const std::string& Name) {
  const char* Value = std::getenv(Name.c_str());
  return Value ? std::optional<std::string>(Value) : std::nullopt;
}

/// Changes environment variables for its lifetime and puts each back as it found it.
class TEnvGuard {
public:
  TEnvGuard() = default;
  TEnvGuard(const std::string& Name, const std::string& Value) { Set(Name, Value); }
  ~TEnvGuard() {
    for (auto It = FSaved.rbegin(); It != FSaved.rend(); ++It) SetEnvironmentValue(It->first, It->second);
  }
  TEnvGuard(const TEnvGuard&) = delete;
  TEnvGuard& operator=(const TEnvGuard&) = delete;

  TEnvGuard& Set(const std::string& Name, const std::string& Value) {
    Remember(Name);
    SetEnvironmentValue(Name, Value);
    return *this;
  }
  TEnvGuard& Unset(const std::string& Name) {
    Remember(Name);
    SetEnvironmentValue(Name, std::nullopt);
    return *this;
  }
  /// Removes ZAVO_COM1 to ZAVO_COM64, for a test of what unmapped ports are.
  TEnvGuard& UnsetPortMappings() {
    for (unsigned N = 1; N <= 64; ++N) Unset("ZAVO_COM" + std::to_string(N));
    return *this;
  }

private:
  void Remember(const std::string& Name) {
    for (const auto& Saved : FSaved)
      if (Saved.first == Name) return;  // the first value seen is the one to put back
    FSaved.emplace_back(Name, EnvironmentValue(Name));
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> FSaved;
};

/// Opens every port through Opener for its lifetime, then through the ZAVO_COMn mapping again.
class TOpenerGuard {
public:
  explicit TOpenerGuard(platform::TCommDeviceOpener Opener) { Reset(std::move(Opener)); }
  ~TOpenerGuard() { platform::SetCommDeviceOpener(nullptr); }
  TOpenerGuard(const TOpenerGuard&) = delete;
  TOpenerGuard& operator=(const TOpenerGuard&) = delete;
  /// Opens ports through Opener from now on.
  void Reset(platform::TCommDeviceOpener Opener) { platform::SetCommDeviceOpener(std::move(Opener)); }
};

/// Makes the process read its catalogue at Path for its lifetime, then the one it read before.
class TCatalogueGuard {
public:
  explicit TCatalogueGuard(const std::string& Path) : FBefore(IniFile().FileName()) {
    SetIniFilePath(Path);
  }
  ~TCatalogueGuard() { SetIniFilePath(FBefore); }
  TCatalogueGuard(const TCatalogueGuard&) = delete;
  TCatalogueGuard& operator=(const TCatalogueGuard&) = delete;

private:
  std::string FBefore;
};

/// Makes the port opener read the kernel's consoles below Root for its lifetime.
class TConsoleRootGuard {
public:
  explicit TConsoleRootGuard(const std::string& Root) { platform::SetKernelConsoleRoot(Root); }
  ~TConsoleRootGuard() { platform::SetKernelConsoleRoot(""); }
  TConsoleRootGuard(const TConsoleRootGuard&) = delete;
  TConsoleRootGuard& operator=(const TConsoleRootGuard&) = delete;
};
