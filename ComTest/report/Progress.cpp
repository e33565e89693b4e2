/*
 * Collects the receiver's progress text in a buffer that Flush writes to the test's output in one
 * piece, while received data and wrong bytes go straight to standard output through WriteFile.
 * Fault picks each fault's text by style: hex lines with offsets, or the lost and expected bytes
 * inline among the dots. FLineOpen records that dots or inline bytes left a line without its end,
 * so that Line starts a fresh one first.
 */
#include "ComTest/report/Progress.h"

#include "ComTest/SysUtils.h"
#include "ComTest/TestOutput.h"
#include "ComTest/checks/StreamCheck.h"

using namespace platform;

TProgress::TProgress(TTestOutput& Output, HANDLE StdOut, const TProgressStyle& Style)
    : FOutput(Output), FStdOut(StdOut), FStyle(Style) {}

bool TProgress::SayRedirected(TTestOutput& Output, HANDLE StdOut) {
  // SetConsoleMode succeeds only on a console handle, so its failure is what marks standard output
  // as redirected.
  if (SetConsoleMode(StdOut, ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT)) return false;
  Output.Write("REDIRECTED\r\n");
  return true;
}

void TProgress::Checked(bool Clean) {
  if (Clean) Dot();
}

void TProgress::Copied() {
  if (FStyle.Redirected) Dot();
}

void TProgress::Dot() {
  if (!FStyle.Dots) return;
  FText += '.';
  FLineOpen = true;
}

void TProgress::Line(const std::string& Text) {
  // With a status line standing open in place, the extra line end keeps the new text from running
  // into it.
  if (FLineOpen || FStyle.StatusInPlace) FText += "\r\n";
  FText += Text;
  FText += "\r\n";
  FLineOpen = false;
}

void TProgress::Flush() {
  if (FText.empty()) return;
  FOutput.Write(FText);
  FText.clear();
}

void TProgress::Fault(const TFault& Fault) {
  switch (Fault.Kind) {
    case TFault::fkLost: {
      if (!FStyle.HexFaults) {
        FText += "\r\n";
        FText += Fault.Lost;
        FLineOpen = true;
        return;
      }
      std::string Text = Format("lost %zu bytes at %llu:", Fault.Lost.size(),
                                static_cast<unsigned long long>(Fault.Offset));
      for (const char C : Fault.Lost) Text += Format(" %02X", static_cast<unsigned char>(C));
      Line(Text);
      return;
    }
    case TFault::fkAdded: {
      // Received and not sent: on standard output, as a wrong byte is.
      Flush();
      // Added bytes go to standard output even with HEX; the hex line only comes in addition to
      // them.
      DWORD Written = 0;
      WriteFile(FStdOut, Fault.Added.data(), static_cast<DWORD>(Fault.Added.size()), &Written, nullptr);
      if (!FStyle.HexFaults) return;
      std::string Text = Format("%zu bytes added at %llu:", Fault.Added.size(),
                                static_cast<unsigned long long>(Fault.Offset));
      for (const char C : Fault.Added) Text += Format(" %02X", static_cast<unsigned char>(C));
      Line(Text);
      return;
    }
    case TFault::fkWrong: {
      // On a console both streams show in one line: what stands before the byte goes first.
      Flush();
      DWORD Written = 0;
      WriteFile(FStdOut, &Fault.Received, 1, &Written, nullptr);
      if (FStyle.HexFaults) {
        // Raw bytes on the test's output can upset a terminal; the data itself stays on
        // standard output.
        Line(Format("wrong byte at %llu: received %02X, expected %02X",
                    static_cast<unsigned long long>(Fault.Offset), Fault.Received, Fault.Expected));
        return;
      }
      // Redirected output does not show the received byte beside the progress, so it goes into the
      // text before the expected one; on a console the WriteFile above has already shown it.
      if (FStyle.Redirected) FText += static_cast<char>(Fault.Received);
      FText += static_cast<char>(Fault.Expected);
      FLineOpen = true;
      return;
    }
    case TFault::fkResync:
    case TFault::fkBitErrors: {
      if (!FStyle.HexFaults) return;
      // Resyncs and bit errors show only with HEX, in the stream checker's own line format.
      TStreamFault Stream;
      Stream.Kind = Fault.Kind == TFault::fkResync ? TStreamFault::sfResync : TStreamFault::sfBitErrors;
      Stream.Offset = Fault.Offset;
      Stream.Lost = Fault.CharsLost;
      Stream.Added = Fault.CharsAdded;
      Stream.Received = Fault.Received;
      Stream.Expected = Fault.Expected;
      Line(StreamFaultLine(Stream));
      return;
    }
  }
}
