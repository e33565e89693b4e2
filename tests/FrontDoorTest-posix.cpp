// What a new user types first: a device path for the port, and arguments that are no use,
// each with its exact standard error and exit code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Pty-posix.h"
#include "TestUtil.h"

TEST(FrontDoor, ADevicePathIsThePortAndOtherMistakesAreLoud) {
  TPty Pty(true);
  TTempDir Dir;
  const std::string Catalogue = "[LOOP]\nCFG=COM9: BAUD=115200\n[SMOKE]\nNAME=Smoke\nCOUNT=3\n";
  TRunOptions Options;
  Options.Exe = CopyProgram(Dir, &Catalogue);
  // COM1 and COM9 lead nowhere useful: a run that opens either shows no verified loop-back.
  Options.Env = {{"ZAVO_COM1", "loop:dead"}, {"ZAVO_COM9", "loop:nodelay"}};
  struct TCase {
    const char* Name;
    std::vector<std::string> Args;
    int Status;
    std::string ErrHead;  // how standard error starts
    std::string ErrTail;  // and how it ends
  };
  const std::string Report = "\r\nBYTES SEND=\t1000\r\nBYTES READ=\t1000\r\nBYTES WRONG=\t0\r\n";
  const TCase Cases[] = {
      {"a device path, its case kept, whatever COMn says",
       {Pty.Path(), "BAUD=115200", "SEND=0,255", "COUNT=1000", "ERR"}, 0,
       "Performing  test on " + Pty.Path() + "\r\n", Report},
      {"a device path beside a configuration naming another port",
       {"CFG=LOOP", Pty.Path(), "SEND=0,255", "COUNT=1000", "ERR"}, 0,
       "Performing  test on " + Pty.Path() + "\r\n", Report},
      {"a missing device", {"/dev/zavo-no-such-tty", "SEND=0x55", "COUNT=3"}, 1,
       "System Error.  Code: 2.\r\nNo such file or directory: /dev/zavo-no-such-tty\r\n", ""},
      {"two devices", {Pty.Path(), "/dev/ttyUSB9", "SEND=0x55"}, 1,
       "More than one device: /dev/ttyUSB9\r\n", ""},
      {"a configuration the catalogue lacks", {"CFG=Fast", "SEND=0x55"}, 1,
       "No configuration FAST in the catalogue\r\n", ""},
      {"a test the catalogue lacks", {"TEST=smoky", "CFG=LOOP"}, 1,
       "No test SMOKY in the catalogue\r\n", ""},
      {"a typo'd keyword: reported, the run goes on, exit 1", {"CFG=LOOP", "SEND=0x55", "COUNT=3", "EER"},
       1, "Invalid command: EER\r\nPerforming  test on COM9\r\n", "\r\nBYTES SEND=\t3\r\nBYTES READ=\t3\r\n"},
      {"refused settings: reported, the run goes on, exit 1", {"CFG=LOOP", "PARITY=Q", "SEND=0x55", "COUNT=3"},
       1, "Invalid port settings: COM9: BAUD=115200 PARITY=Q\r\n", "\r\nBYTES SEND=\t3\r\nBYTES READ=\t3\r\n"},
  };
  for (const TCase& C : Cases) {
    const TRunResult R = RunProgram(C.Args, Options);
    EXPECT_FALSE(R.TimedOut) << C.Name;
    EXPECT_EQ(R.Status, C.Status) << C.Name << "\n" << R.Err;
    EXPECT_EQ(R.Err.substr(0, C.ErrHead.size()), C.ErrHead) << C.Name << "\n" << R.Err;
    if (C.ErrTail.empty())
      EXPECT_EQ(R.Err, C.ErrHead) << C.Name;
    else
      EXPECT_TRUE(EndsWith(R.Err, C.ErrTail)) << C.Name << "\n" << R.Err;
  }
}
