// The receiver: runs beside the sender for the whole test, copies what arrives to standard
// output, or with ERR on checks it against the bytes the sender recorded in the pipe.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "ComTest/Thread.h"
#include "platform/Platform.h"

class TComPort;
class TCommandLine;

class TReadingThread : public TThread {
public:
  TReadingThread() = default;
  ~TReadingThread() override;

  // Set by the test before Resume; not owned.
  TComPort* FPort = nullptr;
  TCommandLine* FCommandLine = nullptr;
  platform::HANDLE FPipeRead = 0;

  // Written here only; read by the sender's Finish once this thread has stopped (or after the
  // grace time when it does not stop), hence atomic.
  std::atomic<std::uint64_t> FTotal{0};  // bytes received
  std::atomic<std::uint64_t> FWrong{0};  // bytes that arrived different
  std::atomic<std::uint64_t> FLost{0};   // expected bytes found missing

  /// The longest run of lost bytes that the verification finds and skips.
  static constexpr unsigned MaxLoss = 64;

protected:
  void Execute() override;

private:
  // Drives the verification without a port or a running thread (the verification benchmark).
  friend class TReadingThreadProbe;

  /// Checks the received bytes that are not decided yet; true when it reported anything.
  /// Without Final a mismatching last byte is held until its successor arrives.
  bool CompareReceived(bool Final);
  /// Makes at least Want expected bytes available from FExpPos, reading the pipe as needed
  /// (blocking until the sender wrote them), unless the expected data has ended. Returns how
  /// many are available.
  unsigned NeedExpected(unsigned Want);
  /// The expected byte for the received byte at Pos of FRxBuf (Pos + 1 must be there when the
  /// two differ), after skipping a lost stretch; Skipped gets the bytes passed over.
  std::uint8_t NextExpected(unsigned Pos, std::string& Skipped);
  void ReportWrong(std::uint8_t Received, std::uint8_t Expected);

  platform::HANDLE FStdOut = 0;
  bool FRedirected = false;

  // The received bytes not yet decided: FRxHeld of them, a held byte from the last block
  // first, then the new block.
  std::array<std::uint8_t, 261> FRxBuf{};
  unsigned FRxHeld = 0;

  // Expected data: FExpPending bytes from FExpPos. Large enough for a full look-ahead plus one
  // pipe read.
  std::array<std::uint8_t, 1024> FExpBuf{};
  unsigned FExpPos = 0;
  unsigned FExpPending = 0;
  bool FExpEnded = false;  // the pipe gave no more: the sender has finished
};
