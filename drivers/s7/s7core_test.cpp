// Settings, the mapping of zul's requests onto S7 items, packing at the PDU
// size, results and timers.
#include "s7core.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace zuls7;

// The braces zero the fields that are not set here, so a case depends only on its five arguments.
RegRequest Req(uint16_t regid, uint16_t db, uint8_t widthCode, uint32_t addr, uint16_t width) {
    RegRequest r{};
    r.regid = regid;
    r.areaNo = db;
    r.widthCode = widthCode;
    r.addr = addr;
    r.width = width;
    return r;
}

TEST(S7Settings, ReservedBytesAndDefaults) {
    ComInfo ci{};
    ci.linkType = 2;
    const uint8_t ip[4] = {192, 168, 0, 7};
    // The address occupies the four bytes that begin at baudRate, first octet first, which is
    // where ReadSettings finds the host.
    std::memcpy(&ci.baudRate, ip, 4);
    Settings s = ReadSettings(ci);
    EXPECT_EQ(s.host, "192.168.0.7");
    EXPECT_EQ(s.tcpPort, 102);
    EXPECT_EQ(s.timeout, milliseconds{1000});
    EXPECT_EQ(s.remoteTsap, 0x0101);  // rack 0 slot 0 means slot 1, PG
    // Port and time-out are little-endian: 0x10, 0x27 is 0x2710 = 10000 and 0xF4, 0x01 is 0x01F4 =
    // 500.
    const uint8_t r2[] = {0x10, 0x27, 0xF4, 0x01, 0, 2, 1};  // 10000, 500 ms, rack 0 slot 2, OP
    std::memcpy(ci.reserved2, r2, sizeof r2);
    s = ReadSettings(ci);
    EXPECT_EQ(s.tcpPort, 10000);
    EXPECT_EQ(s.timeout, milliseconds{500});
    EXPECT_EQ(s.remoteTsap, 0x0202);
    ci.reserved2[4] = 1;
    ci.reserved2[5] = 3;
    ci.reserved2[6] = 2;
    // Type byte 2 gives the high byte 3; rack 1 and slot 3 together give the low byte 0x23.
    EXPECT_EQ(ReadSettings(ci).remoteTsap, 0x0323);
    ci.reserved2[6] = 9;  // unknown: PG
    EXPECT_EQ(ReadSettings(ci).remoteTsap >> 8, 1);
}

// A request with the byte count passed beside it; `ok` tells whether a plan is expected.
struct PlanCase {
    const char* name;
    RegRequest req;
    int32_t bytes;
    bool write;
    bool ok;
};

// The accepted cases cover the kinds of element, the refused ones break one rule at a time. The
// nine M bits need a byte count of 9, one byte per bit, although they touch only two bytes in the
// PLC. The last two cases start on the last valid byte or bit and run one past it.
TEST(S7Mapping, RequestsThatCannotBeServedAreRefusedBeforeSending) {
    const PlanCase cases[] = {
        {"DB word", Req(0x84, 10, 0x12, 4, 2), 4, false, true},
        {"M bits", Req(0x83, 0, 0x00, 8 * 3 + 2, 9), 9, false, true},
        {"I dword", Req(0x81, 0, 0x14, 0, 1), 4, false, true},
        {"Q 64-bit", Req(0x82, 0, 0x18, 8, 2), 16, true, true},
        {"counters", Req(0x1C, 0, 0x22, 3, 4), 8, false, true},
        {"timers", Req(0x1D, 0, 0x22, 0, 1), 2, true, true},
        {"unknown area", Req(0x85, 0, 0x12, 0, 1), 2, false, false},
        {"Modbus holding registers", Req(4, 0, 0x22, 0, 1), 2, false, false},
        {"write to the inputs", Req(0x81, 0, 0x11, 0, 1), 1, true, false},
        {"3-byte elements", Req(0x84, 1, 0x13, 0, 1), 3, false, false},
        {"byte count off by one", Req(0x84, 1, 0x12, 0, 2), 3, false, false},
        {"no elements", Req(0x84, 1, 0x12, 0, 0), 0, false, false},
        {"counter of one byte", Req(0x1C, 0, 0x11, 0, 1), 1, false, false},
        {"past the 24-bit address", Req(0x84, 1, 0x11, (1u << 21) - 1, 2), 2, false, false},
        {"bits past the address", Req(0x83, 0, 0x00, (1u << 24) - 1, 2), 2, false, false},
    };
    for (const PlanCase& c : cases) EXPECT_EQ(PlanRequest(c.req, c.bytes, c.write).has_value(), c.ok) << c.name;
}

TEST(S7Mapping, BitsAreReadAsTheirBytes) {
    // The start is bit 3 * 8 + 6 = 30 and the last bit is 33, so bytes 3 and 4 are needed.
    const Plan p = *PlanRequest(Req(0x83, 0, 0x00, 8 * 3 + 6, 4), 4, false);  // M3.6 .. M4.1
    EXPECT_EQ(ReadBytes(p), 2u);
    const auto batches = PackPlan(p, false, 240);
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches[0].items.size(), 1u);
    EXPECT_EQ(batches[0].items[0].transport, kTsByte);
    EXPECT_EQ(batches[0].items[0].start, 3u);
    EXPECT_EQ(batches[0].items[0].count, 2);
    // Bit 6 of the first byte and bit 1 of the second are set. Read from bit 30 to 33 that makes
    // 1, 0, 0, 1.
    const uint8_t bytes[] = {0b0100'0000, 0b0000'0010};
    uint8_t out[4];
    ExtractBits(p, bytes, out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{1, 0, 0, 1}));
}

// Every batch fits the PDU both ways, no item is cut inside an element, and
// the items cover the data once, in order.
void CheckPacking(const Plan& p, bool write, uint16_t pdu, std::size_t expectBatches) {
    const auto batches = PackPlan(p, write, pdu);
    EXPECT_EQ(batches.size(), expectBatches) << "pdu " << pdu;
    // Holds the offset where the next item must begin. Comparing it with each stored offset finds
    // gaps, overlaps and items out of order.
    std::size_t next = 0;
    for (const Batch& b : batches) {
        // A failed ASSERT leaves this helper only; the calling test goes on with its next check.
        ASSERT_LE(b.items.size(), kMaxItemsPerRequest);
        if (write) {
            EXPECT_LE(WriteRequestSize(b.items), pdu);
        } else {
            EXPECT_LE(ReadRequestSize(b.items.size()), pdu);
            EXPECT_LE(ReadReplySize(b.items), pdu);
        }
        for (std::size_t i = 0; i < b.items.size(); ++i) {
            EXPECT_EQ(b.offsets[i], next);
            next += b.items[i].DataBytes();
        }
    }
    // The end must match the buffer the plan stands for: whole bytes for a bit read, two bytes per
    // counter or timer, else the count itself.
    EXPECT_EQ(next, p.bits && !write ? ReadBytes(p) : p.counterOrTimer ? 2 * p.count : p.count);
}

TEST(S7Packing, ItemsSplitAtThePduSizeAndPackUpToIt) {
    // A read of exactly what one reply carries takes one request, one byte more two.
    const std::size_t most = 240 - kAckHeader - 2 - kItemHeader;  // 222
    CheckPacking(*PlanRequest(Req(0x84, 1, 0x11, 0, uint16_t(most)), int32_t(most), false), false, 240, 1);
    // The 224 bytes split into 222 and 2. The first item already fills a reply, so the second
    // needs a request of its own.
    CheckPacking(*PlanRequest(Req(0x84, 1, 0x11, 0, uint16_t(most + 2)), int32_t(most + 2), false), false, 240, 2);
    // Reads carry 480 - 18 = 462 bytes per reply, so 2000 bytes make four full items and one of
    // 152.
    CheckPacking(*PlanRequest(Req(0x84, 1, 0x18, 0, 250), 2000, false), false, 480, 5);
    // Writes carry 480 - 28 = 452 bytes per request, which makes four full items and one of 192.
    CheckPacking(*PlanRequest(Req(0x84, 1, 0x18, 0, 250), 2000, true), true, 480, 5);
    // Each reply holds 111 counters of two bytes, so 300 need three.
    CheckPacking(*PlanRequest(Req(0x1C, 0, 0x22, 0, 300), 600, false), false, 240, 3);
    // Bits are written one item each, as many to a request as fit.
    const Plan bits = *PlanRequest(Req(0x82, 0, 0x00, 0, 40), 40, true);
    // A bit costs 12 bytes of address, 4 of header, 1 of data and 1 of padding, the last one
    // without padding. Twelve take 12 + 12 * 18 - 1 = 227 bytes, a thirteenth would make 245. The
    // 40 bits go out as 12, 12, 12 and 4.
    CheckPacking(bits, true, 240, 4);  // 12 items per 240-byte request
    // Twenty bits take only 371 bytes here, so the number of items ends the batch and not the
    // size.
    CheckPacking(bits, true, 960, 2);  // the item limit of 20
}

TEST(S7Results, ItemCodesMapAboveZulsOwn) {
    EXPECT_EQ(ItemResult(0x0A), 0x8A);
    EXPECT_EQ(ItemResult(0x05), 0x85);
    EXPECT_EQ(ItemResult(0x85), PLCDRV_DEVFAIL);  // no room above 0xFF
    EXPECT_EQ(ItemResult(0x00), PLCDRV_DEVFAIL);
    EXPECT_STREQ(ItemCodeText(0x0A), "object does not exist");
}

// Time is passed in as t0 plus an offset, so the test does not sleep. The second time-out starts a
// hold-off of 1000 ms; the failed probe at 1000 ms doubles it, so 2999 ms is still too early.
TEST(S7Timers, StationHeldOffAfterTwoTimeoutsAndProbed) {
    StationState s;
    const auto t0 = Clock::now();
    s.TimedOut(t0);
    EXPECT_FALSE(s.HeldOff());
    s.TimedOut(t0);
    EXPECT_TRUE(s.HeldOff());
    EXPECT_FALSE(s.MaySend(t0 + milliseconds{999}));
    EXPECT_TRUE(s.MaySend(t0 + milliseconds{1000}));
    s.TimedOut(t0 + milliseconds{1000});  // the probe failed: 2 s now
    EXPECT_FALSE(s.MaySend(t0 + milliseconds{2999}));
    s.Answered();
    EXPECT_FALSE(s.HeldOff());
    // After an answer the hold-off is gone entirely, so even the early time t0 is accepted again.
    EXPECT_TRUE(s.MaySend(t0));
}

}  // namespace
