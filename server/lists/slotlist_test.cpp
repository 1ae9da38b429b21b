#include "slotlist.h"

#include <gtest/gtest.h>

#include <vector>

namespace zul {
namespace {

// Slots 1..7 of a small list of real-time entries.
struct Slots {
    ListHead head{0, 1, 0, 0};
    std::array<RtEntry, 8> slots{};

    uint16_t Add(uint16_t before = 0) {
        const uint16_t at = TakeFreeSlot(head, slots);
        if (at == 0) return 0;
        RtEntry e{};
        e.inUse = 1;
        e.FILENO = at;
        LinkSlot(head, slots, at, e, before);
        return at;
    }
    // The chain forwards, checked against the backward links and the head.
    std::vector<uint16_t> Chain() const {
        std::vector<uint16_t> out;
        uint16_t prev = 0;
        for (uint16_t at = head.count ? head.first : kEndOfChain; at != kEndOfChain && out.size() < 8; at = slots[at].next) {
            EXPECT_EQ(slots[at].prev, prev) << at;
            EXPECT_EQ(slots[at].inUse, 1) << at;
            out.push_back(at);
            prev = at;
        }
        EXPECT_EQ(out.size(), head.count);
        EXPECT_EQ(head.last, out.empty() ? 0 : out.back());
        return out;
    }
};

TEST(SlotList, AppendInsertUnlinkKeepBothDirectionsWhole) {
    Slots s;
    EXPECT_EQ(s.Add(), 1);
    EXPECT_EQ(s.Add(), 2);
    EXPECT_EQ(s.Add(1), 3);   // in front of the first
    EXPECT_EQ(s.Add(2), 4);   // in the middle
    EXPECT_EQ(s.Chain(), (std::vector<uint16_t>{3, 1, 4, 2}));
    struct Case { uint16_t unlink; std::vector<uint16_t> left; };
    const Case cases[] = {{4, {3, 1, 2}}, {3, {1, 2}}, {2, {1}}, {1, {}}};
    for (const Case& c : cases) {
        UnlinkSlot(s.head, s.slots, c.unlink);
        EXPECT_EQ(s.slots[c.unlink].inUse, 0);
        EXPECT_EQ(s.Chain(), c.left) << "after " << c.unlink;
    }
    EXPECT_EQ(s.head.first, 0);
}

TEST(SlotList, FreeSlotsAreSearchedFromTheLastTakenAndWrap) {
    Slots s;
    for (uint16_t want = 1; want <= 7; ++want) EXPECT_EQ(s.Add(), want);
    EXPECT_EQ(s.Add(), 0);   // full: slot 0 is never used
    EXPECT_EQ(s.head.nextFree, 7);
    UnlinkSlot(s.head, s.slots, 3);
    UnlinkSlot(s.head, s.slots, 6);
    EXPECT_EQ(s.Add(), 3);   // from 7 on, wrapping past the end to 1
    EXPECT_EQ(s.Add(), 6);
    EXPECT_EQ(s.Chain(), (std::vector<uint16_t>{1, 2, 4, 5, 7, 3, 6}));
}

}  // namespace
}  // namespace zul
