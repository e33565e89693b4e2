#include "ComTest/TestOutput.h"

#include "ComTest/Common.h"
#include "platform/Platform.h"

using namespace platform;

void TStdErrOutput::Write(const std::string& Text) { WriteErr(Text); }

bool TStdErrOutput::InPlace() {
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
