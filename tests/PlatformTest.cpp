// The handles and error output: what the test control relies on, on every system.
#include <gtest/gtest.h>

#include <string>

#include "ComTest/Common.h"
#include "TestUtil.h"
#include "platform/Comm.h"
#include "platform/Handles.h"
#include "platform/Platform.h"

using namespace platform;

namespace {

TEST(Handles, MisusedHandlesFailWithBadHandle) {
  // An event can be neither read nor written, and a handle closed once is gone.
  const HANDLE Event = CreateEventA(nullptr, true, false, nullptr);
  ASSERT_NE(Event, 0);
  char C;
  DWORD N;
  EXPECT_FALSE(ReadFile(Event, &C, 1, &N, nullptr));
  EXPECT_EQ(GetLastError(), ErrorInvalidHandle);
  EXPECT_FALSE(WriteFile(Event, "x", 1, &N, nullptr));
  EXPECT_EQ(GetLastError(), ErrorInvalidHandle);
  EXPECT_TRUE(CloseHandle(Event));
  EXPECT_FALSE(CloseHandle(Event));
  EXPECT_EQ(GetLastError(), ErrorInvalidHandle);
}

TEST(Handles, StandardHandlesSurviveBeingClosed) {
  TFdCapture Capture(2);
  const HANDLE Err = GetStdHandle(STD_ERROR_HANDLE);
  EXPECT_TRUE(CloseHandle(Err));
  EXPECT_EQ(GetStdHandle(STD_ERROR_HANDLE), Err);
  DWORD N;
  EXPECT_TRUE(WriteFile(Err, "still here", 10, &N, nullptr));
  EXPECT_EQ(Capture.Text(), "still here");
}

TEST(WriteErr, WritesTheTextUnchangedOrTheLastErrorForNone) {
  TFdCapture Capture(2);
  WriteErr("a\r\nb\tc\x01");
  EXPECT_FALSE(CloseHandle(FirstTableHandle + 1));  // never handed out
  WriteErr("");
  EXPECT_EQ(Capture.Text(), "a\r\nb\tc\x01" + SysErrorMessage(ErrorInvalidHandle));
}

}  // namespace
