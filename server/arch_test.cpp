/*
 * Checks the signed difference of two times in whole milliseconds.
 */
#include "arch.h"

#include <gtest/gtest.h>

namespace zul {
namespace {

TEST(ArchTime, MicrosecondsAreReducedToMillisecondsBeforeSubtracting) {
    struct Case { TimeVal then, now; int32_t expected; };
    // In the first case 999999 microseconds count as 999 ms, so 1 ms remains to the full second.
    const Case cases[] = {
        {{10, 999999}, {11, 0}, 1},
        {{100, 0}, {101, 500000}, 1500},
        {{100, 500}, {100, 999}, 0},
        {{160, 0}, {100, 0}, -60000},
    };
    for (const auto& c : cases) EXPECT_EQ(ElapsedMs(c.then, c.now), c.expected);
}

}  // namespace
}  // namespace zul
