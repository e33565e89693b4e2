#include "ComTest/MultiTest.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <thread>

#include "ZavoVersion.h"  // generated at every build

#include "ComPort/ComPort.h"
#include "ComTest/SysUtils.h"
#include "ComTest/Thread.h"
#include "ComTest/checks/WiringCheck.h"
#include "platform/LoopbackCable.h"
#include "platform/Text.h"

using namespace platform;

namespace {

/// Where the ends of a pair wait for each other: each party reaches numbered points in turn,
/// and a party that has ended counts as having reached every point.
class TRendezvous {
public:
  explicit TRendezvous(unsigned Parties) : FReached(Parties, -1) {}

  /// Waits until every party has reached Point, or Stop is set.
  void Arrive(unsigned Party, int Point, const std::atomic<bool>& Stop) {
    std::unique_lock<std::mutex> Guard(FLock);
    FReached[Party] = std::max(FReached[Party], Point);
    FChanged.notify_all();
    // Looked at every 50 ms for the stop, which nothing here signals.
    const auto Behind = [Point](int R) { return R < Point; };
    while (!Stop && std::any_of(FReached.begin(), FReached.end(), Behind))
      FChanged.wait_for(Guard, std::chrono::milliseconds(50));
  }
  void Leave(unsigned Party) {
    std::lock_guard<std::mutex> Guard(FLock);
    FReached[Party] = INT_MAX;
    FChanged.notify_all();
  }

private:
  std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<int> FReached;
};

bool IsPlug(const std::string& Device) {
  return Device == "loop" || Device.rfind("loop:", 0) == 0;
}

/// A message on one line: its lines joined by blanks.
std::string OneLine(const std::string& Text) {
  std::string Line;
  for (const char C : Text) {
    if (C == '\r' || C == '\n') {
      if (!Line.empty() && Line.back() != ' ') Line += ' ';
    } else {
      Line += C;
    }
  }
  while (!Line.empty() && Line.back() == ' ') Line.pop_back();
  return Line;
}

std::string Trimmed(std::string Text) {
  while (!Text.empty() && (Text.back() == '\n' || Text.back() == '\r')) Text.pop_back();
  return Text;
}

/// The line errors of a port, less the breaks its test sent (BREAK): those were expected.
std::uint64_t LineErrorSum(const TTestTotals& T) {
  const TLineErrorCounts& E = T.LineErrors;
  return E.Frame + E.Parity + E.Overrun + E.BufferOverrun + E.Break -
         std::min(E.Break, T.BreaksSent);
}

/// A table of text: the first column left-aligned, the counts right-aligned, the last column
/// as it comes; each column as wide as its widest cell.
std::string TableText(const std::vector<std::vector<std::string>>& Rows, unsigned LeftColumns) {
  std::vector<std::size_t> Width;
  for (const auto& Row : Rows)
    for (std::size_t C = 0; C < Row.size(); ++C) {
      if (Width.size() <= C) Width.push_back(0);
      Width[C] = std::max(Width[C], Row[C].size());
    }
  std::string Text;
  for (const auto& Row : Rows) {
    std::string Line;
    for (std::size_t C = 0; C < Row.size(); ++C) {
      const std::string& Cell = Row[C];
      const std::size_t Pad = Width[C] - Cell.size();
      if (C + 1 == Row.size())
        Line += Cell;
      else if (C < LeftColumns)
        Line += Cell + std::string(Pad, ' ') + "  ";
      else
        Line += std::string(Pad, ' ') + Cell + "  ";
    }
    while (!Line.empty() && Line.back() == ' ') Line.pop_back();
    Text += Line + "\r\n";
  }
  return Text;
}

}  // namespace

/// One port in the step that runs.
struct TMultiTest::TPort {
  unsigned Index = 0;  // from 0, in the order named
  std::string Device;  // as typed
  std::string Label;   // "1 loop"
  std::unique_ptr<TPortOutput> Out;
  std::unique_ptr<TCommTest> Test;
  std::atomic<bool> Announced{false};  // once set, Test stays
  std::string Outcome;  // SWEEP: what the driver did with the step's setting
  std::string Direction;
  int WiringExit = -1;  // PAIR WIRES: the check's exit code
  std::string Refusal;  // and why it could not check, for the verdict
  std::shared_ptr<TRendezvous> Meeting;  // PAIR: where the two ends wait for each other
  std::thread Thread;
  std::atomic<bool> Done{false};
  // Set by the port's thread before Done, read after it.
  std::string Error;
  bool Gone = false;
  bool Reported = false;
};

TMultiTest::TMultiTest(const TCommandLine& Parsed, const std::vector<std::string>& Args,
                       TTestOutput& Output, TTestWaits Waits)
    : FCommandLine(Parsed), FArguments(Args), FOutput(Output), FWaits(Waits) {
  // As a run of one port stops: before any port is opened.
  if (!FCommandLine.FRefusal.empty()) throw Exception(FCommandLine.FRefusal);
  if (FCommandLine.FTypedInvalid > 0) throw EReported();
  if (!FCommandLine.FReportPath.empty())
    if (const std::string Problem = ProbeReport(FCommandLine.FReportPath); !Problem.empty())
      throw Exception(Problem);
  FDevices = FCommandLine.FDevicePaths;
  if (FDevices.empty()) FDevices.push_back("");  // the port the command line's settings name
}

TMultiTest::~TMultiTest() {
  FStop = true;
  for (auto& P : FPorts)
    if (P->Thread.joinable()) P->Thread.join();
}

void TMultiTest::Execute() {
  FStartTime = std::chrono::system_clock::now();
  FStarted = std::chrono::steady_clock::now();
  std::vector<const TCommandLine::TSweepStep*> Steps;
  for (const auto& Step : FCommandLine.FSweep) Steps.push_back(&Step);
  if (Steps.empty()) Steps.push_back(nullptr);
  for (unsigned N = 0; N < Steps.size() && !FStop; ++N) {
    if (Steps[N])
      FOutput.Write(Format("Step %u of %u: %s\r\n", N + 1, static_cast<unsigned>(Steps.size()),
                           Steps[N]->Name.c_str()));
    RunStep(Steps[N], N);
  }
  std::lock_guard<std::mutex> Guard(FLock);
  if (FSummaryWritten) return;  // a control event's Finish wrote it
  FSummaryWritten = true;
  FDuration = std::chrono::duration<double>(std::chrono::steady_clock::now() - FStarted).count();
  FOutput.Write(SummaryText());
}

void TMultiTest::RunStep(const TCommandLine::TSweepStep* Step, unsigned) {
  {
    std::lock_guard<std::mutex> Guard(FLock);
    FStep = Step;
  }
  OpenPorts(Step);
  if (FCommandLine.FPair) JoinPair();
  const unsigned Count = static_cast<unsigned>(FDevices.size());
  for (auto& P : FPorts) {
    if (FStop) break;
    if (Several())
      FOutput.Write(Format("Port %u of %u: %s\r\n", P->Index + 1, Count,
                           platform::Printable(P->Device).c_str()));
    if (!P->Test) {
      P->Out->Write(P->Error);  // in the order named, where its announcement would stand
      continue;
    }
    try {
      P->Test->Announce();
      P->Announced = true;
    } catch (const std::exception& E) {
      P->Error = ExceptionMessage(E);
      P->Out->Write(P->Error);
      P->Test.reset();
    }
    if (Several()) P->Out->Hold();
  }
  RunPorts();
  {
    std::lock_guard<std::mutex> Guard(FLock);
    ReportPorts();
  }
  // A control event's Finish may still be ending these ports: they live until the run does.
  if (FStop) return;
  std::vector<std::unique_ptr<TPort>> Ended;
  {
    std::lock_guard<std::mutex> Guard(FLock);
    Ended.swap(FPorts);
  }
  for (auto& P : Ended)
    if (P->Thread.joinable()) P->Thread.join();
  Ended.clear();  // the ports closed before the next step opens them again
}

void TMultiTest::OpenPorts(const TCommandLine::TSweepStep* Step) {
  // Two plugs of a pair are the ends of one simulated null-modem cable.
  std::shared_ptr<void> Cable;
  std::string CableProblem;
  if (FCommandLine.FPair && FDevices.size() == 2 && (IsPlug(FDevices[0]) || IsPlug(FDevices[1]))) {
    std::string Bad;
    if (IsPlug(FDevices[0]) && IsPlug(FDevices[1]))
      Cable = ReserveLoopbackCable(FDevices[0], FDevices[1], Bad);
    if (!Cable)
      CableProblem = !Bad.empty() ? "Invalid loop-back option: " + platform::Printable(Bad) + "\r\n"
                     : IsPlug(FDevices[0]) && IsPlug(FDevices[1])
                         ? "The simulated plug is not part of this build\r\n"
                         : "A plug pairs only with a plug, its cable's other end: " +
                               platform::Printable(FDevices[0]) + " and " +
                               platform::Printable(FDevices[1]) + " cannot be joined\r\n";
  }
  for (unsigned N = 0; N < FDevices.size() && !FStop; ++N) {
    auto P = std::make_unique<TPort>();
    P->Index = N;
    P->Device = FDevices[N];
    const std::string Name =
        P->Device.empty() ? PortNameOf(FCommandLine.FDeviceControl) : P->Device;
    P->Label = Format("%u %s", N + 1, Name.c_str());
    P->Out = std::make_unique<TPortOutput>(FOutput);
    TPortPlan Plan;
    Plan.DevicePath = P->Device.empty() ? FCommandLine.FDevicePath : P->Device;
    Plan.Step = Step;
    Plan.OwnStats = !Several();
    Plan.Shared = Several();
    try {
      if (!CableProblem.empty()) throw Exception(CableProblem);
      P->Test = std::make_unique<TCommTest>(FCommandLine, FArguments, *P->Out, FWaits, &Plan);
      if (Step) {
        const DWORD Rate = P->Test->Port().FDCB.BaudRate;
        P->Outcome = Step->Baud == 0 || Rate == Step->Baud ? "taken"
                                                            : Format("rounded to %u", Rate);
      }
    } catch (const std::exception& E) {
      P->Error = ExceptionMessage(E);
      const auto* OsError = dynamic_cast<const EOSError*>(&E);
      P->Gone = OsError && IsDeviceGone(OsError->ErrorCode);
      // The port may not have opened at all: only a setting the driver refused is its outcome.
      if (Step) P->Outcome = dynamic_cast<const ESettingRefused*>(&E) ? "refused" : "";
      P->Test.reset();
    }
    std::lock_guard<std::mutex> Guard(FLock);
    FPorts.push_back(std::move(P));
  }
}

void TMultiTest::JoinPair() {
  if (FPorts.size() != 2) return;
  TPort& A = *FPorts[0];
  TPort& B = *FPorts[1];
  // Each receiver checks the other end's stream: its row is that direction. The wiring check
  // is one test of the cable, in one row.
  const bool Cable = FCommandLine.PairChecksCable();
  B.Direction = Cable ? "" : A.Label + " -> " + B.Label;
  A.Direction = Cable ? A.Label + " <-> " + B.Label : B.Label + " -> " + A.Label;
  if (!A.Test || !B.Test) {
    // One end alone tests nothing: its stream goes nowhere, and nothing comes to it.
    for (TPort* P : {&A, &B})
      if (P->Test) {
        P->Error = "Not run: the other end of the pair could not be opened\r\n";
        P->Test.reset();
      }
    return;
  }
  if (Cable) return;  // the check of the cable drives both ends itself
  A.Test->SendTo(*B.Test);
  B.Test->SendTo(*A.Test, true);
  auto Meeting = std::make_shared<TRendezvous>(2);
  for (TPort* P : {&A, &B}) {
    const unsigned Party = P->Index;
    // Nothing is sent before both receivers are ready, and neither receiver is stopped
    // before the other end has sent its last byte.
    P->Test->FBeforeSending = [this, Meeting, Party] { Meeting->Arrive(Party, 0, FStop); };
    P->Test->FAfterSending = [this, Meeting, Party] { Meeting->Arrive(Party, 1, FStop); };
  }
  // A port whose test ends early must not hold the other at a meeting point.
  A.Meeting = B.Meeting = Meeting;
}

void TMultiTest::RunPorts() {
  if (FCommandLine.PairChecksCable()) {
    if (FPorts.size() == 2 && FPorts[0]->Test && FPorts[1]->Test && !FStop) {
      TPort& A = *FPorts[0];
      std::string Said;
      const bool Wires = !FCommandLine.FWires.empty();
      try {
        const int Code = Wires ? A.Test->CheckWiringWith(*FPorts[1]->Test, Said)
                               : A.Test->MeasureTurnaroundWith(*FPorts[1]->Test);
        A.WiringExit = FPorts[1]->WiringExit = Code;
        // A check that could not run (no control lines) says why, as a row's error does.
        if (Wires && Code == 1) A.Refusal = Said;
      } catch (const std::exception& E) {
        if (Wires) throw;
        A.Error = ExceptionMessage(E);  // a port that failed on the bus ends its row
      }
    }
    for (auto& P : FPorts) P->Done = true;
    return;
  }
  for (auto& Owned : FPorts) {
    TPort* P = Owned.get();
    if (!P->Test || !P->Announced) {
      P->Done = true;
      continue;
    }
    const auto RunTest = [P] {
      try {
        P->Test->RunTest();
      } catch (const std::exception& E) {
        try {
          P->Error = ExceptionMessage(E);
        } catch (...) {  // no memory even for the message: the row still says it failed
          P->Error = "Out of memory\r\n";  // short enough to need none
        }
        if (P->Error.empty()) P->Error = "Unknown error\r\n";  // an error all the same
        const auto* OsError = dynamic_cast<const EOSError*>(&E);
        P->Gone = P->Test->ReceiverFailed() || (OsError && IsDeviceGone(OsError->ErrorCode));
      } catch (...) {
        P->Error = "Unknown error\r\n";
      }
      if (P->Meeting) P->Meeting->Leave(P->Index);
      P->Done = true;
    };
    try {
      P->Thread = std::thread(RunTest);
    } catch (const std::system_error& E) {
      // That port's row says so, with its report; the others run on.
      P->Error = ThreadStartFailure(E);
      P->Test->Finish();
      if (P->Meeting) P->Meeting->Leave(P->Index);
      P->Done = true;
    }
  }
  const int Interval = FCommandLine.FStatsInterval;
  const bool Table = Interval > 0 && Several();
  std::vector<TStatsSample> Last(FPorts.size());
  auto Next = std::chrono::steady_clock::now() + std::chrono::seconds(Interval);
  for (;;) {
    const bool AllDone =
        std::all_of(FPorts.begin(), FPorts.end(), [](const auto& P) { return P->Done.load(); });
    if (AllDone) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!Table || std::chrono::steady_clock::now() < Next) continue;
    Next += std::chrono::seconds(Interval);
    // One status line per port that still runs, as its own STATS line reads.
    std::string Lines;
    for (std::size_t N = 0; N < FPorts.size(); ++N) {
      TPort& P = *FPorts[N];
      if (P.Done || !P.Test) continue;
      const TStatsSample Now = P.Test->Sample();
      const double Span = Now.Elapsed - Last[N].Elapsed;
      const double Rate = Span > 0 ? (Now.Read - Last[N].Read) / Span : 0;
      const double Nominal = P.Test->Port().LineTimed() ? P.Test->NominalRate() : 0;
      Lines += "[" + std::to_string(N + 1) + "] " + StatusLine(Now, Rate, Nominal) + "\r\n";
      Last[N] = Now;
    }
    if (!Lines.empty()) FOutput.Write(Lines);
  }
  for (auto& P : FPorts)
    if (P->Thread.joinable()) P->Thread.join();
}

void TMultiTest::ReportPorts() {
  const unsigned Count = static_cast<unsigned>(FDevices.size());
  for (auto& Owned : FPorts) {
    TPort& P = *Owned;
    if (P.Reported) continue;
    P.Reported = true;
    if (!P.Announced && P.Error.empty()) continue;  // stopped before it began: no row
    // A pair's wiring check ran on the first end and is its row.
    if (FCommandLine.PairChecksCable() && P.Index == 1 && P.Error.empty())
      continue;
    if (P.Announced) {
      // The error that ended a port's test comes after its report, as a run of its own says it.
      if (!P.Error.empty()) P.Out->Write(P.Error);
      // A pair's port reports what its receiver checked: the other end's stream.
      const std::size_t Arrow = P.Direction.find(" -> ");
      std::string From;
      if (Arrow != std::string::npos)
        From = ", receiving " + P.Direction.substr(0, Arrow);
      else if (!P.Direction.empty())
        From = ", the cable " + P.Direction;
      P.Out->Release(Several() ? Format("Port %u of %u: %s%s\r\n", P.Index + 1, Count,
                                        platform::Printable(P.Device).c_str(), From.c_str())
                               : std::string());
    }
    TRow Row;
    TPortResult& R = Row.Result;
    R.Port = P.Label;
    R.Device = P.Device.empty() && P.Test ? P.Test->Port().FPortName : P.Device;
    R.Step = FStep ? FStep->Name : "";
    R.Outcome = P.Outcome;
    R.Direction = P.Direction;
    Row.Error = P.Error.empty() ? P.Refusal : P.Error;
    if (P.Announced && P.Test) {
      R.ExitCode = !P.Error.empty() ? 1 : P.WiringExit >= 0 ? P.WiringExit : P.Test->ExitCode();
      const std::string End = !P.Error.empty() ? (P.Gone ? "device error" : "error")
                              : FStop          ? "interrupted"
                                               : "completed";
      R.HasResult = P.Test->TakeResult(End, Trimmed(P.Error), R.ExitCode, R.Result);
      Row.HasTotals = true;
      Row.Totals = P.Test->Totals();
      // A driver may take a rate and run another: a line that runs at its rate shows it. A
      // step's short run on a busy host can read some percent low, late reads alone: only a
      // quarter off is said to be another rate.
      const TTestTotals& T = Row.Totals;
      if (FStep && FStep->Baud != 0 && P.Test->Port().LineTimed() && T.RateMeasured &&
          std::fabs(T.MeasuredRate - T.NominalRate) > 0.25 * T.NominalRate)
        R.Outcome += Format(", runs at %.0f", T.MeasuredRate * FrameBits(P.Test->Port().FDCB));
    } else {
      R.ExitCode = 1;
      R.Message = Trimmed(P.Error);
    }
    FRows.push_back(std::move(Row));
  }
}

std::string TMultiTest::Verdict(int ExitCode, const std::string& Error) {
  if (ExitCode == 0) return "pass";
  if (ExitCode == 2) return "fault";
  if (!Error.empty()) return "error: " + OneLine(Error);
  return ExitCode == 1 ? "error" : Format("error: exit code %d", ExitCode);
}

std::string TMultiTest::SummaryText() const {
  const bool Sweep = !FCommandLine.FSweep.empty();
  const bool Pair = FCommandLine.FPair;
  std::vector<std::vector<std::string>> Table;
  std::vector<std::string> Head;
  if (Sweep) Head = {"SETTING", Pair ? "DIRECTION" : "PORT", "DRIVER"};
  else Head = {Pair ? "DIRECTION" : "PORT"};
  // Added bytes get a column of their own where any port had them.
  const bool Added = std::any_of(FRows.begin(), FRows.end(),
                                 [](const TRow& Row) { return Row.HasTotals && Row.Totals.Added > 0; });
  for (const char* H : {"SENT", "READ", "WRONG", "LOST", "ADDED", "LINE ERRORS", "RATE B/S", "VERDICT"})
    if (Added || std::string(H) != "ADDED") Head.push_back(H);
  Table.push_back(Head);
  // A pair's rows go by direction: the second port's receiver checked the first's stream.
  std::vector<const TRow*> Order;
  const bool Directions = Pair && !FCommandLine.PairChecksCable();
  for (std::size_t N = 0; N < FRows.size(); ++N) {
    if (Directions && N % 2 == 0 && N + 1 < FRows.size()) {
      Order.push_back(&FRows[N + 1]);
      Order.push_back(&FRows[N]);
      ++N;
    } else {
      Order.push_back(&FRows[N]);
    }
  }
  for (const TRow* Row : Order) {
    const TPortResult& R = Row->Result;
    std::vector<std::string> Cells;
    if (Sweep)
      Cells = {R.Step, Pair && !R.Direction.empty() ? R.Direction : R.Port,
               R.Outcome.empty() ? "-" : R.Outcome};
    else Cells = {Pair && !R.Direction.empty() ? R.Direction : R.Port};
    const TTestTotals& T = Row->Totals;
    // A wiring check and a turnaround count no data.
    const bool Counted = Row->HasTotals && FCommandLine.FWires.empty() && !FCommandLine.PairChecksCable();
    const auto Count = [Counted](std::uint64_t N) {
      return Counted ? std::to_string(N) : std::string("-");
    };
    Cells.push_back(Count(T.Sent));
    Cells.push_back(Count(T.Read));
    Cells.push_back(Count(T.Wrong));
    Cells.push_back(Count(T.Lost));
    if (Added) Cells.push_back(Count(T.Added));
    Cells.push_back(Counted && T.LineErrorsAvailable ? std::to_string(LineErrorSum(T))
                                                     : "-");
    Cells.push_back(Row->HasTotals && T.RateMeasured ? Format("%.0f", T.MeasuredRate) : "-");
    Cells.push_back(R.ExitCode == 2 && Row->HasTotals && T.OwnStream ? "looped to itself"
                                                                     : Verdict(R.ExitCode, Row->Error));
    Table.push_back(Cells);
  }
  const unsigned Ports = static_cast<unsigned>(FDevices.size());
  std::string Title;
  if (Sweep)
    Title = Format("SWEEP=\t%s, %u step%s on %u port%s\r\n", FCommandLine.FSweepKind.c_str(),
                   static_cast<unsigned>(FCommandLine.FSweep.size()),
                   FCommandLine.FSweep.size() == 1 ? "" : "s", Ports, Ports == 1 ? "" : "s");
  else if (Pair && !FCommandLine.FWires.empty())
    Title = "SUMMARY=\tthe wiring of a null-modem cable\r\n";
  else if (FCommandLine.PairChecksCable())
    Title = "SUMMARY=\tthe turnaround of a two-wire RS-485 bus\r\n";
  else if (Pair)
    Title = "SUMMARY=\ta null-modem pair, each direction checked at its receiver\r\n";
  else
    Title = Format("SUMMARY=\t%u ports\r\n", Ports);
  return "\r\n" + Title + TableText(Table, Sweep ? 3 : 1);
}

void TMultiTest::Finish() {
  FStop = true;
  std::vector<TPort*> Running;
  {
    std::lock_guard<std::mutex> Guard(FLock);
    for (auto& P : FPorts)
      if (P->Announced && P->Test) Running.push_back(P.get());
  }
  // Side by side: each waits out its receiver's grace.
  std::vector<std::thread> Enders;
  for (TPort* P : Running) {
    try {
      Enders.emplace_back([P] { P->Test->Finish(); });
    } catch (const std::system_error&) {
      P->Test->Finish();  // no thread to spare: in turn
    }
  }
  for (auto& T : Enders) T.join();
  // Each port's thread says how its test ended once its Finish has returned there too.
  for (TPort* P : Running)
    for (int Waited = 0; !P->Done && Waited < 2000; Waited += 5) Sleep(5);
  std::lock_guard<std::mutex> Guard(FLock);
  ReportPorts();
  if (FSummaryWritten) return;
  FSummaryWritten = true;
  FDuration = std::chrono::duration<double>(std::chrono::steady_clock::now() - FStarted).count();
  FOutput.Write(SummaryText());
}

int TMultiTest::ExitCode() const {
  std::lock_guard<std::mutex> Guard(FLock);
  int Code = 0;
  for (const TRow& Row : FRows) {
    const int C = Row.Result.ExitCode;
    if (C == 1) return 1;
    if (C == BrokenPipeExitCode()) Code = C;
    else if (C == 2 && Code == 0) Code = 2;
  }
  return Code;
}

std::string TMultiTest::WriteResult(const std::string& End, const std::string& Message,
                                    int Code) {
  std::lock_guard<std::mutex> Guard(FLock);
  if (FCommandLine.FReportPath.empty() || FResultWritten) return "";
  FResultWritten = true;
  TRunResult R;
  R.Version = ZAVO_VERSION;
  R.CommandLine = FArguments;
  R.TestName = FCommandLine.FTestName;
  R.Kind = FCommandLine.RunKind();
  R.Sweep = FCommandLine.FSweepKind;
  R.StartTime = IsoTime(FStartTime);
  R.DurationSeconds = FDuration;
  for (const TRow& Row : FRows) R.Ports.push_back(Row.Result);
  R.End = End;
  R.Message = Trimmed(Message);
  R.ExitCode = Code;
  return WriteResultFile(FCommandLine.FReportPath,
                         RunResultText(FCommandLine.FReportPath, R));
}

bool TMultiTest::OnReceiverThread() const {
  std::lock_guard<std::mutex> Guard(FLock);
  return std::any_of(FPorts.begin(), FPorts.end(),
                     [](const auto& P) { return P->Test && P->Test->OnReceiverThread(); });
}

bool TMultiTest::OutputClosed() const {
  std::lock_guard<std::mutex> Guard(FLock);
  return std::any_of(FRows.begin(), FRows.end(),
                     [](const TRow& Row) { return Row.HasTotals && Row.Totals.OutputClosed; });
}
