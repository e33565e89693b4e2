// PAIR with RS485: how soon one end of a two-wire bus may answer the other, found by answering
// frames after a gap that shrinks step by step.
#pragma once

#include <functional>
#include <string>
#include <vector>

class TComPort;
class TTestOutput;

/// One gap tried: the answers sent after it and those that came back whole.
struct TTurnaroundStep {
  double GapMs = 0;
  unsigned Rounds = 0;
  unsigned Intact = 0;
};

/// The gaps tried, longest first, in milliseconds, and the rounds at each.
const std::vector<double>& TurnaroundGaps();
constexpr unsigned TurnaroundRounds = 5;

/// Asker sends a frame, Answerer reads it whole, waits the gap, sends its answer, and Asker
/// reads that back and compares it; TurnaroundRounds times at each gap of TurnaroundGaps, which
/// stops at the first gap that lost or spoilt an answer (or when MustStop says so). The steps
/// run, in order. Each round starts RestMs after the answer came, so that the answerer's driver
/// has let go of the bus (its delay after sending). Raises the port errors.
std::vector<TTurnaroundStep> MeasureTurnaround(TComPort& Asker, TComPort& Answerer, double RestMs,
                                               const std::function<bool()>& MustStop);

/// The shortest gap at which every answer came back whole, or a negative number for none.
double ShortestIntactGap(const std::vector<TTurnaroundStep>& Steps);

/// The report's lines for Steps: one TURNAROUND GAP= line per gap, then TURNAROUND=.
std::string TurnaroundText(const std::vector<TTurnaroundStep>& Steps);

/// Measures, writes the lines on Output, and returns the exit code: 0 when some gap had every
/// answer whole, 2 when none had.
int CheckTurnaround(TComPort& Asker, TComPort& Answerer, double RestMs, TTestOutput& Output,
                    const std::function<bool()>& MustStop);
