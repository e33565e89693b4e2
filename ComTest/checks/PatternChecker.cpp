#include "ComTest/checks/PatternChecker.h"

#include <algorithm>
#include <vector>

#include "ComTest/checks/StreamCheck.h"

TPatternChecker::TPatternChecker(std::unique_ptr<TStreamCheck> Check, TCheckListener& Listener)
    : FCheck(std::move(Check)), FListener(Listener) {}

TPatternChecker::~TPatternChecker() = default;

bool TPatternChecker::Take(const std::uint8_t* Data, unsigned Count) {
  for (unsigned At = 0; At < Count;) {
    const unsigned N = std::min(BlockSize, Count - At);
    const std::uint64_t Before = FCheck->WrongChars() + FCheck->Resyncs();
    FCheck->Check(Data + At, N);
    TakeFaults();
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
  return Counts;
}

void TPatternChecker::TakeFaults() {
  std::vector<TStreamFault> Found;
  const std::uint64_t Omitted = FCheck->TakeFaults(Found);
  for (const TStreamFault& S : Found) {
    TFault Fault;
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
