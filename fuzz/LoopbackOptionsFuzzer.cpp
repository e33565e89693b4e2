// The loop-back plug's option parser, and a plug built from what it accepts: a few bytes
// written, carried by the simulated line on a fake clock, and read back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/devices/LoopbackDevice.h"

using namespace platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  const std::string Text(reinterpret_cast<const char*>(Data), Size);
  TLoopbackOptions Options;
  std::string Bad;
  if (!ParseLoopbackOptions(Text, Options, Bad)) {
    if (Bad.empty() || Text.find(Bad) == std::string::npos) std::abort();  // names what is wrong
    return 0;
  }
  if (!Bad.empty()) std::abort();
  // Big queues are only limits; the line is kept short so that an input stays quick.
  if (!Options.HasSeed) {
    Options.HasSeed = true;  // a run must repeat
    Options.Seed = 1;
  }
  auto Clock = std::make_shared<TFakeClock>();
  TLoopbackDevice Plug(Options, Clock);
  TLineSettings Line;
  Plug.GetLine(Line);
  Line.BaudRate = 115200;
  if (!Plug.SetLine(Line)) std::abort();
  const BYTE Out[16] = {0, 1, 2, 3, 0x55, 0xAA, 0xFF, 0x7F, 8, 9, 10, 11, 12, 13, 14, 15};
  // No more than one queue holds: a write into a full line waits for a reader, as on a pty,
  // and this one reads only afterwards.
  const DWORD Count = std::min<DWORD>(sizeof Out, Options.QueueSize);
  DWORD Written = 0;
  if (!Plug.Write(Out, Count, Written) || Written != Count) std::abort();
  Plug.Drain();
  Clock->Advance(std::chrono::milliseconds(10));
  BYTE In[32];
  DWORD Got = 0;
  Plug.Read(In, sizeof In, Got);
  // No more comes back than was written and what add= puts in.
  std::uint64_t Added = 0;
  for (const auto& A : Options.Additions) Added += A.Len;
  if (Got > Count + Added) std::abort();
  return 0;
}
