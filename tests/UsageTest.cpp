/*
 * Runs a copy of the program in a temporary folder, with chosen catalogue files beside it, and
 * checks what it writes. With no arguments it prints the usage text on standard error, listing the
 * catalogue's tests and configurations. Help and version go to standard output, and arguments that
 * are no commands are reported on standard error. Each catalogue case is its own parameterised
 * instance.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "ZavoVersion.h"

namespace {

// Tests and Configurations arrive already joined with '|' and quoted as the program prints them;
// every line but the last ends in CRLF.
std::string Usage(const std::string& Tests, const std::string& Configurations) {
  return "ZAVO [TEST=" + Tests + "] \r\n     [CFG=" + Configurations +
         "] \r\n     [COUNT=n] [ERR] [READ=b] [SEND=b]\r\n     COMm  DEF\r\n"
         "  |  COMm: [BAUD=b] [PARITY=p] [DATA=d] [STOP=s]\r\n"
         "           [to=on|off] [xon=on|off] [odsr=on|off]\r\n"
         "           [octs=on|off|frc] [dtr=on|off|hsk|frc]\r\n"
         "           [rts=on|off|hsk|tgl|frc] [idsr=on|off]";
}

struct TUsageCase {
  const char* Why;
  // Upper and Lower hold file contents, so a case with both checks which name the program prefers.
  const char* Upper;  // the catalogue as zavo.INI, or null for none
  const char* Lower;  // the catalogue as zavo.ini, or null for none
  std::string Tests, Configurations;
};

// Lets gtest label a failing instance with its Why instead of dumping the struct's bytes.
void PrintTo(const TUsageCase& C, std::ostream* Os) { *Os << C.Why; }

const TUsageCase UsageCases[] = {
    {"no catalogue: both lists empty", nullptr, nullptr, "", ""},
    {"tests and configurations apart, each in file order",
     "[T1]\nNAME=One\n[C1]\nCFG=COM2: BAUD=9600\n[T2]\nNAME=Two\n", nullptr, "T1|T2", "C1"},
    {"an empty CFG makes a test", "[E]\nCFG=\n[F]\nCFG=  \n[G]\nCFG=\"\"\n", nullptr, "E|F|G", ""},
    {"a name with a blank is quoted", "[A B]\n[C]\nCFG=COM1:\n", nullptr, "\"A B\"", "C"},
    {"a quote in a name is doubled", "[Say \"hi\"]\n", nullptr, "\"Say \"\"hi\"\"\"", ""},
    {"a '|' in a name is quoted", "[a|b]\n[x]\n", nullptr, "\"a|b\"|x", ""},
    {"the lower-case name is read when there is no other", nullptr, "[low]\n", "low", ""},
    {"the upper-case name wins", "[UP]\n", "[low]\n", "UP", ""},
};

class UsageText : public ::testing::TestWithParam<TUsageCase> {};

TEST_P(UsageText, ListsTheCatalogueBesideTheProgram) {
  const TUsageCase& C = GetParam();
  TTempDir Dir;
  const std::string Exe = CopyProgram(Dir);
  if (C.Upper) Dir.WriteFile("zavo.INI", C.Upper);
  // Checked after zavo.INI is written: if zavo.ini already exists, the two names are one file, and
  // writing Lower would overwrite Upper, leaving the "upper wins" case nothing to test.
  if (C.Upper && C.Lower && std::filesystem::exists(Dir.Path() + "/zavo.ini"))
    GTEST_SKIP() << "the file system ignores case: the two names are one file";
  if (C.Lower) Dir.WriteFile("zavo.ini", C.Lower);
  // No arguments, no environment and no input, so the program can only print its usage and exit.
  const TProgramResult R = RunProgram({}, {}, "", Exe);
  EXPECT_EQ(R.Status, 0) << C.Why;
  EXPECT_EQ(R.Out, "") << C.Why;
  EXPECT_EQ(R.Err, Usage(C.Tests, C.Configurations)) << C.Why;
}

INSTANTIATE_TEST_SUITE_P(Catalogues, UsageText, ::testing::ValuesIn(UsageCases));

TEST(Program, HelpAndVersionGoToStandardOutput) {
  TTempDir Dir;
  const std::string Catalogue = "[T1]\nNAME=x\n[C1]\nCFG=COM9:\n";
  const std::string Exe = CopyProgram(Dir, &Catalogue);
  for (const std::vector<std::string>& Args :
       {std::vector<std::string>{"-h"}, {"--help"}, {"TEST=T1", "--help"}}) {
    const TProgramResult R = RunProgram(Args, {}, "", Exe);
    EXPECT_EQ(R.Status, 0) << Args[0];
    EXPECT_EQ(R.Err, "") << Args[0];
    const std::string& Help = R.Out;
    EXPECT_TRUE(EndsWith(Help, "\n")) << Args[0];
    // Help uses plain LF endings, unlike the CRLF of the usage text above.
    EXPECT_EQ(Help.find('\r'), std::string::npos) << Args[0];
    // Every keyword and setting, each at the start of its own line.
    for (const char* Term : {"SEND=CON", "SEND=b ", "SEND=a,b", "READ=", "COUNT=n", "ERR ",
                             "TEST=name", "CFG=name", "/dev/", "/DEF", "BAUD=", "PARITY=", "DATA=",
                             "STOP=", "TO=", "XON=", "ODSR=", "OCTS=on", "OCTS=frc", "DTR=on",
                             "DTR=frc", "RTS=on", "RTS=frc", "IDSR=", "ZAVO_COMn=/dev/",
                             "ZAVO_COMn=loop", "STATS", "HEX", "REPORT=file", "SEND=PRBSn",
                             "EXPECT=PRBSn", "WIRES", "INTLOOP", "URL ", "ZAVO_COMn=URL",
                             "rfc2217://HOST:PORT", "socket://HOST:PORT", "?timeout=",
                             "LATENCY ", "LATENCY=n,", "WAIT=", "LOWLATENCY", "ECHO"})
      EXPECT_NE(Help.find(std::string("\n  ") + Term), std::string::npos) << Term;
    EXPECT_NE(Help.find("ZAVO_CATALOGUE"), std::string::npos);
    // The one beside the program (how its folder is spelt is the system's business).
    const size_t InUse = Help.find("\nCatalogue in use: ");
    ASSERT_NE(InUse, std::string::npos);
    // The search starts at InUse, so the lists matched are the ones printed under "Catalogue in
    // use", and T1 and C1 are the catalogue written beside the copy.
    EXPECT_NE(Help.find("zavo.INI\n  tests:          T1\n  configurations: C1\n", InUse),
              std::string::npos)
        << Help;
    for (const char* Code : {"\n  0 ", "\n  1 ", "\n  2 ", "\n  128+N "})
      EXPECT_NE(Help.find(Code), std::string::npos) << Code;
    const size_t Examples = Help.find("\nExamples:\n");
    ASSERT_NE(Examples, std::string::npos);
    // Exactly three example lines, counting both those that start with the program name and those
    // that set a port mapping first.
    EXPECT_EQ(Occurrences(Help.substr(Examples), "\n  zavo ") +
                  Occurrences(Help.substr(Examples), "\n  ZAVO_COM"),
              3u);
  }
  // The help names a catalogue that is not there as such.
  TTempDir Bare;
  TRunOptions Nowhere;
  Nowhere.Exe = CopyProgram(Bare);
  // Both variables point at the empty folder, so the help reports its catalogue as "(none there)"
  // with empty lists.
  Nowhere.Env = {{"XDG_CONFIG_HOME", Bare.Path()}, {"HOME", Bare.Path()}};
  const TProgramResult R = RunProgram({"--help"}, Nowhere);
  EXPECT_NE(R.Out.find("zavo.INI (none there)\n  tests:          \n"), std::string::npos) << R.Out;
  const TProgramResult V = RunProgram({"--version"}, {}, "", Exe);
  EXPECT_EQ(V.Status, 0);
  // ZAVO_VERSION is a string literal, joined to the text at compile time.
  EXPECT_EQ(V.Out, "zavo " ZAVO_VERSION "\n");
  EXPECT_EQ(V.Err, "");
}

TEST(Program, ReportsArgumentsThatAreNoCommands) {
  // Each bad argument is reported upper-cased and in the order given, so "idsr=on" comes out as
  // IDSR=ON.
  const TProgramResult R = RunProgram({"COM2", "idsr=on", "-x"});
  EXPECT_EQ(R.Out, "");
  // They are reported before anything else; the run itself goes on (on COM1, here a dead plug).
  EXPECT_TRUE(R.Err.starts_with(
      "Invalid command: COM2\r\nInvalid command: IDSR=ON\r\nInvalid command: -X\r\n"))
      << R.Err;
}

}  // namespace
