#include "ComTest/CommTest.h"

#include "ComTest/CommandLine.h"

// Until the test run exists, a run only parses its command line.
int Run(const std::vector<std::string>& Args) {
  TCommandLine CommandLine(Args);
  return 0;
}
