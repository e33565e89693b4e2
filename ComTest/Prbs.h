// The pseudo-random binary sequences of ITU-T O.150, as characters of a line's data bits: a
// generator for the sender and a checker that finds its place in the stream by itself.
#pragma once

#include <cstddef>
#include <cstdint>

/// Whether Order names a sequence here: 7, 9, 15, 23 or 31.
bool IsPrbsOrder(int Order);

/// The sequence from the generator's all-ones state, its bits taken least significant first
/// into characters of DataBits bits (5 to 8; the bits above them 0), so that a line of any
/// frame carries the same bit stream. PRBS15, PRBS23 and PRBS31 are inverted, as O.150 sends
/// them.
class TPrbsGenerator {
public:
  TPrbsGenerator(int Order, unsigned DataBits);
  /// The next Count characters.
  void Fill(std::uint8_t* Chars, std::size_t Count);
};

/// Checks received characters against the sequence without knowing where it starts: it
/// synchronises on the first bits, counts the bits that differ from the sequence, and when the
/// stream slips (characters lost or added) synchronises again and counts a resync. A slip is
/// confirmed over the characters after it before anything is counted as an error, so that a
/// lost stretch alone is one resync and no bit errors.
class TPrbsChecker {
public:
  TPrbsChecker(int Order, unsigned DataBits);
  /// Takes the next Count received characters.
  void Check(const std::uint8_t* Chars, std::size_t Count);
  /// Decides what is still held back for confirmation (the end of the test).
  void Finish();

  std::uint64_t BitErrors() const;
  std::uint64_t BitsChecked() const;
  std::uint64_t Resyncs() const;
  /// Characters with any bit error.
  std::uint64_t WrongChars() const;
};
