// A test run inside the suite's process on a fake device: how the sender cuts its data into
// writes, and what each test writes to its own output.
#include <gtest/gtest.h>

#include <cerrno>
#include <exception>
#include <string>
#include <thread>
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
      // A run ends once the fake's echo is all back: the grace is for a loaded host only.
      TCommTest Test(C.Args, Output);
      Test.Execute();
      Code = Test.ExitCode();
      Err = Output.Text();
    }
    EXPECT_EQ(Code, 0) << C.Name << "\n" << Err;
    EXPECT_EQ(Fake.WriteSizes(), C.Sizes) << C.Name;
    EXPECT_EQ(Fake.Sent(), C.Stream) << C.Name;
  }
}

// DTR=FRC lowers DTR on the receiver's thread: a device that fails it there (it said it has
// the line) ends the test, after the report, with the device's error.
TEST(Transmit, AReceiverErrorEndsTheTestAfterTheReport) {
  TFakeDevice Fake;
  Fake.Fail(fcEscape, EIO);
  TOpenerGuard Opener(Fake.Opener());
  TTextOutput Output;
  std::string Raised;
  {
    TCommTest Test({"BAUD=115200", "DTR=FRC", "READ="}, Output, TTestWaits{10, 10});
    try {
      Test.Execute();
    } catch (const Exception& E) {
      Raised = E.Message;
    }
  }
  EXPECT_EQ(Fake.Log({fcEscape}), std::vector<std::string>{"Escape CLRDTR failed"});
  EXPECT_TRUE(EndsWith(Output.Text(), "\r\nBYTES SEND=\t0\r\nBYTES READ=\t0\r\n")) << Output.Text();
  EXPECT_EQ(Raised.rfind("System Error.  Code: " + std::to_string(EIO) + ".", 0), 0u) << Raised;
}

// Two tests in one process, at once, each on its own port: each output holds its own
// announcement and report, and nothing of the other's.
TEST(Transmit, TestsInOneProcessEachWriteToTheirOwnOutput) {
  struct TCase {
    std::vector<std::string> Args;
    std::string Announced, Report, Stream;
  };
  const TCase Cases[2] = {
      {{"TEST=Fill", "SEND=0x55", "COUNT=600", "ERR"}, "Performing Fill test on COM2\r\n",
       "\r\nBYTES SEND=\t600\r\nBYTES READ=\t600\r\nBYTES WRONG=\t0\r\n", std::string(600, 'U')},
      {{"TEST=Range", "SEND=0x41,0x4A", "COUNT=25", "ERR"}, "Performing Range test on COM3\r\n",
       "\r\nBYTES SEND=\t25\r\nBYTES READ=\t25\r\nBYTES WRONG=\t0\r\n", "ABCDEFGHIJABCDEFGHIJABCDE"},
  };
  TTempDir Dir;
  TCatalogueGuard Catalogue(Dir.WriteFile(
      "cat.ini", "[Fill]\nNAME=Fill\nCFG=P2\n[Range]\nNAME=Range\nCFG=P3\n"
                 "[P2]\nCFG=COM2: BAUD=9600\n[P3]\nCFG=COM3: BAUD=19200\n"));
  TFakeDevice Fakes[2];
  for (TFakeDevice& Fake : Fakes) {
    Fake.SetEcho(true);
    TLineSettings Found;
    Found.BaudRate = 115200;
    Fake.SetFoundLine(Found);
  }
  TOpenerGuard Opener([&Fakes](const std::string& Port) {
    return Fakes[Port.find("COM3") != std::string::npos ? 1 : 0].Open();
  });
  TTextOutput Outputs[2];
  int Codes[2] = {-1, -1};
  {
    std::vector<std::thread> Threads;
    for (int K = 0; K < 2; ++K)
      Threads.emplace_back([&, K] {
        try {  // raised on a thread of its own, it would end the suite
          TCommTest Test(Cases[K].Args, Outputs[K]);
          Test.Execute();
          Codes[K] = Test.ExitCode();
        } catch (const std::exception& E) {
          Outputs[K].Write(std::string("raised: ") + E.what());
        }
      });
    for (std::thread& T : Threads) T.join();
  }
  for (int K = 0; K < 2; ++K) {
    const TCase& C = Cases[K];
    const TCase& Other = Cases[1 - K];
    const std::string Text = Outputs[K].Text();
    EXPECT_EQ(Codes[K], 0) << Text;
    EXPECT_EQ(Text.rfind(C.Announced, 0), 0u) << Text;
    EXPECT_EQ(Text.find("Performing ", 1), std::string::npos) << "one announcement\n" << Text;
    EXPECT_NE(Text.find(C.Report), std::string::npos) << Text;
    EXPECT_EQ(Text.find(Other.Announced), std::string::npos) << Text;
    EXPECT_EQ(Text.find(Other.Report), std::string::npos) << Text;
    EXPECT_EQ(Fakes[K].Sent(), C.Stream);
  }
}
