/*
 * Builds the check a stream test runs on received characters and turns its faults into report
 * lines. CreateStreamCheck picks either a PRBS check, which forwards every call to a TPrbsChecker,
 * or a TRangeCheck for a byte range sent over and over. TRangeCheck syncs on the first byte inside
 * the range. It then holds each byte that differs until the next byte tells a wrong byte from a
 * slip, and Finish decides a byte still held at the end. Its faults collect in FFaults, and
 * ReadSlip sizes a slip as the shorter way round the period.
 */
#include "ComTest/checks/StreamCheck.h"

#include <bit>

#include "ComTest/CommandLine.h"
#include "ComTest/checks/Prbs.h"
#include "ComTest/SysUtils.h"

namespace {

class TPrbsCheck : public TStreamCheck {
public:
  // Inverted is handed to the checker as given; CreateStreamCheck sets it from OtherEnd only
  // outside read mode.
  TPrbsCheck(int Order, unsigned DataBits, bool Inverted = false)
      : FChecker(Order, DataBits, Inverted) {}
  void Check(const std::uint8_t* Chars, std::size_t Count) override { FChecker.Check(Chars, Count); }
  void Finish() override { FChecker.Finish(); }
  std::uint64_t BitErrors() const override { return FChecker.BitErrors(); }
  std::uint64_t BitsChecked() const override { return FChecker.BitsChecked(); }
  std::uint64_t Resyncs() const override { return FChecker.Resyncs(); }
  std::uint64_t WrongChars() const override { return FChecker.WrongChars(); }
  std::uint64_t LostChars() const override { return FChecker.LostChars(); }
  std::uint64_t AddedChars() const override { return FChecker.AddedChars(); }
  std::uint64_t TakeFaults(std::vector<TStreamFault>& Into) override {
    return FChecker.TakeFaults(Into);
  }

private:
  TPrbsChecker FChecker;
};

}  // namespace

std::string StreamFaultLine(const TStreamFault& Fault) {
  const auto Offset = static_cast<unsigned long long>(Fault.Offset);
  if (Fault.Kind == TStreamFault::sfBitErrors)
    return Format("bit errors at %llu: received %02X, expected %02X", Offset, Fault.Received,
                  Fault.Expected);
  if (Fault.Lost)
    return Format("resync at %llu: %s lost", Offset, ByteCount(Fault.Lost).c_str());
  if (Fault.Added)
    return Format("resync at %llu: %s added", Offset, ByteCount(Fault.Added).c_str());
  return Format("resync at %llu", Offset);
}

void ReadSlip(std::uint64_t Distance, std::uint64_t Period, TStreamFault& Fault) {
  // With Period 10, Distance 7 reads as 3 added and Distance 5 as 5 lost, since a tie goes to the
  // loss. Distance 13 first reduces to 3 and reads as 3 lost.
  if (Period != 0) Distance %= Period;
  if (Period != 0 && Period - Distance < Distance)
    Fault.Added = Period - Distance;
  else
    Fault.Lost = Distance;
}

std::unique_ptr<TStreamCheck> CreateStreamCheck(const TCommandLine& C, unsigned DataBits,
                                                bool OtherEnd) {
  if (!C.ChecksStream()) return nullptr;
  // Outside read mode the check follows the PRBS of FPrbsOrder. In read mode a nonzero FExpectPrbs
  // picks a PRBS of that order, and otherwise the byte range FExpectFirst..FExpectLast.
  if (!C.FReadMode) return std::make_unique<TPrbsCheck>(C.FPrbsOrder, DataBits, OtherEnd);
  if (C.FExpectPrbs != 0) return std::make_unique<TPrbsCheck>(C.FExpectPrbs, DataBits);
  return std::make_unique<TRangeCheck>(C.FExpectFirst, C.FExpectLast, DataBits);
}

TRangeCheck::TRangeCheck(std::uint8_t First, std::uint8_t Last, unsigned DataBits)
    : FFirst(First),
      FLast(Last),
      FMask(static_cast<std::uint8_t>(DataBits >= 8 ? 0xFF : (1u << DataBits) - 1)),
      FDataBits(DataBits) {}

void TRangeCheck::CountError() {
  // Only bits within the data width count: with 7 data bits, 0xDB received against 0x5B expected
  // masks to no difference, so it makes no error and no fault.
  const unsigned Bits =
      std::popcount(static_cast<unsigned>((FPendingReceived ^ FPendingExpected) & FMask));
  FBitErrors += Bits;
  if (Bits == 0) return;
  ++FWrongChars;
  TStreamFault Fault;
  Fault.Offset = FPendingOffset;
  Fault.Received = FPendingReceived;
  Fault.Expected = FPendingExpected;
  FFaults.Add(Fault);
}

void TRangeCheck::Check(const std::uint8_t* Chars, std::size_t Count) {
  // FPosition counts every byte, also those before sync, so fault offsets count from the first
  // byte received.
  for (std::size_t K = 0; K < Count; ++K, ++FPosition) {
    const std::uint8_t B = Chars[K];
    if (!FSynced) {
      // The first byte that the range holds tells where in it the stream stands.
      if (B >= FFirst && B <= FLast) {
        FSynced = true;
        FNext = Successor(B);
      }
      continue;
    }
    // Bytes before sync add nothing; from here on every byte adds DataBits.
    FBitsChecked += FDataBits;
    if (FPending) {
      FPending = false;
      // The held byte is a slip when this byte follows it in the range rather than following the
      // expected byte. Otherwise the held byte is charged as wrong, and this byte is still checked
      // below against FNext.
      if (B == Successor(FPendingReceived) && B != Successor(FPendingExpected)) {
        // The stream goes on from the byte that differed: bytes were lost or added.
        ++FResyncs;
        FBitsChecked -= FDataBits;  // the byte that slipped was no check of the line's bits
        FNext = Successor(B);
        TStreamFault Fault;
        Fault.Kind = TStreamFault::sfResync;
        Fault.Offset = FPendingOffset;
        // Only bytes of the range say how far the stream moved on.
        const unsigned Period = FLast - FFirst + 1u;
        if (FPendingReceived >= FFirst && FPendingReceived <= FLast && FPendingExpected >= FFirst &&
            FPendingExpected <= FLast)
          ReadSlip((FPendingReceived + Period - FPendingExpected) % Period, Period, Fault);
        FLostChars += Fault.Lost;
        FAddedChars += Fault.Added;
        FFaults.Add(Fault);
        continue;
      }
      CountError();
    }
    if (B == FNext) {
      FNext = Successor(B);
      continue;
    }
    // The differing byte is held and FNext moves on as if it had been right, so that after a byte
    // wrong in place the next byte matches.
    FPending = true;
    FPendingReceived = B;
    FPendingExpected = FNext;
    FPendingOffset = FPosition;
    FNext = Successor(FNext);
  }
}

void TRangeCheck::Finish() {
  // A byte still held has no successor to show a slip, so it counts as wrong.
  if (FPending) CountError();
  FPending = false;
}
