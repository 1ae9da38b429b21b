/*
 * Tests the register changes at two levels. The first half calls Chg through the Change helper and
 * compares value bytes and returned direction, covering limits, byte orders, BCD and refused
 * records. The second half runs DoRdChgWr, and DoPulse through it, against TestDevice, which
 * scripts the results of reads and writes and records each write. Time is a plain argument, so the
 * pulse tests move the clock by passing another number, and they keep `state` between calls as the
 * real caller must.
 */
#include "rdchgwr.h"
#include "records_testutil.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <vector>

namespace zul {
namespace {

using testing::Req;

using Bytes = std::vector<uint8_t>;

// A change operand record: header, then the n-byte fields in order.
Bytes Record(uint16_t op, uint16_t bitIndex, uint16_t mode, uint16_t n, std::initializer_list<uint64_t> fields = {}) {
    // `n` serves twice, as the width stored in the header and as the number of bytes written for
    // each field.
    Bytes r;
    for (uint16_t w : {op, bitIndex, mode, n}) {
        r.push_back(uint8_t(w));
        r.push_back(uint8_t(w >> 8));
    }
    // The index modulo 8 keeps the shift below 64, so the refusal tests can build records with
    // widths such as 9 or 200.
    for (uint64_t f : fields)
        for (size_t i = 0; i < n; ++i) r.push_back(uint8_t(f >> (8 * (i % 8))));
    return r;
}

// Bit field record: first bit s, bit count c, bit values.
Bytes BitField(uint16_t s, uint16_t c, uint32_t values) {
    // Width 4 makes both words 4 bytes long. The first bit goes into the low half and the count
    // into the high half: (4, 4) is stored as 0x00040004.
    Bytes r = Record(kOpBitField, 0, 0, 4, {uint32_t(s) | uint32_t(c) << 16, values});
    return r;
}

template <class T>
Bytes BytesOf(T x) {
    Bytes b(sizeof x);
    std::memcpy(b.data(), &x, sizeof x);
    return b;
}
template <class T>
T As(const Bytes& b) {
    T x{};
    // Copies no more than either side holds; bytes missing from a short value stay 0.
    std::memcpy(&x, b.data(), std::min(sizeof x, b.size()));
    return x;
}

struct Changed {
    Bytes value;
    // nullopt means the record was refused, which is different from direction 0.
    std::optional<uint16_t> direction;
};
Changed Change(Bytes value, const Bytes& record, uint16_t flags = 0,
               const RegRequest& req = Req({.widthCode = 2, .width = 1, .portNo = 1}), ByteOrderCodes orders = {}) {
    // The length comes from the value, not from the request. Chg takes only the port number and
    // the BCD flag from `req`, so a test may pass 8 bytes with a request for a 2-byte register.
    auto d = Chg(value, record, int(value.size()), flags, req, orders);
    return {value, d};
}

// ---- add and subtract ---------------------------------------------------------

TEST(RdChgWrAdd, Signed16AgainstTheUpperLimit) {
    struct Case { int16_t v; uint16_t mode; int16_t out; uint16_t direction; };
    // All cases add 10 with limits 0 and 100. From 95 the sum 105 passes the limit, so the mode
    // decides: clamp to 100, wrap to 0, or stop at 100 and turn.
    const Case cases[] = {
        {95, kTypeSigned, 100, 0},
        {95, kTypeSigned | kModeWrap, 0, 0},
        {95, kTypeSigned | kModeBounce, 100, kWrReversed},
        {100, kTypeSigned | kModeBounce, 90, kWrReversed},
        {90, kTypeSigned | kModeBounce, 100, kWrReversed},  // reaching U exactly turns as well
        {90, kTypeSigned | kModeWrap, 100, 0},
        {90, kTypeSigned, 100, 0},
        {50, kTypeSigned, 60, 0},
        {-5, kTypeSigned, 5, 0},                            // 16-bit operands are sign-extended
        {-200, kTypeSigned, -190, 0},                       // the lower limit is not tested by add
    };
    for (const auto& c : cases) {
        auto r = Change(BytesOf(c.v), Record(kOpAdd, 0, c.mode, 2, {10, 0, 100}));
        EXPECT_EQ(As<int16_t>(r.value), c.out) << c.v << " mode " << c.mode;
        EXPECT_EQ(r.direction, c.direction) << c.v << " mode " << c.mode;
    }
}

// In the first case 100 - 30 = 70 lies below L = 80. In the second V already equals U at
// INT32_MIN; adding INT32_MAX gives -1, which is above U and leads into the turning branch.
TEST(RdChgWrAdd, BounceNearTheLowerLimitFallsBackToIt) {
    // V = U and U - O below L: the value turns to L.
    auto r = Change(BytesOf<int16_t>(100), Record(kOpAdd, 0, kTypeSigned | kModeBounce, 2, {30, 80, 100}));
    EXPECT_EQ(As<int16_t>(r.value), 80);
    // U - O overflowing counts as below L.
    r = Change(BytesOf<int32_t>(INT32_MIN), Record(kOpAdd, 0, kTypeSigned | kModeBounce, 4,
                                                   {uint32_t(INT32_MAX), uint32_t(INT32_MIN), uint32_t(INT32_MIN)}));
    EXPECT_EQ(As<int32_t>(r.value), INT32_MIN);
}

// The sums here either overflow their type or sit right beside that edge. 0xFFFFFFF0 + 0x20 would
// wrap to 0x10, below every limit in the case, yet must clamp or wrap as a value above U. The case
// 0xFFFFFFFF + 1 = 0x100000000 passes only with 64-bit arithmetic.
TEST(RdChgWrAdd, OverflowIsOver) {
    struct Case { uint16_t mode; uint16_t n; uint64_t v, o, l, u, out; };
    const Case cases[] = {
        {kTypeUnsigned, 4, 0xFFFFFFF0u, 0x20, 0, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {kTypeUnsigned | kModeWrap, 4, 0xFFFFFFF0u, 0x20, 7, 0xFFFFFFFFu, 7},
        {kTypeSigned, 4, uint32_t(INT32_MAX), 1, 0, uint32_t(INT32_MAX), uint32_t(INT32_MAX)},
        {kTypeSigned | kModeWrap, 4, uint32_t(INT32_MAX - 1), 5, uint32_t(-9), uint32_t(INT32_MAX), uint32_t(-9)},
        {kTypeUnsigned, 8, ~0ull - 1, 5, 0, ~0ull, ~0ull},            // 8-byte operands: 64-bit arithmetic
        {kTypeUnsigned, 8, 0xFFFFFFFFull, 1, 0, ~0ull, 0x100000000ull},
        {kTypeSigned, 8, uint64_t(-3), 1, uint64_t(-100), 100, uint64_t(-2)},
        {kTypeSigned, 1, 0xFF, 1, 0, 100, 0},                         // 1-byte signed: -1 + 1
    };
    for (const auto& c : cases) {
        Bytes v(c.n);
        // Writes the low n bytes in little-endian order; the loop after the change reads them back
        // the same way, so one table serves widths 1, 4 and 8.
        for (size_t i = 0; i < c.n; ++i) v[i] = uint8_t(c.v >> (8 * i));
        auto r = Change(v, Record(kOpAdd, 0, c.mode, c.n, {c.o, c.l, c.u}), 0,
                        Req({.widthCode = uint8_t(c.n), .width = 1, .portNo = 1}));
        uint64_t out = 0;
        for (size_t i = 0; i < c.n; ++i) out |= uint64_t(r.value[i]) << (8 * i);
        EXPECT_EQ(out, c.out) << std::hex << c.v << " + " << c.o;
    }
}

// 3 - 5 borrows. The wrapped difference is far above L = 0, so only the borrow marks it as under:
// clamp gives 0, wrap gives U = 50, and bounce stops at 0 and turns.
TEST(RdChgWrSubtract, UnsignedBorrowIsUnder) {
    struct Case { uint16_t mode; uint16_t out; uint16_t direction; };
    const Case cases[] = {
        {kTypeUnsigned, 0, 0},
        {kTypeUnsigned | kModeWrap, 50, 0},
        {kTypeUnsigned | kModeBounce, 0, kWrReversed},
    };
    for (const auto& c : cases) {
        auto r = Change(BytesOf<uint16_t>(3), Record(kOpSub, 0, c.mode, 2, {5, 0, 50}));
        EXPECT_EQ(As<uint16_t>(r.value), c.out) << c.mode;
        EXPECT_EQ(r.direction, c.direction) << c.mode;
    }
    // At L with the bounce bit the value turns upward by O, or stops at U.
    auto r = Change(BytesOf<uint16_t>(0), Record(kOpSub, 0, kTypeUnsigned | kModeBounce, 2, {5, 0, 50}));
    EXPECT_EQ(As<uint16_t>(r.value), 5);
    r = Change(BytesOf<uint16_t>(0), Record(kOpSub, 0, kTypeUnsigned | kModeBounce, 2, {60, 0, 50}));
    EXPECT_EQ(As<uint16_t>(r.value), 50);
    // Reaching L exactly: clamp and wrap both give L; the upper limit is not tested.
    r = Change(BytesOf<uint16_t>(8), Record(kOpSub, 0, kTypeUnsigned | kModeWrap, 2, {5, 3, 50}));
    EXPECT_EQ(As<uint16_t>(r.value), 3);
    r = Change(BytesOf<uint16_t>(900), Record(kOpSub, 0, kTypeUnsigned, 2, {5, 3, 50}));
    EXPECT_EQ(As<uint16_t>(r.value), 895);
}

// Add with the flag gives 50 - 10 = 40, and subtract gives 50 + 10 = 60. No limit is met, so the
// flag comes back as it was passed in.
TEST(RdChgWrSubtract, ReversedFlagExchangesAddAndSubtract) {
    auto r = Change(BytesOf<int16_t>(50), Record(kOpAdd, 0, kTypeSigned, 2, {10, 0, 100}), kWrReversed);
    EXPECT_EQ(As<int16_t>(r.value), 40);
    EXPECT_EQ(r.direction, kWrReversed);  // still running down
    r = Change(BytesOf<int16_t>(50), Record(kOpSub, 0, kTypeSigned, 2, {10, 0, 100}), kWrReversed);
    EXPECT_EQ(As<int16_t>(r.value), 60);
    // Logic operations keep the flag as the direction and ignore it otherwise.
    r = Change(BytesOf<int16_t>(0x0F), Record(kOpOr, 0, 0, 2, {0xF0}), kWrReversed);
    EXPECT_EQ(As<int16_t>(r.value), 0xFF);
    EXPECT_EQ(r.direction, kWrReversed);
}

// Follows one value through a full cycle. 90 + 30 would pass 100, so it stops there and the flag
// is set; the next calls subtract to 70, 40 and 10. 10 - 30 stops at 0 and clears the flag, and
// the value climbs again.
TEST(RdChgWrBounce, RunsUpTurnsAndRunsDownOverSuccessiveCalls) {
    const Bytes record = Record(kOpAdd, 0, kTypeUnsigned | kModeBounce, 2, {30, 0, 100});
    Bytes value = BytesOf<uint16_t>(0);
    uint16_t flags = 0;
    std::vector<uint16_t> seen;
    for (int i = 0; i < 10; ++i) {
        auto d = Chg(value, record, 2, flags, Req({.widthCode = 2, .width = 1, .portNo = 1}), {});
        ASSERT_TRUE(d.has_value());
        // The returned direction becomes the next call's write flags; without this the value would
        // not keep running down.
        flags = *d;
        seen.push_back(As<uint16_t>(value));
    }
    EXPECT_EQ(seen, (std::vector<uint16_t>{30, 60, 90, 100, 70, 40, 10, 0, 30, 60}));
}

// Host layout to device layout for 4 bytes, per field value 0..3 of bits 8-9.
Bytes ToDevice4(Bytes host, unsigned field) {
    // Each row gives, for every output position, the index of the host byte placed there: row 2
    // turns 1 2 3 4 into 3 4 1 2.
    static const int perm[4][4] = {{0, 1, 2, 3}, {1, 0, 3, 2}, {2, 3, 0, 1}, {3, 2, 1, 0}};
    Bytes out(4);
    for (int i = 0; i < 4; ++i) out[i] = host[perm[field][i]];
    return out;
}

TEST(RdChgWrFloat, Float32InEveryByteOrder) {
    // Record stores integers, so the float operands are passed as bit patterns. They stay in host
    // layout for every field; only the register value is permuted.
    const uint32_t ou = std::bit_cast<uint32_t>(2.25f), lu = std::bit_cast<uint32_t>(-10.0f),
                   uu = std::bit_cast<uint32_t>(10.0f);
    struct Case { uint16_t op; float v, out; };
    // With step 2.25 and limits -10 and 10, 9.0 would reach 11.25 and -9.0 would reach -11.25, so
    // the last two cases test the clamp. The numbers are exact in binary, which allows comparing
    // bytes.
    const Case cases[] = {{kOpAdd, 1.5f, 3.75f}, {kOpSub, 1.5f, -0.75f}, {kOpAdd, 9.0f, 10.0f}, {kOpSub, -9.0f, -10.0f}};
    for (unsigned field = 0; field < 4; ++field)
        for (const auto& c : cases) {
            auto r = Change(ToDevice4(BytesOf(c.v), field), Record(c.op, 0, kTypeFloat32, 4, {ou, lu, uu}), 0,
                            Req({.widthCode = 2, .width = 2, .portNo = 1}), {uint16_t(field << kOrderFloatShift), 0});
            EXPECT_EQ(r.value, ToDevice4(BytesOf(c.out), field)) << "field " << field << " op " << c.op << " " << c.v;
        }
}

// Width 8 outside value type 3 is not reordered, so every code must give the same result. The step
// is 0.5 and the limits are -1 and 1.
TEST(RdChgWrFloat, Float64AddAndSubtractKeepTheirLayoutInEveryByteOrder) {
    const uint64_t o = std::bit_cast<uint64_t>(0.5), l = std::bit_cast<uint64_t>(-1.0), u = std::bit_cast<uint64_t>(1.0);
    for (uint16_t code : {0x0000, 0x0111, 0x0222, 0x0333}) {
        auto r = Change(BytesOf(0.25), Record(kOpAdd, 0, kTypeFloat64, 8, {o, l, u}), 0,
                        Req({.widthCode = 8, .width = 1, .portNo = 1}), {code, 0});
        EXPECT_EQ(As<double>(r.value), 0.75) << code;
        r = Change(BytesOf(0.75), Record(kOpAdd, 0, kTypeFloat64 | kModeBounce, 8, {o, l, u}), 0,
                   Req({.widthCode = 8, .width = 1, .portNo = 1}), {code, 0});
        // 0.75 + 0.5 = 1.25 passes the limit, so the value stops at 1.0 and turns.
        EXPECT_EQ(As<double>(r.value), 1.0) << code;
        EXPECT_EQ(r.direction, kWrReversed);
        r = Change(BytesOf(0.25), Record(kOpSub, 0, kTypeFloat64, 8, {o, l, u}), 0,
                   Req({.widthCode = 8, .width = 1, .portNo = 1}), {code, 0});
        EXPECT_EQ(As<double>(r.value), -0.25) << code;
        r = Change(BytesOf(-0.75), Record(kOpSub, 0, kTypeFloat64 | kModeWrap, 8, {o, l, u}), 0,
                   Req({.widthCode = 8, .width = 1, .portNo = 1}), {code, 0});
        // -0.75 - 0.5 = -1.25 is below L, and wrap moves it to U.
        EXPECT_EQ(As<double>(r.value), 1.0) << code;
    }
}

TEST(RdChgWrAdd, ByteOrderIsAppliedAroundTheStep) {
    // 32-bit unsigned 0x00010002 (host bytes 02 00 01 00) held with its halves swapped: + 1.
    const Bytes add = Record(kOpAdd, 0, kTypeUnsigned, 4, {1, 0, 0xFFFFFFFF});
    auto r = Change(Bytes{0x01, 0x00, 0x02, 0x00}, add, 0, Req({.widthCode = 4, .width = 1, .portNo = 1}), {0x0020, 0});
    // Swapping the halves gives 02 00 01 00, which is 0x00010002. Adding 1 gives 03 00 01 00, and
    // swapping again puts the changed byte third.
    EXPECT_EQ(r.value, (Bytes{0x01, 0x00, 0x03, 0x00}));
    // The panel's own registers use its own code (here: all bytes reversed).
    r = Change(Bytes{0x01, 0x00, 0x02, 0x00}, add, 0, Req({.widthCode = 4, .width = 1, .portNo = kPanelPort}),
               {0x0020, 0x0030});
    // Reversed, the same bytes read 00 02 00 01, which is 0x01000200. Adding 1 changes the lowest
    // host byte, which is the last one on the device.
    EXPECT_EQ(r.value, (Bytes{0x01, 0x00, 0x02, 0x01}));
    // Logic operations work on the device bytes whatever the code.
    r = Change(Bytes{0x01, 0x02}, Record(kOpXor, 0, kTypeSigned, 2, {0x0001}), 0,
               Req({.widthCode = 2, .width = 1, .portNo = 1}), {0x0001, 0});
    EXPECT_EQ(r.value, (Bytes{0x00, 0x02}));
}

// Type 9 matches no case in AddOrSubtract, so the record is accepted but the value is not changed.
TEST(RdChgWrAdd, UnknownValueTypeLeavesTheValue) {
    auto r = Change(BytesOf<uint16_t>(7), Record(kOpAdd, 0, 9, 2, {1, 0, 100}));
    EXPECT_EQ(As<uint16_t>(r.value), 7);
    EXPECT_EQ(r.direction, 0);
}

// ---- logic and bit operations ---------------------------------------------------

TEST(RdChgWrLogic, OperationsOnTheRawBytes) {
    // The values are 1 to 8 bytes long and are compared whole, so a change outside the intended
    // bits shows up.
    struct Case { const char* name; Bytes value; Bytes record; Bytes out; };
    // In "bit field 4/4" the upper half of 0xFF becomes 1010, giving 0xAF. "bit field 60/4" ends
    // on bit 63, the last one allowed. "bit field 0/40" has more bits than the values word: bit 0
    // is set, bits 1 to 39 are cleared and the sixth byte stays 0xFF.
    const Case cases[] = {
        {"and clears beyond n", {0xFF, 0xFF, 0xFF, 0xFF}, Record(kOpAnd, 0, 0, 2, {0x0FF0}), {0xF0, 0x0F, 0, 0}},
        {"or", {0x01, 0x00}, Record(kOpOr, 0, 0, 2, {0x8000}), {0x01, 0x80}},
        {"xor", {0xFF, 0x00}, Record(kOpXor, 0, 0, 1, {0x0F}), {0xF0, 0x00}},
        {"not", {0x0F, 0x00, 0xFF}, Record(kOpNot, 0, 0, 0), {0xF0, 0xFF, 0x00}},
        {"not without header", {0x00}, Bytes{kOpNot, 0}, {0xFF}},
        {"toggle 3", {0, 0, 0, 0}, Record(kOpToggleBit, 3, 0, 0), {0x08, 0, 0, 0}},
        {"toggle 31", {0, 0, 0, 0x80}, Record(kOpToggleBit, 31, 0, 0), {0, 0, 0, 0}},
        {"toggle 32 nothing", {1, 2, 3, 4, 5, 6, 7, 8}, Record(kOpToggleBit, 32, 0, 0), {1, 2, 3, 4, 5, 6, 7, 8}},
        {"toggle 300 nothing", {1, 2}, Record(kOpToggleBit, 300, 0, 0), {1, 2}},
        {"bit field 4/4", {0xFF}, BitField(4, 4, 0b1010), {0xAF}},
        {"bit field 60/4", {0, 0, 0, 0, 0, 0, 0, 0}, BitField(60, 4, 0xF),
         {0, 0, 0, 0, 0, 0, 0, 0xF0}},
        {"bit field 0/40", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, BitField(0, 40, 1),
         {0x01, 0, 0, 0, 0, 0xFF}},
        {"unknown op", {1, 2}, Record(99, 0, 0, 2, {0xFFFF}), {1, 2}},
    };
    for (const auto& c : cases) {
        auto r = Change(c.value, c.record);
        EXPECT_EQ(r.value, c.out) << c.name;
        EXPECT_EQ(r.direction, 0) << c.name;
    }
}

// ---- BCD and digit steps ------------------------------------------------------------

TEST(RdChgWrBcd, AddOnABcdRegister) {
    // 0x0123 decodes to 123, becomes 124 and is encoded as 0x0124. The limit 9999 is a plain
    // number, because the operands are not decoded from BCD.
    auto r = Change(BytesOf<uint16_t>(0x0123), Record(kOpAdd, 0, kTypeUnsigned, 2, {1, 0, 9999}), 0,
                    Req({.widthCode = 2, .width = 1, .portNo = 1, .reqFlags = ZUL_REQ_BCD}));
    EXPECT_EQ(As<uint16_t>(r.value), 0x0124);
    r = Change(BytesOf<uint16_t>(0x9999), Record(kOpAdd, 0, kTypeUnsigned | kModeWrap, 2, {1, 0, 9999}), 0,
               Req({.widthCode = 2, .width = 1, .portNo = 1, .reqFlags = ZUL_REQ_BCD}));
    // 9999 + 1 = 10000 passes the limit and wraps to L = 0.
    EXPECT_EQ(As<uint16_t>(r.value), 0x0000);
    // BCD after the byte order: 01 23 on a byte-swapping port.
    r = Change(Bytes{0x01, 0x23}, Record(kOpSub, 0, kTypeUnsigned, 2, {5, 0, 9999}), 0,
               Req({.widthCode = 2, .width = 1, .portNo = 1, .reqFlags = ZUL_REQ_BCD}), {0x0001, 0});
    // Swapped, the bytes give 0x0123, or 123. Taking 5 away leaves 118, encoded as 0x0118 and
    // swapped back to 01 18.
    EXPECT_EQ(r.value, (Bytes{0x01, 0x18}));
    // Logic operations see the raw BCD bytes.
    r = Change(BytesOf<uint16_t>(0x0123), Record(kOpOr, 0, 0, 2, {0x0F00}), 0,
               Req({.widthCode = 2, .width = 1, .portNo = 1, .reqFlags = ZUL_REQ_BCD}));
    EXPECT_EQ(As<uint16_t>(r.value), 0x0F23);
}

// A digit steps without carrying into its neighbour: 1294 at position 2 goes from 9 to 0 and gives
// 1204, and the step down reverses it. At position 5 of a 2-byte value, 65535 goes to 5535, since
// 75535 would not fit, and 0 steps down to 60000.
TEST(RdChgWrDigit, StepsOnTwoByteValues) {
    struct Case { uint16_t op; uint16_t v; uint16_t p; uint16_t out; };
    const Case cases[] = {
        {kOpDigitUp, 65535, 5, 5535}, {kOpDigitUp, 1234, 2, 1244}, {kOpDigitUp, 1294, 2, 1204},
        {kOpDigitDown, 1204, 2, 1294}, {kOpDigitDown, 0, 5, 60000},
    };
    for (const auto& c : cases) {
        auto r = Change(BytesOf(c.v), Record(c.op, 0, kTypeUnsigned, 2, {c.p}));
        EXPECT_EQ(As<uint16_t>(r.value), c.out) << c.op << " " << c.v << " p" << c.p;
    }
    // On a BCD register the digit is the BCD digit.
    auto r = Change(BytesOf<uint16_t>(0x1294), Record(kOpDigitUp, 0, kTypeUnsigned, 2, {2}), 0,
                    Req({.widthCode = 2, .width = 1, .portNo = 1, .reqFlags = ZUL_REQ_BCD}));
    EXPECT_EQ(As<uint16_t>(r.value), 0x1204);
}

// ---- refused records ------------------------------------------------------------------

TEST(RdChgWrRefused, RecordsOutsideTheWorkingValue) {
    // Each case runs into one refusal. "add without U" has 13 of the 14 bytes that width 2 needs,
    // "or without O" has 8 of 12, and "bit field without values" has 12 of 16.
    struct Case { const char* name; Bytes record; size_t length; };
    const Case cases[] = {
        {"operand wider than 8", Record(kOpAdd, 0, kTypeUnsigned, 9, {1, 0, 100}), 2},
        {"logic operand wider than 8", Record(kOpAnd, 0, 0, 200, {1}), 2},
        {"add without U", [] { Bytes r = Record(kOpAdd, 0, kTypeSigned, 2, {1, 0, 100}); r.pop_back(); return r; }(), 2},
        {"or without O", Record(kOpOr, 0, 0, 4), 2},
        {"header cut", Bytes{kOpAdd, 0, 0, 0, 2}, 2},
        {"no op code", Bytes{1}, 2},
        {"empty", Bytes{}, 2},
        {"toggle without index", Bytes{kOpToggleBit, 0, 3}, 2},
        {"value longer than 8", Record(kOpNot, 0, 0, 0), 9},
        {"digit position 17", Record(kOpDigitUp, 0, kTypeUnsigned, 2, {17}), 2},
        {"digit width 5", Record(kOpDigitUp, 0, kTypeUnsigned, 5, {1}), 2},
        {"digit without position", Record(kOpDigitDown, 0, kTypeUnsigned, 2), 2},
        {"bit field beyond 64", BitField(60, 5, 0xFF), 2},
        {"bit field huge count", BitField(0, 0xFFFF, 0xFF), 2},
        {"bit field without values", [] { Bytes r = BitField(4, 4, 0); r.resize(12); return r; }(), 2},
    };
    for (const auto& c : cases) {
        // A fill of 0x5A makes a stray write visible: a refused change must leave every byte as it
        // was.
        Bytes value(c.length, 0x5A);
        auto d = Chg(value, c.record, int(c.length), 0, Req({.widthCode = 2, .width = 1, .portNo = 1}), {});
        EXPECT_EQ(d, std::nullopt) << c.name;
        EXPECT_EQ(value, Bytes(c.length, 0x5A)) << c.name;
    }
    // The record and the length of 4 are both acceptable here, but the value span holds only 2
    // bytes, so Chg must refuse.
    Bytes shortBuffer(2);
    EXPECT_EQ(Chg(shortBuffer, Record(kOpNot, 0, 0, 0), 4, 0, Req({.widthCode = 2, .width = 2, .portNo = 1}), {}),
              std::nullopt);
}

// ---- DoRdChgWr and DoPulse against a small in-memory device ----------------------------

struct TestDevice {
    explicit TestDevice(Bytes value, std::deque<int32_t> reads = {}, std::deque<int32_t> writesDone = {})
        : reg(std::move(value)), readResults(std::move(reads)), writeResults(std::move(writesDone)) {}

    Bytes reg;                         // the register's bytes
    std::deque<int32_t> readResults;   // results of the next reads; 1 once empty
    std::deque<int32_t> writeResults;  // results of the next writes; 1 once empty
    int reads = 0;
    // Failed attempts are recorded too, so the size of this list counts attempts, not successes.
    std::vector<Bytes> writes;

    // Both functions capture `this`, so the returned operations must not be used after the device
    // is gone.
    DeviceOps Ops() {
        return {[this](const RegRequest& r, uint8_t* buf) {
                    ++reads;
                    int32_t res = Next(readResults);
                    // Bounded by the register's bytes as well as the requested length. A failed
                    // read leaves the caller's buffer untouched.
                    if (res == 1) std::memcpy(buf, reg.data(), std::min<size_t>(reg.size(), size_t(GetRegBuffLen(r))));
                    return res;
                },
                [this](const RegRequest& r, uint8_t* buf) {
                    // Copies the full register length from the buffer, which therefore has to be
                    // at least that long, as the contract demands.
                    writes.emplace_back(buf, buf + GetRegBuffLen(r));
                    int32_t res = Next(writeResults);
                    // Only a write that reports 1 changes the register; after a failed one the old
                    // value stays readable.
                    if (res == 1) reg = writes.back();
                    return res;
                }};
    }
    static int32_t Next(std::deque<int32_t>& q) {
        if (q.empty()) return 1;
        int32_t r = q.front();
        q.pop_front();
        return r;
    }
};

// `state` is passed by reference and belongs to the test, which plays the part of the real-time
// pass that keeps it between offers.
int32_t Offer(TestDevice& dev, const RegRequest& req, uint16_t flags, const Bytes& record, uint32_t& state,
            uint32_t nowMs = 0, ByteOrderCodes orders = {}) {
    return DoRdChgWr(req, flags, record, state, nowMs, orders, dev.Ops());
}

// 95 + 10 passes 100, so the value stops there and the result carries both "done" and the
// direction bit.
TEST(DoRdChgWr, ReadChangeWrite) {
    TestDevice dev{BytesOf<int16_t>(95)};
    uint32_t state = 0;
    EXPECT_EQ(Offer(dev, Req({.widthCode = 2, .width = 1, .portNo = 1}), kWrReadChange,
                    Record(kOpAdd, 0, kTypeSigned | kModeBounce, 2, {10, 0, 100}), state),
              kResDone | kWrReversed);
    EXPECT_EQ(dev.reads, 1);
    ASSERT_EQ(dev.writes.size(), 1u);
    EXPECT_EQ(As<int16_t>(dev.reg), 100);
    // The caller passes the direction back: the next change runs down.
    EXPECT_EQ(Offer(dev, Req({.widthCode = 2, .width = 1, .portNo = 1}), kWrReadChange | kWrReversed,
                    Record(kOpAdd, 0, kTypeSigned | kModeBounce, 2, {10, 0, 100}), state),
              kResDone | kWrReversed);
    // The flag turns the add into a subtract: 100 - 10 = 90. No limit is met, so the direction
    // stays reversed.
    EXPECT_EQ(As<int16_t>(dev.reg), 90);
    // Bit registers count one byte per register.
    TestDevice bits{Bytes{0, 1, 0}};
    EXPECT_EQ(Offer(bits, Req({.widthCode = 0, .width = 3, .portNo = 1}), kWrReadChange,
                    Record(kOpXor, 0, 0, 3, {0x010101}), state),
              kResDone);
    // Three bit registers occupy three bytes, and the 3-byte operand 01 01 01 flips each of them.
    EXPECT_EQ(bits.reg, (Bytes{1, 0, 1}));
}

// Codes 3, 2 and 7 pass through as they are. 0, 0x10 and 0x100 would look pending to the caller,
// the last because its low byte is 0, so each becomes a device failure.
TEST(DoRdChgWr, FailedReadIsReturnedWithoutAWrite) {
    struct Case { int32_t read, result; };
    const Case cases[] = {{3, 3}, {2, 2}, {7, 7}, {0, kResDevFail}, {0x10, kResDevFail}, {0x100, kResDevFail}};
    for (const auto& c : cases) {
        TestDevice dev{BytesOf<int16_t>(5), {c.read}};
        uint32_t state = 0;
        EXPECT_EQ(Offer(dev, Req({.widthCode = 2, .width = 1, .portNo = 1}), kWrReadChange,
                        Record(kOpAdd, 0, kTypeSigned, 2, {1, 0, 9}), state),
                  c.result)
            << c.read;
        EXPECT_TRUE(dev.writes.empty());
        EXPECT_EQ(As<int16_t>(dev.reg), 5);
    }
}

// The case {3, 3, 2, 1} stops after the third attempt and returns 2; the queued success is not
// reached. The last two cases end on codes that mean "pending" and must come back as a failure.
TEST(DoRdChgWr, WritesAtMostThreeTimes) {
    struct Case { std::deque<int32_t> writes; size_t attempts; int32_t result; };
    const Case cases[] = {
        {{}, 1, 1}, {{3}, 2, 1}, {{3, 2}, 3, 1}, {{3, 3, 2, 1}, 3, 2}, {{9, 9, 9}, 3, 9},
        {{0, 0, 0}, 3, kResDevFail},   // never "pending" after the writes were tried
        {{3, 3, 0x10}, 3, kResDevFail},
    };
    for (const auto& c : cases) {
        TestDevice dev{BytesOf<int16_t>(5), {}, c.writes};
        uint32_t state = 0;
        EXPECT_EQ(
            Offer(dev, Req({.widthCode = 2, .width = 1, .portNo = 1}), kWrReadChange, Record(kOpNot, 0, 0, 0), state),
            c.result);
        EXPECT_EQ(dev.writes.size(), c.attempts);
        // NOT of 5 is 0xFFFA. Every attempt must send the same bytes: a retry repeats the write,
        // not the change.
        for (const auto& w : dev.writes) EXPECT_EQ(w, (Bytes{0xFA, 0xFF}));
    }
}

// Operation 77 is unknown and changes nothing, yet the value just read is still written back once.
TEST(DoRdChgWr, OperationsThatChangeNothingStillWriteOnce) {
    TestDevice dev{Bytes{1, 2}};
    uint32_t state = 0;
    EXPECT_EQ(Offer(dev, Req({.widthCode = 2, .width = 1, .portNo = 1}), kWrReadChange, Record(77, 0, 0, 0), state),
              kResDone);
    EXPECT_EQ(dev.writes, (std::vector<Bytes>{{1, 2}}));
}

TEST(DoRdChgWr, RawWriteAndNullRecord) {
    TestDevice dev{Bytes{0, 0, 0, 0}};
    uint32_t state = 0;
    // Without the read-change flag the record is the value itself: the first 4 of its 5 bytes are
    // written and nothing is read.
    EXPECT_EQ(Offer(dev, Req({.widthCode = 2, .width = 2, .portNo = 1}), 0, Bytes{1, 2, 3, 4, 5}, state), kResDone);
    EXPECT_EQ(dev.reads, 0);
    EXPECT_EQ(dev.writes, (std::vector<Bytes>{{1, 2, 3, 4}}));

    // An empty span built from {} has a null pointer, which counts as "no data" and returns done
    // before the device is used.
    EXPECT_EQ(DoRdChgWr(Req({.widthCode = 2, .width = 2, .portNo = 1}), kWrReadChange, {}, state, 0, {}, dev.Ops()),
              kResDone);
    EXPECT_EQ(dev.writes.size(), 1u);
}

// The first case takes the raw write path, where 3 bytes cannot fill a 4-byte register. The others
// are stopped by the record check, which runs before the read.
TEST(DoRdChgWr, RefusedRecordsTouchNoDevice) {
    struct Case { const char* name; RegRequest req; uint16_t flags; Bytes record; };
    const Case cases[] = {
        {"raw shorter than the register", Req({.widthCode = 2, .width = 2, .portNo = 1}), 0, Bytes{1, 2, 3}},
        {"value longer than 8", Req({.widthCode = 2, .width = 5, .portNo = 1}), kWrReadChange, Record(kOpNot, 0, 0, 0)},
        {"huge register", Req({.widthCode = 0x0F, .width = 0xFFFF, .portNo = 1}), kWrReadChange,
         Record(kOpNot, 0, 0, 0)},
        {"operand wider than 8", Req({.widthCode = 2, .width = 1, .portNo = 1}), kWrReadChange,
         Record(kOpSub, 0, kTypeSigned, 9, {1, 0, 9})},
        {"record too short", Req({.widthCode = 2, .width = 1, .portNo = 1}), kWrReadChange,
         Record(kOpAdd, 0, kTypeSigned, 4, {1, 0})},
        {"digit position 17", Req({.widthCode = 2, .width = 1, .portNo = 1}), kWrReadChange,
         Record(kOpDigitUp, 0, kTypeUnsigned, 2, {17})},
        {"digit width 5", Req({.widthCode = 2, .width = 1, .portNo = 1}), kWrReadChange,
         Record(kOpDigitDown, 0, kTypeUnsigned, 5, {1})},
        {"bit field beyond 64", Req({.widthCode = 2, .width = 1, .portNo = 1}), kWrReadChange, BitField(33, 32, 1)},
        {"empty record", Req({.widthCode = 2, .width = 1, .portNo = 1}), kWrReadChange, Bytes{}},
    };
    for (const auto& c : cases) {
        TestDevice dev{Bytes{1, 2}};
        uint32_t state = 0;
        // Empty but present: a record of no bytes, not a missing one.
        const uint8_t none = 0;
        std::span<const uint8_t> record = c.record.empty() ? std::span<const uint8_t>(&none, 0) : std::span(c.record);
        EXPECT_EQ(DoRdChgWr(c.req, c.flags, record, state, 0, {}, dev.Ops()), kResDevFail) << c.name;
        EXPECT_EQ(dev.reads, 0) << c.name;
        EXPECT_TRUE(dev.writes.empty()) << c.name;
    }
}

// Port 1 swaps 00 01 to the number 1, adds 1 and stores 00 02. The panel's port uses the second
// code, here 0, so the same bytes are 256 and become 257, stored as 01 01.
TEST(DoRdChgWr, PortCodesReachTheChange) {
    TestDevice dev{Bytes{0x00, 0x01}};  // 1 on a byte-swapping port
    uint32_t state = 0;
    const Bytes add = Record(kOpAdd, 0, kTypeUnsigned, 2, {1, 0, 1000});
    EXPECT_EQ(Offer(dev, Req({.widthCode = 2, .width = 1, .portNo = 1}), kWrReadChange, add, state, 0, {0x0001, 0}),
              kResDone);
    EXPECT_EQ(dev.reg, (Bytes{0x00, 0x02}));
    TestDevice panel{Bytes{0x00, 0x01}};
    EXPECT_EQ(Offer(panel, Req({.widthCode = 2, .width = 1, .portNo = kPanelPort}), kWrReadChange, add, state, 0,
                    {0x0001, 0}),
              kResDone);
    EXPECT_EQ(panel.reg, (Bytes{0x01, 0x01}));
}

// ---- set and pulse -----------------------------------------------------------------------

Bytes PulseRecord(uint16_t op, uint16_t bit, uint16_t v, uint16_t tenths) { return Record(op, bit, v, tenths); }

// Length 5 means 500 ms. The pulse starts at 1000, so at 1499 only 499 ms have passed and nothing
// is written; 1500 is the first time that ends it. Bit registers are overwritten whole, so no read
// is needed.
TEST(DoPulse, PulseOnABitRegister) {
    TestDevice dev{Bytes{0}};
    uint32_t state = 0;
    const Bytes rec = PulseRecord(kOpPulse, 0, 1, 5);
    const RegRequest bit = Req({.widthCode = 0, .width = 1, .portNo = 1});
    EXPECT_EQ(Offer(dev, bit, kWrSetOrPulse, rec, state, 1000), kResInProgress);
    EXPECT_EQ(dev.writes, (std::vector<Bytes>{{1}}));
    EXPECT_EQ(state, 1000u);
    for (uint32_t t : {1000u, 1200u, 1499u}) EXPECT_EQ(Offer(dev, bit, kWrSetOrPulse, rec, state, t), kResInProgress);
    EXPECT_EQ(dev.writes.size(), 1u);
    EXPECT_EQ(Offer(dev, bit, kWrSetOrPulse, rec, state, 1500), kResDone);
    EXPECT_EQ(dev.writes, (std::vector<Bytes>{{1}, {0}}));
    EXPECT_EQ(state, 0u);
    EXPECT_EQ(dev.reads, 0);
}

// Both phases read the register first, so the upper bits 0x00F0 survive while bit 3 goes on and
// off. The pulse ends at exactly 210 - 10 = 200 ms.
TEST(DoPulse, PulseOnABitOfAWordRegister) {
    TestDevice dev{BytesOf<uint16_t>(0x00F0)};
    uint32_t state = 0;
    const Bytes rec = PulseRecord(kOpPulse, 3, 1, 2);
    EXPECT_EQ(Offer(dev, Req({.widthCode = 2, .width = 1, .portNo = 1}), kWrSetOrPulse, rec, state, 10),
              kResInProgress);
    EXPECT_EQ(Offer(dev, Req({.widthCode = 2, .width = 1, .portNo = 1}), kWrSetOrPulse, rec, state, 210), kResDone);
    EXPECT_EQ(dev.writes, (std::vector<Bytes>{BytesOf<uint16_t>(0x00F8), BytesOf<uint16_t>(0x00F0)}));
}

// State 0 means "no pulse", so a start at 0 ms is stamped 1. The 100 ms are therefore counted from
// 1 and the pulse ends at 101.
TEST(DoPulse, PulseStartingAtTimeZeroStillRuns) {
    TestDevice dev{Bytes{0}};
    uint32_t state = 0;
    const Bytes rec = PulseRecord(kOpPulse, 0, 1, 1);
    EXPECT_EQ(Offer(dev, Req({.widthCode = 0, .width = 1, .portNo = 1}), kWrSetOrPulse, rec, state, 0),
              kResInProgress);
    EXPECT_NE(state, 0u);
    EXPECT_EQ(Offer(dev, Req({.widthCode = 0, .width = 1, .portNo = 1}), kWrSetOrPulse, rec, state, 50),
              kResInProgress);
    EXPECT_EQ(dev.writes.size(), 1u);
    EXPECT_EQ(Offer(dev, Req({.widthCode = 0, .width = 1, .portNo = 1}), kWrSetOrPulse, rec, state, 101), kResDone);
}

// The start at 500 fails to read, and so does the end at 600, which moves the stamp to 600. At 650
// only 50 ms have passed; at 700 the end succeeds.
TEST(DoPulse, ReadFailuresKeepThePulsePending) {
    // Failed first read: the time runs, nothing is written; the end writes the inactive value.
    TestDevice dev{BytesOf<uint16_t>(0x0001), {3}};
    uint32_t state = 0;
    const Bytes rec = PulseRecord(kOpPulse, 4, 1, 1);
    EXPECT_EQ(Offer(dev, Req({.widthCode = 2, .width = 1, .portNo = 1}), kWrSetOrPulse, rec, state, 500),
              kResInProgress);
    EXPECT_EQ(state, 500u);
    EXPECT_TRUE(dev.writes.empty());
    // Failed end read: a fresh stamp, tried again one pulse length later.
    dev.readResults = {2};
    EXPECT_EQ(Offer(dev, Req({.widthCode = 2, .width = 1, .portNo = 1}), kWrSetOrPulse, rec, state, 600),
              kResInProgress);
    EXPECT_EQ(state, 600u);
    EXPECT_EQ(Offer(dev, Req({.widthCode = 2, .width = 1, .portNo = 1}), kWrSetOrPulse, rec, state, 650),
              kResInProgress);
    EXPECT_EQ(Offer(dev, Req({.widthCode = 2, .width = 1, .portNo = 1}), kWrSetOrPulse, rec, state, 700), kResDone);
    // Bit 4 was not set, so the end phase writes back the value the register already held, 0x0001.
    EXPECT_EQ(dev.writes, (std::vector<Bytes>{BytesOf<uint16_t>(0x0001)}));
    EXPECT_EQ(state, 0u);
}

TEST(DoPulse, WriteFailuresAtTheEndStillEndThePulse) {
    TestDevice dev{Bytes{0}};
    uint32_t state = 0;
    // Length 0 lets the very next offer end the pulse, so each start and end pair takes just two
    // calls.
    const Bytes rec = PulseRecord(kOpPulse, 0, 1, 0);
    dev.writeResults = {3, 3, 3};
    EXPECT_EQ(Offer(dev, Req({.widthCode = 0, .width = 1, .portNo = 1}), kWrSetOrPulse, rec, state, 7),
              kResInProgress);  // whatever the write returned
    // All three attempts of the start phase failed, but the call still reports "in progress" and
    // the pulse goes on.
    EXPECT_EQ(dev.writes.size(), 3u);
    dev.writeResults = {2, 2, 2};
    // The end phase does pass its write result on, and it clears the state even though no write
    // succeeded.
    EXPECT_EQ(Offer(dev, Req({.widthCode = 0, .width = 1, .portNo = 1}), kWrSetOrPulse, rec, state, 8), 2);
    EXPECT_EQ(dev.writes.size(), 6u);
    EXPECT_EQ(state, 0u);
    // A driver answer of 0 must not read as "still running", or the pulse would start again.
    dev.writeResults = {};
    EXPECT_EQ(Offer(dev, Req({.widthCode = 0, .width = 1, .portNo = 1}), kWrSetOrPulse, rec, state, 9),
              kResInProgress);
    dev.writeResults = {0, 0, 0};
    EXPECT_EQ(Offer(dev, Req({.widthCode = 0, .width = 1, .portNo = 1}), kWrSetOrPulse, rec, state, 10),
              kResDevFail);
}

// A set finishes in one call and does not use the pulse state, which must still be 0 at the end.
TEST(DoPulse, Set) {
    uint32_t state = 0;
    // The first read fails with 3. The set then writes nothing and answers "in progress", which
    // asks the caller to offer it again.
    TestDevice word{BytesOf<uint16_t>(0x00F0), {3}};
    EXPECT_EQ(
        Offer(word, Req({.widthCode = 2, .width = 1, .portNo = 1}), kWrSetOrPulse, PulseRecord(kOpSet, 0, 1, 0), state),
        kResInProgress);
    EXPECT_TRUE(word.writes.empty());
    EXPECT_EQ(
        Offer(word, Req({.widthCode = 2, .width = 1, .portNo = 1}), kWrSetOrPulse, PulseRecord(kOpSet, 4, 0, 0), state),
        kResDone);
    // Clearing bit 4 turns 0x00F0 into 0x00E0.
    EXPECT_EQ(word.reg, BytesOf<uint16_t>(0x00E0));
    EXPECT_EQ(Offer(word, Req({.widthCode = 2, .width = 1, .portNo = 1}), kWrSetOrPulse, PulseRecord(kOpSet, 15, 3, 0),
                    state),
              kResDone);
    // The record's value is 3, but on a word register only its lowest bit counts, so bit 15 is set
    // and its neighbours stay.
    EXPECT_EQ(word.reg, BytesOf<uint16_t>(0x80E0));

    // The first write fails and the second succeeds, so two attempts are recorded. The 6-byte
    // record is enough, because a set does not read the length field at offset 6.
    TestDevice bits{Bytes{0, 0}, {}, {3, 1}};
    EXPECT_EQ(
        Offer(bits, Req({.widthCode = 0, .width = 2, .portNo = 1}), kWrSetOrPulse, Bytes{kOpSet, 0, 0, 0, 1, 0}, state),
        kResDone);
    EXPECT_EQ(bits.reg, (Bytes{1, 1}));
    EXPECT_EQ(bits.writes.size(), 2u);
    EXPECT_EQ(bits.reads, 0);
    EXPECT_EQ(state, 0u);
}

// Bit numbers must lie below 8 times the value's bytes, so 32 is one too many for 4 bytes and 16
// for 2. "pulse without length" has 6 of the 8 bytes a pulse needs, "set without value" 4 of 6.
TEST(DoPulse, RefusedRequests) {
    struct Case { const char* name; RegRequest req; Bytes record; };
    const Case cases[] = {
        {"neither set nor pulse", Req({.widthCode = 0, .width = 1, .portNo = 1}), PulseRecord(13, 0, 1, 1)},
        {"pulse without length", Req({.widthCode = 0, .width = 1, .portNo = 1}), Bytes{kOpPulse, 0, 0, 0, 1, 0}},
        {"set without value", Req({.widthCode = 0, .width = 1, .portNo = 1}), Bytes{kOpSet, 0, 0, 0}},
        {"value longer than 4", Req({.widthCode = 2, .width = 3, .portNo = 1}), PulseRecord(kOpPulse, 0, 1, 1)},
        {"bit 32", Req({.widthCode = 4, .width = 1, .portNo = 1}), PulseRecord(kOpSet, 32, 1, 0)},
        {"bit outside a 2-byte value", Req({.widthCode = 2, .width = 1, .portNo = 1}), PulseRecord(kOpPulse, 16, 1, 1)},
    };
    for (const auto& c : cases) {
        TestDevice dev{Bytes{0, 0, 0, 0, 0, 0}};
        uint32_t state = 0;
        EXPECT_EQ(Offer(dev, c.req, kWrSetOrPulse, c.record, state, 100), kResDevFail) << c.name;
        EXPECT_EQ(dev.reads, 0) << c.name;
        EXPECT_TRUE(dev.writes.empty()) << c.name;
        // A refused pulse must not leave a stamp behind, or the next valid record would be taken
        // for a running pulse.
        EXPECT_EQ(state, 0u) << c.name;
    }
}

}  // namespace
}  // namespace zul
