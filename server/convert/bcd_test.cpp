#include "bcd.h"

#include <gtest/gtest.h>

#include <limits>

namespace zul {
namespace {

TEST(Bcd, DigitLimitsDescribeTheLargestValueOfEachWidth) {
    for (uint32_t n = 1; n <= 4; ++n) {
        const uint64_t largest = (uint64_t{1} << (8 * n)) - 1;
        uint64_t top = largest;
        uint32_t digits = 1;
        while (top >= 10) top /= 10, ++digits;
        EXPECT_EQ(maxPos[n], digits) << n;
        EXPECT_EQ(maxPosVal[n], top) << n;
    }
}

TEST(Bcd, DecodeAndEncode) {
    struct Case { uint32_t bcd; int length; uint32_t binary; };
    const Case roundTrips[] = {
        {0x0123, 2, 123}, {0x9999, 2, 9999}, {0x12345678, 4, 12345678}, {0x99, 1, 99}, {0x0, 4, 0},
        {0x12345678, 8, 12345678},  // nibbles beyond the first word do not exist
    };
    for (const auto& c : roundTrips) {
        EXPECT_EQ(BcdDecode(c.bcd, c.length), c.binary) << std::hex << c.bcd;
        EXPECT_EQ(BcdEncode(c.binary, c.length), c.bcd) << c.binary;
    }
    EXPECT_EQ(BcdDecode(0x00AB, 2), 10u * 10 + 11);     // nibbles above 9 count with their value
    EXPECT_EQ(BcdDecode(0x1234, 1), 34u);               // only 2 x length nibbles
    EXPECT_EQ(BcdDecode(0xFFFFFFFF, 4), 166666665u);
    EXPECT_EQ(BcdEncode(150, 1) & 0xFF, 0x50u);         // the hundreds are dropped
    EXPECT_EQ(BcdEncode(124, 0), 124u);
}

TEST(Bcd, DigitSteps) {
    struct Case { uint32_t value, p, n; bool up; uint32_t out; };
    const Case cases[] = {
        {65535, 5, 2, true, 5535},   // top digit 6 + 1 > 6: 0
        {1234, 2, 2, true, 1244},
        {1294, 2, 2, true, 1204},    // no carry
        {1204, 2, 2, false, 1294},   // 0 becomes 9
        {0, 5, 2, false, 60000},     // top digit 0 becomes its largest value
        {55535, 5, 2, true, 65535},
        {65535, 5, 2, false, 55535},
        {9, 1, 2, true, 0},
        {9, 0, 2, true, 0},          // positions below 1 mean the units
        {0, 1, 2, false, 9},
        {200, 3, 1, true, 0},        // 1 byte: top digit at most 2
        {0, 3, 1, false, 200},
        {4000000000u, 10, 4, true, 0},
        {0, 10, 4, false, 4000000000u},
        {13, 12, 4, true, 14},       // positions 11..16 weigh 1 and count as the top digit
        {15, 12, 4, true, 10},
        {123, 4, 2, true, 1123},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DigitStep(c.value, c.p, c.n, c.up), c.out) << c.value << " p" << c.p << " n" << c.n << " " << c.up;
}

TEST(Bcd, DigitStepRefusesPositionsAndWidthsOutsideTheTables) {
    EXPECT_EQ(DigitStep(1, 17, 2, true), std::nullopt);
    EXPECT_EQ(DigitStep(1, std::numeric_limits<uint32_t>::max(), 2, false), std::nullopt);
    EXPECT_EQ(DigitStep(1, 1, 5, true), std::nullopt);
    EXPECT_TRUE(DigitStep(1, 16, 4, true).has_value());
}

}  // namespace
}  // namespace zul
