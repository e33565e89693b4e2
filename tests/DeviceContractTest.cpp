// What every device behind a port must do alike, run over each device this system has: the
// simulated plug, a pty, the system's port under Wine, a real UART where one is named.
#include <gtest/gtest.h>

#include <algorithm>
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

  /// What comes back, until Count bytes or five quiet seconds.
  std::string ReadBack(std::size_t Count) {
    std::string In;
    while (In.size() < Count) {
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

// Bytes that a cooked line would swallow or change: XON, XOFF, CR, LF, NUL, Ctrl+C, DEL, 0xFF.
const std::string Binary("\x11\x13\r\n\0\x03\x7f\xff\x04", 9);

TEST_P(DeviceContract, SettingsComeBackAsTheyWereSet) {
  struct TFrame {
    DWORD Baud;
    BYTE Data, Parity, Stop;
    bool Cts;
  };
  // Rates every UART runs; a pty and the plug keep data bits and parity as asked.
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
  DWORD Written = 0;
  ASSERT_TRUE(Device().Write(Sent.data(), static_cast<DWORD>(Sent.size()), Written));
  EXPECT_EQ(Written, Sent.size());
  ASSERT_TRUE(Device().Drain());
  EXPECT_TRUE(ReadBack(Sent.size()) == Sent);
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
  // Devices whose answer is known; the others may do either.
  const std::string Name = GetParam().Name;
  const bool MustKeep = Name == "plug", MustRefuse = Name == "pty";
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
  if (!Device().GetLineErrors(Counts)) {
    EXPECT_FALSE(MustKeep) << "the plug keeps counts";
    EXPECT_EQ(GetLastError(), ErrorNotSupported);
    return;
  }
  EXPECT_FALSE(MustRefuse) << "a pty has no line to count errors on";
  ExpectNone(Counts);
  // Nor does a clean exchange add any.
  DWORD Written = 0;
  ASSERT_TRUE(Device().Write(Binary.data(), static_cast<DWORD>(Binary.size()), Written));
  ASSERT_TRUE(Device().Drain());
  EXPECT_TRUE(ReadBack(Binary.size()) == Binary);
  ASSERT_TRUE(Device().GetLineErrors(Counts));
  ExpectNone(Counts);
}

TEST_P(DeviceContract, TheSubTypeSaysWhetherTheLineIsPaced) {
  // The plug here runs without line timing; what the system's driver under Wine says is its own.
  const struct {
    const char* Rig;
    DWORD SubType;
  } Known[] = {{"plug", PST_UNSPECIFIED}, {"pty", PST_UNSPECIFIED}, {"ZAVO_TEST_DEVICE", PST_RS232}};
  const auto It = std::find_if(std::begin(Known), std::end(Known),
                               [](const auto& K) { return GetParam().Name == K.Rig; });
  if (It == std::end(Known)) GTEST_SKIP() << "no sub-type known for " << GetParam().Name;
  COMMPROP Prop{};
  ASSERT_TRUE(Device().GetProperties(Prop));
  EXPECT_EQ(Prop.dwProvSubType, It->SubType);
}

INSTANTIATE_TEST_SUITE_P(Devices, DeviceContract, testing::ValuesIn(DeviceRigs()),
                         [](const testing::TestParamInfo<TRig>& Info) {
                           std::string Name = Info.param.Name;
                           for (char& C : Name)
                             if (!isalnum(static_cast<unsigned char>(C))) C = '_';
                           return Name;
                         });

}  // namespace
