#include "ComTest/CommTest.h"

#include <algorithm>
#include <filesystem>

#include "ZavoVersion.h"  // generated at every build

#include "ComPort/ComPort.h"
#include "platform/Text.h"
#include "platform/devices/RemoteAddress.h"
#include "ComTest/CommandLine.h"
#include "ComTest/LatencyTest.h"
#include "ComTest/MultiTest.h"
#include "ComTest/ReadingThread.h"
#include "ComTest/Reflector.h"
#include "ComTest/Sender.h"
#include "ComTest/SysUtils.h"
#include "ComTest/checks/ExpectedData.h"
#include "ComTest/checks/Turnaround.h"
#include "ComTest/checks/WiringCheck.h"
#include "ComTest/report/Statistics.h"
#include "ComTest/report/TestResult.h"

using namespace platform;

namespace {

// The test the console control handler reaches; guarded so that it is not freed under it.
std::mutex CurrentTestLock;
TTestRun* CurrentTest = nullptr;

// Who ends the run: the main thread (its normal end or its error) or the control event. The
// first to claim the end writes the result file, and the process ends as that file says: with
// the main thread's exit code, or by the event's default action.
enum TEndClaim { ecNobody, ecMainThread, ecControlEvent };
std::atomic<int> EndClaim{ecNobody};
std::atomic<int> EventsAfterTheEnd{0};  // control events that came once the main thread had it

/// Whether By ends the run: it claimed the end first, or had claimed it already.
bool ClaimEnd(TEndClaim By) {
  int Expected = ecNobody;
  return EndClaim.compare_exchange_strong(Expected, By) || Expected == By;
}

void SetCurrentTest(TTestRun* Test) {
  std::lock_guard<std::mutex> Guard(CurrentTestLock);
  CurrentTest = Test;
}

// Once the control event has claimed the end, the process ends by the event's default action
// as soon as the handler is done: the main thread must not end it first with its own code.
void AwaitControlEventEnd() {
  while (EndClaim == ecControlEvent) Sleep(100);
}

}  // namespace

std::string IsoTime(std::chrono::system_clock::time_point T) {
  using namespace std::chrono;
  const auto Day = floor<days>(T);
  const year_month_day Date{Day};
  const hh_mm_ss Time{floor<milliseconds>(T - Day)};
  return Format("%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(Date.year()),
                static_cast<unsigned>(Date.month()), static_cast<unsigned>(Date.day()),
                static_cast<int>(Time.hours().count()), static_cast<int>(Time.minutes().count()),
                static_cast<int>(Time.seconds().count()),
                static_cast<int>(Time.subseconds().count()));
}

std::string ProbeReport(const std::string& Path) {
  std::lock_guard<std::mutex> Guard(CurrentTestLock);
  return ProbeResultFile(Path);
}

BOOL ConsoleCtrlHandler(DWORD CtrlType) {
  // The main thread has ended the run: the process exits with its code, as the file says. A
  // second event means that the user will not wait for that: it ends the process.
  if (!ClaimEnd(ecControlEvent)) return EventsAfterTheEnd++ == 0;
  std::lock_guard<std::mutex> Guard(CurrentTestLock);
  if (CurrentTest != nullptr && !CurrentTest->OnReceiverThread()) {
    try {
      CurrentTest->Finish();
      const std::string Problem =
          CurrentTest->WriteResult("interrupted", "", ControlEventExitCode(CtrlType));
      if (!Problem.empty()) CurrentTest->Output().Write(Problem);
    } catch (...) {
    }
  }
  return false;
}

namespace {

/// The result file of a run that ended before its test existed: a port that did not open, a
/// setting refused, a command line refused. A file left from an earlier run would otherwise
/// say that this one passed. Nothing is written where the file itself is the problem.
void WriteUnstartedResult(const TCommandLine& Parsed, const std::vector<std::string>& Args,
                          const std::exception& Error, TTestOutput& Output) {
  const std::string& Path = Parsed.FReportPath;
  if (Path.empty() || !ProbeReport(Path).empty()) return;
  // The invalid commands were said as they were found; the file says that there were some.
  std::string Message = dynamic_cast<const EReported*>(&Error) ? "Invalid commands on the command line"
                                                               : ExceptionMessage(Error);
  while (!Message.empty() && (Message.back() == '\n' || Message.back() == '\r')) Message.pop_back();
  const std::string Now = IsoTime(std::chrono::system_clock::now());
  std::string Text;
  if (Parsed.RunsSeveral()) {
    TRunResult R;
    R.Version = ZAVO_VERSION;
    R.CommandLine = Args;
    R.TestName = Parsed.FTestName;
    R.Kind = Parsed.RunKind();
    R.Sweep = Parsed.FSweepKind;
    R.StartTime = Now;
    R.End = "error";
    R.Message = Message;
    R.ExitCode = 1;
    Text = RunResultText(Path, R);
  } else {
    TTestResult R;
    R.Version = ZAVO_VERSION;
    R.CommandLine = Args;
    R.TestName = Parsed.FTestName;
    R.Port = Parsed.FDevicePath.empty() ? PortNameOf(Parsed.FDeviceControl) : Parsed.FDevicePath;
    R.Device = Parsed.FDevicePath.empty() ? CommDevicePath(R.Port) : Parsed.FDevicePath;
    R.HasSettings = R.HasCounts = false;
    R.StartTime = Now;
    R.Verified = Parsed.Verifies();
    R.End = "error";
    R.Message = Message;
    R.ExitCode = 1;
    Text = ResultText(Path, R);
  }
  if (const std::string Problem = WriteResultFile(Path, Text); !Problem.empty()) Output.Write(Problem);
}

}  // namespace

int Run(const std::vector<std::string>& Args, TTestOutput& Output, TTestWaits Waits) {
  EndClaim = ecNobody;
  EventsAfterTheEnd = 0;
  SetConsoleCtrlHandler(ConsoleCtrlHandler, true);
  const TCommandLine Parsed(Args, Output);
  if (Parsed.FInvalidCommands > 0) Output.Write(InvalidCommandsHint);
  std::unique_ptr<TTestRun> Test;
  try {
    if (Parsed.RunsSeveral())
      Test = std::make_unique<TMultiTest>(Parsed, Args, Output, Waits);
    else
      Test = std::make_unique<TCommTest>(Parsed, Args, Output, Waits);
  } catch (const std::exception& E) {
    if (ClaimEnd(ecMainThread)) WriteUnstartedResult(Parsed, Args, E, Output);
    AwaitControlEventEnd();
    throw;
  }
  SetCurrentTest(Test.get());
  int Code = 0;
  try {
    Test->Execute();
    Code = Test->ExitCode();
  } catch (const std::exception& E) {
    // The result file tells a device that went away from any other error.
    const auto* OsError = dynamic_cast<const EOSError*>(&E);
    const bool Gone = Test->ReceiverFailed() || (OsError && IsDeviceGone(OsError->ErrorCode));
    if (ClaimEnd(ecMainThread)) {
      const std::string Problem =
          Test->WriteResult(Gone ? "device error" : "error", ExceptionMessage(E), 1);
      if (!Problem.empty()) Output.Write(Problem);
    }
    SetCurrentTest(nullptr);
    Test.reset();
    AwaitControlEventEnd();
    throw;
  } catch (...) {
    ClaimEnd(ecMainThread);
    SetCurrentTest(nullptr);
    Test.reset();
    AwaitControlEventEnd();
    throw;
  }
  if (ClaimEnd(ecMainThread)) {
    // Cut short like a signal's end: as the SIGPIPE the write would have raised.
    const char* const End = Test->OutputClosed() ? "interrupted" : "completed";
    if (const std::string Problem = Test->WriteResult(End, "", Code); !Problem.empty()) {
      Output.Write(Problem);
      Code = 1;
    }
  }
  SetCurrentTest(nullptr);
  Test.reset();
  AwaitControlEventEnd();
  return Code;
}

void ApplyDefaults(TComPort& Port) {
  Port.BeginUpdate();
  Port.SetBaudRate(230400);
  Port.SetByteSize(8);
  Port.SetFlag(fBinary, true);
  Port.SetFlag(fOutxCtsFlow, true);
  Port.SetFlag(fOutxDsrFlow, false);
  Port.SetField(fDtrControl, DTR_CONTROL_DISABLE);
  Port.SetFlag(fDsrSensitivity, false);
  Port.SetFlag(fTXContinueOnXoff, false);
  Port.SetField(fRtsControl, RTS_CONTROL_TOGGLE);
  Port.SetParity(NOPARITY);
  Port.SetStopBits(TWOSTOPBITS);
  Port.EndUpdate();
}

class TCommTest::TControl : public TSendControl {
public:
  explicit TControl(const TCommTest& Test) : FTest(Test) {}
  bool StopAsked() const override { return FTest.FStop; }
  bool ReceiverTerminated() const override { return FTest.FReader->Terminated(); }
  bool ReceiverFailed() const override { return FTest.FReader->Failed(); }
  bool OutputClosed() const override { return FTest.FReader->OutputClosed(); }
  bool TimeUp() const override { return FTest.TimeUp(); }

private:
  const TCommTest& FTest;
};

TCommTest::TCommTest(const std::vector<std::string>& Args, TTestOutput& Output,
                     TTestWaits Waits)
    : FArguments(Args), FOutput(Output), FWaits(Waits) {
  FCommandLine = std::make_unique<TCommandLine>(Args, Output);
  Setup(nullptr);
}

TCommTest::TCommTest(const TCommandLine& Parsed, const std::vector<std::string>& Args,
                     TTestOutput& Output, TTestWaits Waits, const TPortPlan* Plan)
    : FArguments(Args), FOutput(Output), FWaits(Waits) {
  FCommandLine = std::make_unique<TCommandLine>(Parsed);
  if (Plan) {
    FCommandLine->FDevicePath = Plan->DevicePath;
    // The run of several writes one result file for all of its ports.
    FCommandLine->FReportPath.clear();
    FOwnStats = Plan->OwnStats;
    if (Plan->Shared) {
      FCommandLine->FHexFaults = true;
      FCommandLine->FDataToStdOut = false;
    }
  }
  Setup(Plan);
}

void TCommTest::Setup(const TPortPlan* Plan) {
  TTestOutput& Output = FOutput;
  // Before any port is opened: it would not be the one the user chose.
  if (!FCommandLine->FRefusal.empty()) throw Exception(FCommandLine->FRefusal);
  if (FCommandLine->FTypedInvalid > 0) throw EReported();
  // Before the port is opened too: found after the test, an unwritable report would end the
  // run with 1 and hide what the test found.
  if (!FCommandLine->FReportPath.empty())
    if (const std::string Problem = ProbeReport(FCommandLine->FReportPath); !Problem.empty())
      throw Exception(Problem);
  FPort = std::make_unique<TComPort>(FCommandLine->FDeviceControl,
                                     TOpenOptions{ooRead, ooWrite, ooOverlapped},
                                     FCommandLine->FDevicePath);
  RefuseWhatTheDeviceCannotCarry();
  if (FCommandLine->FForceRTS) FPort->SetSoftRTS(true);
  if (FCommandLine->FForceCTS) FPort->SetCtsPerByte(true);
  if (FCommandLine->FDefaults) ApplyDefaults(*FPort);  // its RTS toggle replaces soft RTS's
  if (Plan && Plan->Step) ApplyStep(*Plan->Step);
  // Before anything is sent: a UART that ignores the request would otherwise test its pins.
  if (FCommandLine->FIntLoop) FPort->SetInternalLoopback(true);
  if (FCommandLine->FLowLatency) FPort->SetLowLatency(true);
  if (FCommandLine->FBreakMs > 0) {
    // Cleared once before the test, so that a device with no break to send (a pty) is refused
    // before anything is sent, not counted as sending breaks that never arrive.
    FPort->SetBreak(false);
    FBreaksIgnored = FPort->IgnoreBreaks();
  }
  if (FCommandLine->FRs485) {
    platform::TRs485Setting Want;
    Want.Enabled = true;
    Want.RtsOnSend = FCommandLine->FRs485RtsOnSend;
    Want.DelayBeforeMs = FCommandLine->FRs485BeforeMs;
    Want.DelayAfterMs = FCommandLine->FRs485AfterMs;
    FRs485 = FPort->SetRs485(Want);
  }
  // Without its expected data a verified test would pass what it never checked. Made here,
  // before the control handler can reach the test. A stream with a pattern of its own is
  // checked without it.
  if (FCommandLine->FCheckErrors && !FCommandLine->ChecksStream())
    FExpected = CreateExpectedData(*FCommandLine);
  FReader = std::make_unique<TReadingThread>(Output);
  FControl = std::make_unique<TControl>(*this);
  FSender = std::make_unique<TSender>(*FPort, FExpected.get(), *FControl);
  FSender->SetBreaks(FCommandLine->FBreakMs, FCommandLine->FBreakEvery);
  LimitInFlight(*FSender, *this);
  const auto MustStop = [this] { return FStop || TimeUp(); };
  // With STATS the status lines show the progress, as in the other tests.
  const bool Dots = FCommandLine->FStatsInterval == 0;
  if (!FCommandLine->FLatencySizes.empty())
    FLatency = std::make_unique<TLatencyTest>(*FPort, FCommandLine->FLatencySizes,
                                              FCommandLine->LatencyCount(),
                                              FCommandLine->FFrameTimeout, Output, MustStop, Dots);
  else if (FCommandLine->FEcho)
    FReflector =
        std::make_unique<TReflector>(*FPort, FCommandLine->FCount, Output, MustStop, Dots);
}

void TCommTest::ApplyStep(const TCommandLine::TSweepStep& Step) {
  try {
    if (Step.Baud != 0) {
      FPort->SetBaudRate(Step.Baud);
      return;
    }
    FPort->BeginUpdate();
    FPort->SetByteSize(Step.DataBits);
    FPort->SetParity(Step.Parity);
    FPort->SetStopBits(Step.StopBits);
    FPort->EndUpdate();
  } catch (const EOSError& E) {
    // A device that went away has refused nothing: that stays the error it is.
    if (IsDeviceGone(E.ErrorCode)) throw;
    throw ESettingRefused(E.Message);
  } catch (const Exception& E) {
    throw ESettingRefused(E.Message);
  }
  // A driver may keep another frame without a word: a test in it would not be this step's.
  if (const std::string Kept = FPort->DriverKept(); !Kept.empty())
    throw ESettingRefused("Frame " + Step.Name.substr(6) + " not supported by " +
                          CommDeviceName(FPort->FHandle) + ": the driver kept " + Kept + "\r\n");
}

int TCommTest::CheckWiringWith(TCommTest& Other, std::string& Said) {
  // Passed on, its last line kept: what a refusal of the check says is the run's verdict.
  class TLastLine : public TTestOutput {
  public:
    explicit TLastLine(TTestOutput& Output) : FOutput(Output) {}
    void Write(const std::string& Text) override {
      FOutput.Write(Text);
      if (!Text.empty()) FLast = Text;
    }
    bool InPlace() override { return FOutput.InPlace(); }
    TTestOutput& FOutput;
    std::string FLast;
  } Output(FOutput);
  const int Code = CheckPairWiring(*FPort, *Other.FPort, Output);
  Said = Output.FLast;
  TakePairCheck(Other, Code);
  return Code;
}

int TCommTest::MeasureTurnaroundWith(TCommTest& Other) {
  // The answerer's driver holds the bus for its delay after sending: the next frame waits it out.
  const double RestMs = std::max(FRs485.DelayAfterMs, Other.FRs485.DelayAfterMs) + 1.0;
  const int Code = CheckTurnaround(*FPort, *Other.FPort, RestMs, FOutput, [this] { return FStop.load(); });
  TakePairCheck(Other, Code);
  return Code;
}

void TCommTest::TakePairCheck(TCommTest& Other, int Code) {
  for (TCommTest* T : {this, &Other}) {
    T->FWiringExit = Code;
    std::lock_guard<std::mutex> Guard(T->FFinishLock);
    if (!T->FFinished) T->FTotals = T->TakeTotals();  // unless a control event took them
  }
}

void TCommTest::SendTo(TCommTest& Partner, bool OtherEnd) {
  FSendsOther = OtherEnd;
  Partner.FReceivesOther = OtherEnd;
  if (OtherEnd && Partner.FExpected)
    Partner.FExpected = CreateExpectedData(*Partner.FCommandLine, true, Partner.FPort->FDCB.ByteSize);
  FSender = std::make_unique<TSender>(*FPort, Partner.FExpected.get(), *FControl);
  FSender->SetBreaks(FCommandLine->FBreakMs, FCommandLine->FBreakEvery);
  LimitInFlight(*FSender, Partner);
  Partner.FPeerSender = FSender.get();
}

void TCommTest::LimitInFlight(TSender& Sender, const TCommTest& Receiver) const {
  // Only a stream that comes back to a receiver of this run can be seen to have come back.
  if (FPort->Drains() || FCommandLine->FReadMode || !Receiver.FCommandLine->Verifies()) return;
  const TReadingThread& Reader = *Receiver.FReader;
  Sender.LimitInFlight([&Reader] { return Reader.FTotal.load(); });
}

void TCommTest::RefuseWhatTheDeviceCannotCarry() const {
  const TCommandLine& C = *FCommandLine;
  const std::string Device = CommDeviceName(FPort->FHandle);
  platform::TRemoteAddress Address;
  if (platform::ParseRemoteAddress(Device, Address).empty() && !Address.ComPortControl) {
    // Raw TCP carries bytes only: a test of the lines would pass or fail on lines nobody set.
    const std::pair<bool, const char*> Needs[] = {{C.FForceRTS, "RTS=FRC"}, {C.FForceCTS, "OCTS=FRC"},
                                                  {C.FForceDTR, "DTR=FRC"}, {!C.FWires.empty(), "WIRES"},
                                                  {C.FIntLoop, "INTLOOP"}, {C.FBreakMs > 0, "BREAK"}};
    for (const auto& [Asked, Name] : Needs)
      if (Asked)
        throw Exception(platform::Printable(Device) + " is raw TCP and carries no settings, so " +
                        Name +
                        " cannot be done on it: rfc2217:// carries them, where the server speaks "
                        "RFC 2217\r\n");
  }
  // Nor can a device without modem lines (a pty, a server's port that has none) switch or
  // follow one: asked once, before anything is sent. Plain DTR= and RTS= circuits are settings,
  // which such a device skips.
  const struct {
    bool Asked;
    const char* Name;
    const char* Lines;
  } LineTests[] = {{C.FForceRTS, "RTS=FRC", "RTS"},
                   {C.FForceCTS, "OCTS=FRC", "CTS"},
                   {C.FForceDTR, "DTR=FRC", "DTR"},
                   {!C.FWires.empty(), "WIRES", WiringLines}};
  for (const auto& Test : LineTests)
    if (Test.Asked) {
      if (const std::string Refusal = FPort->ModemLinesRefusal(Test.Name, Test.Lines); !Refusal.empty())
        throw Exception(Refusal);
      return;
    }
}

TCommTest::~TCommTest() {
  FStats.reset();
  FReader.reset();  // waits for the receiver
  FSender.reset();
  FExpected.reset();
  FPort.reset();
  FCommandLine.reset();
}

void TCommTest::Announce() {
  FOutput.Write(Format("Performing %s test on %s\r\n%sTXBUFF=%d\r\nRXBUFF=%d\r\n",
                  platform::Printable(FCommandLine->FTestName).c_str(),
                  platform::Printable(FPort->FPortName).c_str(),
                  FPort->Describe().c_str(), static_cast<int>(FPort->FCommProp.dwCurrentTxQueue),
                  static_cast<int>(FPort->FCommProp.dwCurrentRxQueue)));
  if (const std::string Remark = CommDeviceRemark(FPort->FHandle); !Remark.empty())
    FOutput.Write(Remark);
  if (FCommandLine->FLowLatency)
    FOutput.Write("Low latency:     ON (the driver's flag, read back; put back at the close)\r\n");
  if (FCommandLine->FRs485)
    FOutput.Write(Format("RS-485:          ON, RTS %s while sending, %u ms before, %u ms after "
                         "(as the driver set them; put back at the close)\r\n",
                         FRs485.RtsOnSend ? "on" : "low", FRs485.DelayBeforeMs,
                         FRs485.DelayAfterMs));
  if (const std::string Warning = FlowControlWarning(); !Warning.empty()) FOutput.Write(Warning);
  if (FCommandLine->FBreakMs > 0 && !FBreaksIgnored)
    FOutput.Write("Warning: BREAK: this device delivers a break it receives as a 0 byte, which a "
                  "verified test counts as data\r\n");
  FStartTime = std::chrono::system_clock::now();
  FStarted = std::chrono::steady_clock::now();
  FLineErrorsAvailable = FPort->LineErrors(FLineErrorsAtStart);
  FAnnounced = true;
}

void TCommTest::RunTest() {
  if (!FCommandLine->FWires.empty()) {  // a test of the lines instead of the data
    FWiringExit = CheckWiring(*FPort, FCommandLine->FWires, FOutput);
    std::lock_guard<std::mutex> Guard(FFinishLock);
    if (!FFinished) FTotals = TakeTotals();  // a control event's Finish may have taken them
    return;
  }
  if (FLatency || FReflector) return RunOnMainThread();
  try {
    StartStats();
    FReader->FPort = FPort.get();
    FReader->FCommandLine = FCommandLine.get();
    FReader->FExpected = FExpected.get();
    FReader->FReceivesOther = FReceivesOther;
    // A pair's end that gets its own stream is looped back to itself: what it sends is kept
    // to tell that from a fault of the line.
    if (FPeerSender)
      FReader->FOwnStart = StreamStart(*FCommandLine, FSendsOther, FPort->FDCB.ByteSize,
                                       TReadingThread::OwnStartSize);
    FReader->Resume();
    FReaderStarted = true;
    // Nothing is sent before the receiver has cleared its input (DTR=FRC): those bytes would be
    // purged and then missed.
    FReader->WaitForReady();
    if (FBeforeSending) FBeforeSending();
    FSendingSince = std::chrono::steady_clock::now();
    if (FCommandLine->FReadMode) {
      DWORD Wait = 1000;
      while (!FSender->MustStop() && !ReadTestOver(Wait)) FReader->WaitForTerminated(Wait);
    } else {
      Send();
      FSendEnded = !FStop;  // a stop cuts a send short, and Send returns all the same
    }
    if (FAfterSending) FAfterSending();
    if (!FCommandLine->FReadMode) AwaitLastBytes();
  } catch (const EOSError&) {
    FSendFailed = true;
    Finish();
    throw;
  } catch (...) {
    Finish();
    throw;
  }
  Finish();
  // The receiver's error ends the test like one of the sender's, after the report.
  if (FReader->Failed()) throw Exception(FReader->FailureMessage());
  if (FGoneAtEnd) std::rethrow_exception(FGoneAtEnd);
}

void TCommTest::ProbeDevice() {
  // A line that hung up after the receiver's last read, in the waits of the end, failed
  // before the end all the same: a read of nothing finds a tty's hang-up, a connection that
  // ended, an adapter pulled out.
  try {
    std::uint8_t None[1];
    FPort->ReadQueued(None, 0);
  } catch (const EOSError& E) {
    if (IsDeviceGone(E.ErrorCode)) FGoneAtEnd = std::current_exception();
  }
}

void TCommTest::AwaitLastBytes() {
  using TClock = std::chrono::steady_clock;
  // The stream this receiver checks: a pair's comes from the other end.
  const TSender& Sender = FPeerSender ? *FPeerSender : *FSender;
  const TClock::time_point Drained = TClock::now();
  const std::uint64_t Sent = Sender.Sent(), Read = FReader->FTotal;
  // Over a port that cannot drain, what has not come back may still be ahead of the server's
  // UART: it has at least its line time at the settings' rate to come.
  double LineSeconds = 0;
  if (!FPort->Drains() && Sent > Read && NominalRate() > 0)
    LineSeconds = (Sent - Read) / NominalRate();
  const double Grace = FWaits.LastBytes / 1000.0;
  for (;;) {
    // Every byte back: nothing is left to wait for.
    if (Sender.Ended() && FReader->FTotal >= Sender.Sent()) {
      FLastBytesBack = true;
      return;
    }
    if (FStop || FReader->Failed() || FReader->OutputClosed() || FReader->Terminated()) return;
    // Bytes that keep coming hold the end off, however slow they are; a paced receiver's
    // included, which may hold a whole receive queue when the line has drained.
    const double Waited = std::chrono::duration<double>(TClock::now() - Drained).count();
    if (Waited >= LineSeconds && std::min(Waited, FReader->QuietSeconds()) >= Grace) return;
    Sleep(5);
  }
}

void TCommTest::RunOnMainThread() {
  // As the receiver does it for the other tests.
  if (FCommandLine->FForceDTR) {
    FPort->Purge({poRxClear});
    FPort->SetDTR(false);
  }
  FSendingSince = std::chrono::steady_clock::now();
  try {
    StartStats();
    if (FLatency)
      FLatency->Run();
    else
      FReflector->Run();
  } catch (...) {
    FModeDone = true;
    Finish();
    throw;
  }
  FModeDone = true;
  Finish();
}

void TCommTest::StartStats() {
  if (FCommandLine->FStatsInterval <= 0 || !FOwnStats) return;
  FStats = std::make_unique<TStatsThread>([this] { return Sample(); },
                                          FCommandLine->FStatsInterval,
                                          FPort->LineTimed() ? NominalRate() : 0, FOutput);
  FStats->Resume();
}

TStatsSample TCommTest::Sample() const {
  TStatsSample S;
  if (!FAnnounced) return S;
  S.Elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - FStarted).count();
  if (FLatency) {
    S.Sent = FLatency->Sent();
    S.Read = FLatency->Read();
    S.Lost = FLatency->LostBytes();
    S.Wrong = FLatency->WrongBytes();
  } else if (FReflector) {
    S.Sent = FReflector->SentBack();
    S.Read = FReflector->Received();
  } else {
    S.Sent = (FPeerSender ? FPeerSender : FSender.get())->Sent();
    S.Read = FReader->FTotal;
    S.Lost = FReader->FLost;
    S.Wrong = FReader->FWrong;
    S.Added = FReader->FAdded;
  }
  TLineErrorCounts Now;
  S.LineErrorsAvailable = FLineErrorsAvailable && FPort->LineErrors(Now);
  if (S.LineErrorsAvailable) S.LineErrors = Since(Now, FLineErrorsAtStart);
  return S;
}

double TCommTest::NominalRate() const { return ::NominalRate(FPort->FDCB); }

TTestTotals TCommTest::Totals() const {
  std::lock_guard<std::mutex> Guard(FFinishLock);
  return FTotals;
}

bool TCommTest::TimeUp() const {
  const double Limit = FCommandLine->FTimeLimit;
  return Limit > 0 &&
         std::chrono::duration<double>(std::chrono::steady_clock::now() - FSendingSince).count() >=
             Limit;
}

bool TCommTest::ReadTestOver(DWORD& WaitMs) const {
  // Looked at every second at least, as before, for a stop or a failed receiver.
  double Left = 1;
  if (const double Limit = FCommandLine->FTimeLimit; Limit > 0)
    Left = std::min(Left, Limit - std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                                FSendingSince)
                                      .count());
  if (const double Limit = FCommandLine->FIdleLimit; Limit > 0)
    Left = std::min(Left, Limit - FReader->QuietSeconds());
  if (Left <= 0) return true;
  WaitMs = static_cast<DWORD>(Left * 1000) + 1;  // rounded up: not a wake-up just short of it
  return false;
}

void TCommTest::Send() {
  const TCommandLine& L = *FCommandLine;
  if (L.FConsoleSend)
    FSender->SendConsole();
  else if (L.FPrbsOrder != 0)
    FSender->SendPrbs(L.FPrbsOrder, L.FCount, FSendsOther);
  else if (FSendsOther && !(L.FIsRange && L.FLastByte < L.FFirstByte))
    FSender->SendPeriod(SentPeriod(L, true, FPort->FDCB.ByteSize), L.FCount);
  else if (L.FIsRange)
    FSender->SendRange(L.FFirstByte, L.FLastByte, L.FCount);
  else
    FSender->SendFill(L.FFirstByte, L.FCount);
}

void TCommTest::Finish() {
  std::lock_guard<std::mutex> Guard(FFinishLock);
  if (FFinished) return;
  FFinished = true;
  FStop = true;
  // Counted before the receiver stops: what overruns once nothing reads is the stop's doing,
  // not the line's.
  TLineErrorCounts AtStop;
  const bool Counted = FAnnounced && FLineErrorsAvailable && FPort->LineErrors(AtStop);
  FReader->Terminate();
  if (FLatency || FReflector) {
    // Its waits look at the stop every 50 ms: the report waits for the round trip or the
    // write in progress, no longer than a receiver's grace.
    for (DWORD Waited = 0; !FModeDone && Waited < FWaits.StopGrace; Waited += 5) Sleep(5);
  } else if (!FLastBytesBack && FReaderStarted) {
    // For the receiver, which may be in the middle of a block; a port that has failed delivers
    // nothing more, and its end needs no grace, nor does a receiver that never started.
    for (DWORD Waited = 0; !FSendFailed && !FReader->Failed() && Waited < FWaits.StopGrace; Waited += 5)
      Sleep(5);
  }
  if (FExpected) FExpected->End();
  // The receiver decides what it still holds before its counts are reported.
  const bool ReaderFinished = FReader->WaitForFinish(5000);
  if (ReaderFinished && FReaderStarted && !FReader->Failed()) ProbeDevice();
  // A stream that went whole and was waited for: what its receiver does not account for was
  // lost on the way, or added.
  const TSender* Checked = FPeerSender ? FPeerSender : FSender.get();
  if (ReaderFinished && FReaderStarted && !FCommandLine->FReadMode && Checked && Checked->Completed())
    FReader->Reconcile(Checked->Sent());
  if (FStats) FStats->Stop();  // no status line after the report's first
  if (FAnnounced) {
    FDuration =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - FStarted).count();
    FLineErrorsAvailable = Counted;
    if (Counted) FLineErrors = Since(AtStop, FLineErrorsAtStart);
  }
  FTotals = TakeTotals();
  for (const std::string& Piece : ReportText(FTotals, ReportShape())) FOutput.Write(Piece);
}

TTestTotals TCommTest::TakeTotals() const {
  TTestTotals T;
  T.LineErrorsAvailable = FLineErrorsAvailable;
  T.LineErrors = FLineErrors;
  T.Duration = FDuration;
  T.NominalRate = ::NominalRate(FPort->FDCB);
  // A round-trip test and a reflector count for themselves; the receiver never ran.
  if (FLatency) {
    T.Sent = FLatency->Sent();
    T.Read = FLatency->Read();
    T.Wrong = FLatency->WrongBytes();
    T.Lost = FLatency->LostBytes();
    T.Faults = FLatency->Faults(T.FaultsOmitted);
    T.HasLatency = true;
    T.Latency = FLatency->Totals();
    T.Latency.DriverKnown = FPort->LatencySetting(T.Latency.Driver);
    if (T.Latency.DriverKnown) {
      // The advice names the tty in sysfs: a /dev/serial/by-id link is its target's name.
      const std::string Device = CommDeviceName(FPort->FHandle);
      std::error_code Error;
      const std::filesystem::path Real = std::filesystem::canonical(Device, Error);
      T.Latency.TtyName = (Error ? std::filesystem::path(Device) : Real).filename().string();
    }
    T.Latency.LineTimed = FPort->LineTimed();
    return T;
  }
  if (FReflector) {
    T.Sent = FReflector->SentBack();
    T.Read = FReflector->Received();
    T.HasEcho = true;
    T.Echo = FReflector->Totals();
    return T;
  }
  // A pair's receiver checks what the other end sent.
  T.Sent = (FPeerSender ? FPeerSender : FSender.get())->Sent();
  T.Read = FReader->FTotal;
  T.Wrong = FReader->FWrong;
  T.Lost = FReader->FLost;
  T.Added = FReader->FAdded;
  T.SlipPeriod = FReader->FSlipPeriod;
  T.Reconciled = FReader->FReconciled;
  T.BitErrors = FReader->FBitErrors;
  T.BitsChecked = FReader->FBitsChecked;
  T.Resyncs = FReader->FResyncs;
  T.OwnStream = (T.Wrong > 0 || T.Lost > 0 || T.BitErrors > 0 || T.Resyncs > 0) &&
                FReader->ReceivesOwnStream();
  // A read test checks what comes: one that ends before its COUNT has not checked the rest,
  // and one that checked nothing has passed nothing.
  if (FCommandLine->FReadMode && FCommandLine->ChecksStream()) {
    const std::uint64_t Count = FCommandLine->FCount > 0 ? FCommandLine->FCount : 0;
    if (T.Read < Count) T.Missing = Count - T.Read;
    T.NothingChecked = T.BitsChecked == 0;
  }
  T.RateMeasured = FReader->MeasuredRate(T.MeasuredRate, T.RateSpan);
  if (platform::TLatencySetting Driver; FPort->LatencySetting(Driver) && Driver.HasTimer)
    T.RateSpan.LagSeconds = Driver.TimerMs / 1000.0;
  // A figure from too little data is no measurement: it is neither shown nor compared.
  if (T.RateMeasured && !RateJudgeable(T.RateSpan)) {
    T.RateMeasured = false;
    T.RateNotJudged = true;
  }
  T.HasOvershoot = FReader->Overshoot(T.Overshoot);
  T.Faults = FReader->Faults(T.FaultsOmitted);
  T.OutputClosed = FReader->OutputClosed();
  T.HasBreaks = FCommandLine->FBreakMs > 0;
  if (T.HasBreaks) T.BreaksSent = (FPeerSender ? FPeerSender : FSender.get())->BreaksSent();
  return T;
}

TReportShape TCommTest::ReportShape() const {
  TReportShape Shape;
  Shape.Verified = FCommandLine->Verifies();
  Shape.StreamChecked = FCommandLine->ChecksStream();
  Shape.Stats = FCommandLine->FStatsInterval > 0;
  Shape.CheckErrors = FCommandLine->FCheckErrors;
  // A paced receiver sets the rate measured, not the line: there is no deviation to warn of.
  Shape.LineTimed = FPort->LineTimed() && FCommandLine->FSlowRead == 0;
  return Shape;
}

DWORD TCommTest::ReceiverThreadID() const { return FReader->ThreadID(); }

bool TCommTest::OnReceiverThread() const { return GetCurrentThreadId() == ReceiverThreadID(); }

bool TCommTest::ReceiverFailed() const { return FReader->Failed() && !FReader->OutputFailed(); }

bool TCommTest::OutputClosed() const {
  std::lock_guard<std::mutex> Guard(FFinishLock);
  return FTotals.OutputClosed;
}

std::string TCommTest::FlowControlWarning() const {
  const DCB& D = FPort->FDCB;
  if (!(D.Flags & (fOutX | fInX)) || !FCommandLine->FWires.empty()) return "";
  const TCommandLine& L = *FCommandLine;
  const auto Holds = [](int First, int Last) {
    return (First <= XonByte && XonByte <= Last) || (First <= XoffByte && XoffByte <= Last);
  };
  bool Affected;
  if (L.FReadMode)
    Affected = L.FExpectPrbs != 0 || (L.FExpectRange && Holds(L.FExpectFirst, L.FExpectLast));
  else if (L.FConsoleSend || L.FPrbsOrder != 0)
    Affected = true;
  else if (L.FIsRange)
    Affected = Holds(L.FFirstByte, L.FLastByte);
  else
    Affected = Holds(L.FFirstByte, L.FFirstByte);
  if (!Affected) return "";
  const std::string Head =
      "Warning: XON=ON: the bytes 11 and 13 (hex) are XON and XOFF, which a driver takes as "
      "flow control, not data, and this test's data holds them ";
  // A latency test's frames and a reflector's bytes hold every value, whatever is asked.
  if (FLatency || FReflector) return Head + "(frames and echoes hold every byte value)\r\n";
  return Head + "(a range without them: SEND=20,7E)\r\n";
}

std::string TCommTest::WriteResult(const std::string& End, const std::string& Message,
                                   int Code) {
  TTestResult R;
  {
    std::lock_guard<std::mutex> Guard(FFinishLock);
    if (FCommandLine->FReportPath.empty() || FResultWritten) return "";
    FResultWritten = true;
  }
  TakeResult(End, Message, Code, R);
  return WriteResultFile(FCommandLine->FReportPath, ResultText(FCommandLine->FReportPath, R));
}

bool TCommTest::TakeResult(const std::string& End, const std::string& Message, int Code,
                           TTestResult& R) const {
  std::lock_guard<std::mutex> Guard(FFinishLock);
  R.Version = ZAVO_VERSION;
  R.CommandLine = FArguments;
  R.TestName = FCommandLine->FTestName;
  R.Port = FPort->FPortName;
  R.Device = CommDeviceName(FPort->FHandle);
  const DCB& D = FPort->FDCB;
  R.Settings.Baud = D.BaudRate;
  R.Settings.Parity = ParityName(D.Parity);
  R.Settings.DataBits = D.ByteSize;
  R.Settings.StopBits = StopBitsName(D.StopBits);
  R.Settings.CtsHandshaking = FPort->Flag(fOutxCtsFlow);
  R.Settings.DsrHandshaking = FPort->Flag(fOutxDsrFlow);
  R.Settings.DsrSensitivity = FPort->Flag(fDsrSensitivity);
  R.Settings.DtrCircuit = CircuitName(FPort->Field(fDtrControl));
  R.Settings.RtsCircuit = CircuitName(FPort->Field(fRtsControl));
  // Ended before its announcement (an error in the port's start), the test counted nothing.
  R.HasCounts = FAnnounced;
  R.StartTime = IsoTime(FAnnounced ? FStartTime : std::chrono::system_clock::now());
  const TTestTotals& T = FTotals;
  R.DurationSeconds = T.Duration;
  R.Verified = FCommandLine->Verifies() || FLatency;
  R.Sent = T.Sent;
  R.Read = T.Read;
  R.Wrong = T.Wrong;
  R.Lost = T.Lost;
  R.Missing = T.Missing;
  R.NothingChecked = T.NothingChecked;
  R.OwnStream = T.OwnStream;
  R.Added = T.Added;
  R.StreamChecked = FCommandLine->ChecksStream();
  R.BitErrors = T.BitErrors;
  R.BitsChecked = T.BitsChecked;
  R.Resyncs = T.Resyncs;
  R.LineErrorsAvailable = T.LineErrorsAvailable;
  R.LineErrors = T.LineErrors;
  R.NominalRate = T.NominalRate;
  R.RateMeasured = T.RateMeasured;
  R.MeasuredRate = T.MeasuredRate;
  R.RateNotJudged = T.RateNotJudged;
  R.RateSpan = T.RateSpan;
  R.Faults = T.Faults;
  R.FaultsOmitted = T.FaultsOmitted;
  R.HasLatency = T.HasLatency;
  R.Latency = T.Latency;
  R.HasEcho = T.HasEcho;
  R.Echo = T.Echo;
  R.HasBreaks = T.HasBreaks;
  R.BreaksSent = T.BreaksSent;
  R.HasOvershoot = T.HasOvershoot;
  R.Overshoot = T.Overshoot;
  R.End = End;
  // The message as a reader of the file wants it: without the console's line end.
  R.Message = Message;
  while (!R.Message.empty() && (R.Message.back() == '\n' || R.Message.back() == '\r'))
    R.Message.pop_back();
  R.ExitCode = Code;
  return FAnnounced;
}

int TCommTest::ExitCode() const {
  // A run that reported a problem with what it was asked is no pass, whatever it found.
  if (FCommandLine->FInvalidCommands > 0) return 1;
  if (FWiringExit >= 0) return FWiringExit;
  std::lock_guard<std::mutex> Guard(FFinishLock);
  const TTestTotals& T = FTotals;
  if (T.OutputClosed) return BrokenPipeExitCode();
  // A round trip through a line that flagged errors went through a line that is not sound.
  if (T.HasLatency) return T.Latency.Faulty() || LineErrorsCounted(T) ? 2 : 0;
  if (T.HasEcho) return 0;  // a reflector checks nothing
  if (BreaksMissing(T)) return 2;  // a break sent and never received
  // A byte the driver flagged came through a line that is not sound, even where it matched.
  if (FCommandLine->Verifies() && LineErrorsCounted(T)) return 2;
  // A slip of the stream is bytes lost or added: a fault, like a wrong byte.
  if (FCommandLine->ChecksStream() && (T.Wrong > 0 || T.Resyncs > 0)) return 2;
  if (ReadTestShort(T)) return 2;
  if (!FCommandLine->FCheckErrors) return 0;
  if (T.Wrong > 0 || T.Lost > 0 || T.Added > 0) return 2;
  // Stopped while sending, the bytes still on their way were not lost: the verification
  // finds what was.
  if (!FCommandLine->FReadMode && FSendEnded && T.Read != T.Sent) return 2;
  return 0;
}
