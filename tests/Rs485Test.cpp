// RS485: what the command line takes, the plug's own RS-485 mode on a fake clock (its setting
// read back, clamped and put back at the close, RTS following the sending), and a run on the
// plug announcing what it set.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ComTest/CommandLine.h"
#include "ComTest/SysUtils.h"
#include "ComTest/checks/Turnaround.h"
#include "ComTest/TestOutput.h"
#include "EndToEnd.h"
#include "LoopbackHelpers.h"
#include "TestUtil.h"
#include "platform/devices/LoopbackDevice.h"

using namespace platform;
using namespace std::chrono_literals;

namespace {

TEST(Rs485CommandLine, TakesTheDelaysAndThePolarityOrSaysWhatItTakes) {
  const std::string Takes =
      " (RS485 takes the milliseconds of RTS before and after sending, 0 to 1000, and HIGH or LOW "
      "for RTS while sending, as RS485=1,0 or RS485=1,0,LOW)\r\n";
  const struct {
    const char* Arg;
    bool Valid;
    unsigned Before, After;
    bool OnSend;
  } Cases[] = {
      {"RS485", true, 0, 0, true},
      {"RS485=1,0", true, 1, 0, true},
      {"rs485=5,10,low", true, 5, 10, false},  // upper-cased like every argument
      {"RS485=,2", true, 0, 2, true},
      {"RS485=1000,0,HIGH", true, 1000, 0, true},
      {"RS485=1", false, 0, 0, false},
      {"RS485=1,2,LOW,4", false, 0, 0, false},
      {"RS485=X,0", false, 0, 0, false},
      {"RS485=1001,0", false, 0, 0, false},
      {"RS485=-1,0", false, 0, 0, false},
      {"RS485=+1,0", false, 0, 0, false},
      {"RS485=1,0,SIDEWAYS", false, 0, 0, false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Arg);
    TTextOutput Err;
    const TCommandLine L({C.Arg}, Err);
    EXPECT_EQ(L.FRs485, C.Valid);
    EXPECT_EQ(L.FInvalidCommands, C.Valid ? 0 : 1);
    if (!C.Valid) {
      EXPECT_EQ(Err.Text(), "Invalid command: " + UpperCase(C.Arg) + Takes);
      continue;
    }
    EXPECT_EQ(Err.Text(), "");
    EXPECT_EQ(L.FRs485BeforeMs, C.Before);
    EXPECT_EQ(L.FRs485AfterMs, C.After);
    EXPECT_EQ(L.FRs485RtsOnSend, C.OnSend);
  }
}

TEST(Rs485CommandLine, RefusesWhatDrivesOrReadsRtsBesideTheDriver) {
  const struct {
    std::vector<std::string> Args;
    std::string Refusal;
  } Cases[] = {
      {{"RS485", "RTS=FRC"}, "RS485 has the driver switch RTS around each write: RTS=FRC cannot go with it\r\n"},
      {{"WIRES", "RS485=1,0"}, "RS485 has the driver switch RTS around each write: WIRES cannot go with it\r\n"},
      {{"RS485", "RTS=TGL"}, ""},  // the driver's switching is the toggle asked for
      {{"RTS=FRC"}, ""},
  };
  for (const auto& C : Cases) {
    TTextOutput Err;
    const TCommandLine L(C.Args, Err);
    EXPECT_EQ(L.FRefusal, C.Refusal) << C.Args[0] << " " << C.Args[1 % C.Args.size()];
  }
}

class LoopbackRs485Test : public ::testing::Test {
protected:
  std::unique_ptr<TLoopbackDevice> Plug() {
    TLoopbackOptions Options;
    std::string Bad;
    EXPECT_TRUE(ParseLoopbackOptions("", Options, Bad)) << Bad;
    return std::make_unique<TLoopbackDevice>(Options, Clock);
  }
  static TRs485Setting Mode(bool OnSend, unsigned Before, unsigned After) {
    TRs485Setting S;
    S.Enabled = true;
    S.RtsOnSend = OnSend;
    S.DelayBeforeMs = Before;
    S.DelayAfterMs = After;
    return S;
  }
  std::shared_ptr<TFakeClock> Clock = std::make_shared<TFakeClock>();
};

TEST_F(LoopbackRs485Test, TheModeReadsBackClampedAndTheCloseTurnsItOff) {
  const unsigned Max = TLoopbackDevice::MaxRs485DelayMs;
  const struct {
    const char* What;
    TRs485Setting Want, Got;
  } Cases[] = {
      {"as asked", Mode(true, 1, 0), Mode(true, 1, 0)},
      {"low while sending", Mode(false, 0, 5), Mode(false, 0, 5)},
      {"delays at the limit", Mode(true, Max, Max), Mode(true, Max, Max)},
      {"delays clamped", Mode(false, Max + 1, 1000), Mode(false, Max, Max)},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    auto Device = Plug();
    EXPECT_EQ(Device->Rs485(), TRs485Setting{});
    TRs485Setting Got;
    ASSERT_TRUE(Device->SetRs485(C.Want, Got));
    EXPECT_EQ(Got, C.Got);
    EXPECT_EQ(Device->Rs485(), C.Got);
    Device->Close();
    EXPECT_EQ(Device->Rs485(), TRs485Setting{});
  }
}

TEST_F(LoopbackRs485Test, RtsFollowsTheSendingInEitherPolarity) {
  for (const bool OnSend : {true, false}) {
    SCOPED_TRACE(OnSend ? "RTS on while sending" : "RTS low while sending");
    Clock = std::make_shared<TFakeClock>();
    auto Device = Plug();
    TRs485Setting Got;
    ASSERT_TRUE(Device->SetRs485(Mode(OnSend, 0, 0), Got));
    EXPECT_EQ(Device->Rts(), !OnSend);  // idle
    Clock->Set(1ms);
    Send(*Device, Ramp(3));
    EXPECT_EQ(Device->Rts(), OnSend);
    ASSERT_TRUE(Device->Drain());
    const TSimTime End = Clock->Now();
    // The run of three bytes is timed from its start, not byte by byte: rounding stays within ns.
    EXPECT_NEAR(double((End - 1ms - 3 * Device->ByteTime()).count()), 0.0, 3.0);
    EXPECT_EQ(Device->Rts(), !OnSend);
    EXPECT_EQ(ReadAll(*Device), Ramp(3));  // the plug still returns what it sent
    std::vector<TLineChange> Rts;
    for (const TLineChange& Change : Device->Changes())
      if (Change.Line == llRts) Rts.push_back(Change);
    // RTS rests on at the open: only the mode that lowers it at rest changes it then.
    std::vector<TLineChange> Expected;
    if (OnSend) Expected.push_back({0ns, llRts, false});
    Expected.push_back({1ms, llRts, OnSend});
    Expected.push_back({End, llRts, !OnSend});
    EXPECT_EQ(Rts, Expected);
  }
}

TEST_F(LoopbackRs485Test, RtsStaysOnForTheDelayAfterTheLastBit) {
  auto Device = Plug();
  TRs485Setting Got;
  ASSERT_TRUE(Device->SetRs485(Mode(true, 0, 5), Got));
  Clock->Set(1ms);
  Send(*Device, Ramp(1));
  ASSERT_TRUE(Device->Drain());
  const TSimTime End = Clock->Now();
  Clock->Set(End + 5ms - 1ns);
  EXPECT_TRUE(Device->Rts());
  Clock->Set(End + 5ms);
  EXPECT_FALSE(Device->Rts());
  EXPECT_EQ(ReadAll(*Device), Ramp(1));  // a plug hears itself: it is no bus
}

// Two ends in the mode share the wires: an answer that starts while the asker still drives
// them, within its delay after the last bit, collides; one after it arrives.
TEST_F(LoopbackRs485Test, ACableOfTwoEndsInTheModeIsATwoWireBus) {
  const struct {
    const char* What;
    bool BothInTheMode;
    std::chrono::nanoseconds AnswerAfter;  // from the asker's last bit
    bool Heard;
  } Cases[] = {
      {"inside the asker's hold", true, 1ms, false},
      {"after the asker's hold", true, 6ms, true},
      {"the answerer not in the mode", false, 1ms, true},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    TLoopbackOptions Options;
    std::string Bad;
    ASSERT_TRUE(ParseLoopbackOptions("", Options, Bad));
    auto Bus = std::make_shared<TFakeClock>();
    auto Cable = OpenLoopbackCable(Options, Options, Bus);
    TRs485Setting Got;
    ASSERT_TRUE(Cable.A->SetRs485(Mode(true, 0, 5), Got));
    if (C.BothInTheMode) {
      ASSERT_TRUE(Cable.B->SetRs485(Mode(true, 0, 0), Got));
    }
    Send(*Cable.A, Ramp(2));
    ASSERT_TRUE(Cable.A->Drain());
    EXPECT_EQ(ReadAll(*Cable.B), Ramp(2));  // the asker is heard: the answerer was silent
    Bus->Set(Bus->Now() + C.AnswerAfter);
    Send(*Cable.B, Ramp(1, 7));
    ASSERT_TRUE(Cable.B->Drain());
    Bus->Set(Bus->Now() + 1ms);
    EXPECT_EQ(ReadAll(*Cable.A), C.Heard ? Ramp(1, 7) : std::vector<BYTE>{});
    TLineErrorCounts Errors;
    ASSERT_TRUE(Cable.A->GetLineErrors(Errors));
    EXPECT_EQ(Errors.Frame, C.Heard ? 0u : 1u);
  }
}

TEST(Rs485EndToEnd, ARunOnThePlugAnnouncesWhatItSetAndPasses) {
  TRunOptions Options;
  Options.Env = {{"ZAVO_COM1", "loop"}};
  const TProgramResult R =
      RunProgram({"RS485=1,500,LOW", "SEND=0,255", "COUNT=256", "ERR"}, Options);
  EXPECT_EQ(R.Status, 0) << R.Err;
  EXPECT_NE(R.Err.find("\r\nRS-485:          ON, RTS low while sending, 1 ms before, 100 ms after "
                       "(as the driver set them; put back at the close)\r\n"),
            std::string::npos)
      << R.Err;
  EXPECT_NE(R.Err.find("BYTES WRONG=\t0\r\n"), std::string::npos) << R.Err;
}

TEST(Turnaround, TheReportGivesEachGapAndTheShortestWithEveryAnswerWhole) {
  const struct {
    const char* What;
    std::vector<TTurnaroundStep> Steps;
    double Shortest;
    std::string Last;
  } Cases[] = {
      {"whole down to the last gap", {{20, 5, 5}, {0, 5, 5}}, 0,
       "TURNAROUND=\tevery answer intact down to a gap of 0 ms\r\n"},
      {"lost below 5 ms", {{20, 5, 5}, {5, 5, 5}, {2, 5, 3}}, 5,
       "TURNAROUND=\tevery answer intact down to a gap of 5 ms\r\n"},
      {"a fraction of a millisecond", {{0.5, 5, 5}, {0.2, 5, 0}}, 0.5,
       "TURNAROUND=\tevery answer intact down to a gap of 0.5 ms\r\n"},
      {"lost at the longest", {{20, 5, 4}}, -1,
       "TURNAROUND=\tno gap had every answer intact, 20 ms the longest tried\r\n"},
      {"stopped before a round", {}, -1,
       "TURNAROUND=\tno gap had every answer intact, 20 ms the longest tried\r\n"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    EXPECT_EQ(ShortestIntactGap(C.Steps), C.Shortest);
    const std::string Text = TurnaroundText(C.Steps);
    ASSERT_GE(Text.size(), C.Last.size());
    EXPECT_EQ(Text.substr(Text.size() - C.Last.size()), C.Last);
    std::string Gaps;
    for (const TTurnaroundStep& Step : C.Steps)
      Gaps += Format("TURNAROUND GAP=\t%g ms: %u of %u answers intact\r\n", Step.GapMs, Step.Intact,
                     Step.Rounds);
    EXPECT_EQ(Text, Gaps + C.Last);
  }
}

// Two plugs in RS-485 mode are the ends of a two-wire bus: an answer within the asker's delay
// after sending collides, so every gap at least that long must have its answers whole (the host
// only ever makes a gap longer), and the run needs no data of its own.
TEST(Rs485EndToEnd, APairOfPlugsMeasuresTheTurnaroundOfTheBus) {
  const struct {
    const char* Rs485;
    std::vector<const char*> Whole;  // the gaps that must have every answer
    const char* Shortest;            // null: any at or below the last of Whole
  } Cases[] = {
      {"RS485", {"20 ms", "1 ms", "0 ms"}, "0 ms"},
      {"RS485=0,5", {"20 ms", "10 ms", "5 ms"}, nullptr},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Rs485);
    const TProgramResult R = RunProgram({"loop", "loop", "PAIR", C.Rs485});
    EXPECT_EQ(R.Status, 0) << R.Err;
    for (const char* Gap : C.Whole)
      EXPECT_NE(R.Err.find(std::string("TURNAROUND GAP=\t") + Gap + ": 5 of 5 answers intact\r\n"),
                std::string::npos)
          << Gap << "\n" << R.Err;
    if (C.Shortest) {
      EXPECT_NE(R.Err.find(std::string("TURNAROUND=\tevery answer intact down to a gap of ") +
                           C.Shortest + "\r\n"),
                std::string::npos)
          << R.Err;
    }
    EXPECT_NE(R.Err.find("SUMMARY=\tthe turnaround of a two-wire RS-485 bus\r\n"), std::string::npos);
    EXPECT_NE(R.Err.find("1 loop <-> 2 loop"), std::string::npos) << R.Err;
  }
}

}  // namespace
