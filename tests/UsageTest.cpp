#include <gtest/gtest.h>
#include "TestUtil.h"
TEST(Usage, Placeholder) { auto R = RunProgram({}); EXPECT_EQ(R.Status, 0) << R.Err; }
