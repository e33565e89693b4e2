// Without ERR the received data is the test's output: copied to standard output as it comes.
#pragma once

#include "ComTest/checks/Checker.h"
#include "platform/Platform.h"

class TProgress;

class TOutputCopy : public TChecker {
public:
  /// Progress is not owned.
  TOutputCopy(TProgress& Progress, platform::HANDLE StdOut);
  /// False once standard output's reader has gone.
  bool Take(const std::uint8_t* Data, unsigned Count) override;

private:
  TProgress& FProgress;
  platform::HANDLE FStdOut;
};
