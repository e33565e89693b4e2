// One test run: the command line, the port, the receiver, the sender and the report.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ComTest/CommandLine.h"
#include "ComTest/TestOutput.h"
#include "ComTest/report/Report.h"
#include "ComTest/report/Statistics.h"
#include "platform/Comm.h"
#include "platform/Platform.h"

class TComPort;
class TExpectedData;
class TLatencyTest;
class TReadingThread;
class TReflector;
class TSender;
class TStatsThread;

/// The waits at a test's end, in milliseconds: how long the last bytes sent get to come back
/// once the line has drained, and the receiver's grace after the stop. The program waits a
/// second each; a test run inside the test suite may shorten them.
struct TTestWaits {
  platform::DWORD LastBytes = 1000;
  platform::DWORD StopGrace = 1000;
};

/// What a run does and what the console control handler ends: one test, or a run of several
/// ports or steps.
class TTestRun {
public:
  virtual ~TTestRun() = default;
  /// Runs to the end, reports included; raises an error that ends the run.
  virtual void Execute() = 0;
  virtual TTestOutput& Output() const = 0;
  /// Ends what runs, with its reports; any thread, once (a second caller waits for the first).
  virtual void Finish() = 0;
  /// The run's exit code, once it has ended.
  virtual int ExitCode() const = 0;
  /// With REPORT: writes the result file once (End and Message as TTestResult has them).
  /// Returns "" or why it could not be written.
  virtual std::string WriteResult(const std::string& End, const std::string& Message,
                                  int ExitCode) = 0;
  /// The calling thread is one of the run's receivers: the control handler must not finish
  /// the run from there.
  virtual bool OnReceiverThread() const = 0;
  /// A receiver failed (its device went away): the result file says "device error".
  virtual bool ReceiverFailed() const = 0;
  /// At the end: the reader of the data copied to standard output went away.
  virtual bool OutputClosed() const = 0;
};

/// What one port of a run of several does differently from a run of its own.
struct TPortPlan {
  std::string DevicePath;  // the port's device, as typed
  /// SWEEP: the step's setting, applied over the command line's; null for none.
  const TCommandLine::TSweepStep* Step = nullptr;
  /// The run shows the status lines of all its ports itself (STATS): this port starts none.
  bool OwnStats = true;
  /// The port shares the run's outputs with others: its faults are lines of their own (HEX),
  /// and nothing of its data goes to standard output.
  bool Shared = false;
};

/// Threads: the main thread sets up, transmits and normally finishes; the console control
/// handler may call Finish at any time from its own thread. FStop and the counters are atomic;
/// Finish runs its work once, a second caller waits for the first.
class TCommTest : public TTestRun {
public:
  /// Parses Args with the catalogue, opens and configures the port, creates the receiver.
  /// Everything the test prints goes to Output.
  explicit TCommTest(const std::vector<std::string>& Args, TTestOutput& Output = StdErrOutput(),
                     TTestWaits Waits = {});
  /// The same from a command line already parsed (its refusals and invalid commands already
  /// said), on the port that Plan gives when it is not null. Raises what the open or the
  /// settings raise.
  TCommTest(const TCommandLine& Parsed, const std::vector<std::string>& Args,
            TTestOutput& Output, TTestWaits Waits, const TPortPlan* Plan = nullptr);
  ~TCommTest() override;

  /// Announces, starts the receiver, transmits or waits, then finishes with the report.
  void Execute() override { Announce(); RunTest(); }
  /// Execute's two halves: the announcement, then the test and the report.
  void Announce();
  void RunTest();
  TTestOutput& Output() const override { return FOutput; }
  /// Stops sender and receiver, takes the totals and writes the report.
  void Finish() override;
  /// 0; 1 when an argument was invalid or the port settings refused; 2 when verification
  /// found bytes wrong, lost or missing; BrokenPipeExitCode when standard output carried the
  /// data and its reader went away.
  int ExitCode() const override;
  /// With REPORT: writes the result file of a test that was announced, once (End and Message
  /// as TTestResult has them). Returns "" or why it could not be written.
  std::string WriteResult(const std::string& End, const std::string& Message,
                          int ExitCode) override;
  /// The result file's document in R; true once the test was announced. Before, R holds
  /// what is known (the port, its settings) and no counts.
  bool TakeResult(const std::string& End, const std::string& Message, int ExitCode,
                  TTestResult& R) const;

  /// The receiver's thread (0 before it started): the control handler must not finish the
  /// test from there.
  platform::DWORD ReceiverThreadID() const;
  bool OnReceiverThread() const override;
  bool ReceiverFailed() const override;
  /// At the end: the reader of the data copied to standard output went away.
  bool OutputClosed() const override;

  /// PAIR: this port's sender feeds Partner's receiver, whose verification then expects what
  /// this port sends, and whose report counts it as sent. Before Announce, both ways. OtherEnd:
  /// this port is the pair's second end and sends the stream that cannot be taken for the
  /// first end's (CreateExpectedData).
  void SendTo(TCommTest& Partner, bool OtherEnd = false);
  /// Called once the receiver is ready, before anything is sent, and once the sending is done,
  /// before the receiver is stopped: a pair waits there for its other end. Before Announce.
  std::function<void()> FBeforeSending, FAfterSending;
  /// The counts as they stand now, as a status line shows them.
  TStatsSample Sample() const;
  /// The bytes per second the port's settings give.
  double NominalRate() const;
  /// The port as announced.
  const TComPort& Port() const { return *FPort; }
  /// The counts taken at the end (Finish).
  TTestTotals Totals() const;
  /// PAIR with WIRES: the null-modem check of this port and Other, in place of both tests;
  /// returns its exit code, which both then have, with its last line in Said.
  int CheckWiringWith(TCommTest& Other, std::string& Said);
  /// PAIR with RS485: the turnaround of the bus, this port asking and Other answering, in place
  /// of both tests; returns its exit code, which both then have.
  int MeasureTurnaroundWith(TCommTest& Other);

private:
  class TControl;  // what the sender is told of the test

  /// A read test's end by TIME or IDLE, or the milliseconds to wait before looking again.
  bool ReadTestOver(platform::DWORD& WaitMs) const;
  /// TIME has run out since the sending began.
  bool TimeUp() const;
  /// Runs the send the command line asks for.
  void Send();
  /// With STATS: starts the status lines, of whichever test runs.
  void StartStats();
  /// Runs LATENCY or ECHO, then finishes.
  void RunOnMainThread();
  /// Once the send has ended: waits until the receiver has read every byte of its stream, or
  /// has read nothing for the last bytes' grace, and over a port that cannot drain at least
  /// the line time of what had not come back.
  void AwaitLastBytes();
  /// Over a port that cannot drain, holds Sender's bytes in flight to what Receiver has read.
  void LimitInFlight(TSender& Sender, const TCommTest& Receiver) const;
  /// Once the receiver has ended: keeps in FGoneAtEnd the error of a device that has gone.
  void ProbeDevice();
  /// The counts as they stand (under FFinishLock).
  TTestTotals TakeTotals() const;
  TReportShape ReportShape() const;
  /// With XON/XOFF on, what to say of a test whose data holds the flow-control bytes; "".
  std::string FlowControlWarning() const;
  /// Raises when the test must set or follow lines that its device cannot carry (raw TCP, a
  /// device without modem lines).
  void RefuseWhatTheDeviceCannotCarry() const;
  static constexpr int XonByte = 0x11, XoffByte = 0x13;

  /// Opens and configures the port and creates the receiver and the sender.
  void Setup(const TPortPlan* Plan);
  /// A check of both ends of a pair in place of their tests: Code is both ends' exit code,
  /// and their totals are taken.
  void TakePairCheck(TCommTest& Other, int Code);
  /// SWEEP: Step's setting on the open port; raises ESettingRefused with the message a run of
  /// its own gives when the driver refuses it.
  void ApplyStep(const TCommandLine::TSweepStep& Step);

  const std::vector<std::string> FArguments;  // as typed, for the result file
  TTestOutput& FOutput;
  const TTestWaits FWaits;
  std::unique_ptr<TCommandLine> FCommandLine;
  std::unique_ptr<TComPort> FPort;
  std::unique_ptr<TReadingThread> FReader;
  std::unique_ptr<TExpectedData> FExpected;  // with ERR: what was sent, for the receiver
  std::unique_ptr<TControl> FControl;
  std::unique_ptr<TSender> FSender;
  const TSender* FPeerSender = nullptr;  // PAIR: the sender whose stream the receiver checks
  // PAIR: this port sends the second end's stream, or its receiver expects it.
  bool FSendsOther = false, FReceivesOther = false;
  bool FOwnStats = true;
  // LATENCY or ECHO: a test that sends and receives on the main thread, in place of the
  // sender and the receiver; FModeDone once it has returned.
  std::unique_ptr<TLatencyTest> FLatency;
  std::unique_ptr<TReflector> FReflector;
  std::atomic<bool> FModeDone{false};
  std::atomic<bool> FSendEnded{false};  // the send ran to its end, not cut off by a stop
  // Every byte sent came back before the end: the receiver's grace after the stop is not
  // needed.
  std::atomic<bool> FLastBytesBack{false};
  std::atomic<bool> FReaderStarted{false};
  std::exception_ptr FGoneAtEnd;  // the device found gone at the end (Finish)
  std::atomic<bool> FSendFailed{false};  // the port failed the sender: nothing more will come
  std::atomic<bool> FStop{false};

  mutable std::mutex FFinishLock;
  bool FFinished = false;

  // Set once the test is announced, read by Finish and WriteResult (under FFinishLock).
  std::atomic<bool> FAnnounced{false};
  std::chrono::system_clock::time_point FStartTime;
  std::chrono::steady_clock::time_point FStarted;
  std::chrono::steady_clock::time_point FSendingSince;  // the receiver ready: TIME counts from here
  double FDuration = 0;
  // Read by a run of several's status lines while Finish may take the last counts.
  std::atomic<bool> FLineErrorsAvailable{false};
  platform::TLineErrorCounts FLineErrorsAtStart, FLineErrors;
  std::unique_ptr<TStatsThread> FStats;
  // Taken by Finish, or by a wiring test, which has no data, after its check (under
  // FFinishLock); what the report, the result file and the exit code are made from.
  TTestTotals FTotals;
  bool FResultWritten = false;
  int FWiringExit = -1;  // WIRES or a pair's turnaround: the check's exit code, once it ran
  bool FBreaksIgnored = false;  // BREAK: a break received is kept out of the data
  platform::TRs485Setting FRs485;  // RS485: what the driver set, read back
};

/// A setting of a sweep's step that the driver refused or did not keep.
class ESettingRefused : public platform::Exception {
public:
  explicit ESettingRefused(const std::string& Message) : Exception(Message) {}
};

/// A run stopped for what has already been reported (invalid commands typed on the command
/// line): nothing more to say, exit code 1.
class EReported : public platform::Exception {
public:
  EReported() : Exception("") {}
};

/// UTC in ISO 8601 with milliseconds, as the result file has it.
std::string IsoTime(std::chrono::system_clock::time_point T);

/// ProbeResultFile, where the control handler cannot end the process between the making and
/// the removing of the temporary file.
std::string ProbeReport(const std::string& Path);

/// The fixed port profile of /DEF, applied in one go.
void ApplyDefaults(TComPort& Port);

/// Runs the test that Args describe, writing to Output; returns the exit code. Errors are
/// raised. Waits as TCommTest takes them.
int Run(const std::vector<std::string>& Args, TTestOutput& Output = StdErrOutput(),
        TTestWaits Waits = {});

/// Finishes the current test with its report; the process then ends by the event's default.
platform::BOOL ConsoleCtrlHandler(platform::DWORD CtrlType);
