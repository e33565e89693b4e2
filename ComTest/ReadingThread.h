// The receiver: runs beside the sender for the whole test and hands what arrives to one checker:
// the copy to standard output, or with ERR the verification against the bytes the sender handed
// to the port, or the check of a stream against its own pattern.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ComTest/report/TestResult.h"
#include "ComTest/Thread.h"
#include "ComTest/checks/Checker.h"
#include "ComTest/checks/Verification.h"
#include "platform/Platform.h"

class TComPort;
class TCommandLine;
class TExpectedData;
class TProgress;
class TTestOutput;

class TReadingThread : public TThread, private TCheckListener {
public:
  explicit TReadingThread(TTestOutput& Output);
  ~TReadingThread() override;

  // Set by the test before Resume; not owned.
  TComPort* FPort = nullptr;
  TCommandLine* FCommandLine = nullptr;
  TExpectedData* FExpected = nullptr;  // with ERR: what the sender sent
  bool FReceivesOther = false;  // PAIR: a PRBS comes from the second end, inverted
  // PAIR: the first bytes this port's own end sends, which the first bytes received are
  // compared with (ReceivesOwnStream); empty: nothing to compare.
  std::vector<std::uint8_t> FOwnStart;

  // Written here only; read by the sender's Finish once this thread has stopped (or after the
  // grace time when it does not stop), hence atomic.
  std::atomic<std::uint64_t> FTotal{0};  // bytes received
  std::atomic<std::uint64_t> FWrong{0};  // bytes that arrived different
  std::atomic<std::uint64_t> FLost{0};   // expected bytes found missing
  std::atomic<std::uint64_t> FAdded{0};  // bytes that arrived beyond the expected ones
  // A slip found in a repeating pattern, known only modulo this (0: none); and whether the
  // counts were made to agree with the bytes sent and read (Reconcile).
  std::atomic<std::uint64_t> FSlipPeriod{0};
  std::atomic<bool> FReconciled{false};
  // A stream checked against a pattern of its own (TCommandLine::ChecksStream).
  std::atomic<std::uint64_t> FBitErrors{0};
  std::atomic<std::uint64_t> FBitsChecked{0};
  std::atomic<std::uint64_t> FResyncs{0};
  std::atomic<bool> FOutputClosed{false};
  std::atomic<bool> FOutputFailed{false};

  /// Standard output carried the received data and its reader has gone: this thread has
  /// stopped, and the test ends with the exit code of a broken pipe.
  bool OutputClosed() const { return FOutputClosed; }
  /// Standard output carried the received data and a write to it failed: this thread failed
  /// with that error, which is no fault of the device.
  bool OutputFailed() const { return FOutputFailed; }
  /// Seconds since data last arrived, or since this thread became ready when none has.
  double QuietSeconds() const;

  /// Once this thread has finished: the stream it checked ran to its end after Sent bytes,
  /// so that what its counts do not account for was lost or added (TChecker::Reconcile).
  void Reconcile(std::uint64_t Sent);

  /// The faults found so far: the first TTestResult::MaxFaults, and how many more.
  std::vector<TFault> Faults(std::uint64_t& Omitted) const;
  /// The receive rate in bytes/s from the first read to the last, and what it was measured
  /// over (Span.LagSeconds left as it is); false when data did not flow beyond one read.
  bool MeasuredRate(double& Rate, TRateSpan& Span) const;
  /// SLOWREAD with XON=ON: the XOFFs this receiver sent as it paused and what arrived after
  /// them; false when it sent none itself (no pacing, no XON, a device that cannot send one).
  bool Overshoot(TXoffOvershoot& Overshoot) const;

  /// The bytes of a pair's own stream kept to be compared, at most.
  static constexpr unsigned OwnStartSize = 256;
  /// PAIR: the first bytes received (at least MinOwnStart of them, all of FOwnStart when that
  /// many came) are the first bytes this port's own end sent, in its data bits: the port is
  /// looped back to itself. Once this thread has stopped.
  bool ReceivesOwnStream() const;
  static constexpr unsigned MinOwnStart = 16;

  /// The most one read takes from the port.
  static constexpr unsigned ReadSize = 64u << 10;
  /// Progress is a dot per block of this many bytes received (and, with ERR, found clean),
  /// however the reads split.
  static constexpr unsigned BlockSize = TChecker::BlockSize;

protected:
  void Execute() override;

private:
  // What the checker decides: kept for the result file and shown.
  void Fault(const TFault& Fault) override;
  void FaultsOmitted(std::uint64_t Count) override;
  void Block(bool Clean) override;

  /// Stops at the COUNT limit, which a sender may still be writing past.
  void EndAtCount();
  /// SLOWREAD: the whole bytes the rate allows now, the allowance topped up since it was last
  /// asked, up to one pause's worth (so that an idle receiver does not save up a burst).
  platform::DWORD Allowance();
  /// SLOWREAD: waits until the rate allows a pause's worth, behind an XOFF with XON=ON.
  void Pause();
  void PublishCounts();

  TTestOutput& FOutput;  // progress, fault texts, REDIRECTED
  std::unique_ptr<TProgress> FProgress;
  std::unique_ptr<TChecker> FChecker;
  // COUNT, where the test ends whatever the sender does (0: none).
  std::uint64_t FCountLimit = 0;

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

  std::vector<std::uint8_t> FRxBuf;  // what one read brings
  // The first bytes received, up to FOwnStart's size; the count published once they are in.
  std::vector<std::uint8_t> FFirstBytes;
  std::atomic<std::size_t> FFirstKept{0};

  // SLOWREAD's pacing, on this thread only: the bytes allowed and when they were counted up,
  // and how many one pause lets through.
  double FAllowed = 0;
  std::int64_t FAllowedAt = 0;
  double FPauseBytes = 0;
  std::atomic<bool> FSendsXoff{false};  // XON=ON: each pause is behind an XOFF of this receiver's own
  mutable std::mutex FOvershootLock;  // guards FOvershoot, read by the test
  TXoffOvershoot FOvershoot;
};
