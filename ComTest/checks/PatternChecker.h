// The check of a stream against a pattern of its own (TStreamCheck), read by read.
#pragma once

#include <memory>

#include "ComTest/checks/Checker.h"

class TStreamCheck;

class TPatternChecker : public TChecker {
public:
  /// Listener is not owned.
  TPatternChecker(std::unique_ptr<TStreamCheck> Check, TCheckListener& Listener);
  ~TPatternChecker() override;

  bool Take(const std::uint8_t* Data, unsigned Count) override;
  void Finish() override;
  TCheckCounts Counts() const override;
  void Reconcile(std::uint64_t Sent) override;

private:
  /// Hands on the faults the check decided.
  void TakeFaults();

  std::unique_ptr<TStreamCheck> FCheck;
  TCheckListener& FListener;
  std::uint64_t FReceived = 0;
  // What Reconcile found beyond the resyncs' sizes.
  struct {
    std::uint64_t Lost = 0, Added = 0;
  } FUnfound;
};
