// One test run: the command line, the port, the receiver, the transmit modes and the report.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ComTest/TestOutput.h"
#include "platform/Comm.h"
#include "platform/Platform.h"

class TComPort;
class TCommandLine;
class TExpectedData;
class TReadingThread;
class TStatsThread;

/// The waits at a test's end, in milliseconds: how long the last bytes sent get to come back
/// once the line has drained, and the receiver's grace after the stop. The program waits a
/// second each; a test run inside the test suite may shorten them.
struct TTestWaits {
  platform::DWORD LastBytes = 1000;
  platform::DWORD StopGrace = 1000;
};

/// Threads: the main thread sets up, transmits and normally finishes; the console control
/// handler may call Finish at any time from its own thread. FStop and the counters are atomic;
/// Finish runs its work once, a second caller waits for the first.
class TCommTest {
public:
  /// Parses Args with the catalogue, opens and configures the port, creates the receiver.
  /// Everything the test prints goes to Output.
  explicit TCommTest(const std::vector<std::string>& Args, TTestOutput& Output = StdErrOutput(),
                     TTestWaits Waits = {});
  virtual ~TCommTest();

  /// Announces, starts the receiver, transmits or waits, then finishes with the report.
  void Execute();
  TTestOutput& Output() const { return FOutput; }
  /// Stops sender and receiver and writes the report.
  void Finish();
  /// 0; 1 when an argument was invalid or the port settings refused; 2 when verification
  /// found bytes wrong, lost or missing; BrokenPipeExitCode when standard output carried the
  /// data and its reader went away.
  int ExitCode() const;
  /// With REPORT: writes the result file of a test that was announced, once (End and Message
  /// as TTestResult has them). Returns "" or why it could not be written.
  std::string WriteResult(const std::string& End, const std::string& Message, int ExitCode);

  void SendConsole();
  void SendFill(std::uint8_t Value);
  void SendRange(std::uint8_t First, std::uint8_t Last);
  /// Sends the PRBS of that order in characters of the port's data bits, COUNT of them.
  void SendPrbs(int Order);
  /// Sends the first Size bytes of FTxBuf over and over, Count bytes in all; at or below 0:
  /// until stopped.
  void SendLoop(unsigned Size, std::int64_t Count);
  void SendChunk(unsigned N);

  std::unique_ptr<TCommandLine> FCommandLine;
  std::unique_ptr<TComPort> FPort;
  std::unique_ptr<TReadingThread> FReader;
  std::unique_ptr<TExpectedData> FExpected;  // with ERR: what was sent, for the receiver
  std::atomic<std::uint64_t> FTotal{0};
  std::vector<std::uint8_t> FTxBuf = std::vector<std::uint8_t>(256);
  std::atomic<bool> FStop{false};
  std::vector<std::string> FArguments;  // as typed, for the result file

private:
  TTestOutput& FOutput;
  const TTestWaits FWaits;
  bool SenderMustStop() const;
  /// What ends a send before its COUNT: a failed receiver, the data's reader gone, or TIME.
  bool SendCutShort() const;
  /// TIME has run out since the sending began.
  bool TimeUp() const;
  /// A read test's end by TIME or IDLE, or the milliseconds to wait before looking again.
  bool ReadTestOver(platform::DWORD& WaitMs) const;
  /// The bytes one write takes in a fill or range send of period Size.
  unsigned ChunkSize(unsigned Size) const;
  /// Lets the last bytes leave the port and come back before the report.
  void FinishSending();
  /// The report's lines of STATS.
  std::string StatsReport() const;
  /// The report's lines of a stream checked against its own pattern.
  std::string StreamReport() const;
  /// The driver counted line errors during the test.
  bool LineErrorsCounted() const;
  /// With XON/XOFF on, what to say of a test whose data holds the flow-control bytes; "".
  std::string FlowControlWarning() const;
  static constexpr int XonByte = 0x11, XoffByte = 0x13;

  std::mutex FFinishLock;
  bool FFinished = false;

  // Set once the test is announced, read by Finish and WriteResult (under FFinishLock).
  std::atomic<bool> FAnnounced{false};
  std::chrono::system_clock::time_point FStartTime;
  std::chrono::steady_clock::time_point FStarted;
  std::chrono::steady_clock::time_point FSendingSince;  // the receiver ready: TIME counts from here
  double FDuration = 0;
  bool FLineErrorsAvailable = false;
  platform::TLineErrorCounts FLineErrorsAtStart, FLineErrors;
  std::unique_ptr<TStatsThread> FStats;
  bool FResultWritten = false;
  int FWiringExit = -1;  // WIRES: the wiring check's exit code, once it ran
};

/// A run stopped for what has already been reported (invalid commands typed on the command
/// line): nothing more to say, exit code 1.
class EReported : public platform::Exception {
public:
  EReported() : Exception("") {}
};

/// The fixed port profile of /DEF, applied in one go.
void ApplyDefaults(TComPort& Port);

/// Runs the test that Args describe, writing to Output; returns the exit code. Errors are
/// raised.
int Run(const std::vector<std::string>& Args, TTestOutput& Output = StdErrOutput());

/// Finishes the current test with its report; the process then ends by the event's default.
platform::BOOL ConsoleCtrlHandler(platform::DWORD CtrlType);
