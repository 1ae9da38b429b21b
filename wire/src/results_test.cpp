/*
 * Checks which result codes count as still pending and how codes are worded for people.
 */
#include <zul/results.h>

#include <gtest/gtest.h>

namespace zul {
namespace {

TEST(Results, PendingIsTheLowByteZeroOrInProgress) {
    struct Case { int result; bool pending; };
    // Values are judged after dropping the high bits: 0x4000 alone has a low byte of zero and is
    // pending, while 0x111 leaves 0x11 and is not.
    const Case cases[] = {
        {kResPending, true}, {kResInProgress, true}, {kResDone, false}, {kResTimeout, false}, {kResDevFail, false},
        {kResDriverFirst + 2, false}, {kResDriverLast, false},
        // A read-change-write's flags above the low byte do not change it.
        {0x4000 | kResDone, false}, {0x4000, true}, {0x4000 | kResInProgress, true}, {0x111, false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsPending(c.result), c.pending) << c.result;
}

TEST(Results, NamesForPeople) {
    EXPECT_EQ(ResultName(kResPending), "not yet read");
    EXPECT_EQ(ResultName(kResDone), "done");
    EXPECT_EQ(ResultName(kResTimeout), "time-out");
    EXPECT_EQ(ResultName(kResDevFail), "device failure");
    EXPECT_EQ(ResultName(kResInProgress), "in progress");
    // A code without a name is printed in decimal, so 0x82 appears as 130.
    EXPECT_EQ(ResultName(0x82), "code 130");
}

}  // namespace
}  // namespace zul
