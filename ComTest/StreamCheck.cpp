/*
 * Builds the stream check the command line asks for and implements the range check, while the PRBS
 * check only forwards each call to a TPrbsChecker. The range check locks onto the first received
 * byte inside the range, then compares each byte with the expected successor. A mismatch is held
 * as pending until the next byte shows whether it was a bit error or a slip, and Finish settles a
 * mismatch still pending at the end.
 */
#include "ComTest/StreamCheck.h"

#include <bit>

#include "ComTest/CommandLine.h"
#include "ComTest/Prbs.h"

namespace {

class TPrbsCheck : public TStreamCheck {
public:
  TPrbsCheck(int Order, unsigned DataBits) : FChecker(Order, DataBits) {}
  void Check(const std::uint8_t* Chars, std::size_t Count) override { FChecker.Check(Chars, Count); }
  void Finish() override { FChecker.Finish(); }
  std::uint64_t BitErrors() const override { return FChecker.BitErrors(); }
  std::uint64_t BitsChecked() const override { return FChecker.BitsChecked(); }
  std::uint64_t Resyncs() const override { return FChecker.Resyncs(); }
  std::uint64_t WrongChars() const override { return FChecker.WrongChars(); }

private:
  TPrbsChecker FChecker;
};

}  // namespace

std::unique_ptr<TStreamCheck> CreateStreamCheck(const TCommandLine& C, unsigned DataBits) {
  if (!C.ChecksStream()) return nullptr;
  // Outside read mode the check is the PRBS of order FPrbsOrder; in read mode a nonzero
  // FExpectPrbs picks a PRBS, and otherwise the expected range is checked.
  if (!C.FReadMode) return std::make_unique<TPrbsCheck>(C.FPrbsOrder, DataBits);
  if (C.FExpectPrbs != 0) return std::make_unique<TPrbsCheck>(C.FExpectPrbs, DataBits);
  return std::make_unique<TRangeCheck>(C.FExpectFirst, C.FExpectLast, DataBits);
}

TRangeCheck::TRangeCheck(std::uint8_t First, std::uint8_t Last, unsigned DataBits)
    : FFirst(First),
      FLast(Last),
      FMask(static_cast<std::uint8_t>(DataBits >= 8 ? 0xFF : (1u << DataBits) - 1)),
      FDataBits(DataBits) {}

void TRangeCheck::CountError(std::uint8_t Received, std::uint8_t Expected) {
  // With mask 0x7F, received 0x41 against expected 0x43 differ in one bit, so this adds one bit
  // error and one wrong character.
  const unsigned Bits = std::popcount(static_cast<unsigned>((Received ^ Expected) & FMask));
  FBitErrors += Bits;
  if (Bits > 0) ++FWrongChars;
}

void TRangeCheck::Check(const std::uint8_t* Chars, std::size_t Count) {
  for (std::size_t K = 0; K < Count; ++K) {
    const std::uint8_t B = Chars[K];
    if (!FSynced) {
      // The first byte that the range holds tells where in it the stream stands.
      if (B >= FFirst && B <= FLast) {
        FSynced = true;
        FNext = Successor(B);
      }
      continue;
    }
    FBitsChecked += FDataBits;
    if (FPending) {
      FPending = false;
      // Range 0 to 9, expected 5, received 7 held pending: a next byte 8 follows 7 and not 6, so
      // it is a slip; a next byte 6 instead makes 7 a one-byte error against 5.
      if (B == Successor(FPendingReceived) && B != Successor(FPendingExpected)) {
        // The stream goes on from the byte that differed: bytes were lost or added.
        ++FResyncs;
        FBitsChecked -= FDataBits;  // the byte that slipped was no check of the line's bits
        FNext = Successor(B);
        continue;
      }
      CountError(FPendingReceived, FPendingExpected);
    }
    if (B == FNext) {
      FNext = Successor(B);
      continue;
    }
    FPending = true;
    FPendingReceived = B;
    FPendingExpected = FNext;
    // FNext moves past the mismatched position as if the byte were only corrupted, so a correct
    // byte after it matches at once.
    FNext = Successor(FNext);
  }
}

void TRangeCheck::Finish() {
  if (FPending) CountError(FPendingReceived, FPendingExpected);
  FPending = false;
}
