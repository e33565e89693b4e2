// Checks of a received stream against a pattern found in the stream itself (a PRBS, or a range
// that repeats), for a PRBS sent with ERR and for EXPECT in a read test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class TCommandLine;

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
};

/// The check that CommandLine asks for (see TCommandLine::ChecksStream), for characters of
/// DataBits bits; null when it asks for none.
std::unique_ptr<TStreamCheck> CreateStreamCheck(const TCommandLine& CommandLine, unsigned DataBits);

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

private:
  std::uint8_t Successor(std::uint8_t B) const { return B == FLast ? FFirst : B + 1; }
  void CountError(std::uint8_t Received, std::uint8_t Expected);

  std::uint8_t FFirst, FLast, FMask;
  unsigned FDataBits;
  bool FSynced = false;
  std::uint8_t FNext = 0;       // the byte expected next
  bool FPending = false;        // a byte that differed waits for its successor to decide
  std::uint8_t FPendingReceived = 0, FPendingExpected = 0;
  std::uint64_t FBitErrors = 0, FBitsChecked = 0, FResyncs = 0, FWrongChars = 0;
};
