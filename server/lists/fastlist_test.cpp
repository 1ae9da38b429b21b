/*
 * Tests the in-memory list of logged-on registers, then the map files and the lookups over the
 * organisation file. The first fixture adds and removes entries directly and checks the result by
 * walking the links from the list head, so a broken link shows up even when the count is right.
 * The second fixture registers nodes on disk first, because the index, the maps and a log-on
 * through LogOnOff2OrgList work from those files. Many checks compare captured stdout, as the
 * printed messages are part of the expected behaviour. One test runs two writer threads against a
 * reader that holds the shared lock for its whole walk.
 */
#include "fastlist.h"

#include "listfiles_testutil.h"
#include "logon.h"
#include "orglist.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <shared_mutex>
#include <thread>

namespace zul {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Req;

class FastListTest : public testing::ListFilesTest {
protected:
    // Members in list order as (plcno, addr), checking the back links and the head.
    std::vector<std::pair<int, uint32_t>> Members() const {
        // No lock is taken here, so the list must be at rest: the threaded test calls this only
        // after its joins.
        std::vector<std::pair<int, uint32_t>> out;
        const ListHead& head = z.lists.OrgFastListHead;
        uint16_t prev = 0;
        // Slot 0 stands for "no entry", so it ends the walk as kEndOfChain does. The size bound
        // lets the walk go one entry past the count: with a count of 3, links that form a loop
        // stop at 4 entries and fail the size check below instead of hanging the test.
        for (uint16_t at = head.first; at != 0 && at != kEndOfChain && out.size() <= head.count;
             at = z.lists.OrgFastList[at].next) {
            const FastEntry& e = z.lists.OrgFastList[at];
            EXPECT_EQ(e.prev, prev);
            EXPECT_EQ(e.inUse, 1);
            out.emplace_back(e.request.plcno, e.request.addr);
            prev = at;
        }
        EXPECT_EQ(out.size(), head.count);
        // On an empty list the loop does not run and prev is still 0, so this also requires last
        // to be 0.
        EXPECT_EQ(head.last, prev);
        return out;
    }
    // Returns the slot of the entry, or 0 when the log-on is refused. The organisation offset is a
    // fixed value, because these tests create no node for it to point at.
    uint16_t LogOn(const RegRequest& r, uint16_t fileno) { return AddFastIndex(z, r, fileno, 0x1000); }
};

// Entries are sorted by plcno, then address, then width, whatever the order of the log-ons.
// Address 10 of plcno 2 comes after address 200 of plcno 1, and of the two entries at address 50
// the one with width 1 goes first although it was logged on later.
TEST_F(FastListTest, FollowsTheOrganisationOrder) {
    LogOn(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 100, .width = 2}), 1);
    LogOn(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 50, .width = 2}), 2);
    LogOn(Req({.plcno = 2, .regid = 5, .widthCode = 0x02, .addr = 10, .width = 1}), 3);
    LogOn(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 50, .width = 1}), 4);
    LogOn(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 200, .width = 1}), 5);
    EXPECT_THAT(Members(), ElementsAre(std::pair{1, 50u}, std::pair{1, 50u}, std::pair{1, 100u}, std::pair{1, 200u},
                                       std::pair{2, 10u}));
    EXPECT_EQ(z.lists.OrgFastList[z.lists.OrgFastListHead.first].request.width, 1);
    // The cursor is a slot number in OrgFastList, not a position in list order; the order exists
    // only in the links.
    EXPECT_EQ(z.lists.CurrentFastList, 1);
    EXPECT_EQ(z.lists.OrgFastList[1].orgOffset, 0x1000);
    EXPECT_EQ(z.lists.OrgFastList[1].LOGTIMES, 1);
}

// A repeated log-on of the same register returns the existing slot and raises LOGTIMES instead of
// adding an entry. FILENO shows the first holder until that handle logs off, then passes to the
// one that remains, here from 1 to 2.
TEST_F(FastListTest, SecondLogOnCountsOnTheFirstEntry) {
    const uint16_t first = LogOn(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 100, .width = 2}), 1);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(LogOn(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 100, .width = 2}), 2), first);
    EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("*ZUL*Same req, LOGTIMES++ =2\r\n"));
    EXPECT_EQ(z.lists.OrgFastList[first].LOGTIMES, 2);
    EXPECT_EQ(z.lists.OrgFastList[first].FILENO, 1);
    // Each handle holds the entry once; the last log-off ends it, in either order.
    DelFastIndex(z, 1);
    EXPECT_EQ(Members().size(), 1u);
    EXPECT_EQ(z.lists.OrgFastList[first].FILENO, 2);
    ::testing::internal::CaptureStdout();
    // Handle 1 has already given up its hold, so this call must not use up the one of handle 2:
    // the entry has to survive it.
    DelFastIndex(z, 1);   // 1 holds it no more
    EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("*ZUL*FILENO not find in list,FILENO=1\r\n"));
    EXPECT_EQ(Members().size(), 1u);
    DelFastIndex(z, 2);
    EXPECT_TRUE(Members().empty());
}

TEST_F(FastListTest, EveryHandleLogsOffItsOwnHoldSoTheLastLogOffEndsTheEntry) {
    // Handles log on and off in the order listed, and membersAfter counts only the register at
    // address 100. Handle 11 appearing twice means two separate holds, which take two log-offs to
    // end.
    struct Case { const char* what; std::vector<uint16_t> on, off; size_t membersAfter; };
    const Case cases[] = {
        {"second handle first", {11, 12}, {12, 11}, 0},
        {"first handle first", {11, 12}, {11, 12}, 0},
        {"one handle twice", {11, 11}, {11, 11}, 0},
        {"one of two still holds", {11, 12}, {12}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one fixture object, so the head and the slots are reset by hand;
        // otherwise a hold left by one case would count in the next.
        z.lists.OrgFastListHead = ListHead{0, 1, 0, 0};
        z.lists.OrgFastList = {};
        for (uint16_t f : c.on) LogOn(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 100, .width = 2}), f);
        LogOn(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 300, .width = 2}), 11);   // 11 also holds another register
        const RegRequest reg = Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 100, .width = 2});
        // The register is passed along with the handle because 11 holds two of them. The log-off
        // must end its hold on address 100 and leave the one on address 300.
        for (uint16_t f : c.off) DelFastIndex(z, f, &reg);
        // The extra 1 is the entry at address 300, which sorts last and must outlive each case.
        EXPECT_EQ(Members().size(), c.membersAfter + 1);
        EXPECT_EQ(Members().back(), (std::pair{1, 300u}));
    }
}

// Removing the last member must clear both ends and the cursor, as a leftover slot number would
// lead a later walk to an entry not in use. The freed slot becomes nextFree, so the next log-on
// can take it.
TEST_F(FastListTest, LogOffOfTheOnlyMemberEmptiesTheList) {
    const uint16_t at = LogOn(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 100, .width = 2}), 7);
    DelFastIndex(z, 7);
    const ListHead& h = z.lists.OrgFastListHead;
    EXPECT_EQ(h.count, 0);
    EXPECT_EQ(h.nextFree, at);
    EXPECT_EQ(h.first, 0);
    EXPECT_EQ(h.last, 0);
    EXPECT_EQ(z.lists.CurrentFastList, 0);
    EXPECT_EQ(z.lists.OrgFastList[at].inUse, 0);
}

// Removing the entry under the cursor moves the cursor to the next member, and from the last
// member round to the first: taking out 30 from 10, 20, 30 leaves it on 10.
TEST_F(FastListTest, CursorMovesOnWhenItsMemberLeaves) {
    struct Case {
        const char* what;
        uint16_t removedFileno;
        uint32_t cursorAddrAfter;
    };
    // Members in order 10, 20, 30 with handles 1, 2, 3.
    const Case cases[] = {{"first", 1, 20}, {"middle", 2, 30}, {"last", 3, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        z.lists.OrgFastListHead = ListHead{0, 1, 0, 0};
        z.lists.OrgFastList = {};
        uint16_t idx[4] = {};
        for (uint16_t f = 1; f <= 3; ++f)
            idx[f] = LogOn(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 10u * f, .width = 1}), f);
        // The cursor is placed on the entry about to be removed; left elsewhere, it would not
        // exercise the move.
        z.lists.CurrentFastList = idx[c.removedFileno];
        DelFastIndex(z, c.removedFileno);
        EXPECT_EQ(Members().size(), 2u);
        EXPECT_EQ(z.lists.OrgFastList[z.lists.CurrentFastList].request.addr, c.cursorAddrAfter);
    }
}

// The output is compared whole, so the order of the two messages counts, and so would any extra
// text.
TEST_F(FastListTest, LogOffOnAnEmptyListPrintsBothMessages) {
    ::testing::internal::CaptureStdout();
    DelFastIndex(z, 9);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "*ZUL*FILENO not find in list,FILENO=9\r\n*ZUL*del fast fileno=9 error!!!\r\n");
    EXPECT_EQ(z.lists.OrgFastListHead.count, 0);
}

TEST_F(FastListTest, FullListRefusesTheLogOn) {
    // The list holds at most 2047 entries. Address i is logged on by handle i + 1, so the later
    // log-off of handle 100 removes address 99.
    for (uint32_t i = 0; i < 2047; ++i)
        ASSERT_NE(LogOn(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = i, .width = 1}), uint16_t(i + 1)), 0);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(LogOn(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 5000, .width = 1}), 3000), 0);
    EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("*ZUL*fast list full,FILENO=3000"));
    EXPECT_EQ(z.lists.OrgFastListHead.count, 2047);
    // A register already logged on is still counted.
    ::testing::internal::CaptureStdout();
    // Address 7 is already in the list, so this log-on adds a hold and needs no free slot. That is
    // why it succeeds where a new register was refused.
    EXPECT_NE(LogOn(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 7, .width = 1}), 3001), 0);
    ::testing::internal::GetCapturedStdout();
    // Once one leaves, its entry is found again.
    DelFastIndex(z, 100);
    EXPECT_NE(LogOn(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 5000, .width = 1}), 3000), 0);
}

// The refusal gives 0, as for a full list, and must leave the count untouched.
TEST_F(FastListTest, TooLongValueIsNotLoggedOn) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(LogOn(Req({.plcno = 1, .regid = 5, .widthCode = 0x04, .addr = 0, .width = 20000}), 1), 0);
    EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("value too long"));
    EXPECT_EQ(z.lists.OrgFastListHead.count, 0);
}

TEST_F(FastListTest, FifoThreadsChangeTheListWhileThePassReadsIt) {
    std::atomic<bool> done{false};
    std::vector<std::thread> fifo;
    // The writers share no register and no handle: thread 0 uses plcno 1 with handles 1 to 50,
    // thread 1 uses plcno 2 with handles 101 to 150. Each one therefore removes exactly what it
    // added, and the list must end empty.
    for (uint16_t t = 0; t < 2; ++t)
        fifo.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                for (uint16_t i = 1; i <= 50; ++i)
                    AddFastIndex(
                        z, Req({.plcno = uint8_t(t + 1), .regid = 5, .widthCode = 0x02, .addr = i * 3u, .width = 2}),
                        uint16_t(t * 100 + i), 12);
                for (uint16_t i = 1; i <= 50; ++i) DelFastIndex(z, uint16_t(t * 100 + i));
            }
        });
    std::thread pass([&] {
        while (!done) {
            // Held for the whole walk, so that neither the links nor the count can change between
            // two steps.
            std::shared_lock lock(z.lists.fast_rwlock);
            const ListHead& head = z.lists.OrgFastListHead;
            uint16_t n = 0;
            // Zero is a usable start for both values, as the writers use plcno 1 and 2 and
            // addresses from 3 upwards.
            uint32_t lastAddr = 0;
            uint8_t lastPlc = 0;
            std::set<uint8_t> groupsPassed;
            for (uint16_t at = head.first; at != 0 && at != kEndOfChain && n <= head.count;
                 at = z.lists.OrgFastList[at].next, ++n) {
                const RegRequest& r = z.lists.OrgFastList[at].request;
                // Groups stand together and each is sorted by address.
                if (r.plcno != lastPlc) {
                    // The insert fails if this plcno was passed before, which would mean its group
                    // is split by entries of another.
                    ASSERT_TRUE(groupsPassed.insert(r.plcno).second);
                } else {
                    ASSERT_GT(r.addr, lastAddr);
                }
                lastPlc = r.plcno;
                lastAddr = r.addr;
            }
            ASSERT_EQ(n, head.count);
        }
    });
    for (auto& t : fifo) t.join();
    // Set after the writers have joined, so the reader keeps walking for as long as the list is
    // changing.
    done = true;
    pass.join();
    EXPECT_TRUE(Members().empty());
}

// The number parts are written in hex without padding: 0x1f gives 1f and 0x200 gives 200. The
// fifth part appears only when noRead is set, which keeps the maps of the two kinds of group
// apart.
TEST(MapFileNames, NoReadBitAddsAFifthPart) {
    IndexRecord rec{};
    rec.plcno = 0x1f;
    rec.regid = 0x200;
    rec.widthCode = 0x22;
    rec.areaNo = 0;
    EXPECT_EQ(MapFileName(rec), "im1f_200_22_0");
    rec.noRead = 1;
    EXPECT_EQ(MapFileName(rec), "im1f_200_22_0_1");
}

// ---- map files and the org lookups --------------------------------------------------

class MapTest : public FastListTest {
protected:
    // A failed ASSERT returns from this helper only; the test that called it carries on.
    void Register(const RegRequest& r) { ASSERT_EQ(CheckOrgList(z, r), 0); }
    std::vector<MapRecord> Map(const RegRequest& r) const {
        return testing::Records<MapRecord>(testing::ReadBytes(MapFilePath(z, IndexKeyOf(r))));
    }
};

// The nodes are registered in the order 20, 10, 30 to show that the map follows the chain, not the
// order of arrival. The one with subNo 4 belongs to the same group, since subNo is not part of the
// group key. Three map records of 12 bytes make the 36 bytes expected of the file.
TEST_F(MapTest, InitIndexMapWritesOneMapPerGroup) {
    RegRequest sub = Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 30, .width = 2});
    sub.subNo = 4;
    Register(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 20, .width = 2}));
    Register(Req({.plcno = 2, .regid = 1, .widthCode = 0x02, .addr = 0, .width = 1}));
    Register(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 10, .width = 2}));
    Register(sub);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(InitIndexMap(z), 0);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("*ZUL*############i=0,mapPcs=3\r\n*ZUL*############i=1,mapPcs=1\r\n"));
    EXPECT_EQ(testing::ReadBytes(z.paths.DataDir + "im1_5_2_0").size(), 36u);
    const auto map = Map(sub);
    ASSERT_EQ(map.size(), 3u);
    const auto chain = Chain();
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(map[i].addr, chain[i].second.request.addr);
        EXPECT_EQ(map[i].width, 2);
        EXPECT_EQ(map[i].nodeOffset, chain[i].first);
    }
    EXPECT_EQ(map[2].subNo, 4);
    const auto index = Index();
    EXPECT_EQ(index[0].mapPcs, 3u);
    EXPECT_EQ(index[1].mapPcs, 1u);
}

TEST_F(MapTest, OrgOffsetLookup) {
    Register(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 10, .width = 2}));
    Register(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 20, .width = 2}));
    Register(Req({.plcno = 2, .regid = 5, .widthCode = 0x02, .addr = 10, .width = 2}));
    struct Case {
        const char* what;
        RegRequest req;
        int32_t expected;
        const char* message;
    };
    // Nodes take 56 bytes each after the first 12 bytes of the file, so the second one registered
    // lies at 12 + 56 = 68, printed in hex as 44. A miss gives 0 when another group follows or the
    // group is not indexed, but -1 at the end of the chain.
    const Case cases[] = {
        {"found", Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 20, .width = 2}), 12 + 56,
         "*ZUL*Find list,Offset=44\r\n"},
        {"missing in a group followed by another",
         Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 15, .width = 2}), 0,
         "*ZUL*ORG LIST NOT FIND, plcno=1, regid=5, addr=15,width=2\r\n"},
        {"missing in the last group", Req({.plcno = 2, .regid = 5, .widthCode = 0x02, .addr = 15, .width = 2}), -1,
         "*ZUL*THE END:ORG LIST NOT FIND,THIS SHOULD NOT HAPPEN:addr=15 regid=5\r\n"},
        {"group not indexed", Req({.plcno = 3, .regid = 5, .widthCode = 0x02, .addr = 10, .width = 2}), 0,
         "*ZUL*Index not find,need logon?\r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(GetOrgOffset(z, c.req), c.expected);
        EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr(c.message));
    }
}

TEST_F(MapTest, LogOnThroughTheOrgListCreatesNodeIndexMapAndFastEntry) {
    Register(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 10, .width = 2}));
    ASSERT_EQ(InitIndexMap(z), 0);
    // New register in a known group: node inserted, map refreshed.
    EXPECT_EQ(
        LogOnOff2OrgList(z, Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 5, .width = 2}), kOrgLogOn, 11), 0);
    // New group: node, index record and map.
    EXPECT_EQ(
        LogOnOff2OrgList(z, Req({.plcno = 4, .regid = 5, .widthCode = 0x02, .addr = 5, .width = 2}), kOrgLogOn, 12), 0);
    const auto chain = Chain();
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_EQ(chain[0].second.request.addr, 5u);
    EXPECT_EQ(chain[0].second.logCount, 1);
    // Address 5 sorts before address 10, so the new node becomes the first of its group and the
    // index record has to point at it.
    EXPECT_EQ(Index()[0].groupFirst, chain[0].first);
    EXPECT_EQ(Index()[0].mapPcs, 2u);
    ASSERT_EQ(Index().size(), 2u);
    EXPECT_EQ(Index()[1].mapPcs, 1u);
    EXPECT_EQ(Map(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 5, .width = 2})).size(), 2u);
    EXPECT_EQ(Map(Req({.plcno = 4, .regid = 5, .widthCode = 0x02, .addr = 5, .width = 2})).size(), 1u);
    // The organisation list has three nodes but only two were logged on; address 10 was merely
    // registered.
    EXPECT_EQ(Members().size(), 2u);
    const FastEntry& first = z.lists.OrgFastList[z.lists.OrgFastListHead.first];
    EXPECT_EQ(uint32_t(first.orgOffset), chain[0].first);
    // Log off: the node counts down and the fast entry leaves.
    EXPECT_EQ(
        LogOnOff2OrgList(z, Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 5, .width = 2}), kOrgLogOff, 11),
        0);
    // The node stays at its offset with a count of 0; only the fast entry goes away.
    EXPECT_EQ(NodeAt(chain[0].first).logCount, 0);
    EXPECT_EQ(Members().size(), 1u);
}

// With the index file gone, each function reports failure in its own way: 0 from
// FindIndexAndRefresh, whose success value is 1, and -1 from the other two. The failed log-on must
// leave no fast entry behind.
TEST_F(MapTest, UnopenableFilesAreReported) {
    Register(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 10, .width = 2}));
    std::filesystem::remove(z.paths.IndexFileName);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(InitIndexMap(z), -1);
    EXPECT_EQ(FindIndexAndRefresh(z, Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 10, .width = 2})), 0);
    EXPECT_EQ(
        LogOnOff2OrgList(z, Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 10, .width = 2}), kOrgLogOn, 1),
        -1);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("*ZUL*InitindexMap: open index error\n\r"));
    EXPECT_THAT(out, HasSubstr("open index error"));
    EXPECT_EQ(z.lists.OrgFastListHead.count, 0);
}

}  // namespace
}  // namespace zul
