// The options of the simulated plug, as "loop:OPTIONS" gives them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Platform.h"

namespace platform {

/// The largest delay= and jitter=, in microseconds: ten seconds.
constexpr DWORD MaxDelayUs = 10000000;

/// The options after "loop:", comma-separated; each may repeat (lose=10,lose=500+3).
struct TLoopbackOptions {
  struct TLoss {
    std::uint64_t Pos;  // 0-based index of the first byte written that never comes back
    std::uint64_t Len;
  };
  bool NoDelay = false;  // nodelay: no line timing
  bool Dead = false;     // dead: nothing comes back on RX; the control lines still do
  // overrun: a full receive queue loses what arrives, counted as an overrun, without line timing
  // too; there a write otherwise waits for room, as on a pty. A timed line always overruns.
  bool Overrun = false;
  // A plug that lacks a wire: nocts, nodsr, nodcd: that input is never on; ri: RI is wired to
  // DTR as well, as some plugs have it.
  bool NoCts = false;
  bool NoDsr = false;
  bool NoDcd = false;
  bool Ri = false;
  // nobreak: a break sent never reaches the receiver, as over a link that carries bytes only
  bool NoBreak = false;
  // xonxoff: the plug takes XON and XOFF (11 and 13 hex) as flow control where XON=ON sets it, as
  // a driver does: without it they are data, so that a data test of any bytes passes. noxoff: as
  // xonxoff, but its transmitter goes on after an XOFF, as a device that ignores it.
  bool XonXoff = false;
  bool NoXoff = false;
  std::vector<TLoss> Losses;         // lose=POS or lose=POS+LEN
  // add=POS or add=POS+LEN: LEN bytes come back before the POS-th byte written, each that
  // byte's inverse, so that none of them can pass for it
  std::vector<TLoss> Additions;
  std::vector<std::uint64_t> Flips;  // flip=POS: that byte comes back with every bit inverted
  // frame=POS, parity=POS: that byte comes back unchanged, counted as a framing or parity error
  std::vector<std::uint64_t> FrameErrors;
  std::vector<std::uint64_t> ParityErrors;
  double DropRate = 0;               // drop=P: probability that a byte is lost
  double CorruptRate = 0;            // corrupt=P: probability that a byte has bits flipped
  bool HasSeed = false;              // seed=N; without it every open draws a new seed
  std::uint64_t Seed = 0;
  DWORD CtsClockMs = 0;  // ctsclock=MS: CTS changes every MS ms whatever RTS does; 0: wired to RTS
  DWORD QueueSize = 4096;  // queue=N: transmit and receive queue sizes
  DWORD LineRate = 0;      // rate=BAUD: the line runs at BAUD whatever rate is set; 0: the rate set
  // delay=US: each byte comes back US microseconds after its last bit has left the line, as
  // over a long cable or a network; also without line timing.
  DWORD DelayUs = 0;
  // jitter=US: each byte comes back a further 0..US microseconds later (uniform, drawn per byte
  // from the seed), never before the byte ahead of it.
  DWORD JitterUs = 0;
};

/// Parses Text (empty: the defaults) into Options. False, with the offending option in Bad,
/// when an option is unknown or malformed; Bad is the whole text when an option is empty.
bool ParseLoopbackOptions(const std::string& Text, TLoopbackOptions& Options, std::string& Bad);

}  // namespace platform
