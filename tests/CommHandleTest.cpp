// The port handle layer over a scripted device: outcomes kept for GetOverlappedResult, CTS
// waits, and a blocked write that must not hold up reads.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include "platform/Comm.h"
#include "Seams.h"
#include "platform/devices/CommDevice.h"

using namespace platform;

namespace {

/// What the scripted device does, shared with the test that outlives nothing of it.
struct TScript {
  std::string Input;       // handed out by reads
  DWORD WriteError = 0;    // a write fails with this when set
  DWORD CtsWaitError = 0;  // a CTS wait fails with this when set
  int CtsWaits = 0;
  std::promise<void> WriteEntered;  // set when a write starts, if BlockWrites
  std::shared_future<void> ReleaseWrites;
  bool BlockWrites = false;
};

class TScriptedDevice : public TCommDevice {
public:
  explicit TScriptedDevice(std::shared_ptr<TScript> S) : S(std::move(S)) {}
  bool GetLine(TLineSettings& Line) override {
    Line = TLineSettings{};
    return true;
  }
  bool SetLine(const TLineSettings&) override { return true; }
  bool GetProperties(COMMPROP& Prop) override {
    Prop = COMMPROP{};
    return true;
  }
  bool GetStatus(COMSTAT& Stat) override {
    Stat = COMSTAT{0, DWORD(S->Input.size()), 7};
    return true;
  }
  bool Purge(DWORD) override { return true; }
  bool Escape(DWORD) override { return true; }
  bool Read(void* Buffer, DWORD Count, DWORD& Got) override {
    Got = std::min<DWORD>(Count, S->Input.size());
    S->Input.copy(static_cast<char*>(Buffer), Got);
    S->Input.erase(0, Got);
    return true;
  }
  bool Write(const void*, DWORD Count, DWORD& Written) override {
    Written = 0;
    if (S->BlockWrites) {
      S->WriteEntered.set_value();
      S->ReleaseWrites.wait();
    }
    if (S->WriteError) {
      SetLastError(S->WriteError);
      return false;
    }
    Written = Count;
    return true;
  }
  bool SetEventMask(DWORD) override { return true; }
  bool WaitCtsChange() override {
    ++S->CtsWaits;
    if (S->CtsWaitError) SetLastError(S->CtsWaitError);
    return S->CtsWaitError == 0;
  }
  bool WaitInput(DWORD) override { return !S->Input.empty(); }
  bool Drain() override { return true; }

private:
  std::shared_ptr<TScript> S;
};

class CommHandleTest : public testing::Test {
protected:
  void SetUp() override {
    Port = CreateFileA("COM9", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, 0);
    ASSERT_NE(Port, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    if (Port != INVALID_HANDLE_VALUE) CloseHandle(Port);
  }

  std::shared_ptr<TScript> Script = std::make_shared<TScript>();
  TOpenerGuard FOpener{[S = Script](const std::string&) { return std::make_unique<TScriptedDevice>(S); }};
  HANDLE Port = INVALID_HANDLE_VALUE;
};

TEST_F(CommHandleTest, AFinishedTransferIsReportedAsOftenAsAsked) {
  Script->Input = "hello";
  OVERLAPPED ReadOvl{}, WriteOvl{};
  char Buf[16];
  DWORD Count = 0;
  ASSERT_TRUE(ReadFile(Port, Buf, sizeof Buf, &Count, &ReadOvl));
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
  Script->WriteError = EIO;
  OVERLAPPED Ovl{};
  DWORD Count = 9;
  EXPECT_FALSE(WriteFile(Port, "abc", 3, &Count, &Ovl));
  EXPECT_EQ(GetLastError(), DWORD{EIO});
  SetLastError(0);
  EXPECT_FALSE(GetOverlappedResult(Port, &Ovl, &Count, true));
  EXPECT_EQ(GetLastError(), DWORD{EIO});
  EXPECT_EQ(Count, 0u);
}

TEST_F(CommHandleTest, ACtsWaitNeedsTheMaskAndReportsThroughItsRecord) {
  OVERLAPPED Ovl{};
  DWORD Mask = 0, Count = 0;
  EXPECT_FALSE(WaitCommEvent(Port, &Mask, &Ovl));
  EXPECT_EQ(GetLastError(), ErrorInvalidParameter);
  EXPECT_EQ(Script->CtsWaits, 0);

  ASSERT_TRUE(SetCommMask(Port, EV_CTS));
  ASSERT_TRUE(WaitCommEvent(Port, &Mask, &Ovl));
  EXPECT_EQ(Mask, EV_CTS);
  EXPECT_TRUE(GetOverlappedResult(Port, &Ovl, &Count, true));
  EXPECT_EQ(Script->CtsWaits, 1);

  Script->CtsWaitError = EIO;
  EXPECT_FALSE(WaitCommEvent(Port, &Mask, &Ovl));
  EXPECT_FALSE(GetOverlappedResult(Port, &Ovl, &Count, true));
  EXPECT_EQ(GetLastError(), DWORD{EIO});
}

TEST_F(CommHandleTest, ABlockedWriteDoesNotHoldUpReads) {
  std::promise<void> Release;
  Script->ReleaseWrites = Release.get_future().share();
  Script->BlockWrites = true;
  Script->Input = "x";
  auto Entered = Script->WriteEntered.get_future();
  std::thread Sender([this] {
    DWORD Count = 0;
    OVERLAPPED Ovl{};
    WriteFile(Port, "abc", 3, &Count, &Ovl);
  });
  Entered.wait();
  auto Reading = std::async(std::launch::async, [this] {
    char Buf[4];
    DWORD Count = 0;
    OVERLAPPED Ovl{};
    COMSTAT Stat{};
    DWORD Errors = 0;
    return ClearCommError(Port, &Errors, &Stat) && ReadFile(Port, Buf, sizeof Buf, &Count, &Ovl) &&
           GetOverlappedResult(Port, &Ovl, &Count, false) && Count == 1;
  });
  const bool ReadDone = Reading.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  Release.set_value();
  Sender.join();
  ASSERT_TRUE(ReadDone) << "the read waited for the write";
  EXPECT_TRUE(Reading.get());
}

TEST_F(CommHandleTest, QueueStateComesFromTheDevice) {
  Script->Input = "1234";
  COMSTAT Stat{};
  DWORD Errors = 99;
  ASSERT_TRUE(ClearCommError(Port, &Errors, &Stat));
  EXPECT_EQ(Errors, 0u);
  EXPECT_EQ(Stat.cbInQue, 4u);
  EXPECT_EQ(Stat.cbOutQue, 7u);
}

TEST(CommHandle, ARefusedOpenKeepsTheOpenersError) {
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
  const HANDLE Event = CreateEventA(nullptr, true, false, nullptr);
  DCB Dcb{};
  EXPECT_FALSE(GetCommState(Event, &Dcb));
  EXPECT_EQ(GetLastError(), ErrorInvalidHandle);
  EXPECT_FALSE(PurgeComm(0, PURGE_RXCLEAR));
  EXPECT_EQ(GetLastError(), ErrorInvalidHandle);
  EXPECT_TRUE(CloseHandle(Event));
}

}  // namespace
