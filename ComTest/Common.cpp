/*
 * Writes text to the process's standard error, or the last OS error's message when given none.
 */
#include "ComTest/Common.h"

#include "platform/Platform.h"

using namespace platform;

void WriteErr(const std::string& S) {
  const std::string Text = S.empty() ? SysErrorMessage(GetLastError()) : S;
  DWORD Written;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), Text.data(), static_cast<DWORD>(Text.size()),
            &Written, nullptr);
}
