/*
 * Tests the tool's command-line parser and its helpers: number and byte parsing, keyword matching,
 * the record TCommandLine builds from arguments and an INI catalogue, the invalid-command messages
 * it writes to a TTextOutput, and the delimited-text and small string routines. Most tests are
 * tables of inputs with the values or text expected, run in a loop that attaches the input to each
 * failure. The parameterised CommandLine suite writes one catalogue to a temporary directory for
 * the whole suite and installs it through TCatalogueGuard. The splicing tests write a fresh
 * catalogue for each case and check that the spliced text stays within
 * TCommandLine::MaxSpliceText.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "ComTest/CommandLine.h"
#include "ComTest/Common.h"
#include "ComTest/SysUtils.h"
#include "Seams.h"
#include "TestUtil.h"

namespace {

// A default no case can produce, so every refused input shows as -99.
constexpr int Dflt = -99;

// Hex takes $, x, X, 0x or 0X and wraps at 32 bits: $FFFFFFFF is -1 and $80000000 is INT_MIN,
// while $100000000 overflows. Leading spaces are skipped, but a tab or a trailing space is
// refused, and no sign may come before a hex prefix.
TEST(StrToIntDef, AcceptsOnlyWhatTheRunTimeAccepts) {
  const struct {
    const char* S;
    int Expected;
  } Cases[] = {
      {"0", 0},           {"42", 42},          {"  12", 12},          {"+7", 7},
      {"-7", -7},         {"007", 7},          {"2147483647", INT_MAX}, {"2147483648", Dflt},
      {"-2147483648", INT_MIN}, {"-2147483649", Dflt}, {"99999999999999999999", Dflt},
      {"$41", 65},        {"x41", 65},         {"X41", 65},           {"0x41", 65},
      {"0X41", 65},       {"$fF", 255},        {"  $41", 65},         {"$FFFFFFFF", -1},
      {"$80000000", INT_MIN}, {"$100000000", Dflt}, {"$000000041", 65}, {"-$41", Dflt},
      {"+0x41", Dflt},    {"$", Dflt},         {"0x", Dflt},          {"x", Dflt},
      {"", Dflt},         {"   ", Dflt},       {"+", Dflt},           {"-", Dflt},
      {"12 ", Dflt},      {"\t12", Dflt},      {"12a", Dflt},         {"0x1G", Dflt},
      {"1e3", Dflt},      {"- 1", Dflt},       {"$-1", Dflt},         {"abc", Dflt},
  };
  for (const auto& C : Cases) EXPECT_EQ(StrToIntDef(C.S, Dflt), C.Expected) << '"' << C.S << '"';
}

// Text that is not a number gives 0 rather than an error. A quote takes the code of the next
// character as an unsigned byte, so '\xE9 is 233 and only the first character counts. Numbers are
// not clamped, so 300 and -1 come back as they are.
TEST(ParseByte, ReadsDecimalHexadecimalAndCharacters) {
  const struct {
    const char* S;
    int Expected;
  } Cases[] = {
      {"", 0},     {"7", 7},       {"A", 0},      {"$", 0},       {"'A", 65},   {"'a", 97},
      {"'AB", 65}, {"'", 0},       {"'\xE9", 233}, {"300", 300},  {"0x41", 65}, {"0X5a", 90},
      {"0x", 0},   {"0xZ", 0},     {"X41", 65},   {"$41", 65},    {"-1", -1},   {"abc", 0},
      {"00x41", 0}, {" 5", 5},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(TCommandLine::ParseByte(C.S), C.Expected) << '"' << C.S << '"';
}

TEST(ParseBytes, TakesOneValueOrARangeFromCommaSeparatedItems) {
  const struct {
    const char* Val;
    int First, Last;
    bool IsRange;
  } Cases[] = {
      // Every case starts from 9, 9 and a range, so that kept values show.
      {"300", 44, 9, false},     {"0x41,0x5A", 65, 90, true}, {"5,", 5, 0, true},
      {",5", 0, 5, true},        {",", 0, 0, true},           {"1,2,3", 1, 2, true},
      {" 7 , 8 ", 7, 8, true},   {"7 8", 7, 8, true},         {"7,,8", 7, 0, true},
      {"", 9, 9, false},         {"   ", 9, 9, false},        {"\"1,2\"", 0, 9, false},
      {"'A,'Z", 65, 90, true},   {"256,-1", 0, 255, true},
  };
  // ParseBytes masks each value to a byte: 300 becomes 44 (300 - 256), and "256,-1" gives 0 and
  // 255. A single item sets only the first byte and clears IsRange; an empty or blank value
  // changes no byte but still clears it. Items split on commas or blanks, only the first two
  // count, and an empty item reads as 0.
  for (const auto& C : Cases) {
    TCommandLine L({});
    L.FFirstByte = L.FLastByte = 9;
    L.FIsRange = true;
    L.ParseBytes(C.Val);
    EXPECT_EQ(L.FFirstByte, C.First) << C.Val;
    EXPECT_EQ(L.FLastByte, C.Last) << C.Val;
    EXPECT_EQ(L.FIsRange, C.IsRange) << C.Val;
  }
}

// TEST, SEND, ERR and /DEF match as prefixes and then skip one character, whatever it is:
// TESTING=X gives TEST with NG=X, and BAUD:9600 gives 9600. The keywords numbered 20 and above
// match only whole or before '='. Matching is case-sensitive and a leading blank defeats it, so
// arguments must be upper-cased first.
TEST(MatchKeyword, FindsTheFirstKeywordThatIsAPrefixOrALaterOneWhole) {
  const struct {
    const char* Arg;
    int Number;
    const char* Val;
  } Cases[] = {
      {"TEST=A", 1, "A"},      {"TESTING=X", 1, "NG=X"}, {"CFG=FAST", 2, "FAST"},
      {"SEND=1,2", 3, "1,2"},  {"SENDX=1", 3, "=1"},     {"READ", 4, ""},
      {"COUNT=9", 5, "9"},     {"ERR", 6, ""},           {"ERR=", 6, ""},
      {"ERR=0", 6, "0"},       {"ERRX", 6, ""},          {"/DEF", 7, ""},
      {"/DEFAULT", 7, "ULT"}, {"BAUD:9600", 8, "9600"}, {"PARITY=E", 9, "E"},
      {"DATA=7", 10, "7"},     {"STOP=1", 11, "1"},      {"TO=ON", 12, "ON"},
      {"XON=OFF", 13, "OFF"},  {"ODSR=ON", 14, "ON"},    {"DTR=FRC", 15, "FRC"},
      {"RTS=TGL", 16, "TGL"},  {"OCTS=FRC", 17, "FRC"},  {"IDSR=ON", 0, ""},
      {"COM2", 0, ""},         {"DEF", 0, ""},           {"test=a", 0, ""},
      {"T", 0, ""},            {"", 0, ""},              {" TEST=A", 0, ""},
      // After every other keyword; TO, the one they might be taken for, is no prefix of them.
      {"TIME=2.5", 24, "2.5"}, {"IDLE=1", 25, "1"},
      // The later keywords match only whole or before '=': a longer word is no keyword.
      {"TIMEOUT=1", 0, ""},    {"REPORT=X.JSON", 20, "X.JSON"}, {"REPORTS=X.JSON", 0, ""},
      {"REPORT", 20, ""},      {"LATENCY", 26, ""},      {"LATENCYY", 0, ""},
      {"LATENCY=1,2", 26, "1,2"}, {"LATENCY:1", 0, ""},  {"STATSX", 0, ""},
      {"HEXDUMP", 0, ""},      {"LOWLATENCY", 28, ""},   {"PAIRS", 0, ""},
      {"RS485X", 0, ""},       {"RS485=1,0", 34, "1,0"}, {"SLOWREAD=9", 33, "9"},
      {"ECHO=", 29, ""},       {"WIRES=LOOP", 22, "LOOP"}, {"WIRESX", 0, ""},
  };
  for (const auto& C : Cases) {
    // Starts stale so that a case with no match shows it reset to empty.
    std::string Val = "stale";
    EXPECT_EQ(TCommandLine::MatchKeyword(C.Arg, Val), C.Number) << C.Arg;
    EXPECT_EQ(Val, C.Val) << C.Arg;
  }
}

// Only digits with at most one point are taken, and the value must be above 0; signs, exponents,
// blanks, hex and commas are refused.
TEST(ParseSeconds, TakesADecimalNumberAboveZeroAndNothingElse) {
  const struct {
    const char* Val;
    bool Ok;
    double Seconds;  // what Seconds holds after the call, from 7 before it
  } Cases[] = {
      {"2", true, 2},      {"2.5", true, 2.5},   {".5", true, 0.5},  {"5.", true, 5},
      {"007", true, 7},    {"0.001", true, 0.001}, {"86400", true, 86400},
      {"0", false, 7},     {"0.0", false, 7},    {".", false, 7},    {"", false, 7},
      {"-1", false, 7},    {"+1", false, 7},     {"1E3", false, 7},  {"INF", false, 7},
      {"NAN", false, 7},   {" 1", false, 7},     {"1 ", false, 7},   {"1.2.3", false, 7},
      {"1,5", false, 7},   {"ABC", false, 7},    {"0X10", false, 7}, {"=1", false, 7},
  };
  for (const auto& C : Cases) {
    // Starts at 7 so that a refused value shows it left untouched.
    double Seconds = 7;
    EXPECT_EQ(TCommandLine::ParseSeconds(C.Val, Seconds), C.Ok) << '"' << C.Val << '"';
    EXPECT_EQ(Seconds, C.Seconds) << '"' << C.Val << '"';
  }
}

TEST(TimeAndIdle, SetTheLimitsOrAreReportedWithWhatTheyTake) {
  const struct {
    std::vector<std::string> Args;
    double Time, Idle;
    std::string Err;
  } Cases[] = {
      {{"TIME=2.5", "SEND=0x55"}, 2.5, 0, ""},
      {{"time=10"}, 10, 0, ""},  // upper-cased like every argument
      {{"READ=", "IDLE=3"}, 0, 3, ""},
      {{"IDLE=0.5", "READ=", "TIME=60"}, 60, 0.5, ""},  // READ after IDLE is a read test too
      {{"TIME=ABC"}, 0, 0, "Invalid command: TIME=ABC (TIME takes a number of seconds above 0)\r\n"},
      {{"TIME=0"}, 0, 0, "Invalid command: TIME=0 (TIME takes a number of seconds above 0)\r\n"},
      {{"TIME=-1"}, 0, 0, "Invalid command: TIME=-1 (TIME takes a number of seconds above 0)\r\n"},
      {{"TIME"}, 0, 0, "Invalid command: TIME (TIME takes a number of seconds above 0)\r\n"},
      {{"TIME=2", "TIME=X"}, 2, 0,
       "Invalid command: TIME=X (TIME takes a number of seconds above 0)\r\n"},
      {{"READ=", "IDLE=1e3"}, 0, 0,
       "Invalid command: IDLE=1E3 (IDLE takes a number of seconds above 0)\r\n"},
      {{"IDLE=3", "SEND=0x55"}, 0, 0,
       "Invalid command: IDLE=3 (IDLE is for a read test, READ=)\r\n"},
      {{"IDLE=X"}, 0, 0,  // one fault, one message
       "Invalid command: IDLE=X (IDLE takes a number of seconds above 0)\r\n"},
  };
  // Each case builds a fresh parser. A bad value keeps the limit set before it (TIME=2 then TIME=X
  // leaves 2), IDLE without a READ test sets nothing, and each fault adds one to FInvalidCommands.
  for (const auto& C : Cases) {
    TTextOutput Err;
    const TCommandLine L(C.Args, Err);
    EXPECT_EQ(L.FTimeLimit, C.Time) << C.Args[0];
    EXPECT_EQ(L.FIdleLimit, C.Idle) << C.Args[0];
    EXPECT_EQ(Err.Text(), C.Err) << C.Args[0];
    EXPECT_EQ(L.FInvalidCommands, C.Err.empty() ? 0 : 1) << C.Args[0];
  }
}

// What the parser says of the arguments it cannot take: each mistake once, with what it
// carries shown rather than written to the terminal.
TEST(InvalidCommands, AreShownSafelyAndARepeatedOneOnceWithItsCount) {
  // A thousand empty arguments must collapse into one message line with a count, while
  // FInvalidCommands still counts 1000.
  const std::vector<std::string> Thousand(1000, "");
  std::vector<std::string> Mixed;
  // Three rounds of EER, TIME=X and SEND=65; the valid SEND adds nothing, so 6 faults give two
  // lines.
  for (int N = 0; N < 3; ++N) Mixed.insert(Mixed.end(), {"EER", "TIME=X", "SEND=65"});
  const struct {
    const char* Name;
    std::vector<std::string> Args;
    std::string Err;
    int Invalid;  // counted one by one, as the exit code reads them
  } Cases[] = {
      {"one mistake, as it always read", {"EER"}, "Invalid command: EER\r\n", 1},
      {"a title sequence", {"\x1b]0;owned\x07"}, "Invalid command: \\x1B]0;OWNED\\x07\r\n", 1},
      {"a clear screen", {"SEND=65", "\x1b[2J"}, "Invalid command: \\x1B[2J\r\n", 1},
      {"line ends and a tab", {"A\r\nB\tC"}, "Invalid command: A\\r\\nB\\tC\r\n", 1},
      {"a C1 control as UTF-8", {"\xc2\x9b" "2J"}, "Invalid command: \\xC2\\x9B2J\r\n", 1},
      {"a value with a control byte", {"TIME=\x1b"},
       "Invalid command: TIME=\\x1B (TIME takes a number of seconds above 0)\r\n", 1},
      {"a plug option", {"loop:\x1b[2J"},
       "Invalid command: loop:\\x1B[2J (not an option of the plug: \\x1B[2J)\r\n", 1},
      {"UTF-8 text stays", {"CAF\xc3\xa9"}, "Invalid command: CAF\xc3\xa9\r\n", 1},
      {"a thousand empty arguments", Thousand, "Invalid command:  (1000 times)\r\n", 1000},
      {"repeats counted apart, in the order first met", Mixed,
       "Invalid command: EER (3 times)\r\n"
       "Invalid command: TIME=X (TIME takes a number of seconds above 0) (3 times)\r\n",
       6},
      {"a later keyword that is no keyword", {"REPORTS=x.json", "LATENCYY", "RS485X"},
       "Invalid command: REPORTS=X.JSON\r\nInvalid command: LATENCYY\r\nInvalid command: RS485X\r\n",
       3},
      {"a bare tty name", {"ttyUSB0"},
       "Invalid command: TTYUSB0 (a device is named by its path: /dev/ttyUSB0)\r\n", 1},
      {"a bare tty name with a control byte", {"ttyS\x1b"}, "Invalid command: TTYS\\x1B\r\n", 1},
  };
  // An invalid argument is upper-cased, then shown with control bytes as \xHH (CR, LF and tab as
  // \r, \n and \t) and both bytes of a C1 control in UTF-8 escaped, while other UTF-8 stays. A
  // repeated message is written once with its count, and FTypedInvalid equals FInvalidCommands in
  // every case here.
  for (const auto& C : Cases) {
    TTextOutput Err;
    const TCommandLine L(C.Args, Err);
    EXPECT_EQ(Err.Text(), C.Err) << C.Name;
    EXPECT_EQ(L.FInvalidCommands, C.Invalid) << C.Name;
    EXPECT_EQ(L.FTypedInvalid, C.Invalid) << C.Name;
  }
}

// A longer word after a later keyword used to be read as the keyword with a value.
TEST(InvalidCommands, ALaterKeywordLongerThanItselfSetsNothing) {
  TTextOutput Err;
  const TCommandLine L({"REPORTS=x.json", "LATENCYY", "STATSX", "PAIRS"}, Err);
  EXPECT_EQ(L.FReportPath, "");
  EXPECT_TRUE(L.FLatencySizes.empty());
  EXPECT_EQ(L.FStatsInterval, 0);
  EXPECT_FALSE(L.FPair);
  // Each of the four counts as invalid, and none sets its field.
  EXPECT_EQ(L.FInvalidCommands, 4);
}

TEST(Break, SetsTheBreaksOrIsReportedWithWhatItTakes) {
  // The explanation appended to every message about an invalid BREAK.
  const std::string Takes =
      " (BREAK takes the break's milliseconds, 1 to 60000, and optionally the seconds between "
      "breaks, longer than the break: BREAK=250 or BREAK=250,2)\r\n";
  const struct {
    std::vector<std::string> Args;
    unsigned Ms;
    double Every;
    std::string Err;      // the invalid command's text, without what BREAK takes
    std::string Refusal;  // why the test cannot run at all
  } Cases[] = {
      {{"BREAK=250"}, 250, 0, "", ""},
      {{"break=1,0.5"}, 1, 0.5, "", ""},
      {{"BREAK=60000,61"}, 60000, 61, "", ""},
      {{"BREAK=100,2", "BREAK=X"}, 0, 0, "BREAK=X", ""},  // the bad one leaves no half of it
      {{"BREAK=0"}, 0, 0, "BREAK=0", ""},
      {{"BREAK"}, 0, 0, "BREAK", ""},
      {{"BREAK="}, 0, 0, "BREAK=", ""},
      {{"BREAK=60001"}, 0, 0, "BREAK=60001", ""},
      {{"BREAK=-5"}, 0, 0, "BREAK=-5", ""},
      {{"BREAK=0x10"}, 0, 0, "BREAK=0X10", ""},  // a duration, not a byte value
      {{"BREAK=10,0"}, 0, 0, "BREAK=10,0", ""},
      {{"BREAK=10,"}, 0, 0, "BREAK=10,", ""},
      {{"BREAK=500,0.5"}, 0, 0, "BREAK=500,0.5", ""},  // no time between the breaks
      {{"BREAK=10,1,2"}, 0, 0, "BREAK=10,1,2", ""},
      {{"BREAK=10", "ECHO"}, 10, 0, "",
       "BREAK sends its breaks between the bytes of a data test: ECHO cannot go with it\r\n"},
      {{"BREAK=10", "READ="}, 10, 0, "",
       "BREAK sends its breaks between the bytes of a data test: READ cannot go with it\r\n"},
      {{"LATENCY", "BREAK=10"}, 10, 0, "",
       "BREAK sends its breaks between the bytes of a data test: LATENCY cannot go with it\r\n"},
      {{"BREAK=10", "WIRES"}, 10, 0, "",
       "BREAK sends its breaks between the bytes of a data test: WIRES cannot go with it\r\n"},
      {{"BREAK=10", "PAIR", "loop", "loop", "SEND=0,255", "ERR"}, 10, 0, "", ""},
  };
  // A bad BREAK resets an earlier good one to 0 and 0. The seconds between breaks must exceed the
  // break itself, so 500 ms against 0.5 s is refused. With ECHO, READ, LATENCY or WIRES the break
  // is kept but FRefusal stops the run; a PAIR test with SEND and ERR is a data test and is
  // accepted.
  for (const auto& C : Cases) {
    TTextOutput Err;
    const TCommandLine L(C.Args, Err);
    EXPECT_EQ(L.FBreakMs, C.Ms) << C.Args[0];
    EXPECT_EQ(L.FBreakEvery, C.Every) << C.Args[0];
    EXPECT_EQ(Err.Text(), C.Err.empty() ? "" : "Invalid command: " + C.Err + Takes) << C.Args[0];
    EXPECT_EQ(L.FRefusal, C.Refusal) << C.Args[0];
  }
}

TEST(DelimitedText, SplitsAsTheStringListDoes) {
  using TItems = std::vector<std::string>;
  const struct {
    const char* Text;
    TItems Items;
  } Cases[] = {
      {"", {}},                     {"  \t", {}},                 {"a", {"a"}},
      {"a,b", {"a", "b"}},          {"a b", {"a", "b"}},          {" a , b ", {"a", "b"}},
      {",", {"", ""}},              {"a,", {"a", ""}},            {",a", {"", "a"}},
      {"a,,b", {"a", "", "b"}},     {"a, ,b", {"a", "", "b"}},    {"\"a b\",c", {"a b", "c"}},
      {"\"a\"\"b\"", {"a\"b"}},     {"\"a\"b", {"a", "b"}},       {"\"\"", {""}},
      {"\"abc", {"ab"}},            {"\"", {""}},                 {"a\"b", {"a\"b"}},
  };
  // Items split on the delimiter or on blanks and are trimmed, and a blank item between commas is
  // empty. A quoted item keeps its blanks, a doubled quote inside quotes gives one quote, text
  // after a closing quote starts a new item, and a quote that is not at an item's start is an
  // ordinary character.
  for (const auto& C : Cases) EXPECT_EQ(SplitDelimited(C.Text, ',', '"'), C.Items) << C.Text;
}

TEST(DelimitedText, JoinsAndQuotesAsTheStringListDoes) {
  using TItems = std::vector<std::string>;
  const struct {
    TItems Items;
    const char* Text;
  } Cases[] = {
      {{}, ""},
      {{""}, "\"\""},
      {{"", ""}, "|"},
      {{"T1", "T2"}, "T1|T2"},
      {{"A B", "C"}, "\"A B\"|C"},
      {{"A\tB"}, "\"A\tB\""},
      {{"\x01"}, "\"\x01\""},
      {{"Say \"hi\""}, "\"Say \"\"hi\"\"\""},
      {{"a|b"}, "\"a|b\""},
      {{"a,b", "\xE9t\xE9"}, "a,b|\xE9t\xE9"},
  };
  // An item is quoted when it is alone and empty, or holds a blank, a control byte, a quote or the
  // delimiter, with inner quotes doubled. Two empty items join unquoted as "|", and bytes above
  // 0x7F or a comma need no quotes here.
  for (const auto& C : Cases) EXPECT_EQ(JoinDelimited(C.Items, '|', '"'), C.Text) << C.Text;
}

TEST(SmallRoutines, ByteCountIsSingularForOne) {
  EXPECT_EQ(ByteCount(0), "0 bytes");
  EXPECT_EQ(ByteCount(1), "1 byte");
  EXPECT_EQ(ByteCount(2), "2 bytes");
  // The largest 64-bit value still prints in full.
  EXPECT_EQ(ByteCount(18446744073709551615ull), "18446744073709551615 bytes");
}

TEST(SmallRoutines, UpperCaseAndChangeFileExt) {
  // Only ASCII letters change case; the byte \xE9 stays as it is.
  EXPECT_EQ(UpperCase("send='a \xE9z"), "SEND='A \xE9Z");
  const struct {
    const char* Name;
    const char* Expected;
  } Cases[] = {
      {"/opt/bin/zavo", "/opt/bin/zavo.INI"},   {"/opt/bin/zavo.exe", "/opt/bin/zavo.INI"},
      {"/opt/a.b/zavo", "/opt/a.b/zavo.INI"},   {"/opt/zavo.1.2", "/opt/zavo.1.INI"},
      {"zavo", "zavo.INI"},
  };
  // Only an extension in the last path part is replaced, and only the final one; a dot in a
  // directory name is ignored.
  for (const auto& C : Cases) EXPECT_EQ(ChangeFileExt(C.Name, ".INI"), C.Expected);
  EXPECT_EQ(Format("%s=%d%%", "COUNT", 5), "COUNT=5%");
}

/// The record that a command line should give; the members start at the defaults.
struct TRecord {
  std::string DeviceControl;
  std::string TestName;
  int Count = 0;
  int First = 0, Last = 0;
  // ConsoleSend starts true: a SEND with any value but CON turns it off, and a later SEND=CON
  // turns it on again.
  bool IsRange = false, ReadMode = false, ConsoleSend = true, Defaults = false;
  bool CheckErrors = false, ForceRTS = false, ForceCTS = false, ForceDTR = false;
  // The full text the parser should write to its error output.
  std::string Err;
};

struct TCommandCase {
  std::vector<std::string> Args;
  TRecord Expected;
  // When set and the run is under Wine, the case is skipped with this reason.
  const char* Wine = nullptr;  // why Wine's profile calls give another record, if they do
};

// Lets googletest print a failing case's parameter as its bracketed arguments.
void PrintTo(const TCommandCase& C, std::ostream* Os) {
  for (const std::string& A : C.Args) *Os << '[' << A << ']';
}

// The cases name only the members that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

const char* const Catalogue =
    "[T]\nNAME=Loop\nCFG=C1\nCOUNT=10\n"
    "[C1]\nCFG=COM2: PARITY=E\n"
    "[lc]\nCFG=com3: baud=1200\n"
    "[T2]\nNAME=Settings first\nCFG=C1\nBAUD=9600\n"
    "[Mixed]\nNAME=Mixed Case Name\nsend='a\n"
    "[NoName]\nSEND=1\nName=Late\n"
    "[Self]\nNAME=Self\nTEST=self\nCOUNT=3\n"
    "[Self2]\nNAME=Self2\nTEST=Self2\nDATA=8\n"
    "[A]\nNAME=A\nTEST=B\nCOUNT=1\n"
    "[B]\nNAME=B\nTEST=A\nSEND=7\n"
    "[Twice]\nNAME=Twice\nTEST=Leaf\nTEST=Leaf\n"
    "[Leaf]\nNAME=Leaf\nDATA=8\n";

// Each TEST=name splices that catalogue section: NAME sets the test name, CFG brings in the named
// section's CFG value, and other entries are taken as arguments. FRC becomes ON for DTR and OCTS
// and OFF for RTS in the device-control string and sets the force flag, which a later DTR value
// clears. A section that leads back to one being spliced is refused as TEST=name, and the rest is
// kept.
const TCommandCase CommandCases[] = {
    {{}, {}},
    {{"TEST=T", "DATA=7"},
     {.DeviceControl = "COM2: PARITY=E DATA=7", .TestName = "Loop", .Count = 10}},
    {{"DATA=7", "PARITY=E"}, {.DeviceControl = "DATA=7 PARITY=E"}},
    {{"TEST=T2"},  // an entry behind the section's CFG comes first
     {.DeviceControl = "BAUD=9600 COM2: PARITY=E", .TestName = "Settings first"}},
    {{"BAUD=9600", "CFG=C1"}, {.DeviceControl = "BAUD=9600 COM2: PARITY=E"}},
    {{"CFG=lc"}, {.DeviceControl = "com3: baud=1200"}},  // catalogue values keep their case
    {{"test=mixed"}, {.TestName = "Mixed Case Name", .First = 65, .ConsoleSend = false}},
    {{"send='a"}, {.First = 65, .ConsoleSend = false}},
    {{"SEND=300"}, {.First = 44, .ConsoleSend = false}},
    {{"SEND=0x41,0x5A"}, {.First = 65, .Last = 90, .IsRange = true, .ConsoleSend = false}},
    {{"SEND=X41"}, {.First = 65, .ConsoleSend = false}},
    {{"SEND"}, {.ConsoleSend = false}},
    {{"READ=5", "SEND"}, {.First = 5, .ReadMode = true, .ConsoleSend = false}},
    {{"SEND=1", "send=con"}, {.First = 1}},
    {{"ERR"}, {.CheckErrors = true}},
    {{"ERR="}, {.CheckErrors = true}},
    {{"ERR", "ERR=0"}, {}},
    {{"ERR=-1"}, {}},
    {{"COUNT=abc"},
     {.Err = "Invalid command: COUNT=ABC (COUNT takes a whole number of bytes, as 1000, $3E8 or "
             "0x3E8; 0 or below: until stopped)\r\n"}},
    {{"COUNT=5", "COUNT=1e3"},  // skipped: what was set before stays
     {.Count = 5,
      .Err = "Invalid command: COUNT=1E3 (COUNT takes a whole number of bytes, as 1000, $3E8 or "
             "0x3E8; 0 or below: until stopped)\r\n"}},
    {{"COUNT=-5"}, {.Count = -5}},
    {{"COUNT="}, {}},
    {{"SEND=,5"}, {.First = 0, .Last = 5, .IsRange = true, .ConsoleSend = false}},
    {{"COUNT=$10"}, {.Count = 16}},
    {{"/def"}, {.Defaults = true}},
    {{"dtr=frc", "rts=frc", "octs=frc"},
     {.DeviceControl = "DTR=ON RTS=OFF OCTS=ON", .ForceRTS = true, .ForceCTS = true,
      .ForceDTR = true}},
    {{"DTR=FRC", "DTR=HSK", "RTS=TGL", "OCTS=OFF"},
     {.DeviceControl = "DTR=ON DTR=HSK RTS=TGL OCTS=OFF"}},
    {{"COM2", "DEF", "idsr=on", "TO=ON"},
     {.DeviceControl = "TO=ON",
      .Err = "Invalid command: COM2\r\nInvalid command: DEF\r\nInvalid command: IDSR=ON\r\n"}},
    {{"TEST=MISSING"}, {.TestName = "<not found>"}},
    {{"CFG=MISSING", "DATA=8"}, {.DeviceControl = " DATA=8"}},  // an empty piece counts
    {{"TESTING=X"}, {.TestName = "<not found>"}},
    {{"TEST=NONAME"},  // the first entry is skipped whatever it is
     {.TestName = "Late", .Err = "Invalid command: NAME=LATE\r\n"}},
    {{"TEST=SELF"}, {.TestName = "Self", .Count = 3, .Err = "Invalid command: TEST=SELF\r\n"}},
    {{"TEST= self2 "},  // spliced once: the name is compared as the catalogue compares it
     {.DeviceControl = "DATA=8", .TestName = "Self2", .Err = "Invalid command: TEST=SELF2\r\n"},
     "Wine does not cut the blanks around a section name when it lists the section's keys"},
    {{"TEST=A"},  // A splices B, whose way back to A is refused; the rest is processed
     {.TestName = "B", .Count = 1, .First = 7, .ConsoleSend = false,
      .Err = "Invalid command: TEST=A\r\n"}},
    {{"TEST=T", "TEST=T"},
     {.DeviceControl = "COM2: PARITY=E COM2: PARITY=E", .TestName = "Loop", .Count = 10}},
    {{"TEST=TWICE"}, {.DeviceControl = "DATA=8 DATA=8", .TestName = "Leaf"}},
};

class CommandLine : public ::testing::TestWithParam<TCommandCase> {
protected:
  // One catalogue serves every case; it is written once for the suite and removed in
  // TearDownTestSuite.
  static void SetUpTestSuite() {
    Dir = new TTempDir;
    CatalogueGuard = new TCatalogueGuard(Dir->WriteFile("cat.ini", Catalogue));
  }
  static void TearDownTestSuite() {
    delete CatalogueGuard;  // before its file goes
    CatalogueGuard = nullptr;
    delete Dir;
    Dir = nullptr;
  }
  static TTempDir* Dir;
  static TCatalogueGuard* CatalogueGuard;
};
TTempDir* CommandLine::Dir = nullptr;
TCatalogueGuard* CommandLine::CatalogueGuard = nullptr;

TEST_P(CommandLine, BuildsTheRecordFromArgumentsAndCatalogue) {
  const TCommandCase& C = GetParam();
  // Wine's profile calls give another record for these cases, so they are skipped there.
  if (C.Wine && UnderWine()) GTEST_SKIP() << C.Wine;
  TTextOutput Err;
  // Every record field is compared, so a case names a field only where it differs from the
  // default.
  const TCommandLine L(C.Args, Err);
  const TRecord& E = C.Expected;
  EXPECT_EQ(L.FDeviceControl, E.DeviceControl);
  EXPECT_EQ(L.FTestName, E.TestName);
  EXPECT_EQ(L.FCount, E.Count);
  EXPECT_EQ(L.FFirstByte, E.First);
  EXPECT_EQ(L.FLastByte, E.Last);
  EXPECT_EQ(L.FIsRange, E.IsRange);
  EXPECT_EQ(L.FReadMode, E.ReadMode);
  EXPECT_EQ(L.FConsoleSend, E.ConsoleSend);
  EXPECT_EQ(L.FDefaults, E.Defaults);
  EXPECT_EQ(L.FCheckErrors, E.CheckErrors);
  EXPECT_EQ(L.FForceRTS, E.ForceRTS);
  EXPECT_EQ(L.FForceCTS, E.ForceCTS);
  EXPECT_EQ(L.FForceDTR, E.ForceDTR);
  EXPECT_EQ(Err.Text(), E.Err);
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandLine, ::testing::ValuesIn(CommandCases));

}  // namespace

namespace {

/// A section [Name] of NAME and then Keys entries "TOx=vvv..." (x a distinct letter, so that
/// each reads its own value; TO passes the whole entry into the device-control string) whose
/// spliced text, each entry with one for its separator, totals Size. Size must leave every
/// entry at least its key and "=", and need at most 26 entries of the longest value.
std::string SizedSection(const std::string& Name, std::size_t Size) {
  // Overhead counts 4 for "TOx=" and 1 for the separator. Size 2100 gives one entry of 2047 v's
  // (2052 with overhead) and then one of 43, after which Size is exactly 0 and the loop ends.
  constexpr std::size_t MaxValue = 2047, Overhead = 5;  // "TOx=" and the separator
  std::string S = "[" + Name + "]\nNAME=" + Name + "\n";
  for (char Key = 'A'; Size > 0; ++Key) {
    const std::size_t Value = std::min(MaxValue, Size - Overhead);
    S += std::string("TO") + Key + "=" + std::string(Value, 'v') + "\n";
    Size -= Value + Overhead;
  }
  return S;
}

/// S0 names S1 twice, S1 names S2 twice, and so on: Depth links that would double the work at
/// each one, ending in a section that adds one setting.
std::string DoublingChain(int Depth) {
  // Each link names the next section twice, so fully expanded the leaf would be reached 2^Depth
  // times; the test expects the splice allowance to end it.
  std::string S;
  for (int N = 0; N < Depth; ++N)
    S += Format("[S%d]\nNAME=S%d\nTEST=S%d\nTEST=S%d\n", N, N, N + 1, N + 1);
  return S + Format("[S%d]\nNAME=Leaf\nDATA=8\n", Depth);
}

/// S0 names S1, S1 names S2, and so on; the last section adds one setting and names S0.
std::string Ring(int Length) {
  std::string S;
  // Length - 1 sections each name the next; the last one closes the ring back to S0.
  for (int N = 0; N + 1 < Length; ++N) S += Format("[S%d]\nNAME=S%d\nTEST=S%d\n", N, N, N + 1);
  return S + Format("[S%d]\nNAME=Last\nDATA=8\nTEST=S0\n", Length - 1);
}

TEST(CommandLineSplicing, BringsInABoundedAmountOfCatalogueText) {
  constexpr std::size_t Max = TCommandLine::MaxSpliceText;
  const struct {
    const char* Why;
    std::string Catalogue;
    std::vector<std::string> Args;
    std::size_t DeviceControlSize;  // SIZE_MAX: at most Max
    const char* Err;                // nullptr: only refused TESTs
  } Cases[] = {
      {"a section that fills the allowance to the character is spliced",
       SizedSection("FULL", Max), {"TEST=FULL"}, Max - 1, ""},
      {"one character more is refused, and so is every TEST after it",
       SizedSection("OVER", Max + 1) + SizedSection("SMALL", 10), {"TEST=OVER", "TEST=SMALL", "DATA=7"},
       6, "Invalid command: TEST=OVER\r\nInvalid command: TEST=SMALL\r\n"},
      {"splices share one allowance", SizedSection("HALF", Max / 2 + 1),
       {"TEST=HALF", "TEST=HALF"}, Max / 2, "Invalid command: TEST=HALF\r\n"},
      {"a doubling chain ends", DoublingChain(40), {"TEST=S0"}, SIZE_MAX, nullptr},
      {"a long chain that comes back to its start is refused there", Ring(2000), {"TEST=S0"},
       6, "Invalid command: TEST=S0\r\n"},
  };
  // Every case writes its own catalogue to a fresh directory. FULL's Max characters, joined by
  // blanks, give Max - 1, since there is one separator fewer; HALF's first splice gives Max / 2
  // and the second would pass Max; 6 is DATA=7 alone after OVER is refused, or the last section's
  // DATA=8 in the ring.
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Why);
    TTempDir Dir;
    TCatalogueGuard Catalogue(Dir.WriteFile("cat.ini", C.Catalogue));
    TTextOutput Err;
    const TCommandLine L(C.Args, Err);
    // SIZE_MAX marks the doubling chain, where only the upper bound is fixed.
    if (C.DeviceControlSize == SIZE_MAX)
      EXPECT_LE(L.FDeviceControl.size(), Max);
    else
      EXPECT_EQ(L.FDeviceControl.size(), C.DeviceControlSize);
    if (C.Err) {
      EXPECT_EQ(Err.Text(), C.Err);
    } else {
      // With no exact text, each line must report a refused TEST of some S section, and there must
      // be at least one.
      std::istringstream Text(Err.Text());
      int Lines = 0;
      for (std::string Line; std::getline(Text, Line); ++Lines)
        EXPECT_EQ(Line.rfind("Invalid command: TEST=S", 0), 0u) << Line;
      EXPECT_GT(Lines, 0);
    }
  }
}

}  // namespace
