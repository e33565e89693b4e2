// The result file on disk: replaced in one step, nothing left beside it, and failures that name
// the file. The documents' contents are checked by independent readers in TestResultTest-posix.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ComTest/report/TestResult.h"
#include "TestUtil.h"

namespace {

// Sorted so listings compare regardless of directory order.
std::vector<std::string> Names(const std::string& Dir) {
  std::vector<std::string> Found;
  for (const auto& Entry : std::filesystem::directory_iterator(Dir))
    Found.push_back(Entry.path().filename().string());
  std::sort(Found.begin(), Found.end());
  return Found;
}

}  // namespace

TEST(TestResultFile, ReplacesAnExistingFileWholeAndLeavesNothingBeside) {
  TTempDir Dir;
  // The previous content is longer than the new one, so any leftover tail would show in the
  // read-back.
  const std::string Path = Dir.WriteFile("run.json", "the previous run's report, longer than the new one");
  // Bytes of every value, a CR LF among them: the file holds exactly what was given.
  std::string Text = "{\r\n}\n";
  // Appends each of the 256 byte values once, NUL included.
  for (int B = 0; B < 256; ++B) Text += static_cast<char>(B);
  EXPECT_EQ(WriteResultFile(Path, Text), "");
  EXPECT_EQ(ReadFileText(Path), Text);
  EXPECT_EQ(WriteResultFile(Dir.Path() + "/new.xml", "x"), "");
  // Only the two results remain; no temporary file is left beside them.
  EXPECT_EQ(Names(Dir.Path()), (std::vector<std::string>{"new.xml", "run.json"}));
}

TEST(TestResultFile, FailuresNameThePathAndLeaveNoTemporaryFile) {
  TTempDir Dir;
  // A non-empty directory at the target path is what the final rename runs into.
  std::filesystem::create_directory(Dir.Path() + "/taken");
  Dir.WriteFile("taken/inside", "keeps the directory from being replaced");
  const struct {
    const char* Name;
    std::string Path;
  } Cases[] = {
      {"missing directory", Dir.Path() + "/no such folder/run.json"},
      {"a directory in the way", Dir.Path() + "/taken"},  // the temporary file is made, the rename fails
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    const std::string Error = WriteResultFile(C.Path, "{}\n");
    // Every failure starts with this prefix and ends in CR LF; more than two characters past the
    // prefix means the system's text is present.
    const std::string Start = "Cannot write report " + C.Path + ": ";
    EXPECT_TRUE(Error.starts_with(Start)) << Error;
    EXPECT_GT(Error.size(), Start.size() + 2) << "the system's text is missing";
    EXPECT_TRUE(EndsWith(Error, "\r\n")) << Error;
  }
  // Neither failure leaves anything behind, and the directory's content is untouched.
  EXPECT_EQ(Names(Dir.Path()), (std::vector<std::string>{"taken"}));
  EXPECT_EQ(Names(Dir.Path() + "/taken"), (std::vector<std::string>{"inside"}));
}

TEST(TestResultFile, JUnitForAPathEndingInXmlInAnyCase) {
  TTestResult Result;
  Result.Port = "COM9";
  const struct {
    const char* Path;
    bool JUnit;
  } Cases[] = {
      {"out/run.xml", true}, {"RUN.XML", true}, {"run.Xml", true},      {".xml", true},
      {"run.json", false},   {"xml", false},    {"run.xml.json", false}, {"run_xml", false},
  };
  // Only a name ending in .xml, in any case, selects JUnit; .xml alone counts, while xml without a
  // dot or with more after it does not.
  for (const auto& C : Cases) {
    const std::string Text = ResultText(C.Path, Result);
    EXPECT_EQ(Text.starts_with("<?xml "), C.JUnit) << C.Path;
    EXPECT_EQ(Text.starts_with("{"), !C.JUnit) << C.Path;
    // Run results follow the same rule as single results.
    EXPECT_EQ(RunResultText(C.Path, TRunResult{}).starts_with("<?xml "), C.JUnit) << C.Path;
  }
}

TEST(TestResultFile, IsTriedBeforehandWithoutTouchingWhatIsThere) {
  TTempDir Dir;
  const std::string Previous = Dir.WriteFile("run.json", "the previous run's report");
  std::filesystem::create_directory(Dir.Path() + "/taken");
  // Probing an existing file and a new one succeeds and leaves the existing content as it was.
  EXPECT_EQ(ProbeResultFile(Previous), "");
  EXPECT_EQ(ProbeResultFile(Dir.Path() + "/new.json"), "");
  EXPECT_EQ(ReadFileText(Previous), "the previous run's report");
  // Each failure WriteResultFile would meet after the test, met before it.
  for (const std::string& Path : {Dir.Path() + "/no such folder/run.json", Dir.Path() + "/taken"}) {
    // Each probe fails with the same prefix WriteResultFile uses, and the write itself then fails
    // too.
    const std::string Error = ProbeResultFile(Path);
    const std::string Start = "Cannot write report " + Path + ": ";
    EXPECT_TRUE(Error.starts_with(Start)) << Error;
    EXPECT_GT(Error.size(), Start.size() + 2) << "the system's text is missing";
    EXPECT_NE(WriteResultFile(Path, "{}"), "") << Path;
  }
  // Probing creates nothing: the listing is unchanged and the directory in the way stays empty.
  EXPECT_EQ(Names(Dir.Path()), (std::vector<std::string>{"run.json", "taken"}));
  EXPECT_TRUE(std::filesystem::is_empty(Dir.Path() + "/taken"));
}
