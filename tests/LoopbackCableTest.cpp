// Two plug devices joined by a simulated null-modem cable, on a fake clock: what each end sends
// reaches the other at the sender's line time, the control lines cross, and each end's faults
// hit only what it sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <thread>

#include "LoopbackHelpers.h"
#include "platform/devices/LoopbackDevice.h"

using namespace platform;
using namespace std::chrono_literals;

namespace {

DWORD ModemLines(TCommDevice& Device) {
  DWORD Lines = 0;
  EXPECT_TRUE(Device.GetModemLines(Lines));
  return Lines;
}

std::uint64_t FrameErrors(TCommDevice& Device) {
  TLineErrorCounts Counts;
  EXPECT_TRUE(Device.GetLineErrors(Counts));
  return Counts.Frame;
}

TSimTime Ns(double Value) { return TSimTime(static_cast<std::int64_t>(std::llround(Value))); }

constexpr double ByteNs9600 = 1041666.667;    // 8N1
constexpr double ByteNs115200 = 86805.556;    // 8N1
constexpr double ByteNs9600_7E2 = 1145833.333;

class LoopbackCableTest : public ::testing::Test {
protected:
  void Cable(const std::string& OptionsA = "", const std::string& OptionsB = "") {
    TLoopbackOptions ParsedA, ParsedB;
    std::string Bad;
    ASSERT_TRUE(ParseLoopbackOptions(OptionsA, ParsedA, Bad)) << Bad;
    ASSERT_TRUE(ParseLoopbackOptions(OptionsB, ParsedB, Bad)) << Bad;
    auto Ends = OpenLoopbackCable(ParsedA, ParsedB, Clock);
    A = std::move(Ends.A);
    B = std::move(Ends.B);
  }
  void At(TSimTime T) { Clock->Set(T); }

  std::shared_ptr<TFakeClock> Clock = std::make_shared<TFakeClock>();
  std::unique_ptr<TLoopbackDevice> A, B;
};

// --- the data wires ---

struct TCrossCase {
  const char* Name;
  const char* OptionsA;
  const char* OptionsB;
  DWORD BaudA, BaudB;
  BYTE DataA, ParityA, StopA;
  double ByteNsA, ByteNsB;    // of each sender's own frame
  double DelayNsA, DelayNsB;  // of each sender's own delay=
  std::uint64_t FrameErrorsA, FrameErrorsB;  // at each receiver, once all has arrived
};

class LoopbackCableCrossTest : public LoopbackCableTest, public ::testing::WithParamInterface<TCrossCase> {};

// Both ends send at once; each byte reaches the other end when its last bit has left the
// sender's line, plus the sender's delay, and never comes back to the sender.
TEST_P(LoopbackCableCrossTest, EachEndReceivesWhatTheOtherSentAtTheSendersLineTime) {
  const TCrossCase& C = GetParam();
  Cable(C.OptionsA, C.OptionsB);
  SetFrame(*A, C.BaudA, C.DataA, C.ParityA, C.StopA);
  SetFrame(*B, C.BaudB, 8, NOPARITY, ONESTOPBIT);
  At(1ms);
  Send(*A, Ramp(4, 0x10));
  Send(*B, Ramp(4, 0x80));
  const struct {
    const char* Name;
    TLoopbackDevice& Sender;
    TLoopbackDevice& Receiver;
    double ByteNs, DelayNs;
    BYTE First;
  } Directions[] = {{"A to B", *A, *B, C.ByteNsA, C.DelayNsA, 0x10},
                    {"B to A", *B, *A, C.ByteNsB, C.DelayNsB, 0x80}};
  // Both directions are checked at every instant of either, so that neither end's timeline
  // disturbs the other's.
  std::vector<double> Instants;
  for (const auto& D : Directions)
    for (int K = 1; K <= 4; ++K) Instants.push_back(1e6 + K * D.ByteNs + D.DelayNs);
  std::sort(Instants.begin(), Instants.end());
  Instants.erase(std::unique(Instants.begin(), Instants.end()), Instants.end());  // time only goes on
  for (const double T : Instants) {
    for (const double Probe : {T - 5, T + 5}) {
      At(Ns(Probe));
      for (const auto& D : Directions) {
        SCOPED_TRACE(::testing::Message() << D.Name << " at " << Probe);
        const auto Arrived = static_cast<std::size_t>(
            std::clamp(std::floor((Probe - 1e6 - D.DelayNs) / D.ByteNs + 1e-9), 0.0, 4.0));
        EXPECT_EQ(D.Receiver.ReceiveQueue(), Ramp(Arrived, D.First));
      }
    }
  }
  EXPECT_EQ(FrameErrors(*A), C.FrameErrorsA);
  EXPECT_EQ(FrameErrors(*B), C.FrameErrorsB);
  EXPECT_EQ(A->Lost() + B->Lost() + A->Overruns() + B->Overruns(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    LoopbackCable, LoopbackCableCrossTest,
    ::testing::Values(
        TCrossCase{"SameFrame", "", "", 9600, 9600, 8, NOPARITY, ONESTOPBIT, ByteNs9600, ByteNs9600, 0, 0, 0, 0},
        // Each sender keeps its own rate; the receiver set to the other counts each byte misread.
        TCrossCase{"OtherRates", "", "", 9600, 115200, 8, NOPARITY, ONESTOPBIT, ByteNs9600, ByteNs115200, 0, 0,
                   4, 4},
        TCrossCase{"OtherFrames", "", "", 9600, 9600, 7, EVENPARITY, TWOSTOPBITS, ByteNs9600_7E2, ByteNs9600, 0,
                   0, 4, 4},
        // rate= is the sender's line rate whatever is set: the receiver set to 115200 matches it.
        TCrossCase{"RateOption", "rate=115200", "", 9600, 115200, 8, NOPARITY, ONESTOPBIT, ByteNs115200,
                   ByteNs115200, 0, 0, 0, 0},
        TCrossCase{"DelayOnA", "delay=1500", "", 9600, 9600, 8, NOPARITY, ONESTOPBIT, ByteNs9600, ByteNs9600,
                   1.5e6, 0, 0, 0},
        TCrossCase{"DelayOnBoth", "delay=1500", "delay=40", 9600, 9600, 8, NOPARITY, ONESTOPBIT, ByteNs9600,
                   ByteNs9600, 1.5e6, 4e4, 0, 0}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// A reader on B waits for A's bytes, not its own: a short burst from A is read whole at its
// last byte, and B's own sending does not wake it; B's slower bytes to A are a stream, which
// wakes A's reader a MinWait after the first.
TEST_F(LoopbackCableTest, AWaitForInputWakesAtTheOtherEndsBurst) {
  Cable();
  SetFrame(*A, 115200, 8, NOPARITY, ONESTOPBIT);
  Send(*B, Ramp(3, 0x80));
  Send(*A, Ramp(3));
  ASSERT_TRUE(B->WaitInput(100));
  EXPECT_NEAR(static_cast<double>(Clock->Now().count()), 3 * ByteNs115200, 3.0);
  EXPECT_EQ(ReadAll(*B), Ramp(3));
  ASSERT_TRUE(A->WaitInput(100));
  EXPECT_NEAR(static_cast<double>(Clock->Now().count()), ByteNs9600 + 1e6, 3.0);
  EXPECT_EQ(ReadAll(*A), Ramp(1, 0x80));
}

// --- the faults, per direction ---

struct TFaultCase {
  const char* Name;
  const char* OptionsA;
  std::vector<BYTE> AtB;  // what B receives of A's 0x10..0x15
  std::uint64_t LostA;
  std::uint64_t FrameAtB, ParityAtB;
};

// A's options hit what A sends; B's bytes reach A whole and A's line errors stay at zero.
TEST_F(LoopbackCableTest, TheFaultsOfAnEndHitOnlyWhatItSends) {
  const TFaultCase Cases[] = {
      {"none", "", Ramp(6, 0x10), 0, 0, 0},
      {"lose", "lose=1+2", {0x10, 0x13, 0x14, 0x15}, 2, 0, 0},
      {"flip", "flip=2", {0x10, 0x11, BYTE(~0x12), 0x13, 0x14, 0x15}, 0, 0, 0},
      {"dead", "dead", {}, 6, 0, 0},
      {"frame and parity", "frame=0,parity=5", Ramp(6, 0x10), 0, 1, 1},
      {"drop all", "drop=1,seed=7", {}, 6, 0, 0},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    At(0ms);
    Cable(C.OptionsA, "");
    Send(*A, Ramp(6, 0x10));
    Send(*B, Ramp(6, 0x80));
    At(10ms);
    EXPECT_EQ(ReadAll(*B), C.AtB);
    EXPECT_EQ(ReadAll(*A), Ramp(6, 0x80));
    EXPECT_EQ(A->Lost(), C.LostA);
    EXPECT_EQ(B->Lost(), 0u);
    TLineErrorCounts AtA, AtB;
    ASSERT_TRUE(A->GetLineErrors(AtA));
    ASSERT_TRUE(B->GetLineErrors(AtB));
    EXPECT_EQ(AtB.Frame, C.FrameAtB);
    EXPECT_EQ(AtB.Parity, C.ParityAtB);
    EXPECT_EQ(AtA.Frame + AtA.Parity + AtA.Overrun, 0u);
  }
}

// A full receive queue overruns at the receiver, by the receiver's queue=.
TEST_F(LoopbackCableTest, AFullReceiveQueueOverrunsAtTheReceiver) {
  Cable("", "queue=4");
  Send(*A, Ramp(6));
  At(10ms);
  EXPECT_EQ(B->ReceiveQueue(), Ramp(4));
  EXPECT_EQ(B->Overruns(), 2u);
  EXPECT_EQ(A->Overruns(), 0u);
}

// --- the control wires ---

// RTS of each end is CTS of the other, DTR is DSR and DCD (and RI with ri); an end's nocts,
// nodsr, nodcd remove its own input wire.
TEST_F(LoopbackCableTest, TheControlLinesCross) {
  const struct {
    const char* Name;
    const char* OptionsB;
    std::vector<DWORD> FuncsOnA;
    DWORD AtB;  // B's inputs afterwards
  } Cases[] = {
      {"all up", "", {}, MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON},
      {"RTS down", "", {CLRRTS}, MS_DSR_ON | MS_RLSD_ON},
      {"DTR down", "", {CLRDTR}, MS_CTS_ON},
      {"both down", "", {CLRRTS, CLRDTR}, 0},
      {"down and up", "", {CLRRTS, CLRDTR, SETRTS, SETDTR}, MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON},
      {"ri", "ri", {}, MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON | MS_RING_ON},
      {"ri, DTR down", "ri", {CLRDTR}, MS_CTS_ON},
      {"nocts", "nocts", {}, MS_DSR_ON | MS_RLSD_ON},
      {"nodsr", "nodsr", {}, MS_CTS_ON | MS_RLSD_ON},
      {"nodcd", "nodcd", {}, MS_CTS_ON | MS_DSR_ON},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    Cable("", C.OptionsB);
    At(1ms);
    // B's own lines are kept down, so that A's inputs show they do not follow A's outputs.
    ASSERT_TRUE(B->Escape(CLRRTS));
    ASSERT_TRUE(B->Escape(CLRDTR));
    for (const DWORD Func : C.FuncsOnA) ASSERT_TRUE(A->Escape(Func));
    EXPECT_EQ(ModemLines(*B), C.AtB);
    EXPECT_EQ(ModemLines(*A), 0u);
    EXPECT_EQ(B->Cts(), (C.AtB & MS_CTS_ON) != 0);
    EXPECT_EQ(B->Dsr(), (C.AtB & MS_DSR_ON) != 0);
    EXPECT_EQ(B->Dcd(), (C.AtB & MS_RLSD_ON) != 0);
    EXPECT_EQ(B->Ri(), (C.AtB & MS_RING_ON) != 0);
  }
}

// A change of A's RTS is a change of B's CTS, at the same instant, and wakes B's CTS wait.
TEST_F(LoopbackCableTest, ARtsChangeIsTheOtherEndsCtsChange) {
  Cable();
  ASSERT_TRUE(B->SetEventMask(EV_CTS));
  At(2ms);
  bool Ok = false;
  std::thread Waiter([&] { Ok = B->WaitCtsChange(); });
  while (Clock->BlockedWaiters() == 0) std::this_thread::yield();
  ASSERT_TRUE(A->Escape(CLRRTS));
  Waiter.join();
  EXPECT_TRUE(Ok);
  EXPECT_EQ(B->Changes(), (std::vector<TLineChange>{{TSimTime(2ms), llCts, false}}));
  EXPECT_EQ(A->Changes(), (std::vector<TLineChange>{{TSimTime(2ms), llRts, false}}));
}

// A's RTS in handshake mode drops when A's receive queue is full and holds B's sender, which
// follows CTS; a read on A lets it go on. Nothing overruns.
TEST_F(LoopbackCableTest, RtsHandshakeOnOneEndHoldsTheOtherEndsSender) {
  Cable("queue=8", "");
  SetLines(*A, Lines(DTR_CONTROL_ENABLE, RTS_CONTROL_HANDSHAKE));
  SetLines(*B, Lines(DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE, fOutxCtsFlow));
  Send(*B, Ramp(20));
  At(100ms);
  EXPECT_EQ(A->ReceiveQueue(), Ramp(8));
  EXPECT_FALSE(A->Rts());
  EXPECT_FALSE(B->Cts());
  EXPECT_EQ(B->TransmitQueue(), Ramp(12, 8));
  COMSTAT Stat{};
  ASSERT_TRUE(B->GetStatus(Stat));
  EXPECT_EQ(Stat.Flags, 0x01u);  // held for CTS
  EXPECT_EQ(ReadAll(*A), Ramp(8));
  At(200ms);
  EXPECT_EQ(B->TransmitQueue(), Ramp(4, 16));  // full again, and held again
  EXPECT_EQ(ReadAll(*A), Ramp(8, 8));
  At(300ms);
  EXPECT_EQ(ReadAll(*A), Ramp(4, 16));
  EXPECT_TRUE(B->Cts());
  EXPECT_EQ(A->Overruns(), 0u);
  // A's own sender follows B's RTS, which stayed up.
  EXPECT_TRUE(A->Cts());
}

// --- purge, drain, close ---

// Each call acts on its own end's queues only.
TEST_F(LoopbackCableTest, PurgeActsOnItsOwnEnd) {
  const struct {
    const char* Name;
    DWORD Flags;
    std::vector<BYTE> AtB, AtA;  // received at 10 ms, after A's purge at 1.5 bytes
  } Cases[] = {
      {"TXCLEAR", PURGE_TXCLEAR, Ramp(2, 0x10), Ramp(6, 0x80)},
      // B's 0x80 had arrived at A before the purge, 0x81 came after.
      {"RXCLEAR", PURGE_RXCLEAR, Ramp(6, 0x10), Ramp(5, 0x81)},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    At(0ms);
    Cable();
    Send(*A, Ramp(6, 0x10));
    Send(*B, Ramp(6, 0x80));
    At(Ns(1.5 * ByteNs9600));
    ASSERT_TRUE(A->Purge(C.Flags));
    EXPECT_EQ(B->TransmitQueue(), Ramp(4, 0x82));
    EXPECT_EQ(B->ReceiveQueue(), Ramp(1, 0x10));
    At(10ms);
    EXPECT_EQ(ReadAll(*B), C.AtB);
    EXPECT_EQ(ReadAll(*A), C.AtA);
  }
}

// Drain waits for this end's line alone, not for what the other end still sends.
TEST_F(LoopbackCableTest, DrainWaitsForItsOwnEndOnly) {
  Cable();
  Send(*B, Ramp(10, 0x80));
  Send(*A, Ramp(2));
  ASSERT_TRUE(A->Drain());
  EXPECT_NEAR(static_cast<double>(Clock->Now().count()), 2 * ByteNs9600, 3.0);
  EXPECT_EQ(B->TransmitQueue().size(), 7u);  // 0x80 and 0x81 arrived, 0x82 on the line
  ASSERT_TRUE(B->Drain());
  EXPECT_NEAR(static_cast<double>(Clock->Now().count()), 10 * ByteNs9600, 3.0);
  EXPECT_EQ(ReadAll(*A), Ramp(10, 0x80));
}

// A closed end receives nothing more: what the other end sends still goes out, at line time
// or past a queue that would have held it, and is lost without an overrun. The closed end's
// writes fail; the other end's do not.
TEST_F(LoopbackCableTest, AClosedEndReceivesNothingAndHoldsNobody) {
  Cable("queue=4", "");
  Send(*B, Ramp(2));
  At(Ns(2 * ByteNs9600 + 5));
  A->Close();
  Send(*B, Ramp(6, 2));
  ASSERT_TRUE(B->Drain());
  EXPECT_EQ(A->ReceiveQueue(), Ramp(2));
  EXPECT_EQ(A->Overruns(), 0u);
  DWORD Written = 0;
  const BYTE Byte = 0;
  EXPECT_FALSE(A->Write(&Byte, 1, Written));
  EXPECT_EQ(GetLastError(), ErrorOperationAborted);
  EXPECT_TRUE(B->Write(&Byte, 1, Written));
}

// Without line timing a full receive queue holds the writer, as a pty does; closing the
// receiving end lets the writer finish.
TEST_F(LoopbackCableTest, ClosingTheReceiverReleasesAWriterHeldForRoom) {
  Cable("nodelay,queue=8", "nodelay,queue=8");
  const auto Sent = Ramp(24);
  DWORD Written = 0;
  bool Ok = false;
  std::thread Writer([&] { Ok = B->Write(Sent.data(), 24, Written); });
  while (Clock->BlockedWaiters() == 0) std::this_thread::yield();
  EXPECT_EQ(A->ReceiveQueue(), Ramp(8));
  A->Close();
  Writer.join();
  EXPECT_TRUE(Ok);
  EXPECT_EQ(Written, 24u);
  EXPECT_TRUE(B->Drain());
  EXPECT_TRUE(B->TransmitQueue().empty());
  EXPECT_EQ(A->ReceiveQueue(), Ramp(8));
}

// --- the cable from option texts ---

TEST(LoopbackCableOpen, TakesEachEndsOptionsAndNamesABadOne) {
  std::string Bad;
  auto Ends = OpenLoopbackCable("lose=1", "nocts", Bad);
  ASSERT_TRUE(Ends.A && Ends.B);
  DWORD Lines = 0;
  ASSERT_TRUE(Ends.B->GetModemLines(Lines));
  EXPECT_EQ(Lines, DWORD(MS_DSR_ON | MS_RLSD_ON));
  ASSERT_TRUE(Ends.A->GetModemLines(Lines));
  EXPECT_EQ(Lines, DWORD(MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON));

  auto Failed = OpenLoopbackCable("", "queue=8,bogus", Bad);
  EXPECT_FALSE(Failed.A || Failed.B);
  EXPECT_EQ(Bad, "bogus");
  EXPECT_EQ(GetLastError(), ErrorInvalidParameter);
}

}  // namespace
