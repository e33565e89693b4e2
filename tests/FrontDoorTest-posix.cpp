// What a new user types first: a device path for the port, and arguments that are no use,
// each with its exact standard error and exit code.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "EndToEnd.h"
#include "Pty-posix.h"
#include "TestUtil.h"
#include "platform/devices/CommDevice.h"

TEST(FrontDoor, ADevicePathIsThePortAndOtherMistakesAreLoud) {
  TPty Pty(true);
  TTempDir Dir;
  // A catalogue of sections: LOOP puts COM9 at 115200 baud, BADCFG asks for a parity Q that the
  // settings refuse, TYPO holds the misspelt EER=1 and TENK the unreadable COUNT=10k. Mistakes
  // stored in a catalogue can then be told apart from typed ones.
  const std::string Catalogue =
      "[LOOP]\nCFG=COM9: BAUD=115200\n[SMOKE]\nNAME=Smoke\nCOUNT=3\n[BADCFG]\nCFG=COM9: PARITY=Q\n"
      "[TYPO]\nNAME=Typo\nSEND=0x55\nCOUNT=3\nEER=1\n[TENK]\nNAME=Ten k\nSEND=0x55\nCOUNT=10k\n";
  TRunOptions Options;
  // CopyProgram is given the catalogue text, and the copy in Dir is what every case runs.
  Options.Exe = CopyProgram(Dir, &Catalogue);
  // COM1 leads to no device: a run that opens it says so. COM9 is a plug.
  Options.Env = {{"ZAVO_COM1", "/dev/zavo-never-opened"}, {"ZAVO_COM9", "loop:nodelay"}};
  // One row per case: the arguments, the exit code expected, and how standard error must start and
  // end.
  struct TCase {
    const char* Name;
    std::vector<std::string> Args;
    int Status;
    std::string ErrHead;  // how standard error starts
    std::string ErrTail;  // and how it ends
  };
  // The tail of a passing run with COUNT=1000: all 1000 bytes are sent and read back, and none is
  // wrong.
  const std::string Report = "\r\nBYTES SEND=\t1000\r\nBYTES READ=\t1000\r\nBYTES WRONG=\t0\r\n";
  // Where no test is named, the announcement has two spaces between Performing and test. The
  // second case shows a device path winning over LOOP's COM9. Codes 2 and 22 are ENOENT and
  // EINVAL. The two catalogue cases end with 3 bytes sent and read yet exit 1: the skipped entry
  // alone keeps the run from passing.
  const TCase Cases[] = {
      {"a device path, its case kept, whatever COMn says",
       {Pty.Path(), "BAUD=115200", "SEND=0,255", "COUNT=1000", "ERR"}, 0,
       "Performing  test on " + Pty.Path() + "\r\n", Report},
      {"a device path beside a configuration naming another port",
       {"CFG=LOOP", Pty.Path(), "SEND=0,255", "COUNT=1000", "ERR"}, 0,
       "Performing  test on " + Pty.Path() + "\r\n", Report},
      {"a missing device", {"/dev/zavo-no-such-tty", "SEND=0x55", "COUNT=3"}, 1,
       "System Error.  Code: 2.\r\nNo such file or directory: /dev/zavo-no-such-tty\r\n", ""},
      {"a frame the pty refuses says what it kept", {Pty.Path(), "DATA=7", "SEND=0x55", "COUNT=3"}, 1,
       "System Error.  Code: 22.\r\nInvalid argument: " + Pty.Path() +
           "\r\nThe driver kept Data Bits 8 (7 asked)\r\n", ""},
      {"two devices, their data unchecked", {Pty.Path(), "/dev/ttyUSB9", "SEND=0x55"}, 1,
       "2 ports cannot share standard output for the data they receive: check it with ERR (or "
       "EXPECT= in a read test)\r\n", ""},
      {"a configuration the catalogue lacks", {"CFG=Fast", "SEND=0x55"}, 1,
       "No configuration FAST in the catalogue\r\n", ""},
      {"a test the catalogue lacks", {"TEST=smoky", "CFG=LOOP"}, 1,
       "No test SMOKY in the catalogue\r\n", ""},
      // Typed on the command line, a mistake stops the run before any port is opened.
      {"a typo'd keyword", {"CFG=LOOP", "SEND=0x55", "COUNT=3", "EER"}, 1,
       "Invalid command: EER\r\n" + SeeHelp, ""},
      // Named by the shape of the kernel's names, so that nothing under /dev is looked at.
      {"a device without its /dev/", {"ttyUSB0"}, 1,
       "Invalid command: TTYUSB0 (a device is named by its path: /dev/ttyUSB0)\r\n" + SeeHelp, ""},
      {"another device without its /dev/", {"SEND=65", "ttyACM3"}, 1,
       "Invalid command: TTYACM3 (a device is named by its path: /dev/ttyACM3)\r\n" + SeeHelp, ""},
      {"a word that is no device name", {"tty-ish"}, 1, "Invalid command: TTY-ISH\r\n" + SeeHelp, ""},
      {"help without its dashes", {"help"}, 1, "Invalid command: HELP\r\n" + SeeHelp, ""},
      {"an option that is none", {"-v"}, 1, "Invalid command: -V\r\n" + SeeHelp, ""},
      {"an option in the wrong case", {"--LIST"}, 1, "Invalid command: --LIST\r\n" + SeeHelp, ""},
      {"a keyword misspelt before a good one", {"BUAD=115200", "SEND=65"}, 1,
       "Invalid command: BUAD=115200\r\n" + SeeHelp, ""},
      {"every mistake is named before the stop, the pointer to --help once", {"BUAD=115200", "SEND=65", "EER"}, 1,
       "Invalid command: BUAD=115200\r\nInvalid command: EER\r\n" + SeeHelp, ""},
      {"a rate that is no number", {"CFG=LOOP", "BAUD=abc", "SEND=0x55", "COUNT=3"}, 1,
       "Invalid port settings: COM9: BAUD=115200 BAUD=ABC\r\n", ""},
      {"refused settings from a configuration", {"CFG=BADCFG", "SEND=0x55", "COUNT=3"}, 1,
       "Invalid port settings: COM9: PARITY=Q\r\n", ""},
      // A catalogue's mistake is reported and skipped, as stored catalogues expect; no pass.
      {"a catalogue's invalid entry", {"CFG=LOOP", "TEST=TYPO"}, 1,
       "Invalid command: EER=1\r\n" + SeeHelp + "Performing Typo test on COM9\r\n",
       "\r\nBYTES SEND=\t3\r\nBYTES READ=\t3\r\n"},
      {"a catalogue's unreadable value", {"CFG=LOOP", "TEST=TENK", "COUNT=3"}, 1,
       "Invalid command: COUNT=10K (COUNT takes a whole number of bytes, as 1000, $3E8 or 0x3E8; "
       "0 or below: until stopped)\r\n" + SeeHelp + "Performing Ten k test on COM9\r\n",
       "\r\nBYTES SEND=\t3\r\nBYTES READ=\t3\r\n"},
  };
  for (const TCase& C : Cases) {
    const TProgramResult R = RunProgram(C.Args, Options);
    EXPECT_FALSE(R.TimedOut) << C.Name;
    EXPECT_EQ(R.Status, C.Status) << C.Name << "\n" << R.Err;
    // substr on an Err shorter than the head returns all of Err, so a short output fails the
    // comparison instead of throwing.
    EXPECT_EQ(R.Err.substr(0, C.ErrHead.size()), C.ErrHead) << C.Name << "\n" << R.Err;
    // An empty tail means the head is the whole expected output, so any extra line, such as a run
    // that went on to open a port, fails.
    if (C.ErrTail.empty())
      EXPECT_EQ(R.Err, C.ErrHead) << C.Name;
    else
      EXPECT_TRUE(EndsWith(R.Err, C.ErrTail)) << C.Name << "\n" << R.Err;
  }
}

// Each bad value must end the run with its keyword's hint and the pointer to --help. The program's
// upper-casing shows in the echoed value, for example 10k as 10K.
TEST(FrontDoor, AValueAKeywordCannotReadStopsTheRun) {
  // Each once meant something nobody asked for: COUNT=10k no limit, STATS=0 one second, SEND=A
  // the byte 0. COM1 leads to no device, so a run that got as far as opening it would say so.
  const std::string Count =
      " (COUNT takes a whole number of bytes, as 1000, $3E8 or 0x3E8; 0 or below: until stopped)";
  const std::string Send =
      " (SEND takes CON, PRBSn, a byte or a range a,b: each value 65, 0x41, $41, X41 or 'A)";
  const std::string Stats = " (STATS takes a whole number of seconds above 0)";
  const std::string Prbs = " (the sequences are PRBS7, PRBS9, PRBS15, PRBS23 and PRBS31)";
  const struct {
    std::vector<std::string> Args;
    std::string Err;
  } Cases[] = {
      {{"SEND=65", "COUNT=10k"}, "Invalid command: COUNT=10K" + Count},
      {{"SEND=65", "COUNT=1e3"}, "Invalid command: COUNT=1E3" + Count},
      {{"SEND=65", "COUNT=1,000"}, "Invalid command: COUNT=1,000" + Count},
      {{"SEND=65", "COUNT=abc"}, "Invalid command: COUNT=ABC" + Count},
      {{"SEND=65", "COUNT=99999999999"}, "Invalid command: COUNT=99999999999" + Count},
      {{"SEND=65", "STATS=0"}, "Invalid command: STATS=0" + Stats},
      {{"SEND=65", "STATS=abc"}, "Invalid command: STATS=ABC" + Stats},
      {{"SEND=65", "STATS=0.5"}, "Invalid command: STATS=0.5" + Stats},
      {{"SEND=65", "ERR=yes"},
       "Invalid command: ERR=YES (ERR takes no value, or a number: 0 or below turns it off)"},
      {{"SEND=PRBS16"}, "Invalid command: SEND=PRBS16" + Prbs},
      {{"READ=", "EXPECT=PRBS16"}, "Invalid command: EXPECT=PRBS16" + Prbs},
      {{"SEND=A"}, "Invalid command: SEND=A" + Send},
      {{"SEND=0x4G"}, "Invalid command: SEND=0X4G" + Send},
      {{"SEND=1,2,3"}, "Invalid command: SEND=1,2,3" + Send},
      {{"SEND=250,260"},
       "Invalid command: SEND=250,260 (a range a,b goes up from a to b; as bytes (the low 8 bits) "
       "this one is 250,4)"},
      {{"SEND=5,1"},
       "Invalid command: SEND=5,1 (a range a,b goes up from a to b; as bytes (the low 8 bits) "
       "this one is 5,1)"},
      {{"READ=", "EXPECT=7"},
       "Invalid command: EXPECT=7 (EXPECT takes PRBSn or a range a,b: one value is no pattern)"},
  };
  TRunOptions Options;
  // COM1 points at a path that does not exist, so a case that reached the port would end with a
  // system error instead of the expected text.
  Options.Env = {{"ZAVO_COM1", "/dev/zavo-never-opened"}};
  for (const auto& C : Cases) {
    const TProgramResult R = RunProgram(C.Args, Options);
    // In each case the last argument is the refused one, so it labels the failure.
    EXPECT_EQ(R.Status, 1) << C.Args.back();
    // An exact match: the message, a line end, SeeHelp and nothing after.
    EXPECT_EQ(R.Err, C.Err + "\r\n" + SeeHelp) << C.Args.back();
  }
  // Numbers keep their meaning: 300 is the byte 44, a negative COUNT the unlimited send.
  Options.Env = {{"ZAVO_COM1", "loop:nodelay"}};
  // 300 as a byte keeps its low 8 bits: 300 - 256 = 44, the character ','. Three of them come back
  // on standard output as ",,,".
  const TProgramResult Low = RunProgram({"SEND=300", "COUNT=3"}, Options);
  EXPECT_EQ(Low.Status, 0) << Low.Err;
  EXPECT_EQ(Low.Out, ",,,");
  // The signal goes 300 ms after REDIRECTED appears on standard error, while the unlimited send is
  // still running.
  Options.SignalOn = "REDIRECTED";
  Options.SignalDelayMs = 300;
  const TProgramResult Unlimited = RunProgram({"SEND=65", "COUNT=-1", "ERR"}, Options);
  // 130 is 128 plus 2, SIGINT's number: the send ran until the signal ended it.
  EXPECT_EQ(Unlimited.Status, 130) << Unlimited.Err;
  // stoull throws on a missing or non-numeric value, so a report without BYTES SEND fails the test
  // rather than passing as 0.
  EXPECT_GT(std::stoull(ReportValue(Unlimited.Err, "BYTES SEND")), 0u) << Unlimited.Err;
}

TEST(FrontDoor, TheKernelsConsoleIsNoPortByDefault) {
  // The program reads the console list of a private mount namespace, in which a fake file
  // stands over the machine's own. It names COM99999's default device, which cannot be there:
  // a run that is not refused finds no device to open.
  TTempDir Dir;
  const std::string Catalogue = "[FAR]\nCFG=COM99999: BAUD=9600\n";
  const std::string Exe = CopyProgram(Dir, &Catalogue);
  // Taken from the mapping itself, so that no test names a device of the machine's own kind.
  const std::string Device = platform::DefaultCommDevicePath(99999);
  // substr(5) drops the first five characters, the length of "/dev/", so the list names the device
  // bare after tty0.
  const std::string Fake = Dir.WriteFile("active", "tty0 " + Device.substr(5) + "\n");
  // In sh -c the word after the script becomes $0 and the rest $@. The shell bind-mounts Fake over
  // the console list, then execs the copied program with the case's arguments. Under unshare the
  // mount stays in the new namespace, leaving the host's list as it was.
  auto InNamespace = [&](const std::vector<std::string>& Args,
                         const std::map<std::string, std::string>& Env) {
    std::vector<std::string> All = {
        "--mount", "--propagation", "private", "/bin/sh", "-c",
        "mount --bind \"$0\" /sys/class/tty/console/active && exec \"$@\"", Fake, Exe};
    All.insert(All.end(), Args.begin(), Args.end());
    TRunOptions Options;
    Options.Exe = "/usr/bin/unshare";
    Options.Env = Env;
    return RunProgram(All, Options);
  };
  // Binding needs privilege, so a --version run through the same chain tells whether this host
  // allows it; if not, the test is skipped.
  const TProgramResult Probe = InNamespace({"--version"}, {});
  if (Probe.Status != 0) GTEST_SKIP() << "no private mount namespace here: " << Probe.Err;
  // Code 2 is ENOENT, which both accepted ways of naming the device reach once the open is tried.
  const std::string Missing = "System Error.  Code: 2.\r\nNo such file or directory: " + Device + "\r\n";
  const struct {
    const char* Name;
    std::vector<std::string> Args;
    std::map<std::string, std::string> Env;
    std::string Err;
  } Cases[] = {
      {"COM99999 by default", {"CFG=FAR", "SEND=0x55", "COUNT=3"}, {},
       "COM99999 is " + Device + ", the kernel's console: name it as " + Device +
           " or set ZAVO_COM99999=" + Device + " if it is really meant\r\n"},
      {"named by ZAVO_COMn", {"CFG=FAR", "SEND=0x55", "COUNT=3"}, {{"ZAVO_COM99999", Device}},
       Missing},
      {"named by its path", {Device, "SEND=0x55", "COUNT=3"}, {}, Missing},
  };
  for (const auto& C : Cases) {
    const TProgramResult R = InNamespace(C.Args, C.Env);
    EXPECT_EQ(R.Status, 1) << C.Name;
    EXPECT_EQ(R.Err, C.Err) << C.Name;
    // No run here, refused or failed, may write to standard output.
    EXPECT_EQ(R.Out, "") << C.Name;
  }
}

TEST(FrontDoor, APortRefusedForPermissionSaysWhatGrantsIt) {
  // Root may open anything: the program runs as nobody, on a pty whose group and mode the test
  // sets, and on a plain file it may not read.
  const group* Dialout = getgrnam("dialout");
  // getgrnam returns null for a group the system lacks, and 0 then marks it absent for the skip
  // check below.
  const gid_t DialoutId = Dialout ? Dialout->gr_gid : 0;
  const group* Tty = getgrnam("tty");
  const gid_t TtyId = Tty ? Tty->gr_gid : 0;
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0 || !DialoutId || !TtyId)
    GTEST_SKIP() << "needs root, setpriv and the groups dialout and tty, to run the program as "
                    "another user";
  TPty Pty;
  TTempDir Dir;
  // 0755 lets user 65534 pass through the folder to the file, and mode 0 on the file then denies
  // it reading.
  chmod(Dir.Path().c_str(), 0755);
  const std::string File = Dir.WriteFile("not-a-tty", "");
  chmod(File.c_str(), 0);
  const std::string Denied = "System Error.  Code: 13.\r\nPermission denied: ";
  // The send arguments that every case shares.
  const std::string Send[] = {"SEND=0x55", "COUNT=3"};
  const struct {
    const char* Name;
    gid_t Group;  // and mode, of the pty
    mode_t Mode;
    std::vector<std::string> Args;
    std::map<std::string, std::string> Env;
    std::string Err;
  } Cases[] = {
      {"a tty of the dialout group", DialoutId, 0660, {Pty.Path(), Send[0], Send[1]}, {},
       Denied + Pty.Path() + "\r\nOn Debian, read and write access to serial ports is usually given "
       "by membership of the dialout group (sudo adduser $USER dialout, then log in again).\r\n"},
      {"a tty of another group", TtyId, 0620, {Pty.Path(), Send[0], Send[1]}, {},
       Denied + Pty.Path() + "\r\nOn Debian, read and write access to " + Pty.Path() +
       " is given by membership of its group, tty (sudo adduser $USER tty, then log in again).\r\n"},
      {"a tty of root's group, through ZAVO_COMn", 0, 0600, {Send[0], Send[1]},
       {{"ZAVO_COM1", Pty.Path()}},
       Denied + Pty.Path() + "\r\nOn Debian, read and write access to serial ports is usually given "
       "by membership of the dialout group, but " + Pty.Path() + " belongs to the root group: a udev "
       "rule can give it to dialout.\r\n"},
      {"a plain file: no tty, no advice", 0, 0600, {Send[0], Send[1]}, {{"ZAVO_COM1", File}},
       Denied + File + "\r\n"},
  };
  for (const auto& C : Cases) {
    // The pty is given to root and the case's group with the case's mode, and none of these lets
    // user 65534 in: 0660 and 0620 grant others nothing, and 0600 only the owner. A failed chown
    // or chmod stops the test, since the case would mean nothing.
    ASSERT_EQ(chown(Pty.Path().c_str(), 0, C.Group), 0) << C.Name;
    ASSERT_EQ(chmod(Pty.Path().c_str(), C.Mode), 0) << C.Name;
    TRunOptions Options;
    Options.Exe = "/usr/bin/setpriv";
    // The last two cases name no device, so their port is COM1, mapped through ZAVO_COM1 to the
    // pty or to the plain file.
    Options.Env = C.Env;
    // setpriv sets real and effective user and group to 65534 and clears every supplementary
    // group, so the modes above alone decide access. The program and its arguments follow.
    std::vector<std::string> Args = {"--reuid=65534", "--regid=65534", "--clear-groups", ZAVO_EXE};
    Args.insert(Args.end(), C.Args.begin(), C.Args.end());
    const TProgramResult R = RunProgram(Args, Options);
    EXPECT_EQ(R.Status, 1) << C.Name;
    // An exact match: the denial with the path, and advice only where the path is a tty, worded
    // after that tty's group.
    EXPECT_EQ(R.Err, C.Err) << C.Name;
  }
}
