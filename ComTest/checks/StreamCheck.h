// Checks of a received stream against a pattern found in the stream itself (a PRBS, or a range
// that repeats), for a PRBS sent with ERR and for EXPECT in a read test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TCommandLine;

/// A fault that a check decided, at its place in the received stream: offsets count the
/// characters from the first one received, since the check knows nothing of what was sent.
struct TStreamFault {
  enum TKind { sfResync, sfBitErrors } Kind = sfBitErrors;
  std::uint64_t Offset = 0;  // sfResync: the first character out of phase; else the character
  std::uint64_t Lost = 0, Added = 0;        // sfResync: characters lost or added; both 0: unknown
  std::uint8_t Received = 0, Expected = 0;  // sfBitErrors
};

/// The line HEX shows for Fault: "resync at 4711: 3 bytes lost" ("… bytes added", or nothing
/// after the offset when the size is not known), "bit errors at 9000: received 5B, expected 1B".
std::string StreamFaultLine(const TStreamFault& Fault);

/// Holds the faults a check decides until the receiver takes them; beyond MaxKept only counted.
class TStreamFaults {
public:
  static constexpr std::size_t MaxKept = 1024;
  void Add(const TStreamFault& Fault) {
    if (FList.size() < MaxKept) FList.push_back(Fault);
    else ++FOmitted;
  }
  void Omit(std::uint64_t Count) { FOmitted += Count; }
  /// Moves the faults decided so far to the end of Into; returns how many more were decided.
  std::uint64_t Take(std::vector<TStreamFault>& Into) {
    Into.insert(Into.end(), FList.begin(), FList.end());
    FList.clear();
    const std::uint64_t Omitted = FOmitted;
    FOmitted = 0;
    return Omitted;
  }

private:
  std::vector<TStreamFault> FList;
  std::uint64_t FOmitted = 0;
};

/// How a slip of Distance characters forward in a pattern of Period characters reads: the
/// shorter of Distance lost and Period - Distance added (Period 0: not periodic, lost).
void ReadSlip(std::uint64_t Distance, std::uint64_t Period, TStreamFault& Fault);

class TStreamCheck {
public:
  virtual ~TStreamCheck() = default;
  /// Takes the next Count received characters.
  virtual void Check(const std::uint8_t* Chars, std::size_t Count) = 0;
  /// Decides what is still held back (the end of the test).
  virtual void Finish() = 0;
  virtual std::uint64_t BitErrors() const = 0;
  virtual std::uint64_t BitsChecked() const = 0;
  virtual std::uint64_t Resyncs() const = 0;
  /// Characters with any bit error.
  virtual std::uint64_t WrongChars() const = 0;
  /// Characters lost and added, summed over the resyncs whose size was found.
  virtual std::uint64_t LostChars() const = 0;
  virtual std::uint64_t AddedChars() const = 0;
  /// Each resync and each character with bit errors decided since the last call, in order.
  virtual std::uint64_t TakeFaults(std::vector<TStreamFault>& Into) = 0;
};

/// The check that CommandLine asks for (see TCommandLine::ChecksStream), for characters of
/// DataBits bits; null when it asks for none. OtherEnd: the stream a pair's second end sends
/// (see CreateExpectedData).
std::unique_ptr<TStreamCheck> CreateStreamCheck(const TCommandLine& CommandLine, unsigned DataBits,
                                                bool OtherEnd = false);

/// A range First..Last sent over and over (First not above Last): found at the first received
/// byte within it; a byte that differs is an error when the stream goes on as expected after
/// it, and a slip (one resync, no error) when it goes on from that byte.
class TRangeCheck : public TStreamCheck {
public:
  TRangeCheck(std::uint8_t First, std::uint8_t Last, unsigned DataBits);
  void Check(const std::uint8_t* Chars, std::size_t Count) override;
  void Finish() override;
  std::uint64_t BitErrors() const override { return FBitErrors; }
  std::uint64_t BitsChecked() const override { return FBitsChecked; }
  std::uint64_t Resyncs() const override { return FResyncs; }
  std::uint64_t WrongChars() const override { return FWrongChars; }
  std::uint64_t LostChars() const override { return FLostChars; }
  std::uint64_t AddedChars() const override { return FAddedChars; }
  std::uint64_t TakeFaults(std::vector<TStreamFault>& Into) override { return FFaults.Take(Into); }

private:
  std::uint8_t Successor(std::uint8_t B) const { return B == FLast ? FFirst : B + 1; }
  void CountError();

  std::uint8_t FFirst, FLast, FMask;
  unsigned FDataBits;
  bool FSynced = false;
  std::uint8_t FNext = 0;       // the byte expected next
  bool FPending = false;        // a byte that differed waits for its successor to decide
  std::uint8_t FPendingReceived = 0, FPendingExpected = 0;
  std::uint64_t FPendingOffset = 0;
  std::uint64_t FPosition = 0;  // of the next character received
  TStreamFaults FFaults;
  std::uint64_t FBitErrors = 0, FBitsChecked = 0, FResyncs = 0, FWrongChars = 0;
  std::uint64_t FLostChars = 0, FAddedChars = 0;
};
