#include <gtest/gtest.h>
#include "base/log.hpp"
TEST(Log, WritesWholeLine) {
    testing::internal::CaptureStderr();
    quorel::log::line("hello");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Quorel ERP] hello\n");
}
