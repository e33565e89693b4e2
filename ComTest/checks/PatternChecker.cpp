/*
 * Adapts a TStreamCheck to TChecker. Each read is cut into blocks of at most BlockSize bytes, and
 * each block is checked in turn. After each block the check's new faults go to the listener as
 * TFault values, and then a clean-or-not verdict follows. Reconcile squares the check's lost and
 * added counts with the bytes sent and received, and Counts adds what it found.
 */
#include "ComTest/checks/PatternChecker.h"

#include <algorithm>
#include <vector>

#include "ComTest/checks/StreamCheck.h"

TPatternChecker::TPatternChecker(std::unique_ptr<TStreamCheck> Check, TCheckListener& Listener)
    : FCheck(std::move(Check)), FListener(Listener) {}

TPatternChecker::~TPatternChecker() = default;

bool TPatternChecker::Take(const std::uint8_t* Data, unsigned Count) {
  FReceived += Count;
  for (unsigned At = 0; At < Count;) {
    const unsigned N = std::min(BlockSize, Count - At);
    const std::uint64_t Before = FCheck->WrongChars() + FCheck->Resyncs();
    FCheck->Check(Data + At, N);
    TakeFaults();
    // A block is clean when neither the wrong-character count nor the resync count rose while it
    // was checked.
    FListener.Block(FCheck->WrongChars() + FCheck->Resyncs() == Before);
    At += N;
  }
  return true;
}

void TPatternChecker::Finish() {
  FCheck->Finish();
  TakeFaults();
}

TCheckCounts TPatternChecker::Counts() const {
  TCheckCounts Counts;
  Counts.Wrong = FCheck->WrongChars();
  Counts.BitErrors = FCheck->BitErrors();
  Counts.BitsChecked = FCheck->BitsChecked();
  Counts.Resyncs = FCheck->Resyncs();
  Counts.Lost = FCheck->LostChars() + FUnfound.Lost;
  Counts.Added = FCheck->AddedChars() + FUnfound.Added;
  // Reconciled is set only when Reconcile found bytes the resyncs did not account for.
  Counts.Reconciled = FUnfound.Lost + FUnfound.Added > 0;
  return Counts;
}

void TPatternChecker::Reconcile(std::uint64_t Sent) {
  // What was read less what was sent is what was added less what was lost: the rest of it
  // never came, or came beyond the stream, or slipped farther than a resync can tell.
  const std::int64_t Missing =
      static_cast<std::int64_t>(FCheck->AddedChars()) - static_cast<std::int64_t>(FCheck->LostChars()) -
      (static_cast<std::int64_t>(FReceived) - static_cast<std::int64_t>(Sent));
  // Cleared first, so that a repeated Reconcile replaces its result instead of adding to it. For
  // example, with 1000 sent, 990 read and 4 lost found by the check, Missing is 0 - 4 + 10 = 6
  // lost.
  FUnfound = {};
  if (Missing > 0)
    FUnfound.Lost = static_cast<std::uint64_t>(Missing);
  else
    FUnfound.Added = static_cast<std::uint64_t>(-Missing);
}

void TPatternChecker::TakeFaults() {
  std::vector<TStreamFault> Found;
  const std::uint64_t Omitted = FCheck->TakeFaults(Found);
  for (const TStreamFault& S : Found) {
    TFault Fault;
    // Any kind other than a resync is passed on as bit errors.
    Fault.Kind = S.Kind == TStreamFault::sfResync ? TFault::fkResync : TFault::fkBitErrors;
    Fault.Offset = S.Offset;
    Fault.CharsLost = S.Lost;
    Fault.CharsAdded = S.Added;
    Fault.Received = S.Received;
    Fault.Expected = S.Expected;
    FListener.Fault(Fault);
  }
  if (Omitted > 0) FListener.FaultsOmitted(Omitted);
}
