// What the verification compares the received bytes with: the stream the sender hands to the
// port, read back by offset. It lives inside the process, so that nothing the receiver does
// or fails to do can hold up the sender.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class TCommandLine;

/// Threads: the sender calls Publish and End, the receiver Fetch and Ended. The sender
/// publishes bytes before it writes them to the port, so that no byte can come back before its
/// expected copy is there.
class TExpectedData {
public:
  virtual ~TExpectedData() = default;

  /// Count more bytes are about to go to the port; Data holds them.
  virtual void Publish(const std::uint8_t* Data, unsigned Count) = 0;
  /// Copies up to Max of the bytes published from Offset on into Dest and returns how many: 0
  /// when none is there yet. When the bytes at Offset were dropped, returns 0 and moves Offset
  /// up to the oldest byte still kept.
  virtual unsigned Fetch(std::uint64_t& Offset, std::uint8_t* Dest, unsigned Max) = 0;

  /// The stream repeats every Period() bytes; 0 when it does not.
  virtual std::uint64_t Period() const { return 0; }

  /// Nothing more will be sent.
  void End() { FEnded.store(true, std::memory_order_release); }
  /// Read it before a Fetch: a Fetch that follows sees every byte published before the End.
  bool Ended() const { return FEnded.load(std::memory_order_acquire); }

private:
  std::atomic<bool> FEnded{false};
};

/// A fill or range send: Period repeated. Only the count is handed over.
class TPatternData : public TExpectedData {
public:
  explicit TPatternData(const std::vector<std::uint8_t>& Period);
  void Publish(const std::uint8_t* Data, unsigned Count) override;
  unsigned Fetch(std::uint64_t& Offset, std::uint8_t* Dest, unsigned Max) override;
  std::uint64_t Period() const override { return FPeriod; }

private:
  std::vector<std::uint8_t> FRepeated;  // the period repeated, so that most copies are one
  std::size_t FPeriod;
  std::atomic<std::uint64_t> FPublished{0};
};

/// A console send: the bytes themselves, in a ring of Capacity bytes. When the line returns far
/// less than was sent, the oldest bytes make room: by then they are farther behind than any
/// byte still on its way back, and can no longer be matched.
class TQueuedData : public TExpectedData {
public:
  /// What a console send keeps: far more than the port's queues and the look-ahead span.
  static constexpr std::size_t DefaultCapacity = 4u << 20;

  explicit TQueuedData(std::size_t Capacity = DefaultCapacity);
  void Publish(const std::uint8_t* Data, unsigned Count) override;
  unsigned Fetch(std::uint64_t& Offset, std::uint8_t* Dest, unsigned Max) override;

private:
  std::mutex FLock;  // guards the ring and both offsets; held only to copy
  std::unique_ptr<std::uint8_t[]> FRing;  // left uninitialised: untouched pages cost nothing
  std::size_t FSize;
  std::uint64_t FOldest = 0;  // stream offset of the oldest byte kept
  std::uint64_t FNext = 0;    // stream offset after the newest
};

/// A pair's second end (OtherEnd) sends a stream that cannot be taken for the first end's, so
/// that a port looped back to itself fails, and can tell that it received its own stream: a
/// range from half way through it (First + (Last - First + 1) / 2), a fill or a range of one
/// byte as that byte's complement in the line's DataBits, a PRBS inverted (TPrbsGenerator). The
/// first end sends what a single port sends.

/// The period a fill or range send repeats, from the first byte the end sends.
std::vector<std::uint8_t> SentPeriod(const TCommandLine& CommandLine, bool OtherEnd,
                                     unsigned DataBits);

/// The first Count bytes the end sends of a fill, range or PRBS (empty for any other send).
std::vector<std::uint8_t> StreamStart(const TCommandLine& CommandLine, bool OtherEnd,
                                      unsigned DataBits, std::size_t Count);

/// The expected data of the test the command line describes (empty and ended for a read test,
/// or a range that will be refused), as the end OtherEnd says sends it. Raises std::bad_alloc
/// when it cannot be had.
std::unique_ptr<TExpectedData> CreateExpectedData(const TCommandLine& CommandLine,
                                                  bool OtherEnd = false, unsigned DataBits = 8);
