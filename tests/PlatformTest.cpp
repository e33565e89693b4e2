// The pipe, the handles and error output: what the test control relies on, on every system.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "ComTest/Common.h"
#include "TestUtil.h"
#include "platform/Handles.h"
#include "platform/Platform.h"

using namespace platform;

namespace {

struct TPipeFixture : ::testing::Test {
  HANDLE Read = 0, Write = 0;
  void SetUp() override { ASSERT_TRUE(CreatePipe(&Read, &Write)); }
  void TearDown() override {
    CloseHandle(Read);
    if (Write) CloseHandle(Write);
  }
  void Put(const std::string& S) {
    DWORD N = 0;
    ASSERT_TRUE(WriteFile(Write, S.data(), static_cast<DWORD>(S.size()), &N, nullptr));
    ASSERT_EQ(N, S.size());
  }
  std::string Get(DWORD Count = 256) {
    std::string Buf(Count, '\0');
    DWORD N = 99;
    EXPECT_TRUE(ReadFile(Read, Buf.data(), Count, &N, nullptr));
    Buf.resize(N);
    return Buf;
  }
  /// Reads on another thread; a reader that stays blocked fails the test instead of hanging it
  /// (closing the write end then sets it free).
  std::string GetBlocked() {
    auto Result = std::async(std::launch::async, [this] { return Get(); });
    if (Result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the reader was not woken";
      CloseHandle(Write);
      Write = 0;
    }
    return Result.get();
  }
};

TEST_F(TPipeFixture, ZeroLengthWriteWakesABlockedReaderWithNoBytes) {
  auto Result = std::async(std::launch::async, [this] { return Get(); });
  // Whether or not the reader has blocked yet, the wake-up must reach it.
  DWORD N = 7;
  EXPECT_TRUE(WriteFile(Write, "", 0, &N, nullptr));
  EXPECT_EQ(N, 0u);
  ASSERT_EQ(Result.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the reader was not woken";
  EXPECT_EQ(Result.get(), "");
  // The wake-up is used up: data written afterwards is read normally.
  Put("x");
  EXPECT_EQ(Get(), "x");
}

TEST_F(TPipeFixture, DataComesInOrderAndBeforeAWakeUp) {
  Put("abc");
  Put("def");
  Put("");
  EXPECT_EQ(Get(4), "abcd");
  EXPECT_EQ(Get(), "ef");
  EXPECT_EQ(GetBlocked(), "");
}

TEST_F(TPipeFixture, ReadsReturnNothingAtOnceAfterTheWriteEndIsClosed) {
  Put("tail");
  ASSERT_TRUE(CloseHandle(Write));
  Write = 0;
  EXPECT_EQ(Get(), "tail");  // what was written before the close is still read
  EXPECT_EQ(GetBlocked(), "");
  EXPECT_EQ(GetBlocked(), "");
}

TEST_F(TPipeFixture, PeekCountsWhatAReadWouldGet) {
  DWORD Available = 99;
  ASSERT_TRUE(PeekNamedPipe(Read, &Available));
  EXPECT_EQ(Available, 0u);
  Put("12345");
  Put("");  // a wake-up is no data
  ASSERT_TRUE(PeekNamedPipe(Read, &Available));
  EXPECT_EQ(Available, 5u);
  Get(2);
  ASSERT_TRUE(PeekNamedPipe(Read, &Available));
  EXPECT_EQ(Available, 3u);
  EXPECT_FALSE(PeekNamedPipe(Write, &Available));
  EXPECT_EQ(GetLastError(), ErrorInvalidHandle);
}

TEST_F(TPipeFixture, AWriteBiggerThanThePipeWaitsForTheReaderAndLosesNothing) {
  std::string Sent(1 << 20, '\0');
  for (std::size_t N = 0; N < Sent.size(); ++N) Sent[N] = static_cast<char>(N * 7 + N / 251);
  std::thread Writer([&] { Put(Sent); });
  std::string Got;
  while (Got.size() < Sent.size()) {
    const std::string Part = Get();
    ASSERT_FALSE(Part.empty());
    Got += Part;
  }
  Writer.join();
  EXPECT_TRUE(Got == Sent);
}

TEST_F(TPipeFixture, WritingAfterTheReadEndIsGoneFailsInsteadOfEndingTheProcess) {
  ASSERT_TRUE(CloseHandle(Read));
  Read = 0;
  DWORD N = 0;
  EXPECT_FALSE(WriteFile(Write, "x", 1, &N, nullptr));
  EXPECT_NE(GetLastError(), 0u);
}

TEST(Handles, MisusedHandlesFailWithBadHandle) {
  HANDLE Read, Write;
  ASSERT_TRUE(CreatePipe(&Read, &Write));
  char C;
  DWORD N;
  EXPECT_FALSE(ReadFile(Write, &C, 1, &N, nullptr));
  EXPECT_EQ(GetLastError(), ErrorInvalidHandle);
  EXPECT_FALSE(WriteFile(Read, "x", 1, &N, nullptr));
  EXPECT_EQ(GetLastError(), ErrorInvalidHandle);
  EXPECT_TRUE(CloseHandle(Read));
  EXPECT_TRUE(CloseHandle(Write));
  EXPECT_FALSE(CloseHandle(Write));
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
