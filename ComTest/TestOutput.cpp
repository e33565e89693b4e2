/*
 * Three outputs for a test's text: standard error, an in-memory buffer, and a per-port output that
 * writes through until held and then keeps its text until released. An empty write stands for the
 * text of the last OS error, looked up before the lock is taken.
 */
#include "ComTest/TestOutput.h"

#include "ComTest/Common.h"
#include "ComTest/SysUtils.h"
#include "platform/Platform.h"

using namespace platform;

void TStdErrOutput::Write(const std::string& Text) { WriteErr(Text); }

bool TStdErrOutput::InPlace() {
  // The answer is whether the console mode can be set on standard error.
  return SetConsoleMode(GetStdHandle(STD_ERROR_HANDLE),
                        ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT);
}

TTestOutput& StdErrOutput() {
  // Never freed: the control handler may write to it while the process ends.
  static TStdErrOutput* const Shared = new TStdErrOutput;
  return *Shared;
}

void TTextOutput::Write(const std::string& Text) {
  const std::string Piece = Text.empty() ? SysErrorMessage(GetLastError()) : Text;
  std::lock_guard<std::mutex> Guard(FLock);
  FText += Piece;
}

std::string TTextOutput::Text() const {
  std::lock_guard<std::mutex> Guard(FLock);
  return FText;
}

void TPortOutput::Write(const std::string& Text) {
  const std::string Piece = Text.empty() ? SysErrorMessage(GetLastError()) : Text;
  std::lock_guard<std::mutex> Guard(FLock);
  if (!FHeld) {
    FOutput.Write(Piece);
    return;
  }
  // While nothing is cut, a piece that fits goes to the head; anything else joins the tail, which
  // is trimmed from its front down to Cap / 2, with the trimmed bytes counted in FCut.
  if (FCut == 0 && FHead.size() + Piece.size() <= Cap / 2) {
    FHead += Piece;
    return;
  }
  FTail += Piece;
  if (FTail.size() > Cap / 2) {
    const std::size_t Drop = FTail.size() - Cap / 2;
    FTail.erase(0, Drop);
    FCut += Drop;
  }
}

bool TPortOutput::InPlace() {
  std::lock_guard<std::mutex> Guard(FLock);
  // A held output is replayed later, so it is never rewritten in place.
  return !FHeld && FOutput.InPlace();
}

void TPortOutput::Hold() {
  std::lock_guard<std::mutex> Guard(FLock);
  FHeld = true;
}

void TPortOutput::Release(const std::string& Header) {
  std::lock_guard<std::mutex> Guard(FLock);
  std::string Text = Header + FHead;
  if (FCut > 0)
    Text += Format("\r\n(%s of this port's output left out)\r\n", ByteCount(FCut).c_str());
  Text += FTail;
  FHead.clear();
  FTail.clear();
  FCut = 0;
  FHeld = false;
  if (!Text.empty()) FOutput.Write(Text);
}
