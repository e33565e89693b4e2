// Reading the test catalogue: an INI file read with the private-profile rules of the
// system the program was designed for.
#pragma once

#include <string>
#include <vector>

namespace platform {

/// The value of Key in Section, or Default when either is missing (or the file is). Section and
/// key names are compared without regard to case; values are cut to 2047 characters.
std::string ReadProfileString(const std::string& File, const std::string& Section,
                              const std::string& Key, const std::string& Default);
/// The section names in file order, as far as they fit a 16 KB name list.
std::vector<std::string> ReadProfileSectionNames(const std::string& File);
/// The key names of Section in file order, as far as they fit a 16 KB name list.
std::vector<std::string> ReadProfileKeyNames(const std::string& File, const std::string& Section);

}  // namespace platform
