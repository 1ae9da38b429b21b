/*
 * Checks the due times and the packing of reads against a fixed clock and small limits, so that
 * each expected number can be worked out by hand. The fixture builds a fresh Zul for every test,
 * sets the intervals through InitPriRange and then the pack limits. The first tests age a node and
 * ask PackOrNot, the next offer candidates to ReadPack, and the last link entries into the
 * real-time list with Queue and let GetRtRdPack widen a copy of the first request.
 */
#include "priority.h"
#include "records_testutil.h"

#include <gtest/gtest.h>

#include <memory>

namespace zul {
namespace {

using testing::Req;

class FixedClock : public Clock {
public:
    // Starting at 1000 seconds leaves room for the oldest stamp used here, 100 seconds back,
    // without going below zero.
    TimeVal now{1000, 0};
    TimeVal Now() const override { return now; }
};

struct Fixture : ::testing::Test {
    std::unique_ptr<Zul> z = std::make_unique<Zul>();
    FixedClock clock;
    void SetUp() override {
        z->clock = &clock;
        InitPriRange(*z);
        // The traces below rest on these values: a word read spans at most 32 elements, and the
        // next register must start less than 4 past the current end.
        z->settings.comInfo.maxWordPack = 32;
        z->settings.comInfo.wordPackGap = 4;
        z->settings.comInfo.maxBitPack = 64;
        z->settings.comInfo.bitPackGap = 8;
    }
    OrgNode NodeStampedAgo(uint8_t pri, int32_t msAgo, uint8_t plcno = 1) {
        OrgNode n{};
        n.request = Req({.plcno = 1, .regid = 5, .widthCode = 0x22, .addr = 100, .width = 2, .pri = pri});
        n.request.plcno = plcno;
        // Subtracting in whole microseconds before splitting handles the borrow between the
        // fields: 1500 ms ago gives 998 s and 500000 us. A negative msAgo puts the stamp in the
        // future.
        int64_t us = int64_t(clock.now.sec) * 1000000 + clock.now.usec - int64_t(msAgo) * 1000;
        n.stampSec = uint32_t(us / 1000000);
        n.stampUsec = uint32_t(us % 1000000);
        return n;
    }
};

using PackOrNotTest = Fixture;

// The pairs sit on either side of each interval: code 10 turns due at 2000 ms and code 3 at 10 ms.
// Code 0 needs any age but 0, and code 1 ignores the age.
TEST_F(PackOrNotTest, DueByPriorityCodeAndAge) {
    struct Case { uint8_t pri; int32_t msAgo; int due; };
    const Case cases[] = {
        {10, 1500, 0}, {10, 2000, 1}, {10, -500, 1},   // a stamp in the future is due
        {3, 9, 0},     {3, 10, 1},    {3, -1, 1},
        {0, 0, 0},     {0, 1, 1},     {0, -3, 1},
        {1, 0, 1},     {1, 5000, 1},
        {7, 0, 1},                                      // unknown code: always due
    };
    for (const auto& c : cases)
        EXPECT_EQ(PackOrNot(*z, NodeStampedAgo(c.pri, c.msAgo)) != 0, c.due != 0)
            << "pri " << int(c.pri) << " ms ago " << c.msAgo;
}

TEST_F(PackOrNotTest, DisabledStationIsNeverDue) {
    z->settings.StationDisable[0x23 >> 4] = uint16_t(1u << (0x23 & 15));
    // An age of 100000 ms is past every interval, so just the station bit can hold these nodes
    // back. Code 7 is included because the station check comes before the code lookup.
    for (uint8_t pri : {0, 1, 3, 10, 7}) EXPECT_EQ(PackOrNot(*z, NodeStampedAgo(pri, 100000, 0x23)), 0);
    // Station 0x22 shares the word with 0x23 but has its own bit, which is still clear.
    EXPECT_NE(PackOrNot(*z, NodeStampedAgo(1, 0, 0x22)), 0);
}

TEST_F(PackOrNotTest, InitPriRangeSetsTheStartTimes) {
    EXPECT_EQ(z->loop.PackPriStartTime, (std::array<int32_t, 5>{60000, 100, 10, 2000, 5000}));
}

using ReadPackTest = Fixture;

TEST_F(ReadPackTest, WordGroupJoinsWithinGapAndLimit) {
    ReadPack pack(Req({.plcno = 1, .regid = 5, .widthCode = 0x22, .addr = 100, .width = 2}),
                  PackLimitsFor(*z, Req({.plcno = 1, .regid = 5, .widthCode = 0x22, .addr = 100, .width = 2})));
    ASSERT_FALSE(pack.Alone());
    // The pack ends at 102, so a start below 106 is accepted. The candidate ends at 108, which
    // makes the width 8 with the hole at 102 and 103 read along.
    EXPECT_TRUE(pack.Offer(Req({.plcno = 1, .regid = 5, .widthCode = 0x22, .addr = 104, .width = 4})));
    EXPECT_EQ(pack.Request().width, 8);
    EXPECT_EQ(pack.Request().addr, 100u);

    ReadPack far(Req({.plcno = 1, .regid = 5, .widthCode = 0x22, .addr = 100, .width = 2}),
                 PackLimitsFor(*z, Req({.plcno = 1, .regid = 5, .widthCode = 0x22, .addr = 100, .width = 2})));
    EXPECT_FALSE(
        far.Offer(Req({.plcno = 1, .regid = 5, .widthCode = 0x22, .addr = 107, .width = 2})));  // 107 >= 102 + 4
    // A refused candidate must leave the width as it was, because the pack is still read
    // afterwards.
    EXPECT_EQ(far.Request().width, 2);
}

TEST_F(ReadPackTest, CandidatesThatEndThePack) {
    // With a limit of 32 and an anchor at 100, the word cases may reach up to 132, exclusive. The
    // first candidate passes the gap test (132 < 134) and fails on the limit; the third would end
    // at 133, the fourth ends at exactly 132. The overlapping one ends inside the anchor.
    struct Case { const char* what; RegRequest anchor; RegRequest candidate; bool joins; };
    const Case cases[] = {
        {"starts at the limit", Req({.plcno = 1, .regid = 5, .widthCode = 0x22, .addr = 100, .width = 30}),
         Req({.plcno = 1, .regid = 5, .widthCode = 0x22, .addr = 132, .width = 1}), false},
        {"as wide as the limit", Req({.plcno = 1, .regid = 5, .widthCode = 0x22, .addr = 100, .width = 2}),
         Req({.plcno = 1, .regid = 5, .widthCode = 0x22, .addr = 102, .width = 32}), false},
        {"end passes the limit", Req({.plcno = 1, .regid = 5, .widthCode = 0x22, .addr = 100, .width = 28}),
         Req({.plcno = 1, .regid = 5, .widthCode = 0x22, .addr = 129, .width = 4}), false},
        {"end exactly at the limit", Req({.plcno = 1, .regid = 5, .widthCode = 0x22, .addr = 100, .width = 28}),
         Req({.plcno = 1, .regid = 5, .widthCode = 0x22, .addr = 129, .width = 3}), true},
        {"overlapping candidate", Req({.plcno = 1, .regid = 5, .widthCode = 0x22, .addr = 100, .width = 4}),
         Req({.plcno = 1, .regid = 5, .widthCode = 0x22, .addr = 101, .width = 2}), true},
        {"1-byte elements: end passes A + P",
         Req({.plcno = 1, .regid = 5, .widthCode = 0x01, .addr = 100, .width = 20}),
         Req({.plcno = 1, .regid = 5, .widthCode = 0x01, .addr = 110, .width = 23}), false},
    };
    for (const auto& c : cases) {
        // Each case gets its own pack, since a joined candidate would widen the range for the next
        // one.
        ReadPack pack(c.anchor, PackLimitsFor(*z, c.anchor));
        EXPECT_EQ(pack.Offer(c.candidate), c.joins) << c.what;
    }
}

TEST_F(ReadPackTest, ZeroGapReadsNeighboursSeparately) {
    z->settings.comInfo.wordPackGap = 0;
    ReadPack pack(Req({.plcno = 1, .regid = 5, .widthCode = 0x22, .addr = 100, .width = 2}),
                  PackLimitsFor(*z, Req({.plcno = 1, .regid = 5, .widthCode = 0x22, .addr = 100, .width = 2})));
    // The gap end equals the current end, 102, and a start at 102 is not below it. A gap of 1
    // would let this neighbour join.
    EXPECT_FALSE(pack.Offer(Req({.plcno = 1, .regid = 5, .widthCode = 0x22, .addr = 102, .width = 2})));
}

// The comparison is >=, so a width of 32 already counts as full, while 31 leaves room for one more
// element.
TEST_F(ReadPackTest, AnchorAsWideAsTheLimitIsReadAlone) {
    EXPECT_TRUE(ReadPack(Req({.plcno = 1, .regid = 5, .widthCode = 0x22, .addr = 100, .width = 32}),
                         PackLimitsFor(*z, Req({.plcno = 1, .regid = 5, .widthCode = 0x22, .addr = 100, .width = 32})))
                    .Alone());
    EXPECT_FALSE(ReadPack(Req({.plcno = 1, .regid = 5, .widthCode = 0x22, .addr = 100, .width = 31}),
                          PackLimitsFor(*z, Req({.plcno = 1, .regid = 5, .widthCode = 0x22, .addr = 100, .width = 31})))
                     .Alone());
}

TEST_F(ReadPackTest, LimitNeverLetsAPackOutgrowTheDeviceBuffer) {
    // Set this high, the configured limit gives way to the byte-based one, which halves when the
    // element grows from 2 to 4 bytes.
    z->settings.comInfo.maxWordPack = 60000;
    EXPECT_EQ(PackLimitsFor(*z, Req({.plcno = 1, .regid = 5, .widthCode = 0x24, .addr = 0, .width = 1})).most,
              kMaxValueBytes / 4);
    EXPECT_EQ(PackLimitsFor(*z, Req({.plcno = 1, .regid = 5, .widthCode = 0x22, .addr = 0, .width = 1})).most,
              kMaxValueBytes / 2);
}

// Real-time list with the given reads queued in order; returns their indexes.
std::vector<uint16_t> Queue(Zul& z, const std::vector<RegRequest>& reads, uint8_t kind = 3) {
    std::vector<uint16_t> idx;
    auto& l = z.lists;
    uint16_t prev = 0;
    for (const auto& r : reads) {
        // Indexes start at 1 because GetRtRdPack takes 0 as no entry.
        uint16_t i = uint16_t(idx.size() + 1);
        RtEntry& e = l.GuiRtList[i];
        // Clearing the entry also resets its result, which the tests rely on to have it count as
        // pending.
        e = RtEntry{};
        e.request = r;
        e.kind = kind;
        e.inUse = 1;
        e.prev = prev;
        e.next = kEndOfChain;
        // Each new entry is the tail until the next one is linked behind it, so the chain keeps
        // the order of the reads.
        if (prev) l.GuiRtList[prev].next = i;
        prev = i;
        idx.push_back(i);
    }
    // An empty queue gets 0 as both first and last index. GetRtRdPack itself follows the next
    // links and does not read this head.
    l.GuiListHead = {uint16_t(idx.size()), uint16_t(idx.size() + 1), idx.empty() ? uint16_t(0) : idx.front(),
                     prev};
    return idx;
}

using GetRtRdPackTest = Fixture;

TEST_F(GetRtRdPackTest, WidensOverQueuedReadsWithinTheLimit) {
    auto idx = Queue(*z, {Req({.plcno = 1, .regid = 5, .widthCode = 0x22, .addr = 100, .width = 2}),
                          Req({.plcno = 1, .regid = 5, .widthCode = 0x22, .addr = 90, .width = 4}),
                          Req({.plcno = 1, .regid = 5, .widthCode = 0x22, .addr = 200, .width = 2})});
    RegRequest q = z->lists.GuiRtList[idx[0]].request;
    GetRtRdPack(*z, q, idx[0]);
    // The read at 90 moves the start down and gives a span of 12, although the hole of 6 is wider
    // than wordPackGap: the gap is not applied here. Reaching 202 would need a span of 112, so the
    // third read stays out.
    EXPECT_EQ(q.addr, 90u);
    EXPECT_EQ(q.width, 12);
}

TEST_F(GetRtRdPackTest, StopsAtTheLimit) {
    auto idx = Queue(*z, {Req({.plcno = 1, .regid = 5, .widthCode = 0x22, .addr = 100, .width = 2}),
                          Req({.plcno = 1, .regid = 5, .widthCode = 0x22, .addr = 126, .width = 6}),
                          Req({.plcno = 1, .regid = 5, .widthCode = 0x22, .addr = 99, .width = 1})});
    RegRequest q = z->lists.GuiRtList[idx[0]].request;
    GetRtRdPack(*z, q, idx[0]);
    // Joining 126 to 132 brings the width to exactly 32, which ends the walk before the third
    // entry is looked at.
    EXPECT_EQ(q.addr, 100u);
    EXPECT_EQ(q.width, 32);   // (99, 1) would still fit, but the limit is reached
}

TEST_F(GetRtRdPackTest, OnlyPendingReadsOfTheSameAreaJoin) {
    auto idx = Queue(*z, {Req({.plcno = 1, .regid = 5, .widthCode = 0x22, .addr = 100, .width = 2}),
                          Req({.plcno = 1, .regid = 5, .widthCode = 0x22, .addr = 104, .width = 2}),
                          Req({.plcno = 1, .regid = 5, .widthCode = 0x22, .addr = 108, .width = 2}),
                          Req({.plcno = 1, .regid = 5, .widthCode = 0x22, .addr = 112, .width = 2}),
                          Req({.plcno = 1, .regid = 5, .widthCode = 0x22, .addr = 116, .width = 2})});
    auto& l = z->lists.GuiRtList;
    // Each change makes one entry fail a different test in the walk, and the last entry shows that
    // skipped ones do not end it.
    l[idx[1]].result = 1;               // already answered
    l[idx[2]].kind = 7;                 // a write
    l[idx[3]].request.areaNo = 9;       // another area
    l[idx[4]].result = 0x10;            // still pending
    RegRequest q = l[idx[0]].request;
    GetRtRdPack(*z, q, idx[0]);
    EXPECT_EQ(q.addr, 100u);
    // The last read ends at 118, so the width is 18 and covers the skipped entries' addresses as
    // well.
    EXPECT_EQ(q.width, 18);
}

TEST_F(GetRtRdPackTest, QueuedReadWiderThanTheLimitDoesNotWiden) {
    auto idx = Queue(*z, {Req({.plcno = 1, .regid = 5, .widthCode = 0x22, .addr = 100, .width = 2}),
                          Req({.plcno = 1, .regid = 5, .widthCode = 0x22, .addr = 90, .width = 40})});
    RegRequest q = z->lists.GuiRtList[idx[0]].request;
    GetRtRdPack(*z, q, idx[0]);
    EXPECT_EQ(q.addr, 100u);
    // Joining would need 90 to 130, a span of 40 against the limit of 32, so the request keeps
    // both its address and width.
    EXPECT_EQ(q.width, 2);
}

}  // namespace
}  // namespace zul
