// The test catalogue: the INI file of named configurations and tests, and where it is found.
#pragma once

#include <string>
#include <vector>

/// A reader of one INI file (see platform/Profile.h for its rules).
class TIniFile {
public:
  explicit TIniFile(std::string FileName) : FFileName(std::move(FileName)) {}
  const std::string& FileName() const { return FFileName; }

  std::string ReadString(const std::string& Section, const std::string& Key,
                         const std::string& Default) const;
  /// Section names in file order.
  std::vector<std::string> ReadSections() const;
  /// The section's entries in file order, each as key=ReadString(Section, key, "").
  std::vector<std::string> ReadSectionValues(const std::string& Section) const;

private:
  friend void SetIniFilePath(const std::string& Path);
  std::string FFileName;
};

/// The test catalogue, read by the whole process, the first that exists of: the file that
/// ZAVO_CATALOGUE names; the program's path with the extension .INI, or .ini; the user's
/// $XDG_CONFIG_HOME/zavo/zavo.INI (~/.config when unset); the installed one in the system's
/// configuration folder. Created on the first call; never freed.
TIniFile& IniFile();

/// "Catalogue not found: PATH\r\n" when ZAVO_CATALOGUE names a file that does not exist,
/// else empty.
std::string MissingCatalogue();

/// For tests: makes IniFile() read Path from now on.
void SetIniFilePath(const std::string& Path);

/// The catalogue's configuration sections (WithCfg: a non-empty CFG key) or its test sections
/// (the others), in file order, as delimited text with "|"; empty after any failure.
std::string ListSections(bool WithCfg);
