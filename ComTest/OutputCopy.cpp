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
  return WriteFile(FStdOut, Data, Count, &Written, nullptr) || !IsBrokenPipe(GetLastError());
}
