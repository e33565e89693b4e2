/*
 * Implements the two stores of the sent stream and the functions that choose and prime them from
 * the command line. TPatternData keeps only a count of the published bytes and rebuilds any offset
 * from a buffer of the period repeated. TQueuedData keeps the bytes themselves in a ring under a
 * lock, and drops the oldest once the ring wraps. SentPeriod and StreamStart give what each end of
 * a pair sends, and CreateExpectedData picks the store that matches.
 */
#include "ComTest/checks/ExpectedData.h"

#include <algorithm>
#include <cstring>

#include "ComTest/CommandLine.h"
#include "ComTest/checks/Prbs.h"

namespace {
// Long enough that a fetch of a receive buffer's worth is a single copy.
constexpr std::size_t RepeatedLength = 128u << 10;
}  // namespace

TPatternData::TPatternData(const std::vector<std::uint8_t>& Period) : FPeriod(Period.size()) {
  // Whole periods are appended until the length reaches RepeatedLength, so the buffer ends below
  // RepeatedLength + period and the reserve covers it: a period of 3 gives 43691 copies, or 131073
  // bytes.
  FRepeated.reserve(RepeatedLength + FPeriod);
  while (FRepeated.size() < RepeatedLength) FRepeated.insert(FRepeated.end(), Period.begin(), Period.end());
}

void TPatternData::Publish(const std::uint8_t*, unsigned Count) {
  // The sender alone writes it, so a plain add is enough; release makes it an announcement.
  FPublished.store(FPublished.load(std::memory_order_relaxed) + Count, std::memory_order_release);
}

unsigned TPatternData::Fetch(std::uint64_t& Offset, std::uint8_t* Dest, unsigned Max) {
  const std::uint64_t Published = FPublished.load(std::memory_order_acquire);
  // Offset is never moved here, because no byte is ever dropped.
  if (Offset >= Published) return 0;
  const unsigned Count = static_cast<unsigned>(std::min<std::uint64_t>(Max, Published - Offset));
  // Every copy starts inside the first period, so that a whole period fits after it.
  std::size_t Phase = static_cast<std::size_t>(Offset % FPeriod);
  // A piece runs at most to the end of the buffer, and the phase then folds back into the first
  // period: with period 3 and offset 10 the phase is 1, and up to 131072 bytes go out in one copy.
  for (unsigned Done = 0; Done < Count;) {
    const std::size_t Piece = std::min<std::size_t>(Count - Done, FRepeated.size() - Phase);
    std::memcpy(Dest + Done, FRepeated.data() + Phase, Piece);
    Done += static_cast<unsigned>(Piece);
    Phase = (Phase + Piece) % FPeriod;
  }
  return Count;
}

TQueuedData::TQueuedData(std::size_t Capacity)
    : FRing(new std::uint8_t[Capacity]), FSize(Capacity) {}

void TQueuedData::Publish(const std::uint8_t* Data, unsigned Count) {
  std::lock_guard<std::mutex> Guard(FLock);
  const std::size_t Size = FSize;
  // With no ring, both offsets advance together, so every Fetch returns 0.
  if (Size == 0) {
    FOldest = FNext += Count;
    return;
  }
  for (unsigned Done = 0; Done < Count;) {
    const std::size_t At = static_cast<std::size_t>(FNext % Size);
    const std::size_t Piece = std::min<std::size_t>(Count - Done, Size - At);
    std::memcpy(FRing.get() + At, Data + Done, Piece);
    Done += static_cast<unsigned>(Piece);
    FNext += Piece;
  }
  // A publish longer than the ring overwrites its own start, yet the ring still holds the last
  // Size bytes. With Size 8 and 10 bytes from offset 0, offsets 2 to 9 remain and FOldest becomes
  // 2.
  if (FNext - FOldest > Size) FOldest = FNext - Size;
}

unsigned TQueuedData::Fetch(std::uint64_t& Offset, std::uint8_t* Dest, unsigned Max) {
  std::lock_guard<std::mutex> Guard(FLock);
  if (Offset < FOldest) {
    Offset = FOldest;
    return 0;
  }
  // A zero-sized ring never reaches the modulo below, since FOldest equals FNext and one of the
  // two returns is always taken.
  if (Offset >= FNext) return 0;
  const std::size_t Size = FSize;
  const unsigned Count = static_cast<unsigned>(std::min<std::uint64_t>(Max, FNext - Offset));
  for (unsigned Done = 0; Done < Count;) {
    const std::size_t At = static_cast<std::size_t>((Offset + Done) % Size);
    const std::size_t Piece = std::min<std::size_t>(Count - Done, Size - At);
    std::memcpy(Dest + Done, FRing.get() + At, Piece);
    Done += static_cast<unsigned>(Piece);
  }
  return Count;
}

std::vector<std::uint8_t> SentPeriod(const TCommandLine& CommandLine, bool OtherEnd,
                                     unsigned DataBits) {
  const unsigned First = CommandLine.FFirstByte;
  // A reversed range is clamped to a period of one byte.
  const unsigned Last = CommandLine.FIsRange ? std::max<unsigned>(CommandLine.FLastByte, First) : First;
  const unsigned Period = Last - First + 1;
  std::vector<std::uint8_t> Bytes;
  if (OtherEnd && Period == 1) {
    // A single byte is complemented within the data bits: 0x55 gives 0x2A with 7 bits.
    Bytes.push_back(static_cast<std::uint8_t>(~First & ((1u << DataBits) - 1)));
    return Bytes;
  }
  // The other end starts half way through the range: 0x30 to 0x39 has period 10 and starts at
  // 0x35, then wraps to 0x30.
  const unsigned Start = OtherEnd ? Period / 2 : 0;
  for (unsigned K = 0; K < Period; ++K)
    Bytes.push_back(static_cast<std::uint8_t>(First + (Start + K) % Period));
  return Bytes;
}

std::vector<std::uint8_t> StreamStart(const TCommandLine& CommandLine, bool OtherEnd,
                                      unsigned DataBits, std::size_t Count) {
  std::vector<std::uint8_t> Bytes(Count);
  if (CommandLine.FConsoleSend || CommandLine.FReadMode) return {};
  // An order that names no sequence throws std::invalid_argument from the generator.
  if (CommandLine.FPrbsOrder != 0) {
    TPrbsGenerator(CommandLine.FPrbsOrder, DataBits, OtherEnd).Fill(Bytes.data(), Count);
    return Bytes;
  }
  const std::vector<std::uint8_t> Period = SentPeriod(CommandLine, OtherEnd, DataBits);
  for (std::size_t K = 0; K < Count; ++K) Bytes[K] = Period[K % Period.size()];
  return Bytes;
}

std::unique_ptr<TExpectedData> CreateExpectedData(const TCommandLine& CommandLine, bool OtherEnd,
                                                  unsigned DataBits) {
  // A read test, or a reversed range outside a console send, gets an empty ring that is already
  // ended, so the receiver expects nothing.
  if (CommandLine.FReadMode || (!CommandLine.FConsoleSend && CommandLine.FIsRange &&
                                CommandLine.FLastByte < CommandLine.FFirstByte)) {
    auto Nothing = std::make_unique<TQueuedData>(0);  // nothing will be sent
    Nothing->End();
    return Nothing;
  }
  if (CommandLine.FConsoleSend) return std::make_unique<TQueuedData>();
  return std::make_unique<TPatternData>(SentPeriod(CommandLine, OtherEnd, DataBits));
}
