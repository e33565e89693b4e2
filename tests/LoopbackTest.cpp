// The simulated loop-back plug, driven on a fake clock: each test sets the time and looks at
// what has come back, so timelines are checked to the nanosecond without sleeping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <thread>

#include "LoopbackHelpers.h"
#include "Seams.h"
#include "platform/devices/LoopbackDevice.h"

using namespace platform;
using namespace std::chrono_literals;

namespace {

// 9600 8N1, the plug's default frame.
constexpr double ByteNs9600 = 1041666.667;

TSimTime Ns(double Value) { return TSimTime(static_cast<std::int64_t>(std::llround(Value))); }

// Expects T to be Expected within a few nanoseconds of rounding.
void ExpectNear(TSimTime T, double ExpectedNs) {
  EXPECT_NEAR(static_cast<double>(T.count()), ExpectedNs, 3.0);
}

class LoopbackTest : public ::testing::Test {
protected:
  std::unique_ptr<TLoopbackDevice> Plug(const std::string& Options = "") {
    TLoopbackOptions Parsed;
    std::string Bad;
    EXPECT_TRUE(ParseLoopbackOptions(Options, Parsed, Bad)) << Bad;
    return std::make_unique<TLoopbackDevice>(Parsed, Clock);
  }
  void At(TSimTime T) { Clock->Set(T); }
  TSimTime Now() { return Clock->Now(); }

  std::shared_ptr<TFakeClock> Clock = std::make_shared<TFakeClock>();
};

// --- line timing ---

struct TFrameCase {
  const char* Name;
  DWORD Baud;
  BYTE Data, Parity, Stop;
  double ByteUs;  // worked out by hand: (1 + data + parity + stop bits) / baud
};

class LoopbackTimingTest : public LoopbackTest, public ::testing::WithParamInterface<TFrameCase> {};

TEST_P(LoopbackTimingTest, EachByteArrivesWhenItsLastBitHas) {
  const TFrameCase& C = GetParam();
  auto Device = Plug();
  SetFrame(*Device, C.Baud, C.Data, C.Parity, C.Stop);
  const double ByteNs = C.ByteUs * 1000;
  ExpectNear(Device->ByteTime(), ByteNs);

  At(1ms);
  Send(*Device, Ramp(5));
  for (int K = 1; K <= 5; ++K) {
    SCOPED_TRACE(K);
    const double End = 1e6 + K * ByteNs;
    At(Ns(End - 5));
    EXPECT_EQ(Device->ReceiveQueue().size(), std::size_t(K - 1));
    At(Ns(End + 5));
    EXPECT_EQ(Device->ReceiveQueue().size(), std::size_t(K));
  }
  EXPECT_EQ(Device->ReceiveQueue(), Ramp(5));
}

INSTANTIATE_TEST_SUITE_P(
    LoopbackFrames, LoopbackTimingTest,
    ::testing::Values(TFrameCase{"B9600_8N1", 9600, 8, NOPARITY, ONESTOPBIT, 1041.666667},
                      TFrameCase{"B9600_7E2", 9600, 7, EVENPARITY, TWOSTOPBITS, 1145.833333},
                      TFrameCase{"B110_5N15", 110, 5, NOPARITY, ONE5STOPBITS, 68181.818182},
                      TFrameCase{"B300_8S15", 300, 8, SPACEPARITY, ONE5STOPBITS, 38333.333333},
                      TFrameCase{"B19200_6M2", 19200, 6, MARKPARITY, TWOSTOPBITS, 520.833333},
                      TFrameCase{"B115200_8O1", 115200, 8, ODDPARITY, ONESTOPBIT, 95.486111},
                      TFrameCase{"B3000000_8N1", 3000000, 8, NOPARITY, ONESTOPBIT, 3.333333}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(LoopbackTest, ALongRunDoesNotDriftByRounding) {
  // 3.333... us per byte: rounding each byte to whole nanoseconds would be 10 us early here.
  auto Device = Plug("queue=65536");
  SetFrame(*Device, 3000000, 8, NOPARITY, ONESTOPBIT);
  Send(*Device, std::vector<BYTE>(30000, 0x55));
  At(100ms - 1ns);
  EXPECT_EQ(Device->ReceiveQueue().size(), 29999u);
  At(100ms);
  EXPECT_EQ(Device->ReceiveQueue().size(), 30000u);
}

TEST_F(LoopbackTest, AByteWrittenToAnIdleLineStartsWhenWritten) {
  auto Device = Plug();
  Send(*Device, {1});
  At(10ms);
  EXPECT_EQ(Device->ReceiveQueue().size(), 1u);
  Send(*Device, {2});
  At(10ms + Ns(ByteNs9600) - 2ns);
  EXPECT_EQ(Device->ReceiveQueue().size(), 1u);
  ASSERT_TRUE(Device->Drain());
  ExpectNear(Now(), 10e6 + ByteNs9600);
}

TEST_F(LoopbackTest, NoDelayBringsEverythingBackAtOnce) {
  auto Device = Plug("nodelay");
  Send(*Device, Ramp(1000));
  ASSERT_TRUE(Device->Drain());
  EXPECT_EQ(Now(), 0ns);
  EXPECT_EQ(ReadAll(*Device), Ramp(1000));

}

// Without line timing nothing paces the sender: the plug holds it while the receive queue is
// full, as a pty does, unless asked to overrun as a UART would. A dead line takes everything.
TEST_F(LoopbackTest, WithoutLineTimingAFullReceiveQueueHoldsTheWriterUnlessItOverruns) {
  const struct {
    const char* Options;
    std::vector<BYTE> Received;  // before anything is read
    std::vector<BYTE> Waiting;   // in the transmit queue
    std::uint64_t Overruns, Lost;
  } Cases[] = {
      {"nodelay,queue=16", Ramp(16), Ramp(16, 16), 0, 0},
      {"nodelay,queue=16,overrun", Ramp(16), {}, 84, 0},
      {"nodelay,queue=16,dead", {}, {}, 0, 100},
      {"nodelay,queue=16,dead,overrun", {}, {}, 0, 100},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Options);
    auto Device = Plug(C.Options);
    const auto Sent = Ramp(100);
    DWORD Written = 0;
    bool Ok = false;
    std::thread Writer([&] { Ok = Device->Write(Sent.data(), 100, Written); });
    // Either the write is done, or it waits for the reader, with nothing left to happen.
    while (Device->TransmitQueue() != C.Waiting || Device->ReceiveQueue() != C.Received ||
           Device->Overruns() != C.Overruns || Device->Lost() != C.Lost)
      std::this_thread::yield();
    EXPECT_EQ(Now(), 0ns);
    EXPECT_EQ(Device->Overruns(), C.Overruns);
    EXPECT_EQ(Device->Lost(), C.Lost);
    ASSERT_TRUE(Device->Drain());  // what waits for the reader counts as sent, as on a pty
    std::vector<BYTE> All;
    while (All.size() < 100 && !(All.size() == C.Received.size() && C.Waiting.empty())) {
      const auto Got = ReadAll(*Device);
      All.insert(All.end(), Got.begin(), Got.end());
    }
    Writer.join();
    EXPECT_TRUE(Ok);
    EXPECT_EQ(Written, 100u);
    EXPECT_EQ(All, C.Waiting.empty() ? C.Received : Sent);
    EXPECT_EQ(Device->Overruns(), C.Overruns);
  }
}

// The writer held for room is woken by whatever makes room or ends it; it never waits on a
// receiver that is gone.
TEST_F(LoopbackTest, AWriterHeldForRoomIsWokenByAReadAPurgeOrTheClose) {
  // 24 bytes into queues of 8: 0-7 received, 8-15 waiting, 16-23 still to be taken.
  const struct {
    const char* Name;
    std::function<void(TLoopbackDevice&)> Wake;
    bool Ok;
    DWORD Written;
    std::vector<BYTE> Received, Waiting;  // once the writer has returned
  } Cases[] = {
      {"a read", [](TLoopbackDevice& D) { BYTE B[8]; DWORD Got; D.Read(B, 8, Got); }, true, 24,
       Ramp(8, 8), Ramp(8, 16)},
      {"PURGE_RXCLEAR", [](TLoopbackDevice& D) { D.Purge(PURGE_RXCLEAR); }, true, 24, Ramp(8, 8),
       Ramp(8, 16)},
      {"PURGE_RXABORT", [](TLoopbackDevice& D) { D.Purge(PURGE_RXABORT); }, true, 24, Ramp(8, 8),
       Ramp(8, 16)},
      {"PURGE_TXCLEAR", [](TLoopbackDevice& D) { D.Purge(PURGE_TXCLEAR); }, true, 24, Ramp(8),
       Ramp(8, 16)},
      {"PURGE_TXABORT", [](TLoopbackDevice& D) { D.Purge(PURGE_TXABORT); }, false, 16, Ramp(8), {}},
      {"the close", [](TLoopbackDevice& D) { D.Close(); }, false, 16, Ramp(8), Ramp(8, 8)},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    auto Device = Plug("nodelay,queue=8");
    const auto Sent = Ramp(24);
    DWORD Written = 0, Error = 0;
    bool Ok = !C.Ok;
    std::thread Writer([&] {
      Ok = Device->Write(Sent.data(), 24, Written);
      Error = Ok ? 0 : GetLastError();
    });
    while (Clock->BlockedWaiters() == 0) std::this_thread::yield();
    C.Wake(*Device);
    Writer.join();
    EXPECT_EQ(Ok, C.Ok);
    EXPECT_EQ(Error, C.Ok ? 0 : ErrorOperationAborted);
    EXPECT_EQ(Written, C.Written);
    EXPECT_EQ(Device->ReceiveQueue(), C.Received);
    EXPECT_EQ(Device->TransmitQueue(), C.Waiting);
    EXPECT_EQ(Device->Overruns(), 0u);
  }
}

// A CTS wait, which has no time-out either, ends with the close as a write does.
TEST_F(LoopbackTest, TheCloseEndsACtsWait) {
  auto Device = Plug("nodelay");
  ASSERT_TRUE(Device->SetEventMask(EV_CTS));
  bool Ok = true;
  DWORD Error = 0;
  std::thread Waiter([&] {
    Ok = Device->WaitCtsChange();
    Error = GetLastError();
  });
  while (Clock->BlockedWaiters() == 0) std::this_thread::yield();
  Device->Close();
  Waiter.join();
  EXPECT_FALSE(Ok);
  EXPECT_EQ(Error, ErrorOperationAborted);
}

TEST_F(LoopbackTest, AWriteBlocksUntilItsBytesFitTheTransmitQueueAndOverflowLosesBytes) {
  auto Device = Plug("queue=16");
  Send(*Device, Ramp(40));
  // 16 queued and one on the line at once; each byte leaving the line makes room for one more.
  ExpectNear(Now(), 23 * ByteNs9600);
  COMSTAT Stat;
  ASSERT_TRUE(Device->GetStatus(Stat));
  EXPECT_EQ(Stat.cbOutQue, 16u);
  ASSERT_TRUE(Device->Drain());
  ExpectNear(Now(), 40 * ByteNs9600);
  EXPECT_EQ(Device->ReceiveQueue(), Ramp(16));
  EXPECT_EQ(Device->Overruns(), 24u);
}

TEST_F(LoopbackTest, RatePacesTheLineAtItsOwnRateWhateverIsSet) {
  // A driver that runs another rate than the one it reports: only a measurement finds it out.
  auto Device = Plug("rate=100000");
  SetFrame(*Device, 115200, 8, NOPARITY, ONESTOPBIT);
  TLineSettings Line;
  ASSERT_TRUE(Device->GetLine(Line));
  EXPECT_EQ(Line.BaudRate, 115200u);
  ExpectNear(Device->ByteTime(), 100000);  // 10 bits at 100000 baud
  Send(*Device, Ramp(3));
  for (int K = 1; K <= 3; ++K) {
    SCOPED_TRACE(K);
    At(Ns(K * 100000.0 - 5));
    EXPECT_EQ(Device->ReceiveQueue().size(), std::size_t(K - 1));
    At(Ns(K * 100000.0 + 5));
    EXPECT_EQ(Device->ReceiveQueue().size(), std::size_t(K));
  }
  // The frame still counts: 7E2 is 11 bits.
  SetFrame(*Device, 9600, 7, EVENPARITY, TWOSTOPBITS);
  ExpectNear(Device->ByteTime(), 110000);
  At(1ms);
  Send(*Device, Ramp(2));
  ASSERT_TRUE(Device->Drain());
  ExpectNear(Now(), 1e6 + 2 * 110000);
}

// --- faults ---

TEST_F(LoopbackTest, InjectedFaultsHitTheChosenBytes) {
  auto Except = [](std::vector<BYTE> Bytes, std::initializer_list<int> Gone) {
    for (auto It = Gone.end(); It != Gone.begin();) Bytes.erase(Bytes.begin() + *--It);
    return Bytes;
  };
  auto Flipped = [](std::vector<BYTE> Bytes, int Pos) {
    Bytes[Pos] = static_cast<BYTE>(~Bytes[Pos]);
    return Bytes;
  };
  // N bytes ahead of the one at Pos, each its inverse.
  auto Added = [](std::vector<BYTE> Bytes, int Pos, int N) {
    Bytes.insert(Bytes.begin() + Pos, static_cast<std::size_t>(N), static_cast<BYTE>(~Bytes[Pos]));
    return Bytes;
  };
  const std::vector<BYTE> Sent = Ramp(12, 0x30);
  const struct {
    const char* Options;
    std::vector<BYTE> Expected;
    std::size_t Added = 0;
  } Cases[] = {
      {"", Sent},
      {"lose=3", Except(Sent, {3})},
      {"lose=0", Except(Sent, {0})},
      {"lose=2+3", Except(Sent, {2, 3, 4})},
      {"lose=1,lose=7+2", Except(Sent, {1, 7, 8})},
      {"lose=9+100", Except(Sent, {9, 10, 11})},
      {"lose=12", Sent},
      {"flip=4", Flipped(Sent, 4)},
      {"flip=4,flip=11", Flipped(Flipped(Sent, 4), 11)},
      {"flip=5,lose=5", Except(Sent, {5})},
      {"add=0", Added(Sent, 0, 1), 1},
      {"add=4+3", Added(Sent, 4, 3), 3},
      {"add=4+2,lose=4", Except(Added(Sent, 4, 2), {6}), 2},
      {"add=11+1,add=2+2", Added(Added(Sent, 11, 1), 2, 2), 3},
      {"add=12+5", Sent},
      {"dead", {}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Options);
    auto Device = Plug(C.Options);
    Send(*Device, Sent);
    ASSERT_TRUE(Device->Drain());
    EXPECT_EQ(ReadAll(*Device), C.Expected);
    EXPECT_EQ(Device->Lost(), Sent.size() + C.Added - C.Expected.size());
  }
}

TEST_F(LoopbackTest, PurgedBytesKeepTheirPlacesInTheCount) {
  auto Device = Plug("lose=7");
  Send(*Device, Ramp(5, 0));
  At(Ns(2.5 * ByteNs9600));
  ASSERT_TRUE(Device->Purge(PURGE_TXCLEAR));  // drops bytes 3 and 4; byte 2 is on the line
  Send(*Device, Ramp(5, 10));                 // bytes 5 to 9: byte 7 is 12
  ASSERT_TRUE(Device->Drain());
  EXPECT_EQ(ReadAll(*Device), (std::vector<BYTE>{0, 1, 2, 10, 11, 13, 14}));
}

TEST_F(LoopbackTest, RandomFaultsRepeatWithTheSeed) {
  const std::vector<BYTE> Sent = Ramp(2000);
  auto Run = [&](const std::string& Options, bool Timed) {
    auto Device = Plug(Options + (Timed ? "" : ",nodelay"));
    Send(*Device, Sent);
    EXPECT_TRUE(Device->Drain());
    return ReadAll(*Device);
  };
  const struct {
    const char* Options;
    double Dropped;    // expected share of bytes lost, or -1 where drops and changes mix
    double Corrupted;  // expected share of bytes changed
  } Cases[] = {
      {"drop=0.3,seed=7", 0.3, 0},
      {"corrupt=0.3,seed=7", 0, 0.3},
      {"drop=1,seed=7", 1, 0},
      {"corrupt=1,seed=7", 0, 1},
      {"drop=0.2,corrupt=0.2,seed=42", -1, -1},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Options);
    const auto First = Run(C.Options, false);
    EXPECT_EQ(Run(C.Options, false), First);
    EXPECT_EQ(Run(C.Options, true), First) << "the faults must not depend on the timing";
    if (C.Dropped < 1) {
      EXPECT_NE(Run(std::string(C.Options) + ",seed=8", false), First);
    }
    if (C.Dropped < 0) continue;
    EXPECT_NEAR(1 - double(First.size()) / Sent.size(), C.Dropped, 0.05);
    if (C.Dropped == 0) {
      ASSERT_EQ(First.size(), Sent.size());
      std::size_t Changed = 0;
      for (std::size_t I = 0; I < Sent.size(); ++I) Changed += First[I] != Sent[I];
      EXPECT_NEAR(double(Changed) / Sent.size(), C.Corrupted, 0.05);
    }
  }
}

// --- line errors ---

TEST_F(LoopbackTest, LineErrorsCountTheMarkedBytesReceivedAndEachByteOverflowed) {
  const std::vector<BYTE> Sent = Ramp(12, 0x30);
  auto Flipped = [](std::vector<BYTE> Bytes, int Pos) {
    Bytes[Pos] = static_cast<BYTE>(~Bytes[Pos]);
    return Bytes;
  };
  const std::vector<BYTE> FirstEight(Sent.begin(), Sent.begin() + 8);
  std::vector<BYTE> WithoutFive = Sent;
  WithoutFive.erase(WithoutFive.begin() + 5);
  const struct {
    const char* Options;
    std::vector<BYTE> Expected;
    std::uint64_t Frame, Parity, Overrun;
  } Cases[] = {
      {"", Sent, 0, 0, 0},
      {"frame=3", Sent, 1, 0, 0},
      {"parity=0,parity=11", Sent, 0, 2, 0},
      {"frame=2,parity=2,frame=2", Sent, 1, 1, 0},
      {"frame=12,parity=100", Sent, 0, 0, 0},         // never written
      {"frame=5,lose=5", WithoutFive, 0, 0, 0},       // never received
      {"flip=4,parity=4", Flipped(Sent, 4), 0, 1, 0},
      // Bytes 8 to 11 find the receive queue full: each is an overrun, and byte 9 is not received.
      {"nodelay,queue=8,overrun,frame=3,frame=9", FirstEight, 1, 0, 4},
      // Without the overrun they wait for room, and come back once the first are read; byte 9
      // is not yet received when the errors are counted.
      {"nodelay,queue=8,frame=3,frame=9", Sent, 1, 0, 0},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Options);
    auto Device = Plug(C.Options);
    Send(*Device, Sent);
    ASSERT_TRUE(Device->Drain());
    TLineErrorCounts Counts;
    ASSERT_TRUE(Device->GetLineErrors(Counts));
    EXPECT_EQ(ReadAll(*Device), C.Expected);
    EXPECT_EQ(Counts.Frame, C.Frame);
    EXPECT_EQ(Counts.Parity, C.Parity);
    EXPECT_EQ(Counts.Overrun, C.Overrun);
    EXPECT_EQ(Counts.BufferOverrun, 0u);
    EXPECT_EQ(Counts.Break, 0u);
  }
}

TEST_F(LoopbackTest, AMarkedByteIsCountedWhenItIsReceived) {
  auto Device = Plug("frame=1");
  Send(*Device, Ramp(3));
  TLineErrorCounts Counts;
  At(Ns(2 * ByteNs9600 - 5));
  ASSERT_TRUE(Device->GetLineErrors(Counts));
  EXPECT_EQ(Counts.Frame, 0u);
  At(Ns(2 * ByteNs9600 + 5));
  ASSERT_TRUE(Device->GetLineErrors(Counts));
  EXPECT_EQ(Counts.Frame, 1u);
}

TEST_F(LoopbackTest, TheOverflowOfAQueueFilledOnTheLineIsCountedPerByte) {
  auto Device = Plug("queue=16");
  Send(*Device, Ramp(40));
  ASSERT_TRUE(Device->Drain());
  TLineErrorCounts Counts;
  ASSERT_TRUE(Device->GetLineErrors(Counts));
  EXPECT_EQ(Counts.Overrun, 24u);
  // Reading makes room; what was lost stays counted.
  EXPECT_EQ(ReadAll(*Device), Ramp(16));
  Send(*Device, Ramp(4));
  ASSERT_TRUE(Device->Drain());
  ASSERT_TRUE(Device->GetLineErrors(Counts));
  EXPECT_EQ(Counts.Overrun, 24u);
}

// A break holds the line at space between two bytes: the first leaves whole, the second waits
// for its end, and the receiver sees it as a UART shows it.
TEST_F(LoopbackTest, ABreakArrivesAtItsEndAsAUartShowsIt) {
  const double Frame = ByteNs9600;
  const struct {
    const char* Options;
    bool Ignored;         // the receiver keeps breaks out of the data
    double HeldNs;        // the break's length, from the end of the byte before it
    std::vector<BYTE> Received;
    std::uint64_t Breaks;
  } Cases[] = {
      {"", false, 10e6, {0x41, 0, 0x42}, 1},
      {"", true, 10e6, {0x41, 0x42}, 1},
      {"", false, Frame - 100, {0x41, 0x42}, 0},  // shorter than a frame: no break
      {"", false, Frame, {0x41, 0, 0x42}, 1},
      {"nobreak", false, 10e6, {0x41, 0x42}, 0},
      {"dead", false, 10e6, {}, 0},
      {"delay=20000", false, 10e6, {0x41, 0, 0x42}, 1},  // after the byte ahead, before the next
      {"nodelay", false, 0, {0x41, 0, 0x42}, 1},  // no frame to measure it by
      {"nodelay", true, 0, {0x41, 0x42}, 1},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::string(C.Options) + (C.Ignored ? " ignored" : ""));
    Clock->Set(TSimTime(0));
    auto Device = Plug(C.Options);
    const bool Timed = std::string(C.Options).find("nodelay") == std::string::npos;
    ASSERT_TRUE(Device->SetBreakIgnored(C.Ignored));
    Send(*Device, {0x41});
    ASSERT_TRUE(Device->SetBreak(true));
    Send(*Device, {0x42});
    At(Ns((Timed ? Frame : 0) + C.HeldNs));
    EXPECT_EQ(Device->TransmitQueue(), std::vector<BYTE>{0x42});  // held by the break
    ASSERT_TRUE(Device->SetBreak(false));
    ASSERT_TRUE(Device->Drain());
    At(Now() + 1s);
    EXPECT_EQ(ReadAll(*Device), C.Received);
    TLineErrorCounts Counts;
    ASSERT_TRUE(Device->GetLineErrors(Counts));
    EXPECT_EQ(Counts.Break, C.Breaks);
    EXPECT_EQ(Counts.Frame + Counts.Parity + Counts.Overrun, 0u);
  }
}

TEST_F(LoopbackTest, ABreakOnACableReachesTheOtherEnd) {
  auto Ends = OpenLoopbackCable(TLoopbackOptions{}, TLoopbackOptions{}, Clock);
  ASSERT_TRUE(Ends.A->SetBreak(true));
  At(10ms);
  ASSERT_TRUE(Ends.A->SetBreak(false));
  At(20ms);
  TLineErrorCounts A, B;
  ASSERT_TRUE(Ends.A->GetLineErrors(A));
  ASSERT_TRUE(Ends.B->GetLineErrors(B));
  EXPECT_EQ(A.Break, 0u);
  EXPECT_EQ(B.Break, 1u);
  EXPECT_EQ(ReadAll(*Ends.B), std::vector<BYTE>{0});
}

TEST(LoopbackLineErrors, ReachThePortHandle) {
  const HANDLE Port = [] {
    TOpenerGuard Opener([](const std::string&) {
      std::string Bad;
      return OpenLoopbackDevice("nodelay,parity=1", Bad);
    });
    return CreateFileA("COM9", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, 0);
  }();
  ASSERT_NE(Port, INVALID_HANDLE_VALUE);
  DWORD Written = 0;
  ASSERT_TRUE(WriteFile(Port, "abc", 3, &Written, nullptr));
  TLineErrorCounts Counts;
  ASSERT_TRUE(GetCommLineErrors(Port, &Counts));
  EXPECT_EQ(Counts.Parity, 1u);
  EXPECT_FALSE(GetCommLineErrors(Port, nullptr));
  EXPECT_EQ(GetLastError(), ErrorInvalidParameter);
  CloseHandle(Port);
  EXPECT_FALSE(GetCommLineErrors(Port, &Counts));
  EXPECT_EQ(GetLastError(), ErrorInvalidHandle);
}

// --- modem lines ---

TEST_F(LoopbackTest, ThePlugWiresRtsToCtsAndDtrToDsrAndDcd) {
  const struct {
    const char* Name;
    BYTE DtrControl, RtsControl;
    std::vector<DWORD> Escapes;
    bool Rts, Dtr;
  } Cases[] = {
      {"enabled", DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, {}, true, true},
      {"disabled", DTR_CONTROL_DISABLE, RTS_CONTROL_DISABLE, {}, false, false},
      {"rts cleared", DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, {CLRRTS}, false, true},
      {"dtr cleared", DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, {CLRDTR}, true, false},
      {"set by hand", DTR_CONTROL_DISABLE, RTS_CONTROL_DISABLE, {SETRTS, SETDTR}, true, true},
      {"cleared and set", DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, {CLRRTS, SETRTS, CLRDTR, SETDTR}, true, true},
      {"rts handshake, room", DTR_CONTROL_ENABLE, RTS_CONTROL_HANDSHAKE, {}, true, true},
      {"rts toggle, nothing to send", DTR_CONTROL_ENABLE, RTS_CONTROL_TOGGLE, {}, false, true},
      {"dtr handshake, room", DTR_CONTROL_HANDSHAKE, RTS_CONTROL_DISABLE, {}, false, true},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    auto Device = Plug();
    SetLines(*Device, Lines(C.DtrControl, C.RtsControl));
    for (DWORD Func : C.Escapes) ASSERT_TRUE(Device->Escape(Func));
    EXPECT_EQ(Device->Rts(), C.Rts);
    EXPECT_EQ(Device->Cts(), C.Rts);
    EXPECT_EQ(Device->Dtr(), C.Dtr);
    EXPECT_EQ(Device->Dsr(), C.Dtr);
    EXPECT_EQ(Device->Dcd(), C.Dtr);
  }
}

TEST_F(LoopbackTest, EscapeRefusesLinesTheDeviceDrivesItself) {
  const struct {
    BYTE DtrControl, RtsControl;
    DWORD Func;
  } Cases[] = {
      {DTR_CONTROL_ENABLE, RTS_CONTROL_HANDSHAKE, CLRRTS},
      {DTR_CONTROL_ENABLE, RTS_CONTROL_TOGGLE, SETRTS},
      {DTR_CONTROL_HANDSHAKE, RTS_CONTROL_ENABLE, CLRDTR},
      {DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, 99},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Func);
    auto Device = Plug();
    SetLines(*Device, Lines(C.DtrControl, C.RtsControl));
    const bool Rts = Device->Rts(), Dtr = Device->Dtr();
    SetLastError(0);
    EXPECT_FALSE(Device->Escape(C.Func));
    EXPECT_EQ(GetLastError(), ErrorInvalidParameter);
    EXPECT_EQ(Device->Rts(), Rts);
    EXPECT_EQ(Device->Dtr(), Dtr);
  }
}

TEST_F(LoopbackTest, FlowControlHoldsTransmissionBetweenBytesWhileItsLineIsLow) {
  const struct {
    const char* Name;
    DWORD Flow;
    DWORD Lower, Raise;
    DWORD HoldFlag;
  } Cases[] = {
      {"CTS", fOutxCtsFlow, CLRRTS, SETRTS, 0x01},
      {"DSR", fOutxDsrFlow, CLRDTR, SETDTR, 0x02},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    At(0ns);
    auto Device = Plug();
    SetLines(*Device, Lines(DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, C.Flow));
    Send(*Device, Ramp(3));
    At(Ns(0.5 * ByteNs9600));
    ASSERT_TRUE(Device->Escape(C.Lower));  // the byte on the line still goes out whole
    At(10ms);
    EXPECT_EQ(Device->ReceiveQueue(), Ramp(1));
    COMSTAT Stat;
    ASSERT_TRUE(Device->GetStatus(Stat));
    EXPECT_EQ(Stat.cbOutQue, 2u);
    EXPECT_EQ(Stat.Flags, C.HoldFlag);
    ASSERT_TRUE(Device->Escape(C.Raise));
    ASSERT_TRUE(Device->Drain());
    ExpectNear(Now(), 10e6 + 2 * ByteNs9600);
    EXPECT_EQ(Device->ReceiveQueue(), Ramp(3));
  }
}

TEST_F(LoopbackTest, RtsHandshakeWithCtsFlowNeverOverflowsTheReceiveQueue) {
  auto Device = Plug("queue=4");
  SetLines(*Device, Lines(DTR_CONTROL_ENABLE, RTS_CONTROL_HANDSHAKE, fOutxCtsFlow));
  Send(*Device, Ramp(8));
  At(1s);
  EXPECT_EQ(Device->ReceiveQueue(), Ramp(4));
  EXPECT_EQ(Device->TransmitQueue(), Ramp(4, 4));
  EXPECT_FALSE(Device->Rts());
  BYTE Two[2];
  DWORD Got;
  ASSERT_TRUE(Device->Read(Two, 2, Got));
  ASSERT_EQ(Got, 2u);
  EXPECT_TRUE(Device->Rts());
  At(2s);
  EXPECT_EQ(Device->ReceiveQueue(), Ramp(4, 2));
  EXPECT_EQ(Device->TransmitQueue(), Ramp(2, 6));
  EXPECT_EQ(Device->Overruns(), 0u);
}

// XON=ON as the plug's line settings hold it: output stops at XOFF, input sends it.
constexpr DWORD XonXoffFlags = fOutX | fInX;

TEST_F(LoopbackTest, AnXoffOnItsOwnLineHoldsThePlugBetweenBytesUntilXon) {
  const struct {
    const char* Name;
    const char* Options;
    std::vector<BYTE> At10ms;  // what has come back 10 ms after an XOFF sent during byte 0
    bool Held;
  } Cases[] = {
      {"honoured", "xonxoff", Ramp(1), true},
      {"ignored by the transmitter, still taken out of the data", "noxoff", Ramp(5), false},
      {"without the option XOFF is data", "", {0, 0x13, 1, 2, 3, 4}, false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    At(0ns);
    auto Device = Plug(C.Options);
    SetLines(*Device, Lines(DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, XonXoffFlags));
    Send(*Device, Ramp(5));
    At(Ns(0.5 * ByteNs9600));
    ASSERT_TRUE(Device->SendFlowControl(true));  // goes out after the byte on the line
    At(10ms);
    EXPECT_EQ(Device->ReceiveQueue(), C.At10ms);
    EXPECT_EQ(Device->HeldByXoff(), C.Held);
    COMSTAT Stat;
    ASSERT_TRUE(Device->GetStatus(Stat));
    EXPECT_EQ(Stat.Flags & 0x08, C.Held ? 0x08u : 0u);
    if (!C.Held) continue;
    ASSERT_TRUE(Device->SendFlowControl(false));
    ASSERT_TRUE(Device->Drain());
    ExpectNear(Now(), 10e6 + 5 * ByteNs9600);  // the XON, then the four bytes held
    EXPECT_EQ(Device->ReceiveQueue(), Ramp(5));
    EXPECT_FALSE(Device->HeldByXoff());
  }
}

TEST_F(LoopbackTest, XonXoffInputHoldsALoopBackAtThreeQuartersAndLetsGoAtAQuarter) {
  auto Device = Plug("xonxoff,queue=8");
  SetLines(*Device, Lines(DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, XonXoffFlags));
  Send(*Device, Ramp(14));  // six to the receive queue, eight held in the transmit queue
  At(1s);
  // The sixth byte sent XOFF, which went out ahead of the seventh.
  EXPECT_EQ(Device->ReceiveQueue(), Ramp(6));
  EXPECT_TRUE(Device->HeldByXoff());
  BYTE Four[4];
  DWORD Got;
  ASSERT_TRUE(Device->Read(Four, 4, Got));
  ASSERT_EQ(Got, 4u);
  At(2s);
  EXPECT_EQ(Device->ReceiveQueue(), Ramp(6, 4));
  EXPECT_EQ(Device->TransmitQueue(), Ramp(4, 10));
  EXPECT_TRUE(Device->HeldByXoff());
  EXPECT_EQ(Device->Overruns(), 0u);
}

TEST_F(LoopbackTest, XonAndXoffInTheDataAreFlowControlWithTheOption) {
  auto Device = Plug("xonxoff");
  SetLines(*Device, Lines(DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, fOutX));
  Send(*Device, {'a', 0x13, 'b', 0x11, 'c'});
  At(1s);
  EXPECT_EQ(Device->ReceiveQueue(), std::vector<BYTE>{'a'});  // held by its own XOFF
  EXPECT_TRUE(Device->HeldByXoff());
  ASSERT_TRUE(Device->SendFlowControl(false));
  At(2s);
  EXPECT_EQ(Device->ReceiveQueue(), (std::vector<BYTE>{'a', 'b', 'c'}));
}

TEST_F(LoopbackTest, RtsToggleIsUpFromTheWriteUntilTheLastBitHasLeft) {
  auto Device = Plug();
  SetLines(*Device, Lines(DTR_CONTROL_ENABLE, RTS_CONTROL_TOGGLE, fOutxCtsFlow));
  At(1ms);
  Send(*Device, Ramp(3));
  At(1ms + Ns(2.5 * ByteNs9600));  // the last byte is on the line, none waits in the queue
  EXPECT_EQ(ReadAll(*Device), Ramp(2));
  EXPECT_TRUE(Device->Rts());
  ASSERT_TRUE(Device->Drain());
  const TSimTime End = Now();
  ExpectNear(End, 1e6 + 3 * ByteNs9600);
  EXPECT_FALSE(Device->Rts());
  EXPECT_EQ(Device->ReceiveQueue(), Ramp(1, 2));
  const std::vector<TLineChange> Expected = {
      {0ns, llRts, false}, {0ns, llCts, false},  // toggle with nothing to send
      {1ms, llRts, true},  {1ms, llCts, true},   // the write
      {End, llRts, false}, {End, llCts, false},  // the last stop bit
  };
  EXPECT_EQ(Device->Changes(), Expected);
}

// --- delay and jitter ---

struct TDelayCase {
  const char* Name;
  const char* Options;
  DWORD Baud;  // 8N1
  std::int64_t DelayUs;
};

class LoopbackDelayTest : public LoopbackTest, public ::testing::WithParamInterface<TDelayCase> {};

// The end of the K-th byte of a run, as the line rounds it: down, from the run's start.
TSimTime LineEnd(int K, DWORD Baud, bool Timed) {
  return Timed ? TSimTime(std::int64_t(K) * 20 * 1000000000 / (2 * std::int64_t(Baud))) : 0ns;
}

TEST_P(LoopbackDelayTest, EachByteArrivesItsDelayAfterItsLastBitLeftTheLine) {
  const TDelayCase& C = GetParam();
  auto Device = Plug(C.Options);
  SetFrame(*Device, C.Baud, 8, NOPARITY, ONESTOPBIT);
  const bool Timed = Device->ByteTime() != 0ns;
  const TSimTime Start = 1ms;
  auto Arrival = [&](int K) { return Start + LineEnd(K, C.Baud, Timed) + std::chrono::microseconds(C.DelayUs); };
  At(Start);
  Send(*Device, Ramp(5));
  auto ArrivedBy = [&](TSimTime T) {
    std::size_t N = 0;
    for (int K = 1; K <= 5; ++K) N += Arrival(K) <= T;
    return N;
  };
  // Each byte is in exactly at its time (without line timing all at once).
  for (int K = 1; K <= 5; ++K) {
    SCOPED_TRACE(K);
    for (const TSimTime T : {Arrival(K) - 1ns, Arrival(K)}) {
      if (T < Now()) continue;
      At(T);
      EXPECT_EQ(Device->ReceiveQueue().size(), ArrivedBy(T));
    }
  }
  EXPECT_EQ(Device->ReceiveQueue(), Ramp(5));
}

INSTANTIATE_TEST_SUITE_P(
    LoopbackDelays, LoopbackDelayTest,
    ::testing::Values(TDelayCase{"B9600_NoDelayOption", "", 9600, 0},
                      TDelayCase{"B9600_Delay0", "delay=0", 9600, 0},
                      TDelayCase{"B9600_Delay250", "delay=250", 9600, 250},
                      TDelayCase{"B115200_Delay1000", "delay=1000", 115200, 1000},
                      TDelayCase{"B3000000_Delay3", "delay=3", 3000000, 3},
                      TDelayCase{"B110_Delay10s", "delay=10000000", 110, 10000000},
                      TDelayCase{"NoDelay_Delay500", "nodelay,delay=500", 9600, 500},
                      TDelayCase{"NoDelay_Delay0", "nodelay,delay=0", 9600, 0}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// A drain waits for the line, not for the bytes on their way back; those are not in the
// receive queue yet, and a purge of it leaves them coming, as on a wire.
TEST_F(LoopbackTest, BytesInFlightHaveLeftForDrainAndAreNotYetReceived) {
  for (const char* Options : {"delay=5000", "nodelay,delay=5000"}) {
    SCOPED_TRACE(Options);
    At(0ns);
    auto Device = Plug(Options);
    Send(*Device, Ramp(3));
    ASSERT_TRUE(Device->Drain());
    ExpectNear(Now(), static_cast<double>(3 * Device->ByteTime().count()));
    const TSimTime LineDone = Now();
    COMSTAT Stat;
    ASSERT_TRUE(Device->GetStatus(Stat));
    EXPECT_EQ(Stat.cbOutQue, 0u);
    EXPECT_EQ(Stat.cbInQue, 0u);
    EXPECT_EQ(Device->Arrivals().size(), 3u);
    ASSERT_TRUE(Device->Purge(PURGE_RXCLEAR | PURGE_RXABORT | PURGE_TXCLEAR));
    At(LineDone + 5ms);
    ASSERT_TRUE(Device->GetStatus(Stat));
    EXPECT_EQ(Stat.cbInQue, 3u);
    EXPECT_EQ(ReadAll(*Device), Ramp(3));
    EXPECT_TRUE(Device->Arrivals().empty());
  }
}

TEST_F(LoopbackTest, JitterRepeatsWithTheSeedStaysWithinItsSpanAndKeepsTheOrder) {
  // At 115200 8N1 a byte takes 86.8 us: a jitter of 300 us lets a byte draw an arrival before
  // the one ahead of it, which must then wait for it.
  constexpr DWORD Baud = 115200;
  constexpr int Count = 500;
  auto Run = [&](const std::string& Options, std::vector<TSimTime>& Late) {
    At(0ns);
    auto Device = Plug("delay=100000," + Options);  // all still in flight when the line is done
    SetFrame(*Device, Baud, 8, NOPARITY, ONESTOPBIT);
    Send(*Device, Ramp(Count));
    EXPECT_TRUE(Device->Drain());
    const std::vector<TSimTime> Times = Device->Arrivals();
    Late.clear();
    for (int K = 0; K < int(Times.size()); ++K) Late.push_back(Times[K] - LineEnd(K + 1, Baud, true) - 100ms);
    // The times are those the bytes come at.
    if (Times.size() == Count) {
      At(Times[Count / 2] - 1ns);
      EXPECT_LT(Device->ReceiveQueue().size(), std::size_t(Count / 2 + 1));
      At(Times[Count / 2]);
      EXPECT_GE(Device->ReceiveQueue().size(), std::size_t(Count / 2 + 1));
      At(Times.back());
      EXPECT_EQ(Device->ReceiveQueue(), Ramp(Count));
    }
    return Times;
  };
  std::vector<TSimTime> Late, Again;
  const auto First = Run("jitter=300,seed=11", Late);
  ASSERT_EQ(First.size(), std::size_t(Count));
  EXPECT_TRUE(std::is_sorted(First.begin(), First.end()));
  for (const TSimTime L : Late) {
    EXPECT_GE(L, 0ns);
    EXPECT_LE(L, 300us);
  }
  EXPECT_GT(*std::max_element(Late.begin(), Late.end()) - *std::min_element(Late.begin(), Late.end()), 200us);
  EXPECT_EQ(Run("jitter=300,seed=11", Again), First);
  EXPECT_NE(Run("jitter=300,seed=12", Again), First);
  EXPECT_NE(Run("jitter=300", Again), Run("jitter=300", Late)) << "without a seed each open draws one";
  // The draws of the faults do not move with the jitter's: only the jitter's stream is new.
  EXPECT_EQ(Run("jitter=300,seed=11,drop=0.5", Late).size(), Run("seed=11,drop=0.5", Again).size());

  // A span shorter than a byte lets no byte catch up with the one ahead: each lateness is the
  // byte's own draw, spread evenly over the span.
  Run("jitter=80,seed=3", Late);
  ASSERT_EQ(Late.size(), std::size_t(Count));
  double Sum = 0;
  for (const TSimTime L : Late) {
    EXPECT_GE(L, 0ns);
    EXPECT_LE(L, 80us);
    Sum += static_cast<double>(L.count());
  }
  EXPECT_NEAR(Sum / Count, 40e3, 3e3);
  EXPECT_LT(*std::min_element(Late.begin(), Late.end()), 4us);
  EXPECT_GT(*std::max_element(Late.begin(), Late.end()), 76us);
}

// The faults belong to the bytes' places in the count, whatever the delay: the same bytes are
// lost, changed and marked.
TEST_F(LoopbackTest, FaultsHitTheSameBytesWithADelay) {
  const std::vector<BYTE> Sent = Ramp(300);
  auto Run = [&](const std::string& Options, std::uint64_t& Lost, TLineErrorCounts& Counts) {
    At(0ns);
    auto Device = Plug(Options);
    Send(*Device, Sent);
    EXPECT_TRUE(Device->Drain());
    At(Now() + 3s);  // past the longest delay and jitter below
    Lost = Device->Lost();
    EXPECT_TRUE(Device->GetLineErrors(Counts));
    return ReadAll(*Device);
  };
  for (const char* Faults : {"lose=2+3,flip=4,frame=6,parity=7,frame=3", "drop=0.3,corrupt=0.3,seed=7", "dead"}) {
    for (const char* Timing : {"", "nodelay,"}) {
      const std::string Plain = std::string(Timing) + Faults;
      SCOPED_TRACE(Plain);
      std::uint64_t Lost, DelayedLost;
      TLineErrorCounts Counts, Delayed;
      const auto Expected = Run(Plain, Lost, Counts);
      EXPECT_EQ(Run(Plain + ",delay=1500000,jitter=900000", DelayedLost, Delayed), Expected);
      EXPECT_EQ(DelayedLost, Lost);
      EXPECT_EQ(Delayed.Frame, Counts.Frame);
      EXPECT_EQ(Delayed.Parity, Counts.Parity);
      EXPECT_EQ(Delayed.Overrun, 0u);
    }
  }
}

// A byte overruns the receive queue when it arrives there, not when it leaves the line.
TEST_F(LoopbackTest, ADelayedByteOverrunsTheQueueWhenItArrives) {
  auto Device = Plug("queue=16,delay=2000");
  Send(*Device, Ramp(40));
  ASSERT_TRUE(Device->Drain());
  // The line is done at 41.67 ms; the bytes that left it by 39.67 ms are in, 16 of them kept.
  EXPECT_EQ(Device->Overruns(), 22u);
  EXPECT_EQ(Device->Arrivals().size(), 2u);
  At(Now() + 2ms);
  EXPECT_EQ(Device->Overruns(), 24u);
  EXPECT_EQ(ReadAll(*Device), Ramp(16));
}

// Without line timing a writer is held while the bytes received and in flight fill the
// receive queue, so that a delayed pty loses nothing either.
TEST_F(LoopbackTest, ADelayedLineWithoutTimingKeepsRoomForTheBytesInFlight) {
  auto Device = Plug("nodelay,queue=8,delay=1000");
  const auto Sent = Ramp(24);
  DWORD Written = 0;
  bool Ok = false;
  std::thread Writer([&] { Ok = Device->Write(Sent.data(), 24, Written); });
  // The writer waits for the first 8 to arrive, then for the reader.
  while (Clock->BlockedWaiters() == 0) std::this_thread::yield();
  EXPECT_EQ(Now(), 1ms);
  EXPECT_EQ(Device->ReceiveQueue(), Ramp(8));
  EXPECT_EQ(Device->TransmitQueue(), Ramp(8, 8));
  std::vector<BYTE> All = ReadAll(*Device);
  At(2ms);
  Writer.join();
  EXPECT_TRUE(Ok);
  for (int Round = 0; Round < 2; ++Round) {
    const auto Got = ReadAll(*Device);
    All.insert(All.end(), Got.begin(), Got.end());
    At(Now() + 1ms);
  }
  EXPECT_EQ(All, Sent);
  EXPECT_EQ(Device->Overruns(), 0u);
}

// --- waits ---

TEST_F(LoopbackTest, WaitInputReturnsOnceAByteIsQueuedOrTheTimeIsUp) {
  const struct {
    const char* Name;
    DWORD Baud;
    bool Write;
    TSimTime Before;  // time passing between the write and the wait
    DWORD Ms;
    bool Result;
    double EndNs;
  } Cases[] = {
      {"nothing comes", 9600, false, 0ns, 10, false, 10e6},
      {"no time to wait", 9600, false, 0ns, 0, false, 0},
      {"a byte on the line", 9600, true, 0ns, 10, true, ByteNs9600},
      {"a byte already in", 9600, true, 5ms, 10, true, 5e6},
      {"a byte slower than the wait", 110, true, 0ns, 10, false, 10e6},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    At(0ns);
    auto Device = Plug();
    SetFrame(*Device, C.Baud, 8, NOPARITY, ONESTOPBIT);
    if (C.Write) Send(*Device, {0x42});
    At(C.Before);
    EXPECT_EQ(Device->WaitInput(C.Ms), C.Result);
    ExpectNear(Now(), C.EndNs);
  }
}

// A reader wakes once a short burst has fully come back, not at its first byte, nor a batch
// later: a round trip reads as long as it took. A long burst still wakes it once per batch.
TEST_F(LoopbackTest, WaitInputWakesAtTheLastArrivalOfAShortBurst) {
  // At 115200 8N1 a byte takes 86805.5 ns.
  constexpr double Byte = 86805.555;
  const struct {
    const char* Name;
    const char* Options;
    int Bytes;
    DWORD Flags;
    double EndNs;  // 0: the last arrival, as a twin plug with the same seed shows it
    std::size_t Received;
  } Cases[] = {
      {"three bytes", "", 3, 0, 3 * Byte, 3},
      {"three bytes delayed", "delay=2000", 3, 0, 2e6 + 3 * Byte, 3},
      {"without line timing", "nodelay,delay=300", 5, 0, 300e3, 5},
      {"with jitter", "delay=2000,jitter=500,seed=3", 4, 0, 0, 4},
      {"longer than a batch", "", 100, 0, Byte + 1e6, 12},
      {"longer than a batch, delayed", "delay=5000", 100, 0, 5e6 + Byte + 1e6, 12},
      // Flow control may hold the bytes still queued: the reader wakes a batch after the first.
      {"flow control", "", 3, fOutxCtsFlow, Byte + 1e6, 3},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    const auto Open = [&] {
      At(0ns);
      auto Device = Plug(C.Options);
      SetFrame(*Device, 115200, 8, NOPARITY, ONESTOPBIT, Lines(DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, C.Flags));
      Send(*Device, Ramp(C.Bytes));
      return Device;
    };
    double EndNs = C.EndNs;
    if (EndNs == 0) {
      auto Twin = Open();
      ASSERT_TRUE(Twin->Drain());
      ASSERT_EQ(Twin->Arrivals().size(), std::size_t(C.Bytes));
      EndNs = static_cast<double>(Twin->Arrivals().back().count());
    }
    auto Device = Open();
    ASSERT_TRUE(Device->WaitInput(100));
    ExpectNear(Now(), EndNs);
    EXPECT_EQ(Device->ReceiveQueue(), Ramp(C.Received));
  }
}

TEST_F(LoopbackTest, CtsClockWakesCtsWaitsWhateverRtsDoes) {
  auto Device = Plug("ctsclock=5");
  EXPECT_FALSE(Device->WaitCtsChange()) << "no EV_CTS in the mask yet";
  EXPECT_EQ(GetLastError(), ErrorInvalidParameter);
  ASSERT_TRUE(Device->SetEventMask(EV_CTS));
  EXPECT_FALSE(Device->Cts());
  ASSERT_TRUE(Device->WaitCtsChange());
  EXPECT_EQ(Now(), 5ms);
  EXPECT_TRUE(Device->Cts());
  ASSERT_TRUE(Device->Escape(CLRRTS));
  EXPECT_TRUE(Device->Cts()) << "the clock alone drives CTS";
  ASSERT_TRUE(Device->WaitCtsChange());
  EXPECT_EQ(Now(), 10ms);
  EXPECT_FALSE(Device->Cts());

  At(23ms);  // changes at 15 and 20 ms are pending: one wait takes them
  ASSERT_TRUE(Device->WaitCtsChange());
  EXPECT_EQ(Now(), 23ms);
  ASSERT_TRUE(Device->WaitCtsChange());
  EXPECT_EQ(Now(), 25ms);

  At(31ms);  // the change at 30 ms is forgotten by the new mask
  ASSERT_TRUE(Device->SetEventMask(EV_CTS));
  ASSERT_TRUE(Device->WaitCtsChange());
  EXPECT_EQ(Now(), 35ms);

  At(3600s + 7ms);  // after an hour alone the clock keeps its phase: 720001 ticks, CTS up
  EXPECT_TRUE(Device->Cts());
  ASSERT_TRUE(Device->WaitCtsChange());
  EXPECT_EQ(Now(), 3600s + 7ms);
  ASSERT_TRUE(Device->WaitCtsChange());
  EXPECT_EQ(Now(), 3600s + 10ms);
  EXPECT_FALSE(Device->Cts());
}

TEST_F(LoopbackTest, AnRtsChangeFromAnotherThreadWakesACtsWait) {
  auto Device = Plug();
  ASSERT_TRUE(Device->SetEventMask(EV_CTS));
  bool Woken = false;
  std::thread Waiter([&] { Woken = Device->WaitCtsChange(); });
  while (Clock->BlockedWaiters() == 0) std::this_thread::yield();
  ASSERT_TRUE(Device->Escape(CLRRTS));
  Waiter.join();
  EXPECT_TRUE(Woken);
}

// --- purge ---

TEST_F(LoopbackTest, PurgeEmptiesTheQueuesItNames) {
  const struct {
    DWORD Flags;
    DWORD OutQue, InQue;  // right after the purge
    std::vector<BYTE> Received;
  } Cases[] = {
      {PURGE_TXCLEAR, 0, 2, {0, 1, 2}},
      {PURGE_TXABORT, 0, 2, {0, 1, 2}},
      {PURGE_RXCLEAR, 2, 0, {2, 3, 4}},
      {PURGE_RXABORT, 2, 0, {2, 3, 4}},
      {PURGE_TXCLEAR | PURGE_RXCLEAR, 0, 0, {2}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Flags);
    At(0ns);
    auto Device = Plug();
    Send(*Device, Ramp(5));
    At(Ns(2.5 * ByteNs9600));  // 0 and 1 are in, 2 is on the line, 3 and 4 wait
    ASSERT_TRUE(Device->Purge(C.Flags));
    COMSTAT Stat;
    ASSERT_TRUE(Device->GetStatus(Stat));
    EXPECT_EQ(Stat.cbOutQue, C.OutQue);
    EXPECT_EQ(Stat.cbInQue, C.InQue);
    ASSERT_TRUE(Device->Drain());
    EXPECT_EQ(ReadAll(*Device), C.Received);
  }
}

TEST_F(LoopbackTest, TxAbortEndsABlockedWrite) {
  auto Device = Plug("queue=4");
  SetLines(*Device, Lines(DTR_CONTROL_ENABLE, RTS_CONTROL_DISABLE, fOutxCtsFlow));  // held
  bool Ok = true;
  DWORD Written = 0, Error = 0;
  std::thread Writer([&] {
    const auto Bytes = Ramp(10);
    Ok = Device->Write(Bytes.data(), 10, Written);
    Error = GetLastError();
  });
  while (Clock->BlockedWaiters() == 0) std::this_thread::yield();
  ASSERT_TRUE(Device->Purge(PURGE_TXABORT));
  Writer.join();
  EXPECT_FALSE(Ok);
  EXPECT_EQ(Error, ErrorOperationAborted);
  EXPECT_EQ(Written, 4u);
  EXPECT_TRUE(Device->TransmitQueue().empty());
}

// --- state and options ---

// What it refuses is in the device contract, which every device passes alike.
TEST_F(LoopbackTest, StateStartsAt9600_8N1WithTheQueuesAsked) {
  auto Device = Plug("queue=100");
  TLineSettings Line;
  ASSERT_TRUE(Device->GetLine(Line));
  EXPECT_EQ(Line, TLineSettings{});  // 9600 8N1, DTR and RTS on, no flow control
  COMMPROP Prop;
  ASSERT_TRUE(Device->GetProperties(Prop));
  EXPECT_EQ(Prop.dwCurrentTxQueue, 100u);
  EXPECT_EQ(Prop.dwCurrentRxQueue, 100u);
}

TEST_F(LoopbackTest, ItsSubTypeSaysWhetherItPacesTheLine) {
  for (const auto& [Options, SubType] : {std::pair{"", PST_RS232}, std::pair{"rate=100000", PST_RS232},
                                         std::pair{"nodelay", PST_UNSPECIFIED}}) {
    SCOPED_TRACE(Options);
    COMMPROP Prop;
    ASSERT_TRUE(Plug(Options)->GetProperties(Prop));
    EXPECT_EQ(Prop.dwProvSubType, SubType);
  }
}

TEST(LoopbackOptions, ParseEveryOptionAndRepeats) {
  TLoopbackOptions Options;
  std::string Bad;
  ASSERT_TRUE(ParseLoopbackOptions(
      "nodelay,dead,lose=10,lose=500+3,flip=7,drop=0.25,corrupt=1,seed=9,ctsclock=20,queue=64,"
      "frame=3,frame=1,parity=0,rate=100000,overrun,delay=250,jitter=10000000",
      Options, Bad));
  EXPECT_TRUE(Options.NoDelay);
  EXPECT_TRUE(Options.Dead);
  EXPECT_TRUE(Options.Overrun);
  ASSERT_EQ(Options.Losses.size(), 2u);
  EXPECT_EQ(Options.Losses[0].Pos, 10u);
  EXPECT_EQ(Options.Losses[0].Len, 1u);
  EXPECT_EQ(Options.Losses[1].Pos, 500u);
  EXPECT_EQ(Options.Losses[1].Len, 3u);
  EXPECT_EQ(Options.Flips, std::vector<std::uint64_t>{7});
  EXPECT_EQ(Options.DropRate, 0.25);
  EXPECT_EQ(Options.CorruptRate, 1.0);
  EXPECT_TRUE(Options.HasSeed);
  EXPECT_EQ(Options.Seed, 9u);
  EXPECT_EQ(Options.CtsClockMs, 20u);
  EXPECT_EQ(Options.QueueSize, 64u);
  EXPECT_EQ(Options.FrameErrors, (std::vector<std::uint64_t>{3, 1}));
  EXPECT_EQ(Options.ParityErrors, std::vector<std::uint64_t>{0});
  EXPECT_EQ(Options.LineRate, 100000u);
  EXPECT_EQ(Options.DelayUs, 250u);
  EXPECT_EQ(Options.JitterUs, 10000000u);
  EXPECT_FALSE(Options.XonXoff);

  ASSERT_TRUE(ParseLoopbackOptions("xonxoff", Options, Bad));
  EXPECT_TRUE(Options.XonXoff);
  EXPECT_FALSE(Options.NoXoff);
  ASSERT_TRUE(ParseLoopbackOptions("noxoff", Options, Bad));  // a plug that ignores XOFF has it on
  EXPECT_TRUE(Options.XonXoff);
  EXPECT_TRUE(Options.NoXoff);

  ASSERT_TRUE(ParseLoopbackOptions("", Options, Bad));
  EXPECT_FALSE(Options.NoDelay);
  EXPECT_FALSE(Options.Overrun);
  EXPECT_TRUE(Options.Losses.empty());
  EXPECT_EQ(Options.QueueSize, 4096u);
  EXPECT_TRUE(Options.FrameErrors.empty());
  EXPECT_EQ(Options.LineRate, 0u);
  EXPECT_EQ(Options.DelayUs, 0u);
  EXPECT_EQ(Options.JitterUs, 0u);
}

TEST(LoopbackOptions, RefusesWhatIsUnknownOrMalformed) {
  const struct {
    const char* Text;
    const char* Bad;  // null: accepted
  } Cases[] = {
      {"", nullptr},
      {"nodelay", nullptr},
      {"NoDelay,DEAD", nullptr},
      {"lose=0", nullptr},
      {"lose=18446744073709551615", nullptr},
      {"drop=0", nullptr},
      {"drop=1", nullptr},
      {"drop=1.0", nullptr},
      {"corrupt=.5", nullptr},
      {"corrupt=0.", nullptr},
      {"seed=0", nullptr},
      {"ctsclock=4294967295", nullptr},
      {"frame=0", nullptr},
      {"Parity=18446744073709551615", nullptr},
      {"rate=1", nullptr},
      {"rate=4294967295", nullptr},
      {"fast", "fast"},
      {"nodelay=1", "nodelay=1"},
      {"dead=", "dead="},
      {"Overrun", nullptr},
      {"overrun=1", "overrun=1"},
      {"lose", "lose"},
      {"lose=", "lose="},
      {"lose=x", "lose=x"},
      {"lose=-1", "lose=-1"},
      {"lose=+1", "lose=+1"},
      {"lose=1x", "lose=1x"},
      {"lose= 1", "lose= 1"},
      {"lose=5+", "lose=5+"},
      {"lose=5+0", "lose=5+0"},
      {"lose=5+3+1", "lose=5+3+1"},
      {"add=0", nullptr},
      {"add=5+0", "add=5+0"},
      {"add=x", "add=x"},
      {"add=0+65537", "add=0+65537"},  // more than a plug makes up
      {"lose=18446744073709551616", "lose=18446744073709551616"},
      {"flip=1.5", "flip=1.5"},
      {"drop=1.5", "drop=1.5"},
      {"drop=-0.1", "drop=-0.1"},
      {"drop=+0.1", "drop=+0.1"},
      {"drop=1e-1", "drop=1e-1"},
      {"drop=nan", "drop=nan"},
      {"drop=inf", "drop=inf"},
      {"drop=.", "drop=."},
      {"drop=0.5.5", "drop=0.5.5"},
      {"corrupt=", "corrupt="},
      {"seed=-1", "seed=-1"},
      {"ctsclock=0", "ctsclock=0"},
      {"ctsclock=4294967296", "ctsclock=4294967296"},
      {"queue=0", "queue=0"},
      {"queue=16k", "queue=16k"},
      {"frame", "frame"},
      {"frame=", "frame="},
      {"frame=-1", "frame=-1"},
      {"frame=1+2", "frame=1+2"},
      {"parity=x", "parity=x"},
      {"parity=18446744073709551616", "parity=18446744073709551616"},
      {"rate", "rate"},
      {"rate=0", "rate=0"},
      {"rate=115k", "rate=115k"},
      {"rate=4294967296", "rate=4294967296"},
      {"delay=0", nullptr},
      {"Delay=10000000", nullptr},
      {"jitter=0", nullptr},
      {"JITTER=10000000", nullptr},
      {"nodelay,delay=5,jitter=5,delay=7", nullptr},
      {"delay", "delay"},
      {"delay=", "delay="},
      {"delay=x", "delay=x"},
      {"delay=-1", "delay=-1"},
      {"delay=+1", "delay=+1"},
      {"delay=1.5", "delay=1.5"},
      {"delay=1ms", "delay=1ms"},
      {"delay= 5", "delay= 5"},
      {"delay=10000001", "delay=10000001"},
      {"delay=18446744073709551616", "delay=18446744073709551616"},
      {"jitter", "jitter"},
      {"jitter=", "jitter="},
      {"jitter=-1", "jitter=-1"},
      {"jitter=0.5", "jitter=0.5"},
      {"jitter=10000001", "jitter=10000001"},
      {"nodelay,bogus=1,dead", "bogus=1"},
      {"nodelay,,dead", "nodelay,,dead"},
      {"nodelay,", "nodelay,"},
      {",nodelay", ",nodelay"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Text);
    TLoopbackOptions Options;
    std::string Bad = "stale";
    EXPECT_EQ(ParseLoopbackOptions(C.Text, Options, Bad), C.Bad == nullptr);
    EXPECT_EQ(Bad, C.Bad ? C.Bad : "");
    Bad = "stale";
    const bool Opened = OpenLoopbackDevice(C.Text, Bad) != nullptr;
    EXPECT_EQ(Opened, C.Bad == nullptr);
    EXPECT_EQ(Bad, C.Bad ? C.Bad : "");
  }
}

// --- the real clock ---

TEST(LoopbackRealClock, AReaderGetsEverythingWrittenAt3Mbaud) {
  std::string Bad;
  auto Device = OpenLoopbackDevice("", Bad);
  ASSERT_TRUE(Device);
  // Hardware handshake, so that a reader descheduled on a busy machine loses nothing either.
  SetFrame(*Device, 3000000, 8, NOPARITY, ONESTOPBIT,
           Lines(DTR_CONTROL_ENABLE, RTS_CONTROL_HANDSHAKE, fOutxCtsFlow));
  std::vector<BYTE> Sent(64 * 1024);
  for (std::size_t I = 0; I < Sent.size(); ++I) Sent[I] = static_cast<BYTE>(I * 7 + I / 256);

  std::vector<BYTE> Received;
  std::thread Reader([&] {
    BYTE Block[256];
    while (Received.size() < Sent.size() && Device->WaitInput(2000)) {
      DWORD Got = 0;
      if (!Device->Read(Block, sizeof Block, Got)) break;
      Received.insert(Received.end(), Block, Block + Got);
    }
  });
  for (std::size_t Pos = 0; Pos < Sent.size(); Pos += 256) {
    DWORD Written = 0;
    ASSERT_TRUE(Device->Write(Sent.data() + Pos, 256, Written));
  }
  ASSERT_TRUE(Device->Drain());
  Reader.join();
  EXPECT_EQ(Received, Sent);
}

// Exact wakes on the real clock: every byte of a delayed, jittered burst still reaches a
// reader, in order, one round trip after another.
TEST(LoopbackRealClock, AReaderGetsEveryDelayedBurst) {
  std::string Bad;
  auto Device = OpenLoopbackDevice("delay=300,jitter=200", Bad);
  ASSERT_TRUE(Device);
  SetFrame(*Device, 115200, 8, NOPARITY, ONESTOPBIT);
  for (std::size_t Size : {1, 7, 300}) {
    SCOPED_TRACE(Size);
    const auto Sent = Ramp(Size, static_cast<BYTE>(Size));
    Send(*Device, Sent);
    std::vector<BYTE> Received;
    BYTE Block[256];
    while (Received.size() < Sent.size() && Device->WaitInput(2000)) {
      DWORD Got = 0;
      ASSERT_TRUE(Device->Read(Block, sizeof Block, Got));
      Received.insert(Received.end(), Block, Block + Got);
    }
    EXPECT_EQ(Received, Sent);
  }
}

}  // namespace
