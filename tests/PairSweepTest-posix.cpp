// PAIR and SWEEP run whole: two ptys bridged master to master, the plug's null-modem cable, a
// sweep of rates and frames on the plug and on a pty, and the result files of both.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "EndToEnd.h"
#include "Pty-posix.h"
#include "PtyRelay-posix.h"
#include "TestUtil.h"

namespace {

/// One row of a run's summary table, its columns as printed.
struct TSummaryRow {
  bool Found = false;
  std::string Driver, Sent, Read, Wrong, Lost, Added, LineErrors, Rate, Verdict;
};

std::string Escaped(const std::string& Text) {
  static const std::regex Special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(Text, Special, R"(\$&)");
}

/// The table that follows Head ("\r\nSUMMARY=", "\r\nSWEEP=") in Err, one line a row.
std::vector<std::string> TableLines(const std::string& Err, const std::string& Head) {
  std::vector<std::string> Lines;
  const std::size_t At = Err.rfind(Head);
  if (At == std::string::npos) return Lines;
  std::istringstream In(Err.substr(At));
  for (std::string Line; std::getline(In, Line);) {
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    Lines.push_back(Line);
  }
  return Lines;
}

const std::string Figures = R"(\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(pass|fault|looped to itself|error.*)$)";
// The same where the table has its ADDED column, after LOST: some port had bytes added.
const std::string FiguresAdded = R"(\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(pass|fault|looped to itself|error.*)$)";

TSummaryRow Fill(const std::smatch& M, std::size_t First, bool WithAdded = false) {
  TSummaryRow R;
  R.Found = true;
  std::size_t K = First;
  R.Sent = M[K++];
  R.Read = M[K++];
  R.Wrong = M[K++];
  R.Lost = M[K++];
  R.Added = WithAdded ? std::string(M[K++]) : "0";
  R.LineErrors = M[K++];
  R.Rate = M[K++];
  R.Verdict = M[K];
  return R;
}

/// The summary's row of a port or a direction ("1 loop -> 2 loop:lose=3").
TSummaryRow PortRow(const std::string& Err, const std::string& Label) {
  const std::regex Line("^" + Escaped(Label) + Figures), LineAdded("^" + Escaped(Label) + FiguresAdded);
  const bool WithAdded = Err.find("  LOST  ADDED  ") != std::string::npos;
  for (const std::string& L : TableLines(Err, "\r\nSUMMARY=")) {
    std::smatch M;
    if (std::regex_match(L, M, WithAdded ? LineAdded : Line)) return Fill(M, 1, WithAdded);
  }
  return {};
}

/// The sweep table's row of Setting ("BAUD=9600") on the port Label ("1 loop").
TSummaryRow StepRow(const std::string& Err, const std::string& Setting, const std::string& Label) {
  const std::regex Line("^" + Escaped(Setting) + R"(\s+)" + Escaped(Label) + R"(\s+(.+?))" + Figures);
  for (const std::string& L : TableLines(Err, "\r\nSWEEP=")) {
    std::smatch M;
    if (std::regex_match(L, M, Line)) {
      TSummaryRow R = Fill(M, 2);
      R.Driver = M[1];
      return R;
    }
  }
  return {};
}

/// What Err holds from the last Head on to the first of Ends after it (or its end).
std::string Section(const std::string& Err, const std::string& Head,
                    const std::vector<std::string>& Ends = {"\r\nPort ", "\r\nStep ", "\r\nSUMMARY=",
                                                            "\r\nSWEEP="}) {
  const std::size_t At = Err.rfind(Head);
  if (At == std::string::npos) return "";
  std::size_t End = Err.size();
  for (const std::string& E : Ends) End = std::min(End, Err.find(E, At + Head.size()));
  return Err.substr(At, End - At);
}

/// A pair's port's report: what its receiver checked, coming from the other end.
std::string PairReport(const std::string& Err, int Index, const std::string& Device) {
  return Section(Err, "Port " + std::to_string(Index) + " of 2: " + Device + ", receiving ");
}

std::vector<std::string> With(std::vector<std::string> Args, const std::vector<std::string>& More) {
  Args.insert(Args.end(), More.begin(), More.end());
  return Args;
}

/// Two ptys joined like a null-modem cable: what port 1 writes comes out at port 2 and back.
struct TPtyCable {
  explicit TPtyCable(TMischief OneToTwo = {}, TMischief TwoToOne = {})
      : Forth(One.Master(), Two.Master(), OneToTwo), Back(Two.Master(), One.Master(), TwoToOne) {}
  TPty One, Two;
  TRelay Forth, Back;
};

// The rates SWEEP=BAUD:STANDARD names, in its order.
const std::vector<unsigned> StandardRates = {
    300,    600,    1200,   2400,   4800,   9600,    19200,   38400,   57600,   115200,  230400, 460800,
    500000, 576000, 921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};

}  // namespace

// Each receiver checks the other end's stream, and a byte lost on one way shows in that way's
// row and in the report of the port that received it, not in the other.
TEST(PairSweepPty, EachDirectionIsCheckedAtItsReceiver) {
  const std::vector<std::string> Range = {"SEND=0,255", "ERR", "COUNT=3000"};
  const struct {
    const char* Name;
    std::vector<std::string> Args;
    TMischief OneToTwo, TwoToOne;
    int Status;
    int Faulty;  // 0: none; 1: the way from port 1; 2: the way from port 2
  } Rows[] = {
      {"range, clean", Range, {}, {}, 0, 0},
      {"a fill, clean", {"SEND=0x55", "ERR", "COUNT=3000"}, {}, {}, 0, 0},
      {"PRBS15, clean", {"SEND=PRBS15", "ERR", "COUNT=3000"}, {}, {}, 0, 0},
      {"a byte lost from 1 to 2", With(Range, {"STATS"}), {1000, -1}, {}, 2, 1},
      {"a byte lost from 2 to 1", With(Range, {"STATS"}), {}, {1000, -1}, 2, 2},
  };
  for (const auto& Row : Rows) {
    TPtyCable Cable(Row.OneToTwo, Row.TwoToOne);
    const std::string A = Cable.One.Path(), B = Cable.Two.Path();
    const TProgramResult R = RunProgram(With({"PAIR", A, B}, Row.Args));
    EXPECT_EQ(R.Status, Row.Status) << Row.Name << "\n" << R.Err;
    const struct {
      int From, To;
      std::string FromDevice, ToDevice;
    } Ways[] = {{1, 2, A, B}, {2, 1, B, A}};
    for (const auto& Way : Ways) {
      const std::string Label = std::to_string(Way.From) + " " + Way.FromDevice + " -> " +
                                std::to_string(Way.To) + " " + Way.ToDevice;
      const bool Lossy = Row.Faulty == Way.From;
      const TSummaryRow S = PortRow(R.Err, Label);
      ASSERT_TRUE(S.Found) << Row.Name << ": no row " << Label << "\n" << R.Err;
      EXPECT_EQ(S.Verdict, Lossy ? "fault" : "pass") << Row.Name << ", " << Label;
      EXPECT_EQ(S.Sent, "3000") << Row.Name << ", " << Label;
      EXPECT_EQ(S.Read, Lossy ? "2999" : "3000") << Row.Name << ", " << Label;
      EXPECT_EQ(S.Lost, Lossy ? "1" : "0") << Row.Name << ", " << Label;
      EXPECT_EQ(S.Wrong, "0") << Row.Name << ", " << Label;
      const std::string Report = PairReport(R.Err, Way.To, Way.ToDevice);
      EXPECT_EQ(ReportValue(Report, "BYTES READ"), Lossy ? "2999" : "3000") << Row.Name << "\n" << Report;
      if (Row.Faulty != 0) {
        EXPECT_EQ(ReportValue(Report, "BYTES LOST"), Lossy ? "1" : "0") << Row.Name << "\n" << Report;
      }
    }
  }
}

// The two ends of a pair send streams that cannot be taken for each other, so that a port
// looped back to itself is not taken for one end of the cable: each end's receiver says which
// stream it got. The rigs: two ptys that each echo to themselves, a relay between two ptys as a
// cable, and a line split so that port 1 hears itself and port 2, while port 2's line ends
// open.
TEST(PairSweepPty, ALoopedEndIsToldFromTheCable) {
  constexpr unsigned Count = 3000;
  enum TRig { rgBothLooped, rgCable, rgFirstHearsItself };
  const struct {
    const char* Pattern;
    // The first end's and the second end's stream, byte K, as each is meant to go: a looped
    // receiver compares the one with the other.
    std::function<int(unsigned)> First, Second;
    // A range half a period on reads as a slip of that much: lost at the start, and as many
    // added at the end, since as many came as were sent.
    unsigned Slip;
  } Patterns[] = {
      {"SEND=0,255", [](unsigned K) { return int(K % 256); }, [](unsigned K) { return int((K + 128) % 256); }, 128},
      {"SEND=0x55", [](unsigned) { return 0x55; }, [](unsigned) { return 0xAA; }, 0},
      {"SEND=PRBS15", nullptr, nullptr, 0},  // each bit of the one is the other's flipped
  };
  const struct {
    const char* Name;
    TRig Rig;
    int Status;
    bool LoopedAtOne, LoopedAtTwo;  // the receiver of port 1 (or 2) gets its own stream
  } Rigs[] = {
      {"both ends looped", rgBothLooped, 2, true, true},
      {"a cable", rgCable, 0, false, false},
      {"port 1 hears itself", rgFirstHearsItself, 2, true, false},
  };
  for (const auto& Rig : Rigs)
    for (const auto& Pattern : Patterns) {
      const std::string Name = std::string(Rig.Name) + ", " + Pattern.Pattern;
      TPty One(Rig.Rig == rgBothLooped), Two(Rig.Rig == rgBothLooped);
      std::unique_ptr<TRelay> Forth, Back;
      if (Rig.Rig == rgCable) {
        Forth = std::make_unique<TRelay>(One.Master(), Two.Master());
        Back = std::make_unique<TRelay>(Two.Master(), One.Master());
      } else if (Rig.Rig == rgFirstHearsItself) {
        Forth = std::make_unique<TRelay>(One.Master(), One.Master(), Two.Master());
        Back = std::make_unique<TRelay>(Two.Master(), -1);
      }
      const std::string A = One.Path(), B = Two.Path();
      TTempDir Dir;
      const std::string Result = Dir.Path() + "/r.json";
      const TProgramResult R = RunProgram({"PAIR", A, B, Pattern.Pattern, "ERR",
                                           "COUNT=" + std::to_string(Count), "REPORT=" + Result});
      EXPECT_EQ(R.Status, Rig.Status) << Name << "\n" << R.Err;
      // The result file marks each looped end's counts, and only those.
      const std::string Json = ReadFileText(Result);
      EXPECT_EQ(SchemaProblems(Json), "") << Name;
      std::size_t Marked = 0;
      for (std::size_t At = 0; (At = Json.find("\"own_stream\": true", At)) != std::string::npos; ++At)
        ++Marked;
      EXPECT_EQ(Marked, std::size_t{Rig.LoopedAtOne} + Rig.LoopedAtTwo) << Name << "\n" << Json;
      const struct {
        int To;
        std::string Label, ToDevice;
        bool Looped;
      } Ways[] = {{2, "1 " + A + " -> 2 " + B, B, Rig.LoopedAtTwo},
                  {1, "2 " + B + " -> 1 " + A, A, Rig.LoopedAtOne}};
      for (const auto& Way : Ways) {
        const TSummaryRow S = PortRow(R.Err, Way.Label);
        ASSERT_TRUE(S.Found) << Name << ": no row " << Way.Label << "\n" << R.Err;
        EXPECT_EQ(S.Verdict, Way.Looped ? "looped to itself" : "pass") << Name << ", " << Way.Label;
        EXPECT_EQ(S.Sent, std::to_string(Count)) << Name << ", " << Way.Label;
        EXPECT_EQ(S.Read, std::to_string(Count)) << Name << ", " << Way.Label;
        // A looped receiver compares its own end's stream with the other's, byte for byte.
        unsigned Differ = 0;
        if (Way.Looped && Pattern.First)
          for (unsigned K = 0; K < Count; ++K) Differ += Pattern.First(K) != Pattern.Second(K);
        if (Way.Looped && Pattern.Slip > 0) {
          EXPECT_EQ(S.Wrong, "0") << Name << ", " << Way.Label;
          EXPECT_EQ(S.Lost, std::to_string(Pattern.Slip)) << Name << ", " << Way.Label;
          EXPECT_EQ(S.Added, std::to_string(Pattern.Slip)) << Name << ", " << Way.Label;
        } else if (Pattern.First) {
          EXPECT_EQ(S.Wrong, std::to_string(Differ)) << Name << ", " << Way.Label;
        } else if (Way.Looped) {
          EXPECT_NE(S.Wrong, "0") << Name << ", " << Way.Label;
        } else {
          EXPECT_EQ(S.Wrong, "0") << Name << ", " << Way.Label;
        }
        const std::string Report = PairReport(R.Err, Way.To, Way.ToDevice);
        const bool Warned =
            Report.find("Warning: this end receives its own stream: the port is looped back to "
                        "itself, not joined to the other end") != std::string::npos;
        EXPECT_EQ(Warned, Way.Looped) << Name << "\n" << Report;
      }
    }
}

// Two plugs with PAIR are the two ends of one cable: each end's option acts on what that end
// sends, so only the way from that end shows it, at the other end's receiver.
TEST(PairSweepCable, AnEndsFaultShowsOnlyInWhatItSends) {
  const struct {
    const char* Option;
    int End;                      // the end that has it
    std::string TSummaryRow::*Column;
    std::string Value;
  } Rows[] = {
      {"lose=100", 2, &TSummaryRow::Lost, "1"},
      {"lose=100", 1, &TSummaryRow::Read, "999"},
      {"flip=100", 2, &TSummaryRow::Wrong, "1"},
      {"frame=100", 1, &TSummaryRow::LineErrors, "1"},
      {"parity=100", 2, &TSummaryRow::LineErrors, "1"},
      {"dead", 2, &TSummaryRow::Read, "0"},
  };
  for (const auto& Row : Rows) {
    const std::string Faulty = std::string("loop:") + Row.Option;
    const std::string One = Row.End == 1 ? Faulty : "loop", Two = Row.End == 1 ? "loop" : Faulty;
    const TProgramResult R =
        RunProgram({"PAIR", One, Two, "BAUD=115200", "SEND=0,255", "ERR", "COUNT=1000"});
    EXPECT_EQ(R.Status, 2) << Faulty << "\n" << R.Err;
    const std::string Forth = "1 " + One + " -> 2 " + Two, Back = "2 " + Two + " -> 1 " + One;
    const TSummaryRow Hit = PortRow(R.Err, Row.End == 1 ? Forth : Back);
    const TSummaryRow Clean = PortRow(R.Err, Row.End == 1 ? Back : Forth);
    ASSERT_TRUE(Hit.Found && Clean.Found) << Faulty << "\n" << R.Err;
    EXPECT_EQ(Hit.Verdict, "fault") << Faulty << " on end " << Row.End << "\n" << R.Err;
    EXPECT_EQ(Hit.*Row.Column, Row.Value) << Faulty << " on end " << Row.End << "\n" << R.Err;
    EXPECT_EQ(Clean.Verdict, "pass") << Faulty << " on end " << Row.End << "\n" << R.Err;
    for (const std::string& V : {Clean.Lost, Clean.Wrong, Clean.LineErrors})
      EXPECT_EQ(V, "0") << Faulty << " on end " << Row.End << "\n" << R.Err;
    EXPECT_EQ(Clean.Read, "1000") << Faulty;
  }
}

// Each end's breaks are counted at the other end's receiver, and are no line errors there;
// an end whose breaks the cable loses faults only the way from it.
TEST(PairSweepCable, EachEndsBreaksReachTheOtherEnd) {
  const struct {
    const char* One;
    const char* Two;
    const char* Forth;  // the verdicts of 1 -> 2 and 2 -> 1
    const char* Back;
  } Rows[] = {
      {"loop", "loop", "pass", "pass"},
      {"loop:nobreak", "loop", "fault", "pass"},
      {"loop", "loop:nobreak", "pass", "fault"},
  };
  for (const auto& Row : Rows) {
    const std::string One = Row.One, Two = Row.Two;
    const TProgramResult R = RunProgram(
        {"PAIR", One, Two, "BAUD=115200", "SEND=0,255", "ERR", "COUNT=1000", "BREAK=20"});
    const bool Clean = std::string(Row.Forth) == "pass" && std::string(Row.Back) == "pass";
    EXPECT_EQ(R.Status, Clean ? 0 : 2) << One << " " << Two << "\n" << R.Err;
    const TSummaryRow Forth = PortRow(R.Err, "1 " + One + " -> 2 " + Two);
    const TSummaryRow Back = PortRow(R.Err, "2 " + Two + " -> 1 " + One);
    ASSERT_TRUE(Forth.Found && Back.Found) << R.Err;
    EXPECT_EQ(Forth.Verdict, Row.Forth) << R.Err;
    EXPECT_EQ(Back.Verdict, Row.Back) << R.Err;
    for (const TSummaryRow* Each : {&Forth, &Back}) {
      EXPECT_EQ(Each->LineErrors, "0") << R.Err;
      EXPECT_EQ(Each->Wrong, "0") << R.Err;
    }
  }
}

TEST(PairSweepCable, ACleanCablePassesBothWays) {
  const TProgramResult R =
      RunProgram({"PAIR", "loop", "loop", "BAUD=115200", "SEND=PRBS15", "ERR", "COUNT=2000"});
  EXPECT_EQ(R.Status, 0) << R.Err;
  for (const char* Label : {"1 loop -> 2 loop", "2 loop -> 1 loop"}) {
    const TSummaryRow S = PortRow(R.Err, Label);
    EXPECT_EQ(S.Verdict, "pass") << Label << "\n" << R.Err;
    EXPECT_EQ(S.Read, "2000") << Label;
  }
}

// A plug has no wire to a pty: both ways are an error that says why, whichever comes first.
TEST(PairSweepCable, APlugPairsOnlyWithAPlug) {
  TPty Pty(true);
  for (const std::vector<std::string>& Ends :
       {std::vector<std::string>{"loop", Pty.Path()}, std::vector<std::string>{Pty.Path(), "loop"}}) {
    const TProgramResult R = RunProgram(With({"PAIR"}, With(Ends, {"SEND=0,255", "ERR", "COUNT=100"})));
    EXPECT_EQ(R.Status, 1) << Ends[0] << "\n" << R.Err;
    for (const std::string& Label : {"1 " + Ends[0] + " -> 2 " + Ends[1], "2 " + Ends[1] + " -> 1 " + Ends[0]}) {
      const TSummaryRow S = PortRow(R.Err, Label);
      ASSERT_TRUE(S.Found) << Label << "\n" << R.Err;
      EXPECT_EQ(S.Verdict.rfind("error: A plug pairs only with a plug", 0), 0u) << Label << "\n" << S.Verdict;
    }
  }
}

// WIRES PAIR follows each output of one end to the other end's inputs: one row for the cable,
// a missing wire named with the end it is missing on.
TEST(PairSweepCable, WiresPairNamesAMissingLine) {
  const struct {
    std::string One, Two;
    int Status;
    std::string Found;
  } Rows[] = {
      {"loop", "loop", 0, "Found: a full null-modem cable (TX->RX, RTS->CTS, DTR->DSR and DCD, both ways)"},
      {"loop", "loop:nocts", 2, "Found: B's CTS does not follow A's RTS"},
      {"loop", "loop:nodsr", 2, "Found: B's DSR does not follow A's DTR"},
      {"loop:nodcd", "loop", 2, "Found: A's DCD does not follow B's DTR"},
  };
  for (const auto& Row : Rows) {
    const TProgramResult R = RunProgram({"WIRES", "PAIR", Row.One, Row.Two});
    EXPECT_EQ(R.Status, Row.Status) << Row.Two << "\n" << R.Err;
    EXPECT_NE(R.Err.find(Row.Found), std::string::npos) << Row.Two << "\n" << R.Err;
    const TSummaryRow S = PortRow(R.Err, "1 " + Row.One + " <-> 2 " + Row.Two);
    EXPECT_EQ(S.Verdict, Row.Status == 0 ? "pass" : "fault") << Row.Two << "\n" << R.Err;
    EXPECT_EQ(Occurrences(R.Err, " <-> "), 2u) << "one heading, one row\n" << R.Err;
  }
}

// Two ptys have no modem lines to follow: each end is refused at its set-up, by name, before
// anything is sent, and the cable's row carries the first end's refusal.
TEST(PairSweepPty, WiresPairOnPtysIsAnError) {
  TPtyCable Cable;
  const TProgramResult R = RunProgram({"PAIR", "WIRES", Cable.One.Path(), Cable.Two.Path()});
  EXPECT_EQ(R.Status, 1) << R.Err;
  const TSummaryRow S = PortRow(R.Err, "1 " + Cable.One.Path() + " <-> 2 " + Cable.Two.Path());
  ASSERT_TRUE(S.Found) << R.Err;
  const auto Refusal = [](const std::string& Device) {
    return Device + " has no modem lines: WIRES needs DTR, RTS, CTS, DSR and DCD";
  };
  for (const std::string& Device : {Cable.One.Path(), Cable.Two.Path()})
    EXPECT_NE(R.Err.find("\r\n" + Refusal(Device) + "\r\n"), std::string::npos) << R.Err;
  EXPECT_EQ(R.Err.find("Performing"), std::string::npos) << R.Err;
  // As every other error in the table, the row says which.
  EXPECT_EQ(S.Verdict, "error: " + Refusal(Cable.One.Path())) << R.Err;
}

// A sweep runs the whole test at each rate in turn, each step announced and reported.
TEST(PairSweepPlug, ABaudSweepRunsEachRate) {
  const TProgramResult R =
      RunProgram({"loop", "SWEEP=BAUD:9600,19200,115200", "SEND=0,255", "ERR", "COUNT=1000"});
  EXPECT_EQ(R.Status, 0) << R.Err;
  const char* Rates[] = {"9600", "19200", "115200"};
  for (int K = 0; K < 3; ++K) {
    const std::string Step = Section(R.Err, "Step " + std::to_string(K + 1) + " of 3: BAUD=" + Rates[K] + "\r\n");
    ASSERT_NE(Step, "") << Rates[K] << "\n" << R.Err;
    EXPECT_NE(Step.find("Baud:            " + std::string(Rates[K]) + "\r\n"), std::string::npos) << Step;
    EXPECT_EQ(ReportValue(Step, "BYTES READ"), "1000") << Step;
    EXPECT_EQ(ReportValue(Step, "BYTES WRONG"), "0") << Step;
    const TSummaryRow S = StepRow(R.Err, std::string("BAUD=") + Rates[K], "1 loop");
    EXPECT_EQ(S.Driver, "taken") << Rates[K] << "\n" << R.Err;
    EXPECT_EQ(S.Verdict, "pass") << Rates[K];
  }
}

// A plug whose line keeps its own rate takes every rate and runs its own: the steps at another
// rate say the rate the line ran, near the plug's and far from the one asked.
TEST(PairSweepPlug, ALineThatKeepsItsRateSaysSo) {
  const TProgramResult R = RunProgram(
      {"loop:rate=9000", "SWEEP=BAUD:9000,19200,115200", "SEND=0,255", "ERR", "COUNT=500"});
  EXPECT_EQ(R.Status, 0) << R.Err;
  EXPECT_EQ(StepRow(R.Err, "BAUD=9000", "1 loop:rate=9000").Driver, "taken") << R.Err;
  static const std::regex Runs("taken, runs at ([0-9]+)");
  for (const unsigned Asked : {19200u, 115200u}) {
    const TSummaryRow S = StepRow(R.Err, "BAUD=" + std::to_string(Asked), "1 loop:rate=9000");
    std::smatch M;
    ASSERT_TRUE(std::regex_match(S.Driver, M, Runs)) << Asked << ": " << S.Driver << "\n" << R.Err;
    const double Ran = std::stod(M[1]);
    EXPECT_LT(std::fabs(Ran - 9000), std::fabs(Ran - Asked)) << S.Driver;
    EXPECT_EQ(S.Verdict, "pass") << Asked;
  }
}

// A step too short to measure a rate on says nothing of the rate the line ran, even where it
// ran another: "taken", no rate, no ", runs at". Long enough, it says the rate as ever.
TEST(PairSweepPlug, AStepTooShortToMeasureSaysNoRate) {
  const struct {
    std::string Plug;
    std::string Count;
    std::vector<unsigned> Rates;
    bool Measured;
  } Rows[] = {
      {"loop:rate=9000", "COUNT=10", {19200, 115200}, false},
      {"loop", "COUNT=10", {576000, 921600, 1000000, 2500000}, false},
      {"loop", "COUNT=150", {2400, 9600}, false},
      {"loop:rate=9000", "COUNT=500", {19200, 115200}, true},
  };
  for (const auto& Row : Rows) {
    std::string Sweep = "SWEEP=BAUD:";
    for (const unsigned Rate : Row.Rates) Sweep += std::to_string(Rate) + ",";
    Sweep.pop_back();
    const TProgramResult R = RunProgram({Row.Plug, Sweep, "SEND=0,255", "ERR", Row.Count});
    EXPECT_EQ(R.Status, 0) << Row.Plug << " " << Row.Count << "\n" << R.Err;
    for (const unsigned Rate : Row.Rates) {
      const std::string Name = Row.Plug + " " + Row.Count + " at " + std::to_string(Rate);
      const TSummaryRow S = StepRow(R.Err, "BAUD=" + std::to_string(Rate), "1 " + Row.Plug);
      ASSERT_TRUE(S.Found) << Name << "\n" << R.Err;
      EXPECT_EQ(S.Read, Row.Count.substr(6)) << Name;
      EXPECT_EQ(S.Verdict, "pass") << Name;
      if (Row.Measured) {
        EXPECT_TRUE(S.Driver.starts_with("taken, runs at ")) << Name << ": " << S.Driver;
        EXPECT_NE(S.Rate, "-") << Name;
      } else {
        EXPECT_EQ(S.Driver, "taken") << Name << "\n" << R.Err;
        EXPECT_EQ(S.Rate, "-") << Name;
      }
    }
  }
}

// Each frame is set, announced and checked: a byte changed on the way is found at every one.
TEST(PairSweepPlug, AFrameSweepChecksTheDataAtEachFrame) {
  const struct {
    const char* Setting;
    std::string Parity, Data, Stop;
  } Frames[] = {{"FRAME=8N1", "NO", "8", "1"},
                {"FRAME=7E1", "EVEN", "7", "1"},
                {"FRAME=8O2", "ODD", "8", "2"},
                {"FRAME=5N1.5", "NO", "5", "1.5"}};
  for (const std::string Device : {"loop", "loop:flip=100"}) {
    const bool Flip = Device != "loop";
    const TProgramResult R = RunProgram({Device, "SWEEP=FRAME:8N1,7E1,8O2,5N1.5", "BAUD=115200",
                                         "SEND=0,255", "ERR", "COUNT=1000"});
    EXPECT_EQ(R.Status, Flip ? 2 : 0) << Device << "\n" << R.Err;
    for (int K = 0; K < 4; ++K) {
      const auto& F = Frames[K];
      const std::string Step = Section(R.Err, "Step " + std::to_string(K + 1) + " of 4: " + F.Setting + "\r\n");
      EXPECT_NE(Step.find("Parity:          " + F.Parity + "\r\nData Bits:       " + F.Data +
                          "\r\nStop Bits:       " + F.Stop + "\r\n"),
                std::string::npos)
          << Device << " " << F.Setting << "\n" << Step;
      EXPECT_EQ(ReportValue(Step, "BYTES WRONG"), Flip ? "1" : "0") << Device << "\n" << Step;
      const TSummaryRow S = StepRow(R.Err, F.Setting, "1 " + Device);
      EXPECT_EQ(S.Driver, "taken") << Device << " " << F.Setting << "\n" << R.Err;
      EXPECT_EQ(S.Verdict, Flip ? "fault" : "pass") << Device << " " << F.Setting;
    }
  }
}

// Every port is run at every step: a row for each, the fault only on the port that has it.
TEST(PairSweepPlug, SeveralPortsAreSweptTogether) {
  const TProgramResult R = RunProgram(
      {"loop", "loop:lose=100", "SWEEP=BAUD:19200,115200", "SEND=0,255", "ERR", "COUNT=500"});
  EXPECT_EQ(R.Status, 2) << R.Err;
  for (const char* Setting : {"BAUD=19200", "BAUD=115200"}) {
    const TSummaryRow Clean = StepRow(R.Err, Setting, "1 loop");
    const TSummaryRow Lossy = StepRow(R.Err, Setting, "2 loop:lose=100");
    EXPECT_EQ(Clean.Verdict, "pass") << Setting << "\n" << R.Err;
    EXPECT_EQ(Clean.Read, "500") << Setting;
    EXPECT_EQ(Lossy.Verdict, "fault") << Setting << "\n" << R.Err;
    EXPECT_EQ(Lossy.Lost, "1") << Setting;
    EXPECT_EQ(Lossy.Driver, "taken") << Setting;
  }
  EXPECT_EQ(Occurrences(R.Err, "Step 1 of 2: BAUD=19200\r\n"), 1u) << R.Err;
  EXPECT_EQ(Occurrences(R.Err, "Step 2 of 2: BAUD=115200\r\n"), 1u) << R.Err;
}

// Whatever a pty does with a setting, a sweep step says what the run at that setting alone
// would: taken and tested, or refused with the single run's own message, as an error.
TEST(PairSweepPty, EachStepSaysWhatTheDriverDid) {
  const struct {
    const char* Sweep;
    std::string Count;  // few at the slow rates, whose waits the program scales to the rate
    std::vector<std::string> Settings;           // as the sweep table names them
    std::vector<std::vector<std::string>> Alone;  // the same settings for a run of its own
  } Rows[] = {
      {"SWEEP=FRAME:8N1,7E1",
       "200",
       {"FRAME=8N1", "FRAME=7E1"},
       {{"DATA=8", "PARITY=N", "STOP=1"}, {"DATA=7", "PARITY=E", "STOP=1"}}},
      {"SWEEP=BAUD:STANDARD", "10", {}, {}},
  };
  for (auto Row : Rows) {
    if (Row.Settings.empty())
      for (const unsigned Rate : StandardRates) {
        Row.Settings.push_back("BAUD=" + std::to_string(Rate));
        Row.Alone.push_back({"BAUD=" + std::to_string(Rate)});
      }
    TPty Pty(true);
    const std::vector<std::string> Test = {"SEND=0,255", "ERR", "COUNT=" + Row.Count};
    const TProgramResult R = RunProgram(With({Pty.Path(), Row.Sweep, "BAUD=115200"}, Test));
    bool AnyRefused = false;
    for (std::size_t K = 0; K < Row.Settings.size(); ++K) {
      const std::string& Setting = Row.Settings[K];
      const TSummaryRow S = StepRow(R.Err, Setting, "1 " + Pty.Path());
      ASSERT_TRUE(S.Found) << Setting << "\n" << R.Err;
      if (S.Driver == "taken") {
        EXPECT_EQ(S.Verdict, "pass") << Setting;
        EXPECT_EQ(S.Read, Row.Count) << Setting;
        continue;
      }
      // A step refused is refused alone too, with the same message.
      const TProgramResult Alone = RunProgram(With(With({Pty.Path(), "BAUD=115200"}, Row.Alone[K]), Test));
      AnyRefused = true;
      EXPECT_EQ(Alone.Status, 1) << Setting << "\n" << Alone.Err;
      EXPECT_EQ(S.Driver, "refused") << Setting;
      ASSERT_EQ(S.Verdict.rfind("error: ", 0), 0u) << Setting << ": " << S.Verdict;
      const std::string Message = S.Verdict.substr(7);
      EXPECT_NE(Alone.Err.find(Message), std::string::npos) << Setting << ": " << Message << "\n" << Alone.Err;
    }
    EXPECT_EQ(R.Status, AnyRefused ? 1 : 0) << Row.Sweep << "\n" << R.Err;
    EXPECT_EQ(StepRow(R.Err, Row.Settings[0], "1 " + Pty.Path()).Verdict, "pass") << R.Err;
  }
}

// The result file of a pair and of a sweep: valid, of its kind, an entry per direction or per
// port and step; JUnit a test case each, the faulty ones failed.
TEST(PairSweepResult, ThePairAndTheSweepWriteTheirKind) {
  const struct {
    const char* Name;
    std::vector<std::string> Args;
    int Status;
    std::size_t Cases;
    std::vector<std::string> Json;  // each must stand in the result file
    std::string Failures;
  } Rows[] = {
      {"pair",
       {"PAIR", "loop", "loop:lose=100", "BAUD=115200", "SEND=0,255", "ERR", "COUNT=500"},
       2,
       2,
       {"\"kind\": \"pair\"", "\"direction\": \"1 loop -> 2 loop:lose=100\"",
        "\"direction\": \"2 loop:lose=100 -> 1 loop\"", "\"counts\": {\"sent\": 500, \"read\": 499, "
        "\"wrong\": 0, \"lost\": 1}"},
       "failures=\"1\""},
      {"sweep",
       {"loop", "loop:lose=100", "SWEEP=BAUD:19200,115200", "SEND=0,255", "ERR", "COUNT=300"},
       2,
       4,
       {"\"kind\": \"sweep\"", "\"step\": \"BAUD=19200\"", "\"step\": \"BAUD=115200\"",
        "\"outcome\": \"taken\""},
       "failures=\"2\""},
  };
  for (const auto& Row : Rows) {
    TTempDir Dir;
    const std::string Json = Dir.Path() + "/result.json", Xml = Dir.Path() + "/result.xml";
    for (const std::string& Path : {Json, Xml}) {
      const TProgramResult R = RunProgram(With(Row.Args, {"REPORT=" + Path}));
      EXPECT_EQ(R.Status, Row.Status) << Row.Name << "\n" << R.Err;
    }
    const std::string J = ReadFileText(Json);
    EXPECT_EQ(SchemaProblems(J), "") << Row.Name << "\n" << J;
    EXPECT_NE(J.find("\"format_version\": 2"), std::string::npos) << Row.Name;
    for (const std::string& Part : Row.Json) EXPECT_NE(J.find(Part), std::string::npos) << Row.Name << ": " << Part << "\n" << J;
    // Every entry says its way or its step, none left null.
    const std::string Key = Row.Name == std::string("pair") ? "\"direction\": \"" : "\"step\": \"";
    EXPECT_EQ(Occurrences(J, Key), Row.Cases) << Row.Name << "\n" << J;
    if (Key == "\"step\": \"") {
      EXPECT_EQ(Occurrences(J, "\"outcome\": \"taken"), Row.Cases) << J;
    }
    const std::string X = ReadFileText(Xml);
    EXPECT_EQ(JUnitProblems(X, Row.Cases), "") << Row.Name << "\n" << X;
    EXPECT_NE(X.find(Row.Failures), std::string::npos) << Row.Name << "\n" << X;
  }
}

namespace {

/// Whether a pty keeps Flags (a frame's CSIZE, PARENB...) in its termios once they are set:
/// Linux's keeps neither CS7 nor PARENB, and says nothing of it.
bool PtyKeeps(tcflag_t Flags, tcflag_t Mask) {
  TPty Probe;
  termios T;
  tcgetattr(Probe.Slave(), &T);
  T.c_cflag = (T.c_cflag & ~Mask) | Flags;
  tcsetattr(Probe.Slave(), TCSANOW, &T);  // the C library may say so, or may not: read back
  tcgetattr(Probe.Slave(), &T);
  return (T.c_cflag & Mask) == Flags;
}

}  // namespace

// A setting the driver takes without a word and does not keep is read back with all the others
// and refused, in the form a refused frame has: neither announced nor tested at settings the
// line does not run. Whether the pty keeps each frame is asked of the pty itself.
TEST(PairSweepPty, ASettingThePtyDoesNotKeepIsRefusedNotAnnounced) {
  constexpr tcflag_t Frame = CSIZE | PARENB | PARODD | CSTOPB;
  struct TCase {
    std::vector<std::string> Args;
    tcflag_t Flags;      // the frame asked for, as termios has it
    std::string Kept;    // what the refusal says the driver kept, when it does not keep it
  };
  const TCase Cases[] = {
      {{"DATA=7", "PARITY=E"}, CS7 | PARENB, "Frame 7E1 not supported by %s: the driver kept Parity NO (EVEN asked), Data Bits 8 (7 asked)"},
      {{"PARITY=E"}, CS8 | PARENB, "Frame 8E1 not supported by %s: the driver kept Parity NO (EVEN asked)"},
      {{"PARITY=O", "STOP=2"}, CS8 | PARENB | PARODD | CSTOPB, "Frame 8O2 not supported by %s: the driver kept Parity NO (ODD asked)"},
      {{"STOP=2"}, CS8 | CSTOPB, ""},
      {{"SWEEP=FRAME:7E1,8N1"}, CS7 | PARENB, "Frame 7E1 not supported by %s: the driver kept Parity NO (EVEN asked), Data Bits 8 (7 asked)"},
  };
  for (const TCase& C : Cases) {
    const bool Kept = PtyKeeps(C.Flags, Frame);
    TPty Pty(true);
    const TProgramResult R =
        RunProgram(With(With({Pty.Path(), "BAUD=115200"}, C.Args), {"SEND=0,127", "ERR", "COUNT=500"}));
    const std::string Name = C.Args[0];
    std::string Message = C.Kept;
    if (const std::size_t At = Message.find("%s"); At != std::string::npos) Message.replace(At, 2, Pty.Path());
    if (C.Args[0].rfind("SWEEP=", 0) == 0) {
      const TSummaryRow S = StepRow(R.Err, "FRAME=7E1", "1 " + Pty.Path());
      ASSERT_TRUE(S.Found) << R.Err;
      EXPECT_EQ(S.Driver, Kept ? "taken" : "refused") << R.Err;
      if (!Kept) {
        EXPECT_EQ(S.Verdict, "error: " + Message) << R.Err;
      }
      EXPECT_EQ(StepRow(R.Err, "FRAME=8N1", "1 " + Pty.Path()).Verdict, "pass") << R.Err;
      continue;
    }
    if (Kept || Message.empty()) {
      EXPECT_EQ(R.Status, 0) << Name << "\n" << R.Err;
      EXPECT_EQ(ReportValue(R.Err, "BYTES READ"), "500") << Name;
      continue;
    }
    EXPECT_EQ(R.Status, 1) << Name << "\n" << R.Err;
    EXPECT_EQ(R.Err.find("Performing"), std::string::npos) << Name << "\n" << R.Err;
    EXPECT_NE(R.Err.find(Message + "\r\n"), std::string::npos) << Name << "\n" << R.Err;
  }
}
