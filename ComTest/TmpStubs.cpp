/*
 * Defines RunResultText to ignore both arguments and return braces and a newline.
 */
#include "ComTest/report/TestResult.h"
std::string RunResultText(const std::string&, const TRunResult&) { return "{}\n"; }
