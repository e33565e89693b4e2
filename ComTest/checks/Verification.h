// The verification with ERR: the received bytes against the bytes the sender handed to the
// port, with lost stretches told apart from corrupted bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ComTest/checks/Checker.h"

class TExpectedData;

/// Fed reads split anyhow; one thread only (the receiver's).
class TVerification : public TChecker {
public:
  /// The longest run of lost bytes that is found and skipped.
  static constexpr unsigned MaxLoss = 64;
  /// The expected data fetched at once, at most.
  static constexpr unsigned FetchSize = 64u << 10;

  /// Stopped tells whether to give up waiting for the sender's bytes (the receiver was told to
  /// stop); Expected and Listener are not owned.
  TVerification(TExpectedData& Expected, TCheckListener& Listener, std::function<bool()> Stopped);

  bool Take(const std::uint8_t* Data, unsigned Count) override;
  /// Decides a byte held back for its successor.
  void Finish() override;
  TCheckCounts Counts() const override;
  std::uint64_t Wrong() const { return FWrong; }
  std::uint64_t Lost() const { return FLost; }

private:
  /// Decides the bytes of Rx from At on, up to Decide, looking at most up to Count; true when
  /// it found any fault. Without Final a mismatching last byte (at Count - 1) is left undecided;
  /// returns through At the first byte not decided.
  bool Compare(const std::uint8_t* Rx, unsigned& At, unsigned Decide, unsigned Count, bool Final);
  /// Makes at least Want expected bytes available from FExpPos, as far as the sender has
  /// published them; with Wait, waits for the sender while there is none at all (unless the
  /// expected data has ended or Stopped says so). Returns how many are available.
  unsigned NeedExpected(unsigned Want, bool Wait);
  /// The expected byte for the received byte Rx[Pos] (Pos + 1 must be before Count when the two
  /// differ), after skipping a lost stretch; Skipped gets the bytes passed over.
  std::uint8_t NextExpected(const std::uint8_t* Rx, unsigned Pos, unsigned Count,
                            std::string& Skipped, std::uint64_t& Offset);
  /// The stream offset of the expected byte at FExpPos.
  std::uint64_t ExpectedOffset() const { return FExpNext - FExpPending; }

  TExpectedData& FExpected;
  TCheckListener& FListener;
  std::function<bool()> FStopped;

  // A mismatching last byte of a read, which needs its successor to be decided.
  bool FHeld = false;
  std::uint8_t FHeldByte = 0;

  // Expected data: FExpPending bytes from FExpPos, then the stream from offset FExpNext.
  std::vector<std::uint8_t> FExpBuf;
  unsigned FExpPos = 0;
  unsigned FExpPending = 0;
  std::uint64_t FExpNext = 0;
  bool FExpEnded = false;  // the sender has finished and every byte it sent was taken

  std::uint64_t FWrong = 0;
  std::uint64_t FLost = 0;
};
