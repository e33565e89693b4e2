/*
 * Checks the profile readers against INI text written to a temporary directory: ReadProfileString
 * for one value, and ReadProfileSectionNames and ReadProfileKeyNames for the name lists. A table
 * of rules drives one parameterized lookup test, each row holding the file text, the names asked
 * for and the value expected. The other tests cover list order and duplicates, the cut at a full
 * name buffer, files that cannot be read, and a file rewritten between reads.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "platform/Profile.h"

using namespace platform;

namespace {

// One lookup rule: Why names it in failures, Ini is the whole file text, and a null Expected
// stands for the 2047-character cut of Long.
struct TLookup {
  const char* Why;
  std::string Ini;
  const char* Section;
  const char* Key;
  const char* Expected;  // with "dflt " as the default
};

// Lets gtest print a row by its Why instead of dumping its fields, so a failing row names its
// rule.
void PrintTo(const TLookup& C, std::ostream* Os) { *Os << C.Why; }

// 3000 characters, more than the 2047 a value keeps, so both long rows reach the cut.
const std::string Long(3000, 'v');

const TLookup Lookups[] = {
    {"plain entry", "[S]\nK=v\n", "S", "K", "v"},
    {"section and key names ignore case", "[Sec]\nKey=v\n", "sEC", "KEY", "v"},
    {"blanks around names and values are cut", "  [ S ]  \n \t K \t=  a b  \r\n", " S", "K ", "a b"},
    {"CRLF line ends", "[S]\r\nK=v\r\nL=w\r\n", "S", "L", "w"},
    {"double quotes are removed", "[S]\nK=\" a \"\n", "S", "K", " a "},
    {"single quotes are removed", "[S]\nK='a'\n", "S", "K", "a"},
    {"quotes that do not match stay", "[S]\nK=\"a'\n", "S", "K", "\"a'"},
    {"a lone quote stays", "[S]\nK=\"\n", "S", "K", "\""},
    {"only the outer quotes go", "[S]\nK=\"a\"b\"\n", "S", "K", "a\"b"},
    {"a comment line is unseen", "[S]\n;K=c\n  ; K=d\nK=v\n", "S", "K", "v"},
    {"no inline comments", "[S]\nK=v ; not a comment\n", "S", "K", "v ; not a comment"},
    {"no continued lines", "[S]\nK=a\\\nb\n", "S", "K", "a\\"},
    {"the value runs to the end of the line, '=' included", "[S]\nK=a=b\n", "S", "K", "a=b"},
    {"the first of two keys wins", "[S]\nK=first\nk=second\n", "S", "K", "first"},
    {"a repeated section is not merged: its keys are unseen",
     "[S]\nA=1\n[T]\n[s]\nA=2\nB=3\n", "S", "B", "dflt"},
    {"the first of two sections wins", "[S]\nA=1\n[s]\nA=2\n", "S", "A", "1"},
    {"a key without '=' reads as the default", "[S]\nERR\n", "S", "ERR", "dflt"},
    {"an empty value is no default", "[S]\nK=\n", "S", "K", ""},
    {"entries before any section belong to none", "K=v\n[S]\n", "S", "K", "dflt"},
    {"a missing section gives the default, trailing blanks cut", "[S]\nK=v\n", "T", "K", "dflt"},
    {"a missing key gives the default", "[S]\nK=v\n", "S", "L", "dflt"},
    {"the section name runs to the last ']'", "[a]b]\nK=v\n", "a]b", "K", "v"},
    {"a '[' line without ']' is an entry", "[S]\n[K=v\n", "S", "[K", "v"},
    {"a leading byte-order mark is not part of the name", "\xEF\xBB\xBF[S]\nK=v\n", "S", "K", "v"},
    {"a long value is cut to 2047 characters", "[S]\nK=" + Long + "\n", "S", "K",
     nullptr},
    {"a long quoted value loses its quotes first", "[S]\nK=\"" + Long + "\"\n", "S", "K",
     nullptr},
};

class ProfileLookup : public ::testing::TestWithParam<TLookup> {};

TEST_P(ProfileLookup, ReadsAsTheSystemsReaderDoes) {
  const TLookup& C = GetParam();
  TTempDir Dir;
  const std::string File = Dir.WriteFile("t.ini", C.Ini);
  // A null Expected is the long rows' result, 2047 of Long's 'v's; in the quoted row the quotes go
  // before the cut, so it gives the same.
  const std::string Expected = C.Expected ? C.Expected : std::string(2047, 'v');
  // The default carries two trailing blanks, so every row that expects "dflt" also shows that a
  // returned default loses them.
  EXPECT_EQ(ReadProfileString(File, C.Section, C.Key, "dflt  "), Expected) << C.Why;
}

INSTANTIATE_TEST_SUITE_P(Rules, ProfileLookup, ::testing::ValuesIn(Lookups));

using TNames = std::vector<std::string>;

TEST(ProfileNames, SectionsAndKeysComeInFileOrderAsWritten) {
  TTempDir Dir;
  const std::string File = Dir.WriteFile(
      "t.ini",
      "K0=before\n[Tests]\nNAME=x\n ; c\nSEND = 1\nERR\nsend=2\n=nameless\n[]\n"
      "[ Two Words ]\n[tests]\nLATE=1\n");
  // The empty "[]" is not listed, "[ Two Words ]" comes trimmed, and "[tests]" is listed on its
  // own though it differs from "Tests" only in case.
  EXPECT_EQ(ReadProfileSectionNames(File), (TNames{"Tests", "Two Words", "tests"}));
  // A line without '=' reads as the default and is no key of the list.
  EXPECT_EQ(ReadProfileKeyNames(File, "TESTS"), (TNames{"NAME", "SEND", "send"}));
  // A section that exists but holds no entries gives an empty list, as a missing one does; LATE,
  // in the later [tests], and the nameless "=nameless" were absent from the TESTS list as well.
  EXPECT_EQ(ReadProfileKeyNames(File, "two words"), TNames{});
  EXPECT_EQ(ReadProfileKeyNames(File, "missing"), TNames{});
}

TEST(ProfileNames, ListsStopWhereTheNameBufferIsFull) {
  // Names of 99 characters take 100 places each; 16383 places hold 163 of them, then 82
  // characters of the 164th (one place for its NUL, one for the list's).
  TNames All, Expected;
  // Two hundred names overflow the buffer; each starts with its number and is padded with 'n' to
  // 99 characters, so all differ.
  for (int N = 0; N < 200; ++N) {
    std::string Name = std::to_string(N);
    Name.resize(99, 'n');
    All.push_back(Name);
  }
  Expected.assign(All.begin(), All.begin() + 163);
  Expected.push_back(All[163].substr(0, 82));
  // The same names serve once as sections and once as keys of the single section K, so both lists
  // meet the same cut.
  std::string Sections, Keys = "[K]\n";
  for (const std::string& Name : All) {
    Sections += "[" + Name + "]\n";
    Keys += Name + "=v\n";
  }
  TTempDir Dir;
  EXPECT_EQ(ReadProfileSectionNames(Dir.WriteFile("s.ini", Sections)), Expected);
  EXPECT_EQ(ReadProfileKeyNames(Dir.WriteFile("k.ini", Keys), "K"), Expected);
}

TEST(ProfileFile, MissingOrUnreadableReadsAsEmpty) {
  TTempDir Dir;
  // A path that does not exist and a directory both read as an empty file: the default comes back
  // and both lists are empty.
  for (const std::string& File : {Dir.Path() + "/none.ini", Dir.Path()}) {
    EXPECT_EQ(ReadProfileString(File, "S", "K", "d"), "d");
    EXPECT_EQ(ReadProfileSectionNames(File), TNames{});
    EXPECT_EQ(ReadProfileKeyNames(File, "S"), TNames{});
  }
}

TEST(ProfileFile, AChangedFileIsReadAgain) {
  TTempDir Dir;
  const std::string File = Dir.WriteFile("t.ini", "[S]\nK=old\n");
  // The same size, so only the modification time tells the versions apart. Two seconds apart:
  // Wine's profile cache does not notice a change of a microsecond, as ours and Windows' do.
  const auto When = std::filesystem::last_write_time(File);
  // Backdating by 10 s, then setting the rewritten file to 8 s back, gives two modification times
  // in the past that differ by two seconds.
  std::filesystem::last_write_time(File, When - std::chrono::seconds(10));
  EXPECT_EQ(ReadProfileString(File, "S", "K", ""), "old");
  Dir.WriteFile("t.ini", "[S]\nK=new\n");
  std::filesystem::last_write_time(File, When - std::chrono::seconds(8));
  EXPECT_EQ(ReadProfileString(File, "S", "K", ""), "new");
  // The name list reads the rewritten file as well.
  EXPECT_EQ(ReadProfileSectionNames(File), TNames{"S"});
}

}  // namespace
