/*
 * Checks the time helpers against a fixed clock, so the expected milliseconds are exact whenever
 * the tests run.
 */
#include "zultime.h"

#include "startup_testutil.h"

#include <gtest/gtest.h>

namespace zul {
namespace {

using testing::FixedClock;

TEST(ArchTime, ElapsedHelpersReadTheZulClock) {
    FixedClock clock;
    Zul z;
    z.clock = &clock;
    clock.now = {5000, 700000};
    z.loop.ZulStartTime = {4000, 200000};
    // From 4999.2 s to 5000.7 s is 1500 ms; from the start at 4000.2 s it is 1000500 ms.
    EXPECT_EQ(GetTimePassed(z, {4999, 200000}), 1500);
    EXPECT_EQ(GetMsFormStart(z), 1000500);
    TimeVal got{};
    EXPECT_EQ(GetCurrentTime(z, got), 0);
    EXPECT_EQ(got.sec, 5000);
    EXPECT_EQ(got.usec, 700000);

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(NodeTimePassed(z, 4000, 0), 1000700);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(ArchTime, NodeStampInTheFutureIsReportedAndReturnedUnchanged) {
    FixedClock clock;
    Zul z;
    z.clock = &clock;
    clock.now = {1000, 250000};
    ::testing::internal::CaptureStdout();
    // The stamp is 60 s ahead of the clock, and the negative result is not clamped to zero.
    EXPECT_EQ(NodeTimePassed(z, 1060, 250000), -60000);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "*ZUL*!NodeTimePassed wrong =-60000!cur_sec=1000,node_sec=1060,cur_us=250000,Node_us=250000\r\n");
}

}  // namespace
}  // namespace zul
