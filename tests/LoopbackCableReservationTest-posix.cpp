// Two plug devices named in one run and joined into a cable (the Windows build joins none):
// while the reservation lives, the opens of their texts take the cable's ends instead of fresh
// plugs. Without line timing (nodelay) what one end writes is queued at its receiver before the
// write returns, so each case reads what arrived without waiting.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ComPort/ComPort.h"
#include "LoopbackHelpers.h"
#include "platform/LoopbackCable.h"

using namespace platform;

namespace {

std::unique_ptr<TComPort> OpenPlug(const std::string& Path) {
  return std::make_unique<TComPort>("COM1: BAUD=115200", TOpenOptions{ooRead, ooWrite, ooOverlapped}, Path);
}

void Write(TComPort& Port, const std::vector<BYTE>& Bytes) {
  DWORD Written = 0;
  ASSERT_TRUE(WriteFile(Port.FHandle, Bytes.data(), static_cast<DWORD>(Bytes.size()), &Written, nullptr));
  ASSERT_EQ(Written, Bytes.size());
}

std::vector<BYTE> Queued(TComPort& Port) {
  std::vector<BYTE> All;
  BYTE Block[256];
  DWORD Got = 0;
  while (ReadFile(Port.FHandle, Block, sizeof Block, &Got, nullptr) && Got != 0)
    All.insert(All.end(), Block, Block + Got);
  return All;
}

std::shared_ptr<void> Reserve(const std::string& PathA, const std::string& PathB) {
  std::string Bad;
  auto Reservation = ReserveLoopbackCable(PathA, PathB, Bad);
  EXPECT_TRUE(Reservation) << Bad;
  EXPECT_EQ(Bad, "");
  return Reservation;
}

const std::vector<BYTE> FromFirst = Ramp(6, 0x10), FromSecond = Ramp(6, 0x80);

// Each case reserves a cable, opens two plug texts in turn, and has both write at once.
TEST(LoopbackCableReservation, TheOpensOfTheReservedTextsTakeTheCablesEnds) {
  const struct {
    const char* Name;
    const char* PathA;
    const char* PathB;
    const char* First;   // opened first
    const char* Second;  // then
    bool FreeFirst;      // the reservation is gone before the opens
    std::vector<BYTE> AtFirst, AtSecond;
  } Cases[] = {
      {"two texts", "loop:nodelay", "loop:nodelay,queue=64", "loop:nodelay", "loop:nodelay,queue=64", false,
       FromSecond, FromFirst},
      {"B opened first", "loop:nodelay", "loop:nodelay,queue=64", "loop:nodelay,queue=64", "loop:nodelay",
       false, FromSecond, FromFirst},
      {"the same text twice", "loop:nodelay", "loop:nodelay", "loop:nodelay", "loop:nodelay", false, FromSecond,
       FromFirst},
      // A's faults hit what A sends, and only that.
      {"lose on A", "loop:nodelay,lose=1+2", "loop:nodelay", "loop:nodelay,lose=1+2", "loop:nodelay", false,
       FromSecond, {0x10, 0x13, 0x14, 0x15}},
      {"lose on B", "loop:nodelay", "loop:nodelay,lose=1+2", "loop:nodelay", "loop:nodelay,lose=1+2", false,
       {0x80, 0x83, 0x84, 0x85}, FromFirst},
      // Plain plugs: each gets its own bytes back.
      {"freed before the opens", "loop:nodelay", "loop:nodelay", "loop:nodelay", "loop:nodelay", true,
       FromFirst, FromSecond},
      {"other texts", "loop:nodelay", "loop:nodelay", "loop:nodelay,queue=64", "loop:nodelay,queue=32", false,
       FromFirst, FromSecond},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    auto Reservation = Reserve(C.PathA, C.PathB);
    if (C.FreeFirst) Reservation.reset();
    auto First = OpenPlug(C.First);
    auto Second = OpenPlug(C.Second);
    Write(*First, FromFirst);
    Write(*Second, FromSecond);
    EXPECT_EQ(Queued(*First), C.AtFirst);
    EXPECT_EQ(Queued(*Second), C.AtSecond);
  }
}

// Once both ends are taken the text opens a plain plug again, and the cable's ends stay
// joined; the reservation may go while they are open.
TEST(LoopbackCableReservation, AThirdOpenIsAPlainPlug) {
  auto Reservation = Reserve("loop:nodelay", "loop:nodelay");
  auto A = OpenPlug("loop:nodelay");
  auto B = OpenPlug("loop:nodelay");
  Reservation.reset();
  auto Third = OpenPlug("loop:nodelay");
  Write(*A, Ramp(3, 0x10));
  Write(*B, Ramp(3, 0x20));
  Write(*Third, Ramp(3, 0x30));
  EXPECT_EQ(Queued(*A), Ramp(3, 0x20));
  EXPECT_EQ(Queued(*B), Ramp(3, 0x10));
  EXPECT_EQ(Queued(*Third), Ramp(3, 0x30));
}

// The control lines cross through the ports too: A's RTS is B's CTS, and B's own stay B's.
TEST(LoopbackCableReservation, TheEndsControlLinesCross) {
  auto Reservation = Reserve("loop", "loop:nodsr");
  auto A = OpenPlug("loop");
  auto B = OpenPlug("loop:nodsr");
  A->SetRTS(false);
  A->SetDTR(true);
  B->SetRTS(true);
  B->SetDTR(false);
  EXPECT_EQ(B->ModemStatus(), DWORD(MS_RLSD_ON));  // DSR's wire is missing at B
  EXPECT_EQ(A->ModemStatus(), DWORD(MS_CTS_ON));
}

TEST(LoopbackCableReservation, ABadTextIsNamedAndReservesNothing) {
  const struct {
    const char* PathA;
    const char* PathB;
    const char* Bad;
  } Cases[] = {
      {"loop:bogus", "loop", "bogus"},
      {"loop", "loop:queue=8,nocts=1", "nocts=1"},
      {"loop", "socket://127.0.0.1:1", "socket://127.0.0.1:1"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Bad);
    std::string Bad;
    EXPECT_FALSE(ReserveLoopbackCable(C.PathA, C.PathB, Bad));
    EXPECT_EQ(Bad, C.Bad);
    EXPECT_FALSE(TakeReservedLoopbackEnd(C.PathA));
  }
}

}  // namespace
