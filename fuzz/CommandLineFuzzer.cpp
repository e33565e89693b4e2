// The command line with a catalogue: the input is the catalogue's text, a NUL, then the
// arguments separated by NULs (as no argument can hold one). The record must be built in
// bounded time and memory whatever the catalogue splices, and the usage lists must be read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ComTest/Catalogue.h"
#include "ComTest/CommandLine.h"
#include "FuzzUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  static TFuzzFile Catalogue("zavo.INI");
  static const bool Pointed = (SetIniFilePath(Catalogue.Path()), true);
  (void)Pointed;

  const std::string Input(reinterpret_cast<const char*>(Data), Size);
  const std::size_t End = Input.find('\0');
  Catalogue.Write(Data, End == std::string::npos ? Size : End);
  std::vector<std::string> Args;
  for (std::size_t I = End; I != std::string::npos && I < Input.size();) {
    const std::size_t Next = Input.find('\0', I + 1);
    Args.push_back(Input.substr(I + 1, Next - I - 1));
    I = Next;
  }

  const TCommandLine Line(Args);
  ListSections(false);
  ListSections(true);
  return 0;
}
