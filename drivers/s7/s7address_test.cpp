// The S7 spellings of registers.
#include "s7address.h"

#include <gtest/gtest.h>

namespace {

using zuls7::ParseS7Address;

// Bit spellings must come out as byte * 8 + bit, so DB2.DBX3.7 gives 3 * 8 + 7 = 31, while byte,
// word and double word spellings keep the plain byte offset. The German letters E, A and Z must
// give the same area as I, Q and C.
TEST(S7Address, SpellingsOfTheDocumentation) {
    struct Case {
        const char* text;
        uint16_t regid, areaNo;
        uint32_t addr;
        uint8_t widthCode;
    };
    const Case cases[] = {
        {"DB10.DBW4", 0x84, 10, 4, 0x12},   {"DB1.DBB0", 0x84, 1, 0, 0x11},    {"DB65535.DBD8", 0x84, 65535, 8, 0x14},
        {"DB2.DBX3.7", 0x84, 2, 31, 0x00},  {"MB0", 0x83, 0, 0, 0x11},         {"MW10", 0x83, 0, 10, 0x12},
        {"MD4", 0x83, 0, 4, 0x14},          {"M3.1", 0x83, 0, 25, 0x00},       {"I0.3", 0x81, 0, 3, 0x00},
        {"E1.0", 0x81, 0, 8, 0x00},         {"IB2", 0x81, 0, 2, 0x11},         {"EW4", 0x81, 0, 4, 0x12},
        {"Q1.0", 0x82, 0, 8, 0x00},         {"A0.7", 0x82, 0, 7, 0x00},        {"QD8", 0x82, 0, 8, 0x14},
        {"C5", 0x1C, 0, 5, 0x22},           {"Z5", 0x1C, 0, 5, 0x22},          {"T2", 0x1D, 0, 2, 0x22},
    };
    for (const Case& c : cases) {
        const auto a = ParseS7Address(c.text);
        // Has to be an ASSERT: the lines below dereference the result.
        ASSERT_TRUE(a) << c.text;
        EXPECT_EQ(a->regid, c.regid) << c.text;
        EXPECT_EQ(a->areaNo, c.areaNo) << c.text;
        EXPECT_EQ(a->addr, c.addr) << c.text;
        EXPECT_EQ(a->widthCode, c.widthCode) << c.text;
    }
}

TEST(S7Address, AnythingElseIsNoS7Spelling) {
    // Several entries sit just past a limit: bit 8 of a byte, data block 65536, and MB2097152,
    // whose bit address would be 2097152 * 8 = 2^24.
    for (const char* bad : {"", "DB", "DB10", "DB10.DBW", "DB10.W4", "DB10.DBX4", "DB10.DBX4.8", "DB65536.DBW0",
                            "M3", "M3.", "MX3.1", "MW", "MW-1", "MW4x", "mw4", "MB2097152", "C", "T1.0", "1:5:word:3",
                            "I 0.3", "DB1.DBW0 ", "P0.0"})
        EXPECT_FALSE(ParseS7Address(bad)) << bad;
}

}  // namespace
