// The test binary's own start: before any test runs, every port a test leaves unmapped is a
// dead plug, and the catalogue installed on the machine is out of reach, as RunProgram makes
// them for the program's runs. A test that forgets its mapping then fails instead of opening
// the system's default device (on Linux it may be the machine's own console).
#include <gtest/gtest.h>

#include <string>

#include "Seams.h"
#include "TestUtil.h"

namespace {

/// Sets Name to Value unless it already names something (an empty value names nothing: an
/// empty ZAVO_COMn falls back to the default device).
void SetUnlessNamed(const std::string& Name, const std::string& Value) {
  const auto Old = EnvironmentValue(Name);
  if (!Old || Old->empty()) SetEnvironmentValue(Name, Value);
}

}  // namespace

int main(int argc, char** argv) {
  for (unsigned N = 1; N <= 64; ++N) SetUnlessNamed("ZAVO_COM" + std::to_string(N), "loop:dead");
  SetUnlessNamed("ZAVO_SYSCONFDIR", NoInstalledCatalogue);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
