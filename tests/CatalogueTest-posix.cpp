// Where the program finds its catalogue: the file ZAVO_CATALOGUE names, the one beside the
// program, the user's, the installed one, in that order.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "TestUtil.h"

// Every source is set up at once, and each case picks the program copy and environment under which
// one of them should win. The first section of the catalogue that was read shows in the head of
// the usage text, as "ZAVO [TEST=NAMED] ".
TEST(CatalogueSearch, TheFirstThatExistsIsRead) {
  TTempDir Dir;
  const std::string Named = Dir.WriteFile("named.ini", "[NAMED]\nNAME=n\n");
  mkdir((Dir.Path() + "/xdg").c_str(), 0700);
  mkdir((Dir.Path() + "/xdg/zavo").c_str(), 0700);
  // The user's catalogue under XDG_CONFIG_HOME is XDG/zavo/zavo.INI.
  Dir.WriteFile("xdg/zavo/zavo.INI", "[XDG]\nNAME=x\n");
  mkdir((Dir.Path() + "/home").c_str(), 0700);
  mkdir((Dir.Path() + "/home/.config").c_str(), 0700);
  mkdir((Dir.Path() + "/home/.config/zavo").c_str(), 0700);
  // Found under HOME only when XDG_CONFIG_HOME is empty, as the fourth case sets it.
  Dir.WriteFile("home/.config/zavo/zavo.INI", "[HOMECFG]\nNAME=h\n");
  TTempDir Bare, Beside;
  // A copy of the program in its own directory, with no catalogue beside it.
  const std::string Alone = CopyProgram(Bare);  // no catalogue beside it
  const std::string Catalogue = "[BESIDE]\nNAME=b\n";
  // The same program with Catalogue written beside it.
  const std::string WithOne = CopyProgram(Beside, &Catalogue);
  // An installation moved to another prefix (cmake --install --prefix): PREFIX/bin/zavo with
  // PREFIX/etc/zavo/zavo.INI, which the configured path does not name.
  TTempDir Prefix;
  std::filesystem::create_directories(Prefix.Path() + "/bin");
  std::filesystem::create_directories(Prefix.Path() + "/etc/zavo");
  const std::string Installed = Prefix.Path() + "/bin/zavo";
  // The copy in PREFIX/bin finds PREFIX/etc/zavo/zavo.INI as its installed catalogue.
  std::filesystem::copy_file(ZAVO_EXE, Installed);
  Prefix.WriteFile("etc/zavo/zavo.INI", "[PREFIXED]\nNAME=p\n");
  std::filesystem::create_directories(Dir.Path() + "/sysconf/zavo");
  // Read only when ZAVO_SYSCONFDIR names Dir/sysconf, in place of the one in the prefix.
  Dir.WriteFile("sysconf/zavo/zavo.INI", "[SYSCONF]\nNAME=s\n");
  struct TCase {
    const char* Name;
    std::string Exe;
    std::map<std::string, std::string> Env;
    std::string UsageHead;
  };
  const std::string Xdg = Dir.Path() + "/xdg", Home = Dir.Path() + "/home";
  const TCase Cases[] = {
      {"named, before the one beside", WithOne, {{"ZAVO_CATALOGUE", Named}, {"XDG_CONFIG_HOME", Xdg}},
       "ZAVO [TEST=NAMED] "},
      {"beside, before the user's", WithOne, {{"XDG_CONFIG_HOME", Xdg}}, "ZAVO [TEST=BESIDE] "},
      {"the user's in XDG_CONFIG_HOME", Alone, {{"XDG_CONFIG_HOME", Xdg}}, "ZAVO [TEST=XDG] "},
      {"the user's in ~/.config", Alone, {{"XDG_CONFIG_HOME", ""}, {"HOME", Home}}, "ZAVO [TEST=HOMECFG] "},
      {"the user's, before the installed one", Installed, {{"XDG_CONFIG_HOME", Xdg}, {"ZAVO_SYSCONFDIR", ""}},
       "ZAVO [TEST=XDG] "},
      {"the installed one, in the prefix the program is in", Installed,
       {{"XDG_CONFIG_HOME", ""}, {"HOME", Dir.Path() + "/nowhere"}, {"ZAVO_SYSCONFDIR", ""}},
       "ZAVO [TEST=PREFIXED] "},
      {"ZAVO_SYSCONFDIR's, in place of the installed ones", Installed,
       {{"XDG_CONFIG_HOME", ""}, {"HOME", Dir.Path() + "/nowhere"}, {"ZAVO_SYSCONFDIR", Dir.Path() + "/sysconf"}},
       "ZAVO [TEST=SYSCONF] "},
      // What the machine has installed stays out: RunProgram points ZAVO_SYSCONFDIR elsewhere.
      {"none", Alone, {{"XDG_CONFIG_HOME", ""}, {"HOME", Dir.Path() + "/nowhere"}}, "ZAVO [TEST=] "},
  };
  // Each run has no arguments, so it prints its usage to standard error and exits with 0.
  for (const TCase& C : Cases) {
    TRunOptions Options;
    Options.Exe = C.Exe;
    Options.Env = C.Env;
    const TProgramResult R = RunProgram({}, Options);
    EXPECT_EQ(R.Status, 0) << C.Name;
    // Only the head is compared: the rest of the usage text does not depend on which catalogue was
    // read.
    EXPECT_EQ(R.Err.substr(0, C.UsageHead.size()), C.UsageHead) << C.Name << "\n" << R.Err;
  }
}

// A catalogue named in ZAVO_CATALOGUE that does not exist fails each run with no arguments, with
// --help, and with a real test, before any of them starts.
TEST(CatalogueSearch, ACatalogueAskedForAndMissingIsAnErrorWhereverItWouldBeRead) {
  TTempDir Dir;
  const std::string Missing = Dir.Path() + "/No Such.INI";
  for (const std::vector<std::string>& Args :
       {std::vector<std::string>{}, {"--help"}, {"TEST=SMOKE", "SEND=0x55", "COUNT=3"}}) {
    TRunOptions Options;
    // The port is a loop-back, so the test run could go ahead if the catalogue were found.
    Options.Env = {{"ZAVO_CATALOGUE", Missing}, {"ZAVO_COM1", "loop:nodelay"}};
    const TProgramResult R = RunProgram(Args, Options);
    EXPECT_EQ(R.Status, 1) << Args.size();
    // The message ends in CR LF, like the program's other output on standard error.
    EXPECT_EQ(R.Err, "Catalogue not found: " + Missing + "\r\n") << Args.size();
  }
  // What reads no catalogue does not care.
  TRunOptions Options;
  Options.Env = {{"ZAVO_CATALOGUE", Missing}};
  // --version reads no catalogue, so it exits with 0 even though the named one is missing.
  EXPECT_EQ(RunProgram({"--version"}, Options).Status, 0);
}
