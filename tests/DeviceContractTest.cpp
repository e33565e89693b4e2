// What every device behind a port must do alike, run over each device this system has: the
// simulated plug, a pty, the system's port under Wine, a real UART where one is named. Where
// devices may differ, each rig says how it answers.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "DeviceRigs.h"
#include "platform/Platform.h"

using namespace platform;

namespace {

class DeviceContract : public testing::TestWithParam<TRig> {
protected:
  void SetUp() override {
    const std::string Why = GetParam().Missing();
    if (!Why.empty()) GTEST_SKIP() << Why;
    FRig = GetParam().Open();
    ASSERT_TRUE(FRig && FRig->Device()) << GetParam().Name << " did not open: " << GetLastError();
  }
  TCommDevice& Device() { return *FRig->Device(); }

  /// Sends Sent, then what comes back, until as many bytes or five quiet seconds.
  std::string RoundTrip(const std::string& Sent) {
    DWORD Written = 0;
    if (!Device().Write(Sent.data(), static_cast<DWORD>(Sent.size()), Written))
      return "write failed, error " + std::to_string(GetLastError());
    EXPECT_EQ(Written, Sent.size());
    EXPECT_TRUE(Device().Drain()) << "error " << GetLastError();
    std::string In;
    while (In.size() < Sent.size()) {
      if (!Device().WaitInput(5000)) break;
      char Buf[4096];
      DWORD Got = 0;
      if (!Device().Read(Buf, sizeof Buf, Got)) break;
      In.append(Buf, Got);
    }
    return In;
  }

  std::unique_ptr<TRigInstance> FRig;
};

/// Fails where a device that answers Answer may not have Served.
testing::AssertionResult AnswersAs(TRigAnswer Answer, bool Served) {
  if (Answer == raServes && !Served) return testing::AssertionFailure() << "refused what it must serve";
  if (Answer == raRefuses && Served) return testing::AssertionFailure() << "served what it has not";
  return testing::AssertionSuccess();
}

// Bytes that a cooked line would swallow or change: XON, XOFF, CR, LF, NUL, Ctrl+C, DEL, 0xFF.
const std::string Binary("\x11\x13\r\n\0\x03\x7f\xff\x04", 9);

TEST_P(DeviceContract, SettingsComeBackAsTheyWereSet) {
  struct TFrame {
    DWORD Baud;
    BYTE Data, Parity, Stop;
    bool Cts;
  };
  // Rates every UART runs; the plug keeps data bits and parity as asked, a pty shows its 8N.
  for (const TFrame F : {TFrame{9600, 8, NOPARITY, ONESTOPBIT, false},
                         TFrame{115200, 7, EVENPARITY, TWOSTOPBITS, false},
                         TFrame{19200, 8, ODDPARITY, ONESTOPBIT, true}}) {
    TLineSettings Line;
    ASSERT_TRUE(Device().GetLine(Line));
    Line.BaudRate = F.Baud;
    Line.DataBits = F.Data;
    Line.Parity = F.Parity;
    Line.StopBits = F.Stop;
    Line.CheckParity = F.Parity != NOPARITY;
    Line.CtsFlow = F.Cts;
    ASSERT_TRUE(Device().SetLine(Line)) << F.Baud << ": " << GetLastError();
    TLineSettings Back;
    ASSERT_TRUE(Device().GetLine(Back));
    EXPECT_EQ(Back.BaudRate, F.Baud);
    if (GetParam().KeepsTheFrame) {
      EXPECT_EQ(Back.DataBits, F.Data);
      EXPECT_EQ(Back.Parity, F.Parity);
    }
    EXPECT_EQ(Back.StopBits, F.Stop);
    EXPECT_EQ(Back.CtsFlow, F.Cts);
  }
}

TEST_P(DeviceContract, ImpossibleSettingsAreRefusedAndChangeNothing) {
  if (!GetParam().RefusesImpossibleSettings) GTEST_SKIP() << "this driver takes what it is given";
  TLineSettings Good;
  ASSERT_TRUE(Device().GetLine(Good));
  const struct {
    const char* What;
    void (*Spoil)(TLineSettings&);
  } Cases[] = {
      {"no baud rate", [](TLineSettings& L) { L.BaudRate = 0; }},
      {"4 data bits", [](TLineSettings& L) { L.DataBits = 4; }},
      {"9 data bits", [](TLineSettings& L) { L.DataBits = 9; }},
      {"parity 5", [](TLineSettings& L) { L.Parity = 5; }},
      {"stop bits 3", [](TLineSettings& L) { L.StopBits = 3; }},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    TLineSettings Bad = Good;
    C.Spoil(Bad);
    SetLastError(0);
    EXPECT_FALSE(Device().SetLine(Bad));
    EXPECT_NE(GetLastError(), 0u);
    TLineSettings Back;
    ASSERT_TRUE(Device().GetLine(Back));
    EXPECT_EQ(Back, Good);
  }
}

TEST_P(DeviceContract, BytesComeBackUnchangedAndAReadNeverWaits) {
  // A plain line, whatever the test before left: under Wine a pty left with CTS flow and odd
  // parity refused a change that kept them (error 50).
  TLineSettings Line;
  Line.BaudRate = 115200;
  ASSERT_TRUE(Device().SetLine(Line)) << "error " << GetLastError();
  char Buf[64];
  DWORD Got = 1;
  const auto Before = std::chrono::steady_clock::now();
  ASSERT_TRUE(Device().Read(Buf, sizeof Buf, Got));
  EXPECT_EQ(Got, 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - Before, std::chrono::seconds(1));
  EXPECT_FALSE(Device().WaitInput(50));  // nothing is on its way

  // Less than any receive queue holds, so that a quick line loses nothing while nobody reads.
  std::string Sent = Binary;
  for (int I = 0; I < 2000; ++I) Sent += static_cast<char>(I * 7);
  EXPECT_TRUE(RoundTrip(Sent) == Sent);
}

TEST_P(DeviceContract, PurgeDiscardsWhatCameIn) {
  DWORD Written = 0;
  ASSERT_TRUE(Device().Write("abc", 3, Written));
  ASSERT_TRUE(Device().Drain());
  // All three back, and nothing more on its way, before the purge.
  COMSTAT Stat{};
  for (int I = 0; I < 500 && Stat.cbInQue < 3; ++I) {
    ASSERT_TRUE(Device().GetStatus(Stat));
    if (Stat.cbInQue < 3) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(Stat.cbInQue, 3u);
  ASSERT_TRUE(Device().Purge(PURGE_RXCLEAR | PURGE_TXCLEAR));
  ASSERT_TRUE(Device().GetStatus(Stat));
  EXPECT_EQ(Stat.cbInQue, 0u);
  char Buf[8];
  DWORD Got = 1;
  ASSERT_TRUE(Device().Read(Buf, sizeof Buf, Got));
  EXPECT_EQ(Got, 0u);
}

TEST_P(DeviceContract, LineErrorsStartAtZeroOrAreRefused) {
  auto ExpectNone = [](const TLineErrorCounts& C) {
    EXPECT_EQ(C.Frame, 0u);
    EXPECT_EQ(C.Parity, 0u);
    EXPECT_EQ(C.Overrun, 0u);
    EXPECT_EQ(C.BufferOverrun, 0u);
    EXPECT_EQ(C.Break, 0u);
  };
  TLineErrorCounts Counts;
  Counts.Frame = Counts.Parity = Counts.Overrun = Counts.BufferOverrun = Counts.Break = 7;
  SetLastError(0);
  const bool Counted = Device().GetLineErrors(Counts);
  EXPECT_TRUE(AnswersAs(GetParam().LineErrors, Counted));
  if (!Counted) {
    EXPECT_EQ(GetLastError(), ErrorNotSupported);
    return;
  }
  ExpectNone(Counts);
  // Nor does a clean exchange add any.
  EXPECT_TRUE(RoundTrip(Binary) == Binary);
  ASSERT_TRUE(Device().GetLineErrors(Counts));
  ExpectNone(Counts);
}

TEST_P(DeviceContract, TheSubTypeSaysWhetherTheLineIsPaced) {
  if (!GetParam().SubType) GTEST_SKIP() << "no sub-type known for " << GetParam().Name;
  COMMPROP Prop{};
  ASSERT_TRUE(Device().GetProperties(Prop));
  EXPECT_EQ(Prop.dwProvSubType, *GetParam().SubType);
}

// Every device reads its modem inputs or says it has none, and confirms its internal loop-back
// or says it has none; a refusal changes nothing, and the loop-back, where taken, still loops.
TEST_P(DeviceContract, ModemInputsAreReadOrRefusedAsNotThere) {
  const TRig& Rig = GetParam();
  DWORD Lines = 0xDEAD;
  SetLastError(0);
  const bool Read = Device().GetModemLines(Lines);
  ASSERT_TRUE(AnswersAs(Rig.ModemInputs, Read));
  if (Read && Rig.ModemInputs == raServes) {
    EXPECT_EQ(Lines, Rig.ModemInputsAtStart);
  } else if (Read) {
    EXPECT_EQ(Lines & ~(MS_CTS_ON | MS_DSR_ON | MS_RING_ON | MS_RLSD_ON), 0u);
  } else if (Rig.ModemInputs == raRefuses) {
    EXPECT_EQ(GetLastError(), ErrorNotSupported);
  } else {
    EXPECT_NE(GetLastError(), 0u);
  }
}

// A device says whether it has modem lines before any test switches one, and one without
// says so as a device that lacks a feature does.
TEST_P(DeviceContract, ModemLinesAreThereOrRefusedAsNotThere) {
  TLineSettings Line;
  Line.BaudRate = 115200;
  ASSERT_TRUE(Device().SetLine(Line)) << "error " << GetLastError();
  SetLastError(0);
  const bool Has = Device().HasModemLines();
  ASSERT_TRUE(AnswersAs(GetParam().ModemLines, Has));
  if (!Has) {
    EXPECT_EQ(GetLastError(), ErrorNotSupported);
  }
}

TEST_P(DeviceContract, InternalLoopbackIsConfirmedOrRefused) {
  TLineSettings Line;
  Line.BaudRate = 115200;
  ASSERT_TRUE(Device().SetLine(Line)) << "error " << GetLastError();
  SetLastError(0);
  const bool Taken = Device().SetInternalLoopback(true);
  EXPECT_TRUE(AnswersAs(GetParam().InternalLoopback, Taken));
  if (!Taken) {
    EXPECT_EQ(GetLastError(), ErrorNotSupported);
  }
  const std::string Probe("\x55\xaa\x00\xff loop-back", 14);
  EXPECT_TRUE(RoundTrip(Probe) == Probe);
  EXPECT_TRUE(Device().SetInternalLoopback(false)) << "error " << GetLastError();
}

INSTANTIATE_TEST_SUITE_P(Devices, DeviceContract, testing::ValuesIn(DeviceRigs()),
                         [](const testing::TestParamInfo<TRig>& Info) {
                           std::string Name = Info.param.Name;
                           for (char& C : Name)
                             if (!isalnum(static_cast<unsigned char>(C))) C = '_';
                           return Name;
                         });

}  // namespace
