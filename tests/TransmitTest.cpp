// How the sender cuts its data into writes: as large as the transmit queue takes, except where
// the program switches RTS around each write or gates each byte on CTS.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ComTest/CommTest.h"
#include "EndToEnd.h"
#include "FakeDevice.h"
#include "Seams.h"
#include "TestUtil.h"
#include "platform/devices/CommDevice.h"

using namespace platform;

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
    TFakeDevice Fake;  // a loop-back that records the size of every write
    Fake.SetEcho(true);
    TLineSettings Found;
    Found.BaudRate = 115200;
    Fake.SetFoundLine(Found);
    TOpenerGuard Opener(Fake.Opener());
    std::string Err;
    int Code = -1;
    {
      TTextOutput Output;
      TCommTest Test(C.Args, Output, TTestWaits{10, 10});  // the fake's echo is at once
      Test.Execute();
      Code = Test.ExitCode();
      Err = Output.Text();
    }
    EXPECT_EQ(Code, 0) << C.Name << "\n" << Err;
    EXPECT_EQ(Fake.WriteSizes(), C.Sizes) << C.Name;
    EXPECT_EQ(Fake.Sent(), C.Stream) << C.Name;
  }
}
