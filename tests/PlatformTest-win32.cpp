// The process services and error texts of the Windows build.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/Platform.h"

using namespace platform;

namespace {

TEST(OSError, MessagesCarryTheSystemsTextWithoutItsEnd) {
  // The texts are the system's (and Wine's differ from Windows'): what is ours is the frame,
  // the context, and that the text loses its period and ends with one line end.
  struct TCase {
    DWORD Code;
    const char* Context;
  } Cases[] = {{2, ""}, {5, "\\\\.\\COM7"}, {ERROR_IO_PENDING, ""}};
  for (const TCase& C : Cases) {
    const std::string Text = SysErrorMessage(C.Code);
    ASSERT_FALSE(Text.empty()) << C.Code;
    EXPECT_NE(Text.back(), '.') << Text;
    EXPECT_GE(static_cast<unsigned char>(Text.back()), '!') << Text;
    SetLastErrorWithContext(C.Code, C.Context);
    try {
      Win32Check(false);
      ADD_FAILURE() << "no exception for " << C.Code;
    } catch (const EOSError& E) {
      const std::string Suffix = *C.Context ? std::string(": ") + C.Context : "";
      EXPECT_EQ(E.Message, "System Error.  Code: " + std::to_string(C.Code) + ".\r\n" + Text + Suffix + "\r\n");
      EXPECT_EQ(E.ErrorCode, C.Code);
    }
  }
  SetLastError(0);
  EXPECT_THROW(
      try { Win32Check(false); } catch (const EOSError& E) {
        EXPECT_EQ(E.Message, "A call to an OS function failed\r\n");
        throw;
      },
      EOSError);
}

TEST(ProcessServices, ThreadIdsAndProgramPath) {
  const DWORD Main = GetCurrentThreadId();
  DWORD Other = Main;
  std::thread([&] { Other = GetCurrentThreadId(); }).join();
  EXPECT_NE(Other, Main);
  const std::string Path = ProgramPath();
  EXPECT_EQ(Path.substr(Path.find_last_of("\\/") + 1), "zavo_tests.exe");
}

}  // namespace
