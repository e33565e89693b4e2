// The receiver: runs beside the sender for the whole test, copies what arrives to standard
// output, or with ERR on checks it against the bytes the sender handed to the port.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ComTest/report/TestResult.h"
#include "ComTest/Thread.h"
#include "platform/Platform.h"

class TComPort;
class TCommandLine;
class TExpectedData;
class TStreamCheck;
class TTestOutput;

class TReadingThread : public TThread {
public:
  explicit TReadingThread(TTestOutput& Output);
  ~TReadingThread() override;

  // Set by the test before Resume; not owned.
  TComPort* FPort = nullptr;
  TCommandLine* FCommandLine = nullptr;
  TExpectedData* FExpected = nullptr;  // with ERR: what the sender sent

  // Written here only; read by the sender's Finish once this thread has stopped (or after the
  // grace time when it does not stop), hence atomic.
  std::atomic<std::uint64_t> FTotal{0};  // bytes received
  std::atomic<std::uint64_t> FWrong{0};  // bytes that arrived different
  std::atomic<std::uint64_t> FLost{0};   // expected bytes found missing
  // A stream checked against a pattern of its own (TCommandLine::ChecksStream).
  std::atomic<std::uint64_t> FBitErrors{0};
  std::atomic<std::uint64_t> FBitsChecked{0};
  std::atomic<std::uint64_t> FResyncs{0};
  std::atomic<bool> FOutputClosed{false};

  /// Standard output carried the received data and its reader has gone: this thread has
  /// stopped, and the test ends with the exit code of a broken pipe.
  bool OutputClosed() const { return FOutputClosed; }
  /// Seconds since data last arrived, or since this thread became ready when none has.
  double QuietSeconds() const;

  /// The faults found so far: the first TTestResult::MaxFaults, and how many more.
  std::vector<TFault> Faults(std::uint64_t& Omitted) const;
  /// The receive rate in bytes/s from the first read to the last, or false when data did not
  /// flow for long enough to tell.
  bool MeasuredRate(double& Rate) const;

  /// The longest run of lost bytes that the verification finds and skips.
  static constexpr unsigned MaxLoss = 64;
  /// The most one read takes from the port.
  static constexpr unsigned ReadSize = 64u << 10;
  /// Progress is a dot per block of this many bytes received (and, with ERR, found clean),
  /// however the reads split.
  static constexpr unsigned BlockSize = 256;

protected:
  void Execute() override;

private:
  // Drives the verification without a port or a running thread (the verification benchmark).
  friend class TReadingThreadProbe;

  /// Checks Got new bytes, read in after the Held undecided ones at the start of FRxBuf, one
  /// block at a time; returns how many stay undecided (moved to the start).
  unsigned VerifyReceived(unsigned Held, unsigned Got);
  /// Copies Got new bytes to standard output, up to the COUNT limit.
  void CopyReceived(unsigned Got);
  /// Checks Got new bytes against the stream's own pattern, up to the COUNT limit of a read
  /// test.
  void CheckStream(unsigned Got);
  /// Stops at the COUNT limit, which a sender may still be writing past.
  void EndAtCount();
  void PublishStreamCounts();
  /// Notes the faults the stream check decided, and with HEX shows them.
  void TakeStreamFaults();
  /// Checks the received bytes from FRxPos up to End; true when it reported anything. Without
  /// Final a mismatching last byte is held until its successor arrives.
  bool CompareReceived(unsigned End, bool Final);
  /// Makes at least Want expected bytes available from FExpPos, as far as the sender has
  /// published them; with Wait, waits for the sender while there is none at all (unless the
  /// expected data has ended or this thread is told to stop). Returns how many are available.
  unsigned NeedExpected(unsigned Want, bool Wait);
  /// The expected byte for the received byte at Pos of FRxBuf (Pos + 1 must be before End when
  /// the two differ), after skipping a lost stretch; Skipped gets the bytes passed over.
  std::uint8_t NextExpected(unsigned Pos, unsigned End, std::string& Skipped,
                            std::uint64_t& Offset);
  void ReportLost(const std::string& Skipped, std::uint64_t Offset);
  void ReportWrong(std::uint8_t Received, std::uint8_t Expected, std::uint64_t Offset);
  void NoteFault(const TFault& Fault);
  /// A progress dot (none with STATS, whose status lines stand in for them).
  void Dot();
  /// A line of its own among the dots and status lines on standard error.
  void ErrLine(const std::string& Line);
  void FlushErr();
  /// The stream offset of the expected byte at FExpPos.
  std::uint64_t ExpectedOffset() const { return FExpNext - FExpPending; }

  TTestOutput& FOutput;  // progress, fault texts, REDIRECTED
  std::unique_ptr<TStreamCheck> FStreamCheck;
  platform::HANDLE FStdOut = 0;
  bool FRedirected = false;
  // The progress dots and fault texts of the read at hand, written in one go after it (and
  // before anything goes to standard output meanwhile).
  std::string FErrText;
  bool FDots = true;           // progress dots (STATS shows status lines instead)
  bool FHexFaults = false;     // HEX: faults as lines with their offsets
  bool FErrLineOpen = false;   // standard error's last line has no line end yet
  bool FStatusInPlace = false; // a status line stands open on a terminal (STATS)

  mutable std::mutex FFaultLock;  // guards FFaults and FFaultsOmitted, read by the test
  std::vector<TFault> FFaults;
  std::uint64_t FFaultsOmitted = 0;

  // The steady clock, in nanoseconds, when this thread became ready, for QuietSeconds.
  std::atomic<std::int64_t> FReadyAt{0};
  // When data flowed: the steady clock at the first and the last read, in nanoseconds, and the
  // bytes that came after the first read.
  std::atomic<std::int64_t> FFirstReadAt{0};
  std::atomic<std::int64_t> FLastReadAt{0};
  std::atomic<std::uint64_t> FReadAfterFirst{0};

  // Received bytes: what one read brings, after a byte held back from the last one.
  std::vector<std::uint8_t> FRxBuf;
  unsigned FRxPos = 0;  // the first byte not decided

  // Expected data: FExpPending bytes from FExpPos, then the stream from offset FExpNext.
  std::vector<std::uint8_t> FExpBuf;
  unsigned FExpPos = 0;
  unsigned FExpPending = 0;
  std::uint64_t FExpNext = 0;
  bool FExpEnded = false;  // the sender has finished and every byte it sent was taken
};
