// What the receiver hands each read to: the verification against the sent data, the check of
// a stream against its own pattern, or the copy to standard output. A checker decides; what is
// shown of its decisions is the listener's.
#pragma once

#include <cstdint>

#include "ComTest/report/TestResult.h"

/// Told what a checker decides, in the order it decides it.
class TCheckListener {
public:
  virtual ~TCheckListener() = default;
  virtual void Fault(const TFault& Fault) = 0;
  /// Count faults were decided and dropped unkept (the check's own list was full).
  virtual void FaultsOmitted(std::uint64_t Count) = 0;
  /// A block of TChecker::BlockSize bytes (or the rest of a read) checked; Clean when it
  /// brought no fault.
  virtual void Block(bool Clean) = 0;
};

/// The counts a checker keeps, as the test's report shows them.
struct TCheckCounts {
  std::uint64_t Wrong = 0;  // bytes that arrived different
  std::uint64_t Lost = 0;   // expected bytes found missing
  std::uint64_t Added = 0;  // bytes that arrived beyond the expected ones
  // A slip in a pattern that repeats every SlipPeriod bytes was found: its size is known only
  // modulo that (0: none such); Reconciled: Lost and Added were made to agree with the bytes
  // sent and read.
  std::uint64_t SlipPeriod = 0;
  bool Reconciled = false;
  std::uint64_t BitErrors = 0;
  std::uint64_t BitsChecked = 0;
  std::uint64_t Resyncs = 0;
};

class TChecker {
public:
  /// Verdicts are given per block of this many bytes of a read, however the reads split.
  static constexpr unsigned BlockSize = 256;

  virtual ~TChecker() = default;
  /// Takes the next Count received bytes (one read); false when the test is over because what
  /// the bytes go to has gone.
  virtual bool Take(const std::uint8_t* Data, unsigned Count) = 0;
  /// Decides what is still held back, once nothing more will be taken.
  virtual void Finish() {}
  virtual TCheckCounts Counts() const { return {}; }
  /// The sender's stream ran to its end after Sent bytes, and every byte of it that was to come
  /// has come (after Finish): what the counts do not account for was lost, or added.
  virtual void Reconcile(std::uint64_t Sent) { (void)Sent; }
};
