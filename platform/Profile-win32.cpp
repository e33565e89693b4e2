// The INI reader: the system's private-profile calls themselves.
#include "platform/Windows-win32.h"

#include "platform/Profile.h"

namespace platform {

namespace {

constexpr DWORD ValueSize = 2048;      // a value comes back cut to 2047 characters
constexpr DWORD NameListSize = 16384;  // the buffer a name list is read through

/// The NUL-separated names of a list read through a 16 KB buffer.
std::vector<std::string> NameList(const char* Section, const std::string& File) {
  std::vector<char> Buffer(NameListSize);
  const DWORD Length =
      ::GetPrivateProfileStringA(Section, nullptr, "", Buffer.data(), NameListSize, File.c_str());
  std::vector<std::string> Names;
  for (DWORD I = 0; I < Length;) {
    const std::string Name(Buffer.data() + I);
    if (Name.empty()) break;
    Names.push_back(Name);
    I += static_cast<DWORD>(Name.size()) + 1;
  }
  return Names;
}

}  // namespace

std::string ReadProfileString(const std::string& File, const std::string& Section,
                              const std::string& Key, const std::string& Default) {
  char Buffer[ValueSize];
  const DWORD Length = ::GetPrivateProfileStringA(Section.c_str(), Key.c_str(), Default.c_str(),
                                                  Buffer, ValueSize, File.c_str());
  return std::string(Buffer, Length);
}

std::vector<std::string> ReadProfileSectionNames(const std::string& File) {
  return NameList(nullptr, File);
}

std::vector<std::string> ReadProfileKeyNames(const std::string& File, const std::string& Section) {
  return NameList(Section.c_str(), File);
}

}  // namespace platform
