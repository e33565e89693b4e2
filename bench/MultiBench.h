// What the rows of several ports in one run read back: each port's measured rate, from the
// run's result file or from the summary on standard error, and a scratch directory for the
// result files.
#pragma once

#include <string>
#include <vector>

/// Every "measured_bytes_per_second" of a result document, in the order written: one per port
/// that ran (a format_version 2 document holds each port's whole document), NaN for a null.
std::vector<double> ReportRates(const std::string& Json);

/// The RATE B/S column of the summary table of a run of several ports ("SUMMARY=" and the
/// rows under its heading), in the order of the rows; NaN for a "-".
std::vector<double> SummaryRates(const std::string& Err);

/// The whole file; "" when it cannot be read.
std::string ReadWholeFile(const std::string& Path);

/// A fresh directory under $TMPDIR (or /tmp), removed with what is in it by the destructor.
class TScratchDir {
public:
  TScratchDir();
  ~TScratchDir();
  TScratchDir(const TScratchDir&) = delete;
  TScratchDir& operator=(const TScratchDir&) = delete;

  /// Name inside the directory.
  std::string File(const std::string& Name) const { return FPath + "/" + Name; }

private:
  std::string FPath;
};
