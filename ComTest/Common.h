// What every part of the test control shares: the process's error output.
#pragma once

#include <string>

/// Writes S to standard error with one write and nothing after it; an empty S writes the
/// system's text for the last OS error instead. The result is ignored. Any thread may call it.
void WriteErr(const std::string& S);

