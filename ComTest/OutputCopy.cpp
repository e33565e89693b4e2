#include "ComTest/OutputCopy.h"

#include "ComTest/report/Progress.h"

using namespace platform;

TOutputCopy::TOutputCopy(TProgress& Progress, HANDLE StdOut)
    : FProgress(Progress), FStdOut(StdOut) {}

bool TOutputCopy::Take(const std::uint8_t* Data, unsigned Count) {
  for (unsigned At = 0; At < Count; At += BlockSize) FProgress.Copied();
  FProgress.Flush();
  DWORD Written = 0;
  // The data is what this test puts out: once no one reads it, the test is over.
  if (WriteFile(FStdOut, Data, Count, &Written, nullptr)) return true;
  const DWORD Code = GetLastError();
  if (IsBrokenPipe(Code)) return false;
  SetLastErrorWithContext(Code, "standard output");
  try {
    RaiseLastOSError();
  } catch (const EOSError& E) {
    throw EOutputFailed(E.ErrorCode, E.Message);
  }
  return false;
}
