#include "ComTest/Common.h"

#include <sys/stat.h>

#include "ComTest/SysUtils.h"
#include "platform/Platform.h"
#include "platform/Profile.h"

using namespace platform;

void WriteErr(const std::string& S) {
  const std::string Text = S.empty() ? SysErrorMessage(GetLastError()) : S;
  DWORD Written;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), Text.data(), static_cast<DWORD>(Text.size()),
            &Written, nullptr);
}

std::string TIniFile::ReadString(const std::string& Section, const std::string& Key,
                                 const std::string& Default) const {
  return ReadProfileString(FFileName, Section, Key, Default);
}

std::vector<std::string> TIniFile::ReadSections() const {
  return ReadProfileSectionNames(FFileName);
}

std::vector<std::string> TIniFile::ReadSectionValues(const std::string& Section) const {
  std::vector<std::string> Values;
  for (const std::string& Key : ReadProfileKeyNames(FFileName, Section))
    Values.push_back(Key + "=" + ReadString(Section, Key, ""));
  return Values;
}

namespace {

std::string CataloguePath() {
  const std::string Upper = ChangeFileExt(ProgramPath(), ".INI");
  struct stat St {};
  if (::stat(Upper.c_str(), &St) == 0) return Upper;
  const std::string Lower = ChangeFileExt(ProgramPath(), ".ini");
  if (::stat(Lower.c_str(), &St) == 0) return Lower;
  return Upper;
}

}  // namespace

TIniFile& IniFile() {
  // Never freed: the receiver or the control handler may still read it while the process ends.
  static TIniFile* const SharedIniFile = new TIniFile(CataloguePath());
  return *SharedIniFile;
}

void SetIniFilePath(const std::string& Path) { IniFile().FFileName = Path; }

std::string ListSections(bool WithCfg) {
  try {
    std::vector<std::string> Kept;
    for (const std::string& Name : IniFile().ReadSections())
      if (IniFile().ReadString(Name, "CFG", "").empty() != WithCfg) Kept.push_back(Name);
    return JoinDelimited(Kept, '|', '"');
  } catch (...) {
    return {};
  }
}
