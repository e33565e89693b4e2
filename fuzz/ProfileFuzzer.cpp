// The INI reader on arbitrary file content: every section and key it lists is read back, and
// what comes back keeps the reader's limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzUtil.h"
#include "platform/Profile.h"

using namespace platform;

namespace {

constexpr std::size_t MaxValue = 2047;
constexpr std::size_t NameListSize = 16384;
constexpr std::size_t MaxLookups = 64;  // per list, so that one input stays quick

void CheckNameList(const std::vector<std::string>& Names) {
  std::size_t Used = 1;  // the NUL that ends the list
  for (const std::string& N : Names) Used += N.size() + 1;
  if (Used > NameListSize) std::abort();
}

void CheckValue(const std::string& Value) {
  if (Value.size() > MaxValue) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  static TFuzzFile Ini("fuzz.ini");
  Ini.Write(Data, Size);
  const std::string& File = Ini.Path();

  const std::vector<std::string> Sections = ReadProfileSectionNames(File);
  CheckNameList(Sections);
  for (std::size_t S = 0; S < Sections.size() && S < MaxLookups; ++S) {
    const std::vector<std::string> Keys = ReadProfileKeyNames(File, Sections[S]);
    CheckNameList(Keys);
    for (std::size_t K = 0; K < Keys.size() && K < MaxLookups; ++K)
      CheckValue(ReadProfileString(File, Sections[S], Keys[K], ""));
  }
  // A missing section and key, and a default that needs cutting.
  CheckValue(ReadProfileString(File, "\x01missing", "\x01missing", std::string(3000, 'd')));
  return 0;
}
