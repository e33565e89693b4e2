// The verification with ERR: the received bytes against the bytes the sender handed to the
// port, with lost and added stretches told apart from corrupted bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ComTest/checks/Checker.h"

class TExpectedData;

/// Fed reads split anyhow; one thread only (the receiver's).
///
/// A byte that differs is a slip of the stream only when the bytes from there on agree with
/// the expected stream at another place for ConfirmBytes in a row: ahead of it (bytes lost, as
/// far as the expected data reaches; within one period of a repeating pattern, where farther
/// cannot be told) or behind it (bytes added, up to MaxAdded). Otherwise, and whenever the
/// bytes after it agree where they stand, it is a wrong byte. A corrupted stretch would have to
/// turn ConfirmBytes bytes in a row into the stream at the other place to pass for a slip.
class TVerification : public TChecker {
public:
  /// Bytes in a row that must agree with a new place before a slip is taken.
  static constexpr unsigned ConfirmBytes = 32;
  /// The longest run of added bytes that is found and skipped.
  static constexpr unsigned MaxAdded = 4096;
  /// The expected data fetched at once, at most; also the farthest loss found in data that
  /// does not repeat.
  static constexpr unsigned FetchSize = 64u << 10;

  /// Stopped tells whether to give up waiting for the sender's bytes (the receiver was told to
  /// stop); Expected and Listener are not owned.
  TVerification(TExpectedData& Expected, TCheckListener& Listener, std::function<bool()> Stopped);

  bool Take(const std::uint8_t* Data, unsigned Count) override;
  /// Decides a byte held back for its successor.
  void Finish() override;
  TCheckCounts Counts() const override;
  void Reconcile(std::uint64_t Sent) override;
  std::uint64_t Wrong() const { return FWrong; }
  std::uint64_t Lost() const { return FLost; }
  std::uint64_t Added() const { return FAdded; }

private:
  /// Decides the bytes of Rx from At on, up to Decide, looking at most up to Count; true when
  /// it found any fault. Without Final a byte that differs is left undecided while the bytes
  /// after it do not reach far enough to decide it; returns through At the first byte not
  /// decided (beyond Decide when a slip skipped added bytes past it).
  bool Compare(const std::uint8_t* Rx, unsigned& At, unsigned Decide, unsigned Count, bool Final);
  /// Decides the differing byte Rx[K] against the expected byte at FExpPos: a wrong byte, or a
  /// slip, after which K and FExpPos stand past it. False when it needs more of Rx (not Final).
  bool DecideAt(const std::uint8_t* Rx, unsigned& K, unsigned Count, bool Final, bool& Found);
  /// Makes at least Want expected bytes available from FExpPos, as far as the sender has
  /// published them; with Wait, waits for the sender while there is none at all (unless the
  /// expected data has ended or Stopped says so). Returns how many are available.
  unsigned NeedExpected(unsigned Want, bool Wait);
  /// The stream offset of the expected byte at FExpPos.
  std::uint64_t ExpectedOffset() const { return FExpNext - FExpPending; }
  /// Feeds Count bytes through the bytes held back from the last reads, deciding what it can;
  /// true when it found any fault.
  bool Feed(const std::uint8_t* Data, unsigned Count, unsigned& At, unsigned Decide);

  TExpectedData& FExpected;
  TCheckListener& FListener;
  std::function<bool()> FStopped;
  std::uint64_t FPeriod;  // of the expected data; 0: it does not repeat

  // Received bytes held back from the last reads: the first differs, and what follows it did
  // not yet tell a wrong byte from a slip.
  std::vector<std::uint8_t> FHeld;

  // Expected data: FExpPending bytes from FExpPos, then the stream from offset FExpNext.
  std::vector<std::uint8_t> FExpBuf;
  unsigned FExpPos = 0;
  unsigned FExpPending = 0;
  std::uint64_t FExpNext = 0;
  bool FExpEnded = false;  // the sender has finished and every byte it sent was taken

  std::uint64_t FReceived = 0;  // bytes taken
  std::uint64_t FWrong = 0;
  std::uint64_t FLost = 0;
  std::uint64_t FAdded = 0;
  std::uint64_t FBeyondEnd = 0;  // of those added, the ones after the end of what was sent
  bool FModulo = false;      // a slip in a repeating pattern: known only modulo its period
  bool FReconciled = false;  // the counts were made to agree with the bytes sent and read
  // Slips of a repeating pattern that could as well be read the other way round, by size: a
  // loss of D is as well an addition of FPeriod - D, and back.
  std::vector<std::uint64_t> FTurnableLosses, FTurnableAdds;
};
