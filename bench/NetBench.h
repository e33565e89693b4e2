// The plain TCP copy through ser2net (tests/remote/Ser2net-posix.h, in front of a pty echo):
// the limit the program's network device is held against.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TCopyResult {
  bool Ok = false;
  std::string Error;       // why not, when not Ok
  double Seconds = 0;      // from the first write to the last byte read
  double CpuSeconds = 0;   // of the writing and the reading thread together
};

/// The plain copy: Bytes of the 0..255 stream to 127.0.0.1:Port in blocks of Block (a multiple
/// of 256) on one thread, read back and compared on another, as fast as they go. With Telnet,
/// 0xFF goes doubled and what comes back is taken apart as a Telnet stream, the server's
/// negotiation left unanswered: the least a client of the RFC 2217 accepter has to do.
TCopyResult TcpCopy(int Port, std::uint64_t Bytes, unsigned Block, bool Telnet = false);
