// The plug's options as --help and the manual name them: every option the parser takes.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "TestUtil.h"
#include "platform/devices/LoopbackOptions.h"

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
    {"flip=POS", ".BI flip= POS", "flip=5"},
    {"frame=POS", "\\fBframe=\\fIPOS\\fR", "frame=5"},
    {"parity=POS", "\\fBparity=\\fIPOS\\fR", "parity=5"},
    {"drop=P", "\\fBdrop=\\fIP\\fR", "drop=0.5"},
    {"corrupt=P", "\\fBcorrupt=\\fIP\\fR", "corrupt=0.5"},
    {"seed=N", ".BI seed= N", "seed=1"},
    {"ctsclock=MS", ".BI ctsclock= MS", "ctsclock=5"},
    {"queue=N", ".BI queue= N", "queue=64"},
    {"rate=BAUD", ".BI rate= BAUD", "rate=9600"},
    {"nocts", ".BR nocts ", "nocts"},
    {"nodsr", " nodsr ", "nodsr"},
    {"nodcd", " nodcd\n", "nodcd"},
    {"ri", ".B ri\n", "ri"},
    {"overrun", ".B overrun\n", "overrun"},
};

std::string ReadText(const std::string& Path) {
  std::ifstream F(Path, std::ios::binary);
  std::ostringstream S;
  S << F.rdbuf();
  return S.str();
}

}  // namespace

TEST(Documentation, HelpAndManualNameEveryPlugOption) {
  const TRunResult R = RunProgram({"--help"});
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
