// The main block: the usage text, or one test run, with any error turned into a message.
#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "ZavoVersion.h"  // generated at every build
#include "ComTest/CommTest.h"
#include "ComTest/Catalogue.h"
#include "ComTest/Common.h"
#include "ComTest/report/PortListing.h"
#include "ComTest/SysUtils.h"
#include "main/Help.h"
#include "platform/Platform.h"
#include "platform/PortList.h"

using namespace platform;

namespace {

const char* const Usage =
    "ZAVO [TEST=%s] \r\n"
    "     [CFG=%s] \r\n"
    "     [COUNT=n] [ERR] [READ=b] [SEND=b]\r\n"
    "     COMm  DEF\r\n"
    "  |  COMm: [BAUD=b] [PARITY=p] [DATA=d] [STOP=s]\r\n"
    "           [to=on|off] [xon=on|off] [odsr=on|off]\r\n"
    "           [octs=on|off|frc] [dtr=on|off|hsk|frc]\r\n"
    "           [rts=on|off|hsk|tgl|frc] [idsr=on|off]";

std::string UsageText() {
  return Format(Usage, ListSections(false).c_str(), ListSections(true).c_str());
}

void WriteOut(const std::string& S) {
  DWORD Written;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), S.data(), static_cast<DWORD>(S.size()), &Written,
            nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  LimitThreadCosts();
  const std::vector<std::string> Args(argv + 1, argv + argc);
  // Wherever the catalogue would be read, a catalogue asked for and missing is an error.
  const bool ReadsCatalogue = Args.empty() || std::none_of(Args.begin(), Args.end(), [](const std::string& A) {
    return A == "--version" || A == "--list" || A == "-l";
  });
  if (const std::string Missing = MissingCatalogue(); ReadsCatalogue && !Missing.empty()) {
    WriteErr(Missing);
    return 1;
  }
  if (Args.empty()) {
    WriteErr(UsageText());
    return 0;
  }
  // Asked for in the usual way, help and version go to standard output. No argument of this
  // form could be a command: it would only be reported as invalid.
  for (const std::string& A : Args) {
    if (A == "-h" || A == "--help") {
      WriteOut(HelpText());
      return 0;
    }
    if (A == "--version") {
      WriteOut("zavo " ZAVO_VERSION "\n");
      return 0;
    }
    if (A == "--list" || A == "-l") {  // opens no device
      WriteOut(PortListing(ListSerialPorts()));
      return 0;
    }
  }
  try {
    return Run(Args);
  } catch (const EReported&) {
    return 1;
  } catch (const std::exception& E) {  // out of memory or threads too: still an error
    try {
      WriteErr(ExceptionMessage(E));
    } catch (...) {  // no memory even for the message: the exit code still says it
    }
    return 1;
  }
}
