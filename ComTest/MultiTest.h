// A run of several ports at once, of a null-modem pair, or of a sweep of settings: each port is
// a test of its own, run beside the others, its output kept together; then a summary table.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ComTest/CommTest.h"
#include "ComTest/CommandLine.h"
#include "ComTest/report/TestResult.h"

/// Threads: the main thread opens, announces and reports; each port's test runs on a thread of
/// its own; the console control handler may call Finish at any time from its own thread.
class TMultiTest : public TTestRun {
public:
  /// Parsed: a command line whose RunsSeveral; its refusals and invalid commands already said
  /// are raised as TCommTest raises them, before any port is opened.
  TMultiTest(const TCommandLine& Parsed, const std::vector<std::string>& Args,
             TTestOutput& Output, TTestWaits Waits = {});
  ~TMultiTest() override;

  /// Runs each step (one without SWEEP) on every port at once, then writes the summary.
  void Execute() override;
  TTestOutput& Output() const override { return FOutput; }
  /// Ends every port with its report, then writes the summary.
  void Finish() override;
  /// 1 when a port had an error in any step, else 2 when one found a fault, else 0.
  int ExitCode() const override;
  std::string WriteResult(const std::string& End, const std::string& Message,
                          int ExitCode) override;
  bool OnReceiverThread() const override;
  /// Each port's row says what failed: the run itself carries on.
  bool ReceiverFailed() const override { return false; }
  bool OutputClosed() const override;

  /// The verdict a summary row shows for a port's exit code and error: "pass", "fault",
  /// "error: MESSAGE" (on one line).
  static std::string Verdict(int ExitCode, const std::string& Error);

private:
  struct TPort;  // one port in the step that runs
  /// What the summary and the result file keep of a port in one step.
  struct TRow {
    TPortResult Result;
    bool HasTotals = false;
    TTestTotals Totals;
    std::string Error;
  };

  void RunStep(const TCommandLine::TSweepStep* Step, unsigned StepNumber);
  /// Opens and announces the ports of a step; false when none is left to run.
  void OpenPorts(const TCommandLine::TSweepStep* Step);
  /// PAIR: joins the two ends, or says why one cannot run without the other.
  void JoinPair();
  /// Runs the ports' tests to their end, with the status lines of STATS.
  void RunPorts();
  /// Writes each port's kept output and its error, and keeps its row (under FLock).
  void ReportPorts();
  /// The summary table of every row (under FLock).
  std::string SummaryText() const;
  bool Several() const { return FDevices.size() > 1; }

  const TCommandLine FCommandLine;
  const std::vector<std::string> FArguments;
  TTestOutput& FOutput;
  const TTestWaits FWaits;
  std::vector<std::string> FDevices;  // as typed; one "" for the command line's own port

  mutable std::mutex FLock;  // guards FPorts' reporting, FRows and the summary
  std::vector<std::unique_ptr<TPort>> FPorts;  // the step that runs
  std::vector<TRow> FRows;
  const TCommandLine::TSweepStep* FStep = nullptr;  // the step that runs
  std::atomic<bool> FStop{false};
  bool FSummaryWritten = false;
  bool FResultWritten = false;
  std::chrono::system_clock::time_point FStartTime;
  std::chrono::steady_clock::time_point FStarted;
  double FDuration = 0;
};
