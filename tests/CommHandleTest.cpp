// The port handle layer over the fake device: outcomes kept for GetOverlappedResult, CTS
// waits, and a blocked write that must not hold up reads.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include "platform/Comm.h"
#include "FakeDevice.h"
#include "Seams.h"
#include "platform/devices/CommDevice.h"

using namespace platform;

namespace {

class CommHandleTest : public testing::Test {
protected:
  // SetUp runs after the members are built, so the fake's opener is already in place when COM9 is
  // opened overlapped.
  void SetUp() override {
    Port = CreateFileA("COM9", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, 0);
    ASSERT_NE(Port, INVALID_HANDLE_VALUE);
  }
  // Closes the handle while the fake still exists, before the members are destroyed.
  void TearDown() override {
    if (Port != INVALID_HANDLE_VALUE) CloseHandle(Port);
  }

  TFakeDevice FFake;
  TOpenerGuard FOpener{FFake.Opener()};
  HANDLE Port = INVALID_HANDLE_VALUE;
};

TEST_F(CommHandleTest, AFinishedTransferIsReportedAsOftenAsAsked) {
  // With data already queued, ReadFile finishes at once and returns true.
  FFake.Receive("hello");
  OVERLAPPED ReadOvl{}, WriteOvl{};
  char Buf[16];
  DWORD Count = 0;
  ASSERT_TRUE(ReadFile(Port, Buf, sizeof Buf, &Count, &ReadOvl));
  // Asking twice with wait false gives the same 5 bytes each time: the outcome stays with its
  // OVERLAPPED record.
  for (int Time = 0; Time < 2; ++Time) {
    Count = 0;
    ASSERT_TRUE(GetOverlappedResult(Port, &ReadOvl, &Count, false));
    EXPECT_EQ(Count, 5u);
  }
  ASSERT_TRUE(WriteFile(Port, "abc", 3, &Count, &WriteOvl));
  ASSERT_TRUE(GetOverlappedResult(Port, &WriteOvl, &Count, true));
  EXPECT_EQ(Count, 3u);
  // The read's record still holds the read.
  ASSERT_TRUE(GetOverlappedResult(Port, &ReadOvl, &Count, false));
  EXPECT_EQ(Count, 5u);
}

TEST_F(CommHandleTest, AFailedWriteKeepsItsError) {
  FFake.Fail(fcWrite, EIO);
  OVERLAPPED Ovl{};
  // Starts at 9 so that the reset to 0 on failure shows.
  DWORD Count = 9;
  EXPECT_FALSE(WriteFile(Port, "abc", 3, &Count, &Ovl));
  EXPECT_EQ(GetLastError(), DWORD{EIO});
  SetLastError(0);
  // The last error was cleared just before, so EIO here comes from the record kept for this
  // transfer.
  EXPECT_FALSE(GetOverlappedResult(Port, &Ovl, &Count, true));
  EXPECT_EQ(GetLastError(), DWORD{EIO});
  EXPECT_EQ(Count, 0u);
}

TEST_F(CommHandleTest, ACtsWaitNeedsTheMaskAndReportsThroughItsRecord) {
  OVERLAPPED Ovl{};
  DWORD Mask = 0, Count = 0;
  // Without EV_CTS in the mask the wait is refused with invalid parameter and never reaches the
  // device.
  EXPECT_FALSE(WaitCommEvent(Port, &Mask, &Ovl));
  EXPECT_EQ(GetLastError(), ErrorInvalidParameter);
  EXPECT_EQ(FFake.Count(fcWaitCtsChange), 0);

  ASSERT_TRUE(SetCommMask(Port, EV_CTS));
  ASSERT_TRUE(WaitCommEvent(Port, &Mask, &Ovl));
  EXPECT_EQ(Mask, EV_CTS);
  EXPECT_TRUE(GetOverlappedResult(Port, &Ovl, &Count, true));
  EXPECT_EQ(FFake.Count(fcWaitCtsChange), 1);

  FFake.Fail(fcWaitCtsChange, EIO);
  EXPECT_FALSE(WaitCommEvent(Port, &Mask, &Ovl));
  EXPECT_FALSE(GetOverlappedResult(Port, &Ovl, &Count, true));
  EXPECT_EQ(GetLastError(), DWORD{EIO});
}

TEST_F(CommHandleTest, ABlockedWriteDoesNotHoldUpReads) {
  std::promise<void> Entered, Release;
  // The hook runs inside the device's write, signals that it has entered and blocks until Release.
  // A shared_future is copyable where a future is not, so the lambda stays copyable.
  FFake.Before(fcWrite, [&Entered, Released = Release.get_future().share()] {
    Entered.set_value();
    Released.wait();
  });
  FFake.Receive("x");
  std::thread Sender([this] {
    DWORD Count = 0;
    OVERLAPPED Ovl{};
    WriteFile(Port, "abc", 3, &Count, &Ovl);
  });
  // The read starts only once the write is blocked inside the device.
  Entered.get_future().wait();
  auto Reading = std::async(std::launch::async, [this] {
    char Buf[4];
    DWORD Count = 0;
    OVERLAPPED Ovl{};
    COMSTAT Stat{};
    DWORD Errors = 0;
    return ClearCommError(Port, &Errors, &Stat) && ReadFile(Port, Buf, sizeof Buf, &Count, &Ovl) &&
           GetOverlappedResult(Port, &Ovl, &Count, false) && Count == 1;
  });
  // Release is set before the assertion, so the sender thread can finish and be joined even when
  // the read timed out.
  const bool ReadDone = Reading.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  Release.set_value();
  Sender.join();
  ASSERT_TRUE(ReadDone) << "the read waited for the write";
  EXPECT_TRUE(Reading.get());
}

TEST_F(CommHandleTest, QueueStateComesFromTheDevice) {
  FFake.Receive("1234");
  FFake.SetOutQueue(7);
  COMSTAT Stat{};
  // Starts at 99 so that the call is seen to clear it.
  DWORD Errors = 99;
  ASSERT_TRUE(ClearCommError(Port, &Errors, &Stat));
  EXPECT_EQ(Errors, 0u);
  EXPECT_EQ(Stat.cbInQue, 4u);
  EXPECT_EQ(Stat.cbOutQue, 7u);
}

TEST(CommHandle, ARefusedOpenKeepsTheOpenersError) {
  // The opener refuses by returning nullptr after recording an error and a context; CreateFileA
  // must pass both on.
  TOpenerGuard Opener([](const std::string&) -> std::unique_ptr<TCommDevice> {
    SetLastErrorWithContext(EACCES, "/dev/ttyUSB7");
    return nullptr;
  });
  EXPECT_EQ(CreateFileA("COM2", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, 0),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD{EACCES});
  EXPECT_EQ(GetLastErrorContext(), "/dev/ttyUSB7");
}

TEST(CommHandle, CallsOnAHandleThatIsNoPortFail) {
  // Both an event handle and handle 0 are refused as invalid handles.
  const HANDLE Event = CreateEventA(nullptr, true, false, nullptr);
  DCB Dcb{};
  EXPECT_FALSE(GetCommState(Event, &Dcb));
  EXPECT_EQ(GetLastError(), ErrorInvalidHandle);
  EXPECT_FALSE(PurgeComm(0, PURGE_RXCLEAR));
  EXPECT_EQ(GetLastError(), ErrorInvalidHandle);
  EXPECT_TRUE(CloseHandle(Event));
}

}  // namespace
