#include "ComTest/Catalogue.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "ComTest/SysUtils.h"
#include "platform/Platform.h"
#include "platform/Profile.h"

using namespace platform;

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

bool Exists(const std::string& Path) {
  struct stat St {};
  return !Path.empty() && ::stat(Path.c_str(), &St) == 0;
}

std::string Env(const char* Name) {
  const char* Value = std::getenv(Name);
  return Value ? Value : "";
}

/// Where the installed catalogue is looked for, in that order: the folder ZAVO_SYSCONFDIR
/// names, in place of the others (so that the test suite is not fooled by an installation on
/// its machine); the prefix's etc/ beside the program's bin/, wherever the prefix was put at
/// install time; the configured one.
std::vector<std::string> InstalledCatalogues() {
  if (const std::string Named = Env("ZAVO_SYSCONFDIR"); !Named.empty())
    return {Named + "/zavo/zavo.INI"};
  std::vector<std::string> Paths;
#ifdef ZAVO_SYSCONFDIR_FROM_BINDIR
  // ProgramPath() has its links resolved, so "bin/.." is the prefix itself.
  if (const std::string Program = ProgramPath(); !Program.empty())
    Paths.push_back((std::filesystem::path(Program).parent_path() / ZAVO_SYSCONFDIR_FROM_BINDIR /
                     "zavo" / "zavo.INI")
                        .lexically_normal()
                        .string());
#endif
#ifdef ZAVO_SYSCONFDIR
  Paths.push_back(ZAVO_SYSCONFDIR "/zavo/zavo.INI");
#endif
  return Paths;
}

/// The first that exists: the file ZAVO_CATALOGUE names (whether it exists or not), the one
/// beside the program, the user's, the installed one; the one beside the program when none does.
std::string CataloguePath() {
  if (const std::string Named = Env("ZAVO_CATALOGUE"); !Named.empty()) return Named;
  const std::string Upper = ChangeFileExt(ProgramPath(), ".INI");
  if (Exists(Upper)) return Upper;
  const std::string Lower = ChangeFileExt(ProgramPath(), ".ini");
  if (Exists(Lower)) return Lower;
  std::string Config = Env("XDG_CONFIG_HOME");
  if (Config.empty() && !Env("HOME").empty()) Config = Env("HOME") + "/.config";
  if (!Config.empty() && Exists(Config + "/zavo/zavo.INI")) return Config + "/zavo/zavo.INI";
  for (const std::string& Installed : InstalledCatalogues())
    if (Exists(Installed)) return Installed;
  return Upper;
}

}  // namespace

TIniFile& IniFile() {
  // Never freed: the receiver or the control handler may still read it while the process ends.
  static TIniFile* const SharedIniFile = new TIniFile(CataloguePath());
  return *SharedIniFile;
}

void SetIniFilePath(const std::string& Path) { IniFile().FFileName = Path; }

std::string MissingCatalogue() {
  const std::string Named = Env("ZAVO_CATALOGUE");
  if (Named.empty() || Exists(Named)) return "";
  return "Catalogue not found: " + Named + "\r\n";
}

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
