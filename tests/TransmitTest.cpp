// How the sender cuts its data into writes: as large as the transmit queue takes, except where
// the program switches RTS around each write or gates each byte on CTS.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "ComTest/CommTest.h"
#include "EndToEnd.h"
#include "Seams.h"
#include "TestUtil.h"
#include "platform/devices/CommDevice.h"

using namespace platform;

namespace {

/// A loop-back that records the size of every write.
struct TWrites {
  std::mutex Lock;
  std::vector<DWORD> Sizes;
  std::string Line;  // what was written and not read back yet
  std::string All;   // everything written
};

class TRecordingDevice : public TCommDevice {
public:
  explicit TRecordingDevice(std::shared_ptr<TWrites> W) : W(std::move(W)) {}
  bool GetLine(TLineSettings& Line) override {
    Line = TLineSettings{};
    Line.BaudRate = 115200;
    return true;
  }
  bool SetLine(const TLineSettings&) override { return true; }
  bool GetProperties(COMMPROP& Prop) override {
    Prop = COMMPROP{};
    Prop.dwCurrentTxQueue = Prop.dwCurrentRxQueue = 4096;
    return true;
  }
  bool GetStatus(COMSTAT& Stat) override {
    std::lock_guard<std::mutex> Guard(W->Lock);
    Stat = COMSTAT{0, DWORD(W->Line.size()), 0};
    return true;
  }
  bool Purge(DWORD) override { return true; }
  bool Escape(DWORD) override { return true; }
  bool Read(void* Buffer, DWORD Count, DWORD& Got) override {
    std::lock_guard<std::mutex> Guard(W->Lock);
    Got = static_cast<DWORD>(W->Line.copy(static_cast<char*>(Buffer), Count));
    W->Line.erase(0, Got);
    return true;
  }
  bool Write(const void* Buffer, DWORD Count, DWORD& Written) override {
    std::lock_guard<std::mutex> Guard(W->Lock);
    W->Sizes.push_back(Count);
    W->Line.append(static_cast<const char*>(Buffer), Count);
    W->All.append(static_cast<const char*>(Buffer), Count);
    Written = Count;
    return true;
  }
  bool SetEventMask(DWORD) override { return true; }
  bool WaitCtsChange() override { return true; }
  bool WaitInput(DWORD) override {
    Sleep(1);
    return true;
  }
  bool Drain() override { return true; }

private:
  std::shared_ptr<TWrites> W;
};

}  // namespace

TEST(Transmit, WritesAreAsLargeAsTheQueueUnlessTheirEdgesArePartOfTheTest) {
  struct TCase {
    const char* Name;
    std::vector<std::string> Args;
    std::vector<DWORD> Sizes;
    std::string Stream;
  };
  const TCase Cases[] = {
      {"fill", {"SEND=0x55", "COUNT=600", "ERR"}, {600}, std::string(600, 'U')},
      {"fill with RTS=FRC", {"SEND=0x55", "COUNT=600", "RTS=FRC", "ERR"}, {256, 256, 88},
       std::string(600, 'U')},
      // Whole periods: 16 of 255 bytes fill a write.
      {"range", {"SEND=0,254", "COUNT=10000", "ERR"}, {4080, 4080, 1840}, Bytes(0, 254, 40).substr(0, 10000)},
      {"range with RTS=FRC", {"SEND=0x41,0x4A", "COUNT=25", "RTS=FRC", "ERR"}, {10, 10, 5},
       "ABCDEFGHIJABCDEFGHIJABCDE"},
      {"fill with OCTS=FRC", {"SEND=0x55", "COUNT=5", "OCTS=FRC", "ERR"}, {1, 1, 1, 1, 1}, "UUUUU"},
  };
  for (const TCase& C : Cases) {
    auto W = std::make_shared<TWrites>();
    TOpenerGuard Opener([W](const std::string&) { return std::make_unique<TRecordingDevice>(W); });
    std::string Err;
    int Code = -1;
    {
      TFdCapture Capture(2);
      TCommTest Test(C.Args);
      Test.Execute();
      Code = Test.ExitCode();
      Err = Capture.Text();
    }
    EXPECT_EQ(Code, 0) << C.Name << "\n" << Err;
    EXPECT_EQ(W->Sizes, C.Sizes) << C.Name;
    EXPECT_EQ(W->All, C.Stream) << C.Name;
  }
}
