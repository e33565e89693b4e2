// The keywords, the plug's options and the forms of a network port as --help, the manual and
// the README name them: every one of them something the parser takes, and none left out.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "ComTest/CommandLine.h"
#include "TestUtil.h"
#include "platform/devices/LoopbackOptions.h"
#include "platform/devices/RemoteAddress.h"

namespace {

struct TPlugOption {
  const char* Help;    // as --help lists it
  const char* Manual;  // how the manual's item for it starts, in its source
  const char* Sample;  // an instance the parser takes
};

// The options of platform/devices/LoopbackOptions.cpp.
const TPlugOption PlugOptions[] = {
    {"nodelay", ".B nodelay", "nodelay"},
    {"dead", ".B dead", "dead"},
    {"lose=POS+LEN", "\\fBlose=\\fIPOS\\fR, \\fBlose=\\fIPOS\\fB+\\fILEN\\fR", "lose=5+2"},
    {"add=POS+LEN", "\\fBadd=\\fIPOS\\fR, \\fBadd=\\fIPOS\\fB+\\fILEN\\fR", "add=5+2"},
    {"flip=POS", ".BI flip= POS", "flip=5"},
    {"frame=POS", "\\fBframe=\\fIPOS\\fR", "frame=5"},
    {"parity=POS", "\\fBparity=\\fIPOS\\fR", "parity=5"},
    {"drop=P", "\\fBdrop=\\fIP\\fR", "drop=0.5"},
    {"corrupt=P", "\\fBcorrupt=\\fIP\\fR", "corrupt=0.5"},
    {"seed=N", ".BI seed= N", "seed=1"},
    {"ctsclock=MS", ".BI ctsclock= MS", "ctsclock=5"},
    {"delay=US", ".BI delay= US", "delay=250"},
    {"jitter=US", ".BI jitter= US", "jitter=50"},
    {"queue=N", ".BI queue= N", "queue=64"},
    {"rate=BAUD", ".BI rate= BAUD", "rate=9600"},
    {"nocts", ".BR nocts ", "nocts"},
    {"nodsr", " nodsr ", "nodsr"},
    {"nodcd", " nodcd\n", "nodcd"},
    {"ri", ".B ri\n", "ri"},
    {"overrun", ".B overrun\n", "overrun"},
    {"nobreak", ".B nobreak\n", "nobreak"},
    {"xonxoff", ".B xonxoff\n", "xonxoff"},
    {"noxoff", ".B noxoff\n", "noxoff"},
};

std::string ReadText(const std::string& Path) {
  std::ifstream F(Path, std::ios::binary);
  std::ostringstream S;
  S << F.rdbuf();
  return S.str();
}

}  // namespace

TEST(Documentation, HelpAndManualNameEveryPlugOption) {
  const TProgramResult R = RunProgram({"--help"});
  ASSERT_EQ(R.Status, 0);
  const auto Plug = R.Out.find("ZAVO_COMn=loop[:OPT]");
  ASSERT_NE(Plug, std::string::npos) << R.Out;
  const std::string HelpList = R.Out.substr(Plug, R.Out.find(')', Plug) - Plug);
  const std::string Manual = ReadText(ZAVO_SOURCE_DIR "/main/zavo.1");
  const auto From = Manual.find(".SS The simulated plug\n");
  ASSERT_NE(From, std::string::npos);
  const std::string ManualList = Manual.substr(From, Manual.find("\n.SH ", From) - From);
  for (const TPlugOption& O : PlugOptions) {
    platform::TLoopbackOptions Options;
    std::string Bad;
    EXPECT_TRUE(platform::ParseLoopbackOptions(O.Sample, Options, Bad)) << O.Sample;
    // A word of the list: after a blank, before a comma or the list's end.
    const std::string Word = O.Help;
    bool Listed = false;
    for (auto At = HelpList.find(Word); At != std::string::npos && !Listed;
         At = HelpList.find(Word, At + 1))
      Listed = HelpList[At - 1] == ' ' &&
               (At + Word.size() == HelpList.size() || HelpList[At + Word.size()] == ',');
    EXPECT_TRUE(Listed) << O.Help << " in --help:\n" << HelpList;
    EXPECT_NE(ManualList.find(O.Manual), std::string::npos)
        << O.Manual << " in the manual";
  }
}

TEST(Documentation, HelpManualAndReadmeNameTheNetworkForms) {
  const TProgramResult R = RunProgram({"--help"});
  ASSERT_EQ(R.Status, 0);
  const std::string Manual = ReadText(ZAVO_SOURCE_DIR "/main/zavo.1");
  const auto From = Manual.find(".SH NETWORK PORTS\n");
  ASSERT_NE(From, std::string::npos);
  const std::string Section = Manual.substr(From, Manual.find("\n.SH ", From + 1) - From);
  const std::string Readme = ReadText(ZAVO_SOURCE_DIR "/README.md");
  const struct {
    const char* Help;    // at the start of a line of --help
    const char* Manual;  // an item of the manual's section, in its source
    const char* Sample;  // a URL as the README shows it, which the parser must take
    bool ComPortControl;
    platform::DWORD TimeoutMilliseconds;
  } Forms[] = {
      {"rfc2217://HOST:PORT", ".BI rfc2217:// HOST : PORT\n", "rfc2217://lab-server:4001", true,
       5000},
      {"socket://HOST:PORT", ".BI socket:// HOST : PORT\n", "socket://lab-server:4002", false,
       5000},
      {"HOST ", ".I HOST\n", "rfc2217://[::1]:4001", true, 5000},
      {"?timeout=SECONDS", ".BI ?timeout= SECONDS\n", "?timeout=2.5", true, 2500},
  };
  for (const auto& F : Forms) {
    EXPECT_NE(R.Out.find(std::string("\n  ") + F.Help), std::string::npos) << F.Help;
    EXPECT_NE(Section.find(F.Manual), std::string::npos) << F.Manual << " in the manual";
    EXPECT_NE(Readme.find(F.Sample), std::string::npos) << F.Sample << " in the README";
    const std::string Url =
        F.Sample[0] == '?' ? std::string("rfc2217://lab-server:4001") + F.Sample : F.Sample;
    platform::TRemoteAddress Address;
    EXPECT_EQ(platform::ParseRemoteAddress(Url, Address), "") << Url;
    EXPECT_EQ(Address.ComPortControl, F.ComPortControl) << Url;
    EXPECT_EQ(Address.TimeoutMilliseconds, F.TimeoutMilliseconds) << Url;
  }
}

TEST(Documentation, HelpManualAndReadmeNameEveryKeyword) {
  const TProgramResult R = RunProgram({"--help"});
  ASSERT_EQ(R.Status, 0);
  const std::string Manual = ReadText(ZAVO_SOURCE_DIR "/main/zavo.1");
  const std::string Readme = ReadText(ZAVO_SOURCE_DIR "/README.md");
  const auto From = Manual.find(".SH SYNOPSIS\n");
  ASSERT_NE(From, std::string::npos);
  const std::string Synopsis = Manual.substr(From, Manual.find("\n.SH ", From + 1) - From);
  // The manual lists them in the order the parser tries them, which decides what an argument is.
  auto Listed = Manual.find("An argument is taken as the first keyword it starts with");
  ASSERT_NE(Listed, std::string::npos);
  const std::size_t Early = std::size(Keywords);
  for (std::size_t N = 0; N < Early + std::size(LaterKeywords); ++N) {
    const std::string Keyword = N < Early ? Keywords[N] : LaterKeywords[N - Early];
    EXPECT_NE(R.Out.find("\n  " + Keyword), std::string::npos) << Keyword << " in --help";
    const auto At = Manual.find("\n.BR " + Keyword + " ", Listed);
    EXPECT_NE(At, std::string::npos) << Keyword << " in the manual's order of keywords";
    if (At != std::string::npos) Listed = At + 1;
    // The port settings (from BAUD on) are the "port settings" there; the rest are each named.
    if (N < 7 || N >= Early) {
      EXPECT_NE(Synopsis.find(" " + Keyword), std::string::npos) << Keyword << " in the synopsis";
      EXPECT_NE(Readme.find("`" + Keyword), std::string::npos) << Keyword << " in the README";
    }
  }
}
