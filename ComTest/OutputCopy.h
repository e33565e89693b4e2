// Without ERR the received data is the test's output: copied to standard output as it comes.
#pragma once

#include "ComTest/checks/Checker.h"
#include "platform/Platform.h"

class TProgress;

/// A write to standard output that failed otherwise than by its reader going away (a full
/// disk, an I/O error): the test's output is lost, which ends the test as an error.
class EOutputFailed : public platform::EOSError {
public:
  using EOSError::EOSError;
};

class TOutputCopy : public TChecker {
public:
  /// Progress is not owned.
  TOutputCopy(TProgress& Progress, platform::HANDLE StdOut);
  /// False once standard output's reader has gone; raises EOutputFailed for another failure.
  bool Take(const std::uint8_t* Data, unsigned Count) override;

private:
  TProgress& FProgress;
  platform::HANDLE FStdOut;
};
