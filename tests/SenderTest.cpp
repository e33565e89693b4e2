// The sender on a fake device: what ends each kind of send, what it waits for at its end, and
// that every byte's expected copy is there before the byte goes to the port.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "ComPort/ComPort.h"
#include "ComTest/Sender.h"
#include "ComTest/checks/ExpectedData.h"
#include "FakeDevice.h"
#include "Seams.h"

using namespace platform;

namespace {

struct TFakeControl : TSendControl {
  std::atomic<bool> Stop{false}, Terminated{false}, Failed{false}, Closed{false}, Time{false};
  bool StopAsked() const override { return Stop; }
  bool ReceiverTerminated() const override { return Terminated; }
  bool ReceiverFailed() const override { return Failed; }
  bool OutputClosed() const override { return Closed; }
  bool TimeUp() const override { return Time; }
};

/// Counts what is published and keeps none of it.
class TCountedData : public TExpectedData {
public:
  void Publish(const std::uint8_t*, unsigned Count) override { FPublished += Count; }
  unsigned Fetch(std::uint64_t&, std::uint8_t*, unsigned) override { return 0; }
  std::uint64_t Published() const { return FPublished; }

private:
  std::atomic<std::uint64_t> FPublished{0};
};

}  // namespace

TEST(Sender, EndsEachSendAsTheTestSaysAndWaitsOnlyForALineThatIsStillHeard) {
  enum TSend { sdFill, sdRange, sdPrbs };
  struct TCase {
    const char* Name;
    TSend Send;
    std::int64_t Count;
    std::atomic<bool> TFakeControl::*Flag;  // set during the write AfterWrites; null: never
    int AfterWrites;
    std::uint64_t Sent;
    int Drains;
  };
  const TCase Cases[] = {
      {"a fill goes to its count", sdFill, 600, nullptr, 0, 600, 1},
      {"a range in whole periods", sdRange, 5000, nullptr, 0, 5000, 1},
      {"a PRBS to its count", sdPrbs, 300, nullptr, 0, 300, 1},
      {"an unlimited fill runs until asked to stop", sdFill, 0, &TFakeControl::Stop, 3,
       3 * 4096, 1},
      {"an unlimited PRBS too", sdPrbs, 0, &TFakeControl::Stop, 2, 2 * 4096, 1},
      {"a stop does not cut a limited send short", sdFill, 3 * 4096, &TFakeControl::Stop, 1,
       3 * 4096, 1},
      {"TIME cuts a limited send short; its last bytes are waited for", sdFill, 100000,
       &TFakeControl::Time, 2, 2 * 4096, 1},
      {"a failed receiver cuts it short; nothing is waited for", sdFill, 100000,
       &TFakeControl::Failed, 2, 2 * 4096, 0},
      {"the data's reader gone: the same", sdPrbs, 100000, &TFakeControl::Closed, 1, 4096, 0},
  };
  for (const TCase& C : Cases) {
    TFakeDevice Fake;
    TOpenerGuard Opener(Fake.Opener());
    TComPort Port("COM4: BAUD=115200", {ooRead, ooWrite, ooOverlapped});
    TFakeControl Control;
    TCountedData Expected;
    std::vector<std::uint64_t> PublishedAtWrite;
    int Writes = 0;
    Fake.Before(fcWrite, [&] {
      PublishedAtWrite.push_back(Expected.Published());
      if (C.Flag && ++Writes == C.AfterWrites) (Control.*C.Flag) = true;
    });
    TSender Sender(Port, &Expected, Control);
    switch (C.Send) {
      case sdFill: Sender.SendFill(0x55, C.Count); break;
      case sdRange: Sender.SendRange(0, 249, C.Count); break;  // 16 periods of 250 a write
      case sdPrbs: Sender.SendPrbs(9, C.Count); break;
    }
    EXPECT_EQ(Sender.Sent(), C.Sent) << C.Name;
    EXPECT_EQ(Fake.Sent().size(), C.Sent) << C.Name;
    EXPECT_EQ(Fake.Count(fcDrain), C.Drains) << C.Name;
    EXPECT_TRUE(Expected.Ended()) << C.Name;
    // Each write's bytes were published before it began: the total so far, its own included.
    std::uint64_t Total = 0;
    const std::vector<DWORD> Sizes = Fake.WriteSizes();
    ASSERT_EQ(PublishedAtWrite.size(), Sizes.size()) << C.Name;
    for (std::size_t K = 0; K < Sizes.size(); ++K)
      EXPECT_EQ(PublishedAtWrite[K], Total += Sizes[K]) << C.Name << ", write " << K;
  }
}

// A line that breaks in the middle of a write took the bytes before the break: they may come
// back, and a receiver that counts them must not read more than was sent.
TEST(Sender, CountsWhatAWriteSentBeforeItFailed) {
  enum TSend { sdFill, sdRange, sdPrbs };
  struct TCase {
    const char* Name;
    TSend Send;
    const char* Settings;
    DWORD FailAfter;  // the bytes that go before the line breaks
  };
  const TCase Cases[] = {
      {"a fill, in the middle of its second write", sdFill, "COM4: BAUD=115200", 4096 + 1000},
      {"a range, in the middle of its first write", sdRange, "COM4: BAUD=115200", 1234},
      {"a PRBS, in the middle of its third write", sdPrbs, "COM4: BAUD=115200", 2 * 4096 + 7},
      {"a range gated on CTS byte by byte", sdRange, "COM4: BAUD=115200 OCTS=ON", 300},
  };
  for (const TCase& C : Cases) {
    TFakeDevice Fake;
    TOpenerGuard Opener(Fake.Opener());
    TComPort Port(C.Settings, {ooRead, ooWrite, ooOverlapped});
    if (std::string(C.Settings).find("OCTS") != std::string::npos) Port.SetCtsPerByte(true);
    Fake.FailWritesAfter(C.FailAfter, ErrorConnectionLost);
    TFakeControl Control;
    TCountedData Expected;
    TSender Sender(Port, &Expected, Control);
    try {
      switch (C.Send) {
        case sdFill: Sender.SendFill(0x55, 100000); break;
        case sdRange: Sender.SendRange(0, 249, 100000); break;
        case sdPrbs: Sender.SendPrbs(9, 100000); break;
      }
      ADD_FAILURE() << C.Name << ": the send went on over a broken line";
    } catch (const EOSError& E) {
      EXPECT_EQ(E.ErrorCode, ErrorConnectionLost) << C.Name;
    }
    EXPECT_EQ(Fake.Sent().size(), C.FailAfter) << C.Name;
    EXPECT_EQ(Sender.Sent(), C.FailAfter) << C.Name;
  }
}
