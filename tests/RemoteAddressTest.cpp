#include <gtest/gtest.h>

#include <string>

#include "platform/devices/RemoteAddress.h"

namespace {

using platform::ParseRemoteAddress;
using platform::TRemoteAddress;

TEST(RemoteAddress, ReadsEachWayOfWritingAHostAPortAndTheOption) {
  const struct {
    const char* Text;
    bool ComPortControl;
    const char* Host;
    unsigned Port;
    // Milliseconds: 5000 when no timeout option is given, else the option's seconds times 1000, so
    // 2.5 gives 2500 and 0.01 gives 10.
    unsigned TimeoutMs;
  } Cases[] = {
      {"rfc2217://127.0.0.1:4001", true, "127.0.0.1", 4001, 5000},
      {"socket://lab-server.example:1", false, "lab-server.example", 1, 5000},
      {"RFC2217://Lab:65535", true, "Lab", 65535, 5000},  // a scheme in any case, as pyserial's
      {"rfc2217://[::1]:7000", true, "::1", 7000, 5000},
      {"socket://[fe80::1%eth0]:23", false, "fe80::1%eth0", 23, 5000},
      {"rfc2217://h:4001?timeout=2.5", true, "h", 4001, 2500},
      {"rfc2217://h:4001?TIMEOUT=30", true, "h", 4001, 30000},
      {"socket://h:4001?timeout=0.01", false, "h", 4001, 10},
      {"rfc2217://h:04001", true, "h", 4001, 5000},
  };
  // IPv6 hosts come back without their brackets, with a zone after '%' kept, and a port written
  // with a leading zero reads as its number.
  for (const auto& C : Cases) {
    TRemoteAddress A;
    EXPECT_EQ(ParseRemoteAddress(C.Text, A), "") << C.Text;
    EXPECT_EQ(A.ComPortControl, C.ComPortControl) << C.Text;
    EXPECT_EQ(A.Host, C.Host) << C.Text;
    EXPECT_EQ(A.Port, C.Port) << C.Text;
    EXPECT_EQ(A.TimeoutMilliseconds, C.TimeoutMs) << C.Text;
  }
}

// Problem is compared as the whole text of the message, so any change of wording fails here.
TEST(RemoteAddress, NamesWhatIsWrongWithAMalformedOne) {
  const struct {
    const char* Text;
    const char* Problem;
  } Cases[] = {
      {"rfc2217://host", "no port (rfc2217://HOST:PORT)"},
      {"rfc2217://host:", "no port (rfc2217://HOST:PORT)"},
      {"socket://:4001", "no host (socket://HOST:PORT)"},
      {"rfc2217://", "no host (rfc2217://HOST:PORT)"},
      {"rfc2217://host:0", "the port 0 is out of range (1 to 65535)"},
      {"rfc2217://host:65536", "the port 65536 is out of range (1 to 65535)"},
      {"rfc2217://host:99999999999999999999", "the port 99999999999999999999 is out of range (1 to 65535)"},
      {"rfc2217://host:40a1", "the port 40a1 is no number (1 to 65535)"},
      {"rfc2217://host:-1", "the port -1 is no number (1 to 65535)"},
      {"rfc2217://host:4001/", "the port 4001/ is no number (1 to 65535)"},
      {"tcp://host:4001", "tcp:// is no kind of device known (rfc2217://HOST:PORT or socket://HOST:PORT)"},
      {"telnet://host:23", "telnet:// is no kind of device known (rfc2217://HOST:PORT or socket://HOST:PORT)"},
      {"rfc2217://::1:4001", "an IPv6 address is written in brackets, as rfc2217://[::1]:PORT"},
      {"rfc2217://[::1:4001", "the IPv6 address has no closing bracket"},
      {"rfc2217://[::1]4001", "the port follows the address after a colon (rfc2217://[ADDRESS]:PORT)"},
      {"rfc2217://[::1]", "no port (rfc2217://HOST:PORT)"},
      {"rfc2217://[]:4001", "no host (rfc2217://HOST:PORT)"},
      {"rfc2217://us er@host:4001",
       "a user name or password (before the @) is not taken in a network address: rfc2217://HOST:PORT"},
      {"rfc2217://user:pw@host:1",
       "a user name or password (before the @) is not taken in a network address: rfc2217://HOST:PORT"},
      {"socket://admin@host:23",
       "a user name or password (before the @) is not taken in a network address: socket://HOST:PORT"},
      {"rfc2217://host:4001\n", "the address holds a control character (\\n at character 20)"},
      {"rfc2217://host:4001\nrfc2217://host:4002",
       "the address holds a control character (\\n at character 20)"},
      {"rfc2217://ho\tst:4001", "the address holds a control character (\\t at character 13)"},
      {"socket://host:4001?timeout=1\r", "the address holds a control character (\\r at character 29)"},
      {"rfc2217://host\x7f:1", "the address holds a control character (\\x7F at character 15)"},
      {"rfc2217://host:4001?logging=debug", "unknown option logging=debug (the option is timeout=SECONDS)"},
      {"rfc2217://host:4001?ign_set_control", "unknown option ign_set_control (the option is timeout=SECONDS)"},
      {"rfc2217://host:4001?timeout=0", "timeout=0 (timeout takes seconds above 0 and up to 3600, as timeout=2.5)"},
      {"rfc2217://host:4001?timeout=abc", "timeout=abc (timeout takes seconds above 0 and up to 3600, as timeout=2.5)"},
      {"rfc2217://host:4001?timeout=-1", "timeout=-1 (timeout takes seconds above 0 and up to 3600, as timeout=2.5)"},
      {"rfc2217://host:4001?timeout=1e9", "timeout=1e9 (timeout takes seconds above 0 and up to 3600, as timeout=2.5)"},
      {"rfc2217://host:4001?timeout=nan", "timeout=nan (timeout takes seconds above 0 and up to 3600, as timeout=2.5)"},
      {"rfc2217://host:4001?timeout=", "timeout= (timeout takes seconds above 0 and up to 3600, as timeout=2.5)"},
      {"rfc2217://host:4001?timeout=1&", "unknown option  (the option is timeout=SECONDS)"},
  };
  for (const auto& C : Cases) {
    TRemoteAddress A;
    // 77 is not a port any row names, so finding it after a failure shows the parse left the
    // address unchanged.
    A.Port = 77;
    EXPECT_EQ(ParseRemoteAddress(C.Text, A), C.Problem) << C.Text;
    EXPECT_EQ(A.Port, 77u) << C.Text << ": a malformed name leaves the address as it was";
  }
}

TEST(RemoteAddress, OnlyASchemeBeforeTheSlashesMakesANetworkName) {
  EXPECT_TRUE(platform::LooksRemote("rfc2217://x"));
  EXPECT_TRUE(platform::LooksRemote("tcp://x"));
  EXPECT_TRUE(platform::LooksRemote("a+b.c-d://"));
  // Paths, settings and words that only hold "://" later are what they were.
  EXPECT_FALSE(platform::LooksRemote("/dev/ttyUSB0"));
  // An empty scheme does not count.
  EXPECT_FALSE(platform::LooksRemote("://host:1"));
  // '=' and '/' are not scheme characters, so a setting whose value holds "://" stays a setting.
  EXPECT_FALSE(platform::LooksRemote("REPORT=/tmp/a://b"));
  EXPECT_FALSE(platform::LooksRemote("BAUD=9600"));
  EXPECT_FALSE(platform::LooksRemote("COM1"));
}

}  // namespace
