/*
 * Measures how soon one port may answer another on a shared line. For each gap of TurnaroundGaps,
 * longest first, the asker sends an 8-byte frame. The answerer reads it, sleeps the gap and sends
 * a distinct answer frame, and the asker compares what it reads back. MeasureTurnaround stops
 * after the first gap with a spoilt or missing answer, so ShortestIntactGap takes the last fully
 * intact step. TurnaroundText and CheckTurnaround turn the steps into report lines and an exit
 * code.
 */
#include "ComTest/checks/Turnaround.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "ComPort/ComPort.h"
#include "ComTest/SysUtils.h"
#include "ComTest/TestOutput.h"

using namespace platform;

namespace {

constexpr std::size_t FrameSize = 8;

/// Reads into Into until it holds Count bytes or Deadline passes.
void Collect(TComPort& Port, std::vector<BYTE>& Into, std::size_t Count,
             std::chrono::steady_clock::time_point Deadline) {
  while (Into.size() < Count) {
    BYTE Buffer[FrameSize];
    DWORD Got = 0;
    // Asks for no more than is missing. Buffer holds FrameSize bytes, so Count must not exceed
    // FrameSize, which is what both callers pass.
    Win32Check(ReadFile(Port.FHandle, Buffer, static_cast<DWORD>(Count - Into.size()), &Got, nullptr));
    Into.insert(Into.end(), Buffer, Buffer + Got);
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
        Deadline - std::chrono::steady_clock::now());
    if (Into.size() >= Count || Left.count() <= 0) return;
    // Waits for input for at most the time left, then reads again. The deadline is checked only
    // after a read, so bytes read at the deadline are still kept.
    Port.WaitInput(static_cast<DWORD>(Left.count()));
  }
}

/// Writes Bytes whole.
void Send(TComPort& Port, const std::vector<BYTE>& Bytes) {
  DWORD Written = 0;
  Win32Check(WriteFile(Port.FHandle, Bytes.data(), static_cast<DWORD>(Bytes.size()), &Written, nullptr));
}

/// A frame of its own for each round and direction, so that a stale one is not taken for it.
std::vector<BYTE> Frame(unsigned Round, bool Answer) {
  std::vector<BYTE> Bytes(FrameSize);
  for (std::size_t N = 0; N < FrameSize; ++N)
    Bytes[N] = static_cast<BYTE>((Answer ? 0x80 : 0) + Round * FrameSize + N);
  return Bytes;
}

// %g prints 0.5 as "0.5 ms" and 20 as "20 ms".
std::string Ms(double Value) { return Format("%g ms", Value); }

}  // namespace

const std::vector<double>& TurnaroundGaps() {
  static const std::vector<double> Gaps = {20, 10, 5, 2, 1, 0.5, 0.2, 0.1, 0};
  return Gaps;
}

std::vector<TTurnaroundStep> MeasureTurnaround(TComPort& Asker, TComPort& Answerer, double RestMs,
                                               const std::function<bool()>& MustStop) {
  // A frame gets its time on the line at the slower end and a margin for the drivers.
  const DWORD Baud = std::max<DWORD>(std::min(Asker.FDCB.BaudRate, Answerer.FDCB.BaudRate), 1);
  // 12 bits per character leave room beyond 8 data bits. At 9600 baud this gives 500 + 96000 /
  // 9600 = 510 ms, in integer division; the floor of 1 keeps a zero baud rate from dividing by
  // zero.
  const auto Wait = std::chrono::milliseconds(500 + FrameSize * 12 * 1000 / Baud);
  std::vector<TTurnaroundStep> Steps;
  unsigned Round = 0;
  for (const double Gap : TurnaroundGaps()) {
    TTurnaroundStep Step;
    Step.GapMs = Gap;
    // Round runs on across gaps, so consecutive frames differ. MustStop is looked at only before
    // each round.
    for (unsigned N = 0; N < TurnaroundRounds && !MustStop(); ++N, ++Round) {
      std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(RestMs));
      // Emptying both inputs first keeps bytes of an earlier round out of this round's comparison.
      Asker.Purge({poRxClear});
      Answerer.Purge({poRxClear});
      const std::vector<BYTE> Question = Frame(Round % 8, false), Answer = Frame(Round % 8, true);
      Send(Asker, Question);
      std::vector<BYTE> Heard;
      Collect(Answerer, Heard, FrameSize, std::chrono::steady_clock::now() + Wait);
      // A round counts whether or not the question arrived, so a lost question lowers the share of
      // intact answers too.
      ++Step.Rounds;
      if (Heard != Question) continue;  // lost on the way out: no answer either
      // The gap runs from the frame's arrival, as an answering device counts it.
      std::this_thread::sleep_until(std::chrono::steady_clock::now() +
                                    std::chrono::duration<double, std::milli>(Gap));
      Send(Answerer, Answer);
      std::vector<BYTE> Back;
      Collect(Asker, Back, FrameSize, std::chrono::steady_clock::now() + Wait);
      if (Back == Answer) ++Step.Intact;
    }
    // When stopped before any round, the gap is left out of the steps.
    if (Step.Rounds == 0) break;
    Steps.push_back(Step);
    // A step with any spoilt or missing answer is kept but ends the run, so shorter gaps are not
    // tried.
    if (Step.Intact < Step.Rounds) break;
  }
  return Steps;
}

double ShortestIntactGap(const std::vector<TTurnaroundStep>& Steps) {
  double Shortest = -1;
  for (const TTurnaroundStep& Step : Steps)
    if (Step.Rounds > 0 && Step.Intact == Step.Rounds) Shortest = Step.GapMs;
  return Shortest;
}

std::string TurnaroundText(const std::vector<TTurnaroundStep>& Steps) {
  std::string Text;
  for (const TTurnaroundStep& Step : Steps)
    Text += Format("TURNAROUND GAP=\t%s: %u of %u answers intact\r\n", Ms(Step.GapMs).c_str(),
                   Step.Intact, Step.Rounds);
  const double Shortest = ShortestIntactGap(Steps);
  if (Shortest >= 0)
    return Text + "TURNAROUND=\tevery answer intact down to a gap of " + Ms(Shortest) + "\r\n";
  // The failure line names the first gap of TurnaroundGaps, also when the run stopped before
  // trying it in full.
  return Text + Format("TURNAROUND=\tno gap had every answer intact, %s the longest tried\r\n",
                       Ms(TurnaroundGaps().front()).c_str());
}

int CheckTurnaround(TComPort& Asker, TComPort& Answerer, double RestMs, TTestOutput& Output,
                    const std::function<bool()>& MustStop) {
  const std::vector<TTurnaroundStep> Steps = MeasureTurnaround(Asker, Answerer, RestMs, MustStop);
  Output.Write(TurnaroundText(Steps));
  // Exit code 2 when no step had every answer whole, including when no step ran.
  return ShortestIntactGap(Steps) >= 0 ? 0 : 2;
}
