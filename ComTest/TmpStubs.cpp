#include "platform/LoopbackCable.h"
#include "ComTest/checks/WiringCheck.h"
namespace platform { std::shared_ptr<void> ReserveLoopbackCable(const std::string&, const std::string&, std::string&) { return nullptr; } }
int CheckPairWiring(TComPort&, TComPort&, TTestOutput&) { return 1; }
#include "ComTest/report/TestResult.h"
std::string RunResultText(const std::string&, const TRunResult&) { return "{}\n"; }
