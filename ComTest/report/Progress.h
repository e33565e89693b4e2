// What a test shows while data arrives: a dot per block received clean, the faults as they are
// decided, and with ERR the wrong bytes themselves.
#pragma once

#include <string>

#include "ComTest/report/TestResult.h"
#include "platform/Platform.h"

class TTestOutput;

struct TProgressStyle {
  bool Dots = true;            // progress dots (STATS shows status lines instead)
  bool HexFaults = false;      // HEX: faults as lines with their offsets
  bool Redirected = false;     // standard output is no console
  bool StatusInPlace = false;  // a status line stands open on a terminal (STATS)
};

/// Fed by the receiver's thread only. Text goes to the test's output in one piece per read
/// (Flush), and always before anything goes to standard output meanwhile.
class TProgress {
public:
  /// StdOut: where the received data goes, and with ERR the wrong bytes.
  TProgress(TTestOutput& Output, platform::HANDLE StdOut, const TProgressStyle& Style);

  /// Whether StdOut is redirected (no console), which is then said on Output at once.
  static bool SayRedirected(TTestOutput& Output, platform::HANDLE StdOut);

  /// A block checked; a dot when it was clean.
  void Checked(bool Clean);
  /// A block copied to standard output: a dot when that is no console, where the data itself
  /// does not show.
  void Copied();
  void Fault(const TFault& Fault);
  /// Writes the text of the read at hand.
  void Flush();

private:
  void Dot();
  /// A line of its own among the dots and status lines.
  void Line(const std::string& Text);

  TTestOutput& FOutput;
  platform::HANDLE FStdOut;
  TProgressStyle FStyle;
  std::string FText;          // for the next Flush
  bool FLineOpen = false;     // the output's last line has no line end yet
};
