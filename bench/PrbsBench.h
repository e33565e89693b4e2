// The sequence generator and checker on their own (Google Benchmark), row 7 of the table.
#pragma once

#include <string>
#include <vector>

struct TPrbsRow {
  std::string Case, Measured, Goal;
  bool Met;
};

/// Runs the generator's and the checker's benchmarks; one row each, progress on standard error.
std::vector<TPrbsRow> PrbsRows();
