// The test run.
#pragma once

#include <string>
#include <vector>

/// Runs the test that Args (the arguments without the program's name) describe. Returns the
/// exit code: 0 when the run ended by itself without error, 2 when verification found wrong,
/// lost or missing bytes. Errors leave it as platform::Exception.
int Run(const std::vector<std::string>& Args);
