// Whole test runs of the built program, with COM1 on the simulated plug: the same expected
// bytes on every system.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "EndToEnd.h"
#include "TestUtil.h"
#include "platform/Platform.h"

namespace {

struct TCase {
  const char* Name;
  std::vector<std::string> Args;
  std::string Com1;
  std::string Input;
  int Status;
  std::string Out;
  std::string Head;    // standard error up to the progress dots
  std::string Faults;  // lost and wrong bytes shown among the dots
  std::string Tail;    // the report and what follows
};

// Runs every case at once (each mostly waits on its grace times), then checks them in order.
void RunCases(const std::vector<TCase>& Cases) {
  std::vector<std::future<TProgramResult>> Runs;
  for (const TCase& C : Cases)
    Runs.push_back(std::async(std::launch::async, [&C] {
      TRunOptions Options;
      Options.Env = {{"ZAVO_COM1", C.Com1}};
      Options.Input = C.Input;
      return RunProgram(C.Args, Options);
    }));
  for (size_t I = 0; I < Cases.size(); ++I) {
    const TCase& C = Cases[I];
    const TProgramResult R = Runs[I].get();
    EXPECT_FALSE(R.TimedOut) << C.Name;
    EXPECT_EQ(R.Status, C.Status) << C.Name << "\n" << R.Err;
    EXPECT_EQ(R.Out, C.Out) << C.Name;
    ExpectErr(R.Err, C.Head, C.Faults, C.Tail, C.Name);
  }
}

}  // namespace

TEST(EndToEnd, TransmitModesOnThePlug) {
  RunCases({
      {"fill of 600 in chunks of 256, 256 and 88", {"BAUD=115200", "SEND=0x55", "COUNT=600", "ERR"},
       "loop:nodelay", "", 0, "", Plain, "", Report(600, 600, 0)},
      {"range 0 to 255", {"BAUD=115200", "SEND=0,255", "COUNT=512"}, "loop:nodelay", "", 0,
       Bytes(0, 255, 2), Plain, "", Report(512, 512)},
      {"range of one value", {"BAUD=115200", "SEND=7,7", "COUNT=5"}, "loop:nodelay", "", 0,
       std::string(5, '\7'), Plain, "", Report(5, 5)},
      {"range 0 to 255, line-timed", {"BAUD=115200", "SEND=0,255", "COUNT=2000", "ERR"}, "loop",
       "", 0, "", Plain, "", Report(2000, 2000, 0)},
      {"console send from a pipe", {"BAUD=115200", "ERR"}, "loop:nodelay", "hello, world\r\n", 0,
       "", Plain, "", Report(14, 14, 0)},
  });
}

TEST(EndToEnd, VerificationFindsFaults) {
  RunCases({
      {"lost stretch inside a chunk", {"BAUD=115200", "SEND=0x41,0x5A", "COUNT=520", "ERR"},
       "loop:nodelay,lose=10+3", "", 2, "", Plain, "\r\nKLM", Report(520, 517, 0)},
      {"lost stretch across chunks", {"BAUD=115200", "SEND=0x41,0x5A", "COUNT=520", "ERR"},
       "loop:nodelay,lose=24+4", "", 2, "", Plain, "\r\nYZAB", Report(520, 516, 0)},
      {"lost stretch across 256-byte chunks", {"BAUD=115200", "SEND=0,255", "COUNT=1024", "ERR"},
       "loop:nodelay,lose=510+5", "", 2, "", Plain, "\r\n" + Bytes(254, 255) + Bytes(0, 2),
       Report(1024, 1019, 0)},
      {"64 bytes lost", {"BAUD=115200", "SEND=0,255", "COUNT=1024", "ERR"},
       "loop:nodelay,lose=300+64", "", 2, "", Plain, "\r\n" + Bytes(44, 107),
       Report(1024, 960, 0)},
      {"lost stretch at a low baud rate, near the end", {"BAUD=9600", "SEND=0x41,0x5A", "COUNT=200", "ERR"},
       "loop:lose=190+2", "", 2, "", Announcement(Settings("9600")) + "REDIRECTED\r\n",
       "\r\nIJ", Report(200, 198, 0)},
      {"corrupted byte", {"BAUD=115200", "SEND=0x41,0x5A", "COUNT=52", "ERR"},
       "loop:nodelay,flip=5", "", 2, "\xB9", Plain, "\xB9" "F", Report(52, 52, 1)},
      {"corrupted last byte", {"BAUD=115200", "SEND=0x41,0x5A", "COUNT=52", "ERR"},
       "loop:nodelay,flip=51", "", 2, "\xA5", Plain, "\xA5" "Z", Report(52, 52, 1)},
      {"nothing comes back", {"BAUD=115200", "SEND=0x55", "COUNT=600", "ERR"}, "loop:dead", "", 2,
       "", Plain, "", Report(600, 0, 0)},
  });
}

// The sender never waits for the verification, so that no line, however dead, holds it up.
TEST(EndToEnd, VerifiedRunsEndByThemselves) {
  RunCases({
      {"dead line, far more than any queue", {"BAUD=115200", "SEND=0x55", "COUNT=200000", "ERR"},
       "loop:nodelay,dead", "", 2, "", Plain, "", Report(200000, 0, 0)},
      // Unpaced, the sender waits for room in the receive queue instead of overflowing it.
      {"no line timing, far more than any queue", {"BAUD=115200", "SEND=0,255", "COUNT=100000", "ERR"},
       "loop:nodelay", "", 0, "", Plain, "", Report(100000, 100000, 0)},
      {"no line timing, queues of 16", {"BAUD=115200", "SEND=0,255", "COUNT=20000", "ERR"},
       "loop:nodelay,queue=16", "", 0, "", Announcement(Settings("115200"), "", "COM1", "16") + "REDIRECTED\r\n",
       "", Report(20000, 20000, 0)},
      // A period of 250 that divides the loss: the bytes after it match again, so only the
      // counts show it. The queues leave a loaded machine's receiver a fifth of a second.
      {"100 000 bytes lost on a line-timed plug",
       {"BAUD=3000000", "SEND=0,249", "COUNT=300000", "ERR"}, "loop:queue=65536,lose=1000+100000",
       "", 2, "", Announcement(Settings("3000000"), "", "COM1", "65536") + "REDIRECTED\r\n", "",
       Report(300000, 200000, 0)},
      {"console send into a dead line", {"BAUD=115200", "ERR"}, "loop:nodelay,dead",
       std::string(300000, 'x'), 2, "", Plain, "", Report(300000, 0, 0)},
      // Every byte matched, but the driver flagged two: the line is not sound.
      {"line errors in a verified run", {"BAUD=115200", "SEND=0,255", "COUNT=2000", "ERR"},
       "loop:nodelay,frame=500,parity=900", "", 2, "", Plain, "",
       Report(2000, 2000, 0) +
           "LINE ERRORS=\tframing 1, parity 1, overrun 0, buffer overrun 0, break 0\r\n"},
      {"line errors in a test that verifies nothing", {"BAUD=115200", "SEND=0,255", "COUNT=512"},
       "loop:nodelay,frame=500", "", 0, Bytes(0, 255, 2), Plain, "", Report(512, 512)},
  });
}

// The breaks a run sends are counted at the receiver and never taken for data; one that does
// not arrive is a fault.
TEST(EndToEnd, BreaksOnThePlug) {
  const std::vector<std::string> Args = {"BAUD=115200", "SEND=0,255", "COUNT=2000", "ERR"};
  auto With = [&Args](const char* Break) {
    std::vector<std::string> A = Args;
    A.push_back(Break);
    return A;
  };
  RunCases({
      {"a break before the data", With("BREAK=20"), "loop", "", 0, "", Plain, "",
       Report(2000, 2000, 0) + "BREAKS=\tsent 1, received 1\r\n"},
      {"a break on a line without timing", With("BREAK=5"), "loop:nodelay", "", 0, "", Plain, "",
       Report(2000, 2000, 0) + "BREAKS=\tsent 1, received 1\r\n"},
      {"a break the line loses", With("BREAK=20"), "loop:nobreak", "", 2, "", Plain, "",
       Report(2000, 2000, 0) + "BREAKS=\tsent 1, received 0\r\n"},
      // The breaks sent are no line errors; a framing error still is.
      {"a break and a framing error", With("BREAK=20"), "loop:frame=100", "", 2, "", Plain, "",
       Report(2000, 2000, 0) +
           "LINE ERRORS=\tframing 1, parity 0, overrun 0, buffer overrun 0, break 1\r\n"
           "BREAKS=\tsent 1, received 1\r\n"},
      {"unverified, the break is still checked", {"BAUD=115200", "SEND=7", "COUNT=10", "BREAK=5"},
       "loop:nodelay,nobreak", "", 2, std::string(10, '\7'), Plain, "",
       Report(10, 10) + "BREAKS=\tsent 1, received 0\r\n"},
  });
}

TEST(EndToEnd, LineModesOnThePlug) {
  RunCases({
      {"/DEF profile: RTS toggle with CTS handshaking lets data through",
       {"/DEF", "SEND=0x55", "COUNT=300", "ERR"}, "loop", "", 0, "",
       Announcement(Settings("230400", "ON", "OFF", "TOGGLE", "2")) + "REDIRECTED\r\n", "",
       Report(300, 300, 0)},
      {"RTS=FRC and OCTS=FRC: each byte waits for a CTS change",
       {"BAUD=115200", "RTS=FRC", "OCTS=FRC", "SEND=0x55", "COUNT=20", "ERR"},
       "loop:nodelay,ctsclock=2", "", 0, "",
       Announcement(Settings("115200", "ON", "ON", "OFF")) + "REDIRECTED\r\n", "",
       Report(20, 20, 0)},
      {"DTR=FRC lowers DTR at the start", {"BAUD=115200", "DTR=FRC", "SEND=0x55", "COUNT=100", "ERR"},
       "loop:nodelay", "", 0, "", Plain, "", Report(100, 100, 0)},
      // The plug has no XON/XOFF and returns them; a UART's driver would take them.
      {"XON=ON with data that holds XON and XOFF is warned of before it is sent",
       {"BAUD=115200", "XON=ON", "SEND=0,255", "COUNT=512", "ERR"}, "loop:nodelay", "", 0, "",
       Announcement(Settings("115200")) +
           "Warning: XON=ON: the bytes 11 and 13 (hex) are XON and XOFF, which a driver takes as "
           "flow control, not data, and this test's data holds them (a range without them: "
           "SEND=20,7E)\r\nREDIRECTED\r\n",
       "", Report(512, 512, 0)},
      {"XON=ON with data without them", {"BAUD=115200", "XON=ON", "SEND=0x20,0x7E", "COUNT=190", "ERR"},
       "loop:nodelay", "", 0, "", Plain, "", Report(190, 190, 0)},
  });
}

TEST(EndToEnd, Errors) {
#ifdef _WIN32
  const unsigned BadName = 123;  // ERROR_INVALID_NAME: Windows takes no control byte in a name
#else
  const unsigned BadName = platform::ErrorFileNotFound;
#endif
  RunCases({
      // A mistake stops the run before the port is opened: nothing is sent.
      {"descending range", {"BAUD=115200", "SEND=5,1"}, "loop:nodelay", "", 1, "", "", "",
       "Invalid command: SEND=5,1 (a range a,b goes up from a to b; as bytes (the low 8 bits) "
       "this one is 5,1)\r\n" + SeeHelp},
      {"mistyped setting", {"BAUD=96OO", "SEND=0x55", "COUNT=10"}, "loop:nodelay", "", 1, "", "",
       "", "Invalid port settings: BAUD=96OO\r\n"},
      {"bad plug option", {"SEND=0x55"}, "loop:nodelay,bogus", "", 1, "", "", "",
       "Invalid loop-back option: bogus\r\n"},
      {"missing device", {"SEND=0x55"}, "zavo-no-such-device", "", 1, "", "", "",
       "System Error.  Code: " + std::to_string(platform::ErrorFileNotFound) + ".\r\n" +
           platform::SysErrorMessage(platform::ErrorFileNotFound) + ": zavo-no-such-device\r\n"},
      // What a device's name carries is shown, not written to the terminal.
      {"missing device, its name with a control byte", {"SEND=0x55"}, "zavo-no-such-\x1b[2J", "",
       1, "", "", "",
       "System Error.  Code: " + std::to_string(BadName) + ".\r\n" +
           platform::SysErrorMessage(BadName) + ": zavo-no-such-\\x1B[2J\r\n"},
      {"a plug option with a control byte", {"SEND=0x55"}, "loop:nodelay,\x1b]0;x\x07", "", 1, "",
       "", "", "Invalid loop-back option: \\x1B]0;x\\x07\r\n"},
  });
}


// The plug named on the command line, as a device path names a tty: whatever COM1 maps to (a
// dead plug here), the run is on the plug that the argument describes.
TEST(EndToEnd, ThePlugNamedAsADevice) {
  const std::string Timed = Announcement(Settings("115200"), "", "loop") + "REDIRECTED\r\n";
  RunCases({
      {"loop", {"loop", "BAUD=115200", "SEND=0,255", "COUNT=512", "ERR"}, "loop:dead", "", 0, "",
       Timed, "", Report(512, 512, 0)},
      {"options, the word in capitals", {"LOOP:nodelay,lose=10+3", "BAUD=115200", "SEND=0x41,0x5A",
                                         "COUNT=520", "ERR"},
       "loop:dead", "", 2, "",
       Announcement(Settings("115200"), "", "loop:nodelay,lose=10+3") + "REDIRECTED\r\n",
       "\r\nKLM", Report(520, 517, 0)},
      {"an option the plug lacks", {"loop:nodelay,bogus", "SEND=0x55"}, "loop:dead", "", 1, "", "",
       "", "Invalid command: loop:nodelay,bogus (not an option of the plug: bogus)\r\n" + SeeHelp},
      {"a malformed option", {"loop:lose=x", "SEND=0x55"}, "loop:dead", "", 1, "", "", "",
       "Invalid command: loop:lose=x (not an option of the plug: lose=x)\r\n" + SeeHelp},
      // Two ports run at once, and their received data cannot both go to standard output.
      {"two devices, unchecked", {"loop", "loop:nodelay", "SEND=0x55"}, "loop:dead", "", 1, "",
       "", "",
       "2 ports cannot share standard output for the data they receive: check it with ERR (or "
       "EXPECT= in a read test)\r\n"},
  });
}
