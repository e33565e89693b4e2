// The bash completion as bash runs it: keywords and values in the case being typed, the names
// of the catalogue the program would read, devices less the kernel's consoles, and only what
// follows bash's last word break.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>

#include "TestUtil.h"

TEST(Completion, OffersKeywordsValuesAndTheCatalogueNames) {
  TTempDir Dir;
  const std::string Catalogue = Dir.WriteFile(
      "cat.ini", "[LOOP]\nCFG=COM9:\n[SMOKE]\nNAME=s\n[Slow]\nNAME=t\n[two words]\nNAME=w\n");
  // Each line: what is typed after "zavo ", then the candidates bash is given, one a line.
  const std::string Script = std::string("source '") + ZAVO_SOURCE_DIR +
                             "/main/zavo.bash-completion'\n"
                             "while IFS= read -r typed; do\n"
                             "  COMP_LINE=\"zavo $typed\"; COMP_POINT=${#COMP_LINE}\n"
                             "  COMP_WORDS=('" ZAVO_EXE "' $typed); COMPREPLY=()\n"
                             "  _zavo; printf '%s|' \"$typed\" \"${COMPREPLY[@]}\"; echo\n"
                             "done\n";
  const struct {
    const char* Typed;
    const char* Offered;
  } Cases[] = {
      {"SE", "SEND=|"},
      {"se", "send=|"},
      {"co", "count=|"},
      {"--l", "--list|"},
      {"st", "stop=|stats|"},
      {"H", "HEX|"},
      {"/D", "/DEF|"},
      {"TEST=", "SMOKE|Slow|"},  // the configuration and the name with a blank are not tests to type
      {"test=s", "smoke|slow|"},
      {"TEST=SM", "SMOKE|"},
      {"CFG=", "LOOP|"},
      {"rts=", "on|off|hsk|tgl|frc|"},
      {"OCTS=F", "FRC|"},
      {"SEND=P", "PRBS7|PRBS9|PRBS15|PRBS23|PRBS31|"},
      {"ex", "expect=|"},
      {"ti", "time=|"},
      {"I", "INTLOOP|IDLE=|"},
      {"L", "LATENCY|LOWLATENCY|LOOP|"},  // LATENCY=n,... is typed on from LATENCY
      {"la", "latency|"},
      {"W", "WIRES|WAIT=|"},
      {"wa", "wait=|"},
      {"E", "ERR|EXPECT=|ECHO|"},
      {"ec", "echo|"},
      {"STOP=1", "1|1.5|"},
      {"PA", "PARITY=|PAIR|"},
      {"sw", "sweep=|"},
      {"RS", "RS485|"},  // RS485=before,after is typed on from RS485
      {"SWEEP=", "BAUD:|FRAME:|"},  // bash has the keyword already, up to its =
      {"sweep=f", "frame:|"},
      {"SWEEP=BAUD:", "STANDARD|"},
      {"SWEEP=BAUD:S", "STANDARD|"},
      {"SWEEP=BAUD:9600,1", ""},    // rates are the user's to type
      {"SWEEP=FRAME:", ""},
      {"lo", "lowlatency|loop|"},
      {"loop /dev/null loo", "loop|"},  // a second device as the first
      {"COUNT=", ""},
      {"SEND=0,2", ""},
      {"ERR X", "XON=|"},  // the word being typed, after the others
      {"rf", "rfc2217://|"},
      {"So", "Socket://|"},
      // A device form follows the case typed, as a keyword does.
      {"S", "SEND=|STOP=|STATS|SWEEP=|SLOWREAD=|SOCKET://|"},
      {"s", "send=|stop=|stats|sweep=|slowread=|socket://|"},
      {"SOC", "SOCKET://|"},
      {"RF", "RFC2217://|"},
      {"LOO", "LOOP|"},
      {"rfc2217:", "//|"},        // bash has the scheme already, up to its colon
      {"socket://lab", ""},       // hosts are not listed
      {"rfc2217://h:1?t", ""},
  };
  std::string Input;
  for (const auto& C : Cases) Input += std::string(C.Typed) + "\n";
  TRunOptions Options;
  Options.Exe = "/bin/bash";
  Options.Input = Input;
  Options.Env = {{"ZAVO_CATALOGUE", Catalogue}};
  const TProgramResult R = RunProgram({"--norc", "--noprofile", "-c", Script}, Options);
  ASSERT_EQ(R.Status, 0) << R.Err;
  EXPECT_EQ(R.Err, "");
  std::string Expected;
  for (const auto& C : Cases) Expected += std::string(C.Typed) + "|" + C.Offered + "\n";
  EXPECT_EQ(R.Out, Expected);
}

TEST(Completion, OffersSerialDevicesByNameOnly) {
  const std::string Script = std::string("source '") + ZAVO_SOURCE_DIR +
                             "/main/zavo.bash-completion'\n"
                             "COMP_LINE='zavo /dev/tty'; COMP_POINT=${#COMP_LINE}; COMP_WORDS=(zavo)\n"
                             "_zavo; printf '%s\\n' \"${COMPREPLY[@]}\"\n";
  TRunOptions Options;
  Options.Exe = "/bin/bash";
  const TProgramResult R = RunProgram({"--norc", "--noprofile", "-c", Script}, Options);
  ASSERT_EQ(R.Status, 0) << R.Err;
  // Whatever this machine has, never the controlling terminal or a virtual console.
  for (size_t At = 0, End; (End = R.Out.find('\n', At)) != std::string::npos; At = End + 1) {
    const std::string Device = R.Out.substr(At, End - At);
    if (Device.empty()) continue;
    EXPECT_TRUE(Device.starts_with("/dev/tty")) << Device;
    EXPECT_NE(Device, "/dev/tty");
    EXPECT_FALSE(Device.size() > 8 && isdigit(static_cast<unsigned char>(Device[8]))) << Device;
  }
}

TEST(Completion, LeavesOutTheKernelsConsoles) {
  // A fake tree, as --list's tests have: its console ttyFAKE1 is offered neither by its path
  // nor by a stable name that leads to it.
  TTempDir Root;
  for (const char* Dir : {"dev/serial/by-id", "sys/class/tty/console"})
    std::filesystem::create_directories(Root.Path() + "/" + Dir);
  for (const char* Device : {"dev/tty0", "dev/ttyFAKE1", "dev/ttyUSB7"}) Root.WriteFile(Device, "");
  std::filesystem::create_symlink("../../ttyFAKE1", Root.Path() + "/dev/serial/by-id/usb-A");
  std::filesystem::create_symlink("../../ttyUSB7", Root.Path() + "/dev/serial/by-id/usb-B");
  const struct {
    const char* Consoles;  // the kernel's console list, or null for none
    const char* Offered;
  } Cases[] = {
      {"tty0 ttyFAKE1\n", "/dev/ttyUSB7\n/dev/serial/by-id/usb-B\n"},
      {"ttyFAKE1", "/dev/ttyUSB7\n/dev/serial/by-id/usb-B\n"},  // no end of line
      {nullptr, "/dev/ttyFAKE1\n/dev/ttyUSB7\n/dev/serial/by-id/usb-A\n/dev/serial/by-id/usb-B\n"},
  };
  const std::string Script = std::string("source '") + ZAVO_SOURCE_DIR +
                             "/main/zavo.bash-completion'\n"
                             "_zavo_root='" + Root.Path() + "'\n"
                             "COMP_LINE='zavo /dev/'; COMP_POINT=${#COMP_LINE}; COMP_WORDS=(zavo)\n"
                             "_zavo; printf '%s\\n' \"${COMPREPLY[@]}\"\n";
  TRunOptions Options;
  Options.Exe = "/bin/bash";
  const std::string Active = Root.Path() + "/sys/class/tty/console/active";
  for (const auto& C : Cases) {
    std::filesystem::remove(Active);
    if (C.Consoles) Root.WriteFile("sys/class/tty/console/active", C.Consoles);
    const TProgramResult R = RunProgram({"--norc", "--noprofile", "-c", Script}, Options);
    EXPECT_EQ(R.Status, 0) << R.Err;
    EXPECT_EQ(R.Err, "");
    EXPECT_EQ(R.Out, C.Offered) << (C.Consoles ? C.Consoles : "(no console list)");
  }
}
