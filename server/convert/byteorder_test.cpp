/*
 * Checks operByteOrder through small tables of input bytes and expected bytes. Most cases go
 * through Converted, which works on a copy, so one literal can serve as both input and reference.
 * The tests cover which code field is chosen, the round trip, the choice between the two port
 * codes, and how length and buffer size limit the elements.
 */
#include "byteorder.h"
#include "records_testutil.h"

#include <gtest/gtest.h>

#include <vector>

namespace zul {
namespace {

using testing::Req;

using Bytes = std::vector<uint8_t>;

// The second code is 0, so a case run with port 255 through this helper would convert nothing.
Bytes Converted(Bytes buf, int length, int type, int width, uint16_t code, uint16_t port = 1) {
    operByteOrder(buf, length, type, width, Req({.portNo = port}), {code, 0});
    return buf;
}

TEST(ByteOrder, FieldOfTheElementWidthPicksTheConversion) {
    struct Case { uint16_t code; int type, width; Bytes in, out; };
    const Case cases[] = {
        {0x0010, kTypeSigned, 4, {1, 2, 3, 4}, {2, 1, 4, 3}},
        {0x0020, kTypeSigned, 4, {1, 2, 3, 4}, {3, 4, 1, 2}},
        {0x0030, kTypeUnsigned, 4, {1, 2, 3, 4}, {4, 3, 2, 1}},
        {0x0003, kTypeUnsigned, 4, {1, 2, 3, 4}, {1, 2, 3, 4}},  // 2-byte field ignored for 4-byte elements
        {0x0001, kTypeSigned, 2, {1, 2, 3, 4}, {2, 1, 4, 3}},
        {0x0002, kTypeSigned, 2, {1, 2, 3, 4}, {1, 2, 3, 4}},
        {0x0003, kTypeSigned, 2, {1, 2, 3, 4}, {2, 1, 4, 3}},
        {0x0030, kTypeSigned, 2, {1, 2, 3, 4}, {1, 2, 3, 4}},
        {0x0100, kTypeFloat32, 4, {1, 2, 3, 4}, {2, 1, 4, 3}},
        {0x0200, kTypeFloat32, 4, {1, 2, 3, 4}, {3, 4, 1, 2}},
        {0x0300, kTypeFloat32, 4, {1, 2, 3, 4}, {4, 3, 2, 1}},
        {0x0033, kTypeFloat32, 4, {1, 2, 3, 4}, {1, 2, 3, 4}},  // floats use bits 8-9 only
        {0x0200, kTypeFloat32, 8, {1, 2, 3, 4, 5, 6, 7, 8}, {7, 8, 5, 6, 3, 4, 1, 2}},
        {0x0100, kTypeFloat32, 8, {1, 2, 3, 4, 5, 6, 7, 8}, {2, 1, 4, 3, 6, 5, 8, 7}},
        {0x0200, kTypeFloat32, 3, {1, 2, 3}, {1, 2, 3}},  // one whole word only: nothing to reorder
        {0x0333, kTypeFloat64, 8, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
        {0x0333, kTypeSigned, 8, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
    };
    // The length is the whole input, so 4 bytes of width 2 make two elements and both must change.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "code " << c.code << " type " << c.type << " width " << c.width);
        EXPECT_EQ(Converted(c.in, int(c.in.size()), c.type, c.width, c.code), c.out);
    }
}

TEST(ByteOrder, EveryConversionIsItsOwnInverse) {
    const Bytes original{1, 2, 3, 4, 5, 6, 7, 8};
    for (int type : {kTypeSigned, kTypeFloat32})
        for (int width : {2, 4, 8})
            for (uint16_t code : {0x0111, 0x0222, 0x0333}) {
                Bytes twice = Converted(Converted(original, 8, type, width, code), 8, type, width, code);
                EXPECT_EQ(twice, original) << type << " " << width << " " << code;
            }
}

TEST(ByteOrder, Port255UsesThePanelsOwnCode) {
    Bytes buf{1, 2, 3, 4};
    // The two codes give different results for the same bytes: 0x0030 would reverse them to 4 3 2
    // 1, while 0x0020 swaps the halves to 3 4 1 2. The result therefore shows which code was used.
    operByteOrder(buf, 4, kTypeSigned, 4, Req({.portNo = kPanelPort}), {0x0030, 0x0020});
    EXPECT_EQ(buf, (Bytes{3, 4, 1, 2}));
    buf = {1, 2, 3, 4};
    operByteOrder(buf, 4, kTypeSigned, 4, Req({.portNo = 254}), {0x0030, 0x0020});
    EXPECT_EQ(buf, (Bytes{4, 3, 2, 1}));
}

// Elements are counted from the length, but one that would pass the end of the buffer is skipped
// whole, not converted in part.
TEST(ByteOrder, LengthDecidesTheElementsAndTheBufferBoundsThem) {
    struct Case { int length, type, width; uint16_t code; Bytes in, out; };
    const Case cases[] = {
        {3, kTypeSigned, 2, 0x0001, {1, 2, 3, 4}, {2, 1, 4, 3}},        // ceil(3 / 2) elements
        {2, kTypeSigned, 2, 0x0001, {1, 2, 3, 4}, {2, 1, 3, 4}},
        {6, kTypeSigned, 4, 0x0030, {1, 2, 3, 4, 5, 6}, {4, 3, 2, 1, 5, 6}},  // second element would pass the end
        {8, kTypeFloat32, 5, 0x0300, {1, 2, 3, 4, 5, 6, 7, 8}, {5, 4, 3, 2, 1, 6, 7, 8}},
        {0, kTypeSigned, 2, 0x0001, {1, 2}, {1, 2}},
        {2, kTypeNone, 2, 0x0001, {1, 2}, {1, 2}},
        {2, kTypeSigned, 0, 0x0001, {1, 2}, {1, 2}},
        {2, kTypeSigned, -2, 0x0001, {1, 2}, {1, 2}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Converted(c.in, c.length, c.type, c.width, c.code), c.out) << c.length << " " << c.width;
}

}  // namespace
}  // namespace zul
