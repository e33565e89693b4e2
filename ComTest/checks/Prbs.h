// The pseudo-random binary sequences of ITU-T O.150, as characters of a line's data bits: a
// generator for the sender and a checker that finds its place in the stream by itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ComTest/checks/StreamCheck.h"

/// Whether Order names a sequence here: 7, 9, 15, 23 or 31.
bool IsPrbsOrder(int Order);

/// The sequence from the generator's all-ones state, its bits taken least significant first
/// into characters of DataBits bits (5 to 8; the bits above them 0), so that a line of any
/// frame carries the same bit stream. PRBS15, PRBS23 and PRBS31 are inverted, as O.150 sends
/// them.
///
/// The bit convention: for x^n + x^a + 1 the register holds the last n bits of the sequence
/// b, and each step outputs the new bit b[k] = b[k-a] XOR b[k-n] (O.150's "outputs of the a-th
/// and n-th stages added and fed back to the first stage", the fed-back bit being the one sent),
/// then shifts. All ones before the start, so the sequence begins with a zeros (ones when
/// inverted).
///
/// Inverted flips every bit of that (a pair's second end sends it so): the flipped stream breaks
/// the recurrence at every bit, so that a checker of the one can never lock on the other.
class TPrbsGenerator {
public:
  TPrbsGenerator(int Order, unsigned DataBits, bool Inverted = false);
  /// The next Count characters.
  void Fill(std::uint8_t* Chars, std::size_t Count);

private:
  friend class TPrbsChecker;
  /// Continues the sequence after the n bits in History (bit 0 the oldest, before inversion),
  /// the next character starting with the bit that follows them.
  void Restart(std::uint32_t History);
  std::uint64_t NextWord();

  unsigned FOrder, FTap, FDataBits;
  std::uint64_t FInvert;
  // Squaring the polynomial keeps the recurrence with both lags doubled; lags of at least 64
  // give 64 new bits at once from the bits already made.
  unsigned FNearLag, FFarLag;
  std::array<std::uint64_t, 4> FRing{};  // the last words of the sequence, by word index mod 4
  std::uint64_t FWord = 0;               // index of the next word to make
  std::uint64_t FAcc = 0;                // bits made but not yet sent, the next at bit 0
  unsigned FAccBits = 0;
};

/// Checks received characters against the sequence without knowing where it starts: it
/// synchronises on the first bits, counts the bits that differ from the sequence, and when the
/// stream slips (characters lost or added) synchronises again and counts a resync. A slip is
/// confirmed over the characters after it before anything is counted as an error, so that a
/// lost stretch alone is one resync and no bit errors.
///
/// It synchronises on the last n bits of the first ceil(n / DataBits) characters; those
/// characters are not checked, every later one is, all its data bits (BitsChecked).
class TPrbsChecker {
public:
  /// Inverted: the sequence TPrbsGenerator sends with Inverted.
  TPrbsChecker(int Order, unsigned DataBits, bool Inverted = false);
  /// Takes the next Count received characters.
  void Check(const std::uint8_t* Chars, std::size_t Count);
  /// Decides what is still held back for confirmation (the end of the test).
  void Finish();

  std::uint64_t BitErrors() const;
  std::uint64_t BitsChecked() const;
  std::uint64_t Resyncs() const;
  /// Characters with any bit error.
  std::uint64_t WrongChars() const;
  /// Characters lost and added, summed over the resyncs whose size was found.
  std::uint64_t LostChars() const { return FLostChars; }
  std::uint64_t AddedChars() const { return FAddedChars; }
  /// Each resync and each character with bit errors decided since the last call, in order
  /// (TStreamCheck::TakeFaults).
  std::uint64_t TakeFaults(std::vector<TStreamFault>& Into) { return FFaults.Take(Into); }

  /// The farthest slip, in characters either way, whose size a resync finds.
  static constexpr unsigned MaxSlip = 4096;

private:
  /// A generator handing out its characters one at a time or as a block to compare with.
  struct TPredictor {
    TPredictor(int Order, unsigned DataBits, bool Inverted) : Gen(Order, DataBits, Inverted) {}
    TPrbsGenerator Gen;
    std::array<std::uint8_t, 4096> FBuf;
    std::size_t FPos = 0, FEnd = 0;
    void Restart(std::uint32_t History);
    void Refill();
    std::uint8_t Next();
  };
  enum TCheckState { csHunting, csLocked, csSuspect };

  /// Takes one more character towards a generator's state; true once it has enough.
  bool AddSeedChar(std::uint8_t Char);
  std::uint32_t SeedHistory() const;
  std::size_t CheckLocked(const std::uint8_t* Chars, std::size_t Count);
  void CheckSuspect(std::uint8_t Char, std::uint64_t Offset);
  void CommitHeld();
  /// Reads how far the stream slipped: the other predictor's phase against the main one's.
  void FindSlip(TStreamFault& Fault) const;

  unsigned FOrder, FDataBits;
  bool FInverted;  // the sequence as sent: O.150's inversion, flipped once more when asked
  std::uint8_t FMask;
  unsigned FSeedChars;     // characters that hold n bits
  unsigned FConfirmChars;  // clean characters in a row that decide a suspicion
  TCheckState FState = csHunting;
  std::array<TPredictor, 2> FPredictors;
  unsigned FMain = 0;  // the predictor in use; the other one tries the hypothesis of a slip
  std::uint64_t FSeedAcc = 0;
  unsigned FSeedCount = 0;
  bool FAltSeeded = false;
  unsigned FAltRun = 0, FMainRun = 0;  // clean characters in a row against each
  // What the main predictor found since the first suspect character, not yet counted.
  std::uint64_t FHeldChars = 0, FHeldErrors = 0, FHeldWrong = 0;
  TStreamFaults FHeldFaults;     // the characters with bit errors among them
  std::uint64_t FSuspectAt = 0;  // the first suspect character
  std::uint64_t FPosition = 0;   // of the next character received
  TStreamFaults FFaults;
  std::uint64_t FBitErrors = 0, FBitsChecked = 0, FResyncs = 0, FWrongChars = 0;
  std::uint64_t FLostChars = 0, FAddedChars = 0;
};
