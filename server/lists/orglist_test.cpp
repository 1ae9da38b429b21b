/*
 * Drives the organisation list through its public functions on real files in a test folder, then
 * reads the files back and checks header, chain, slots and index records. Registration goes
 * through CheckOrgList, while log-ons and log-offs go through AddItem2OrgList or LogOnOff2OrgList.
 * Nodes are appended behind a 12-byte header and take 56 bytes, so the expected offsets are 12,
 * 68, 124 and so on in order of creation, whatever their order in the chain. Many tests compare
 * whole-file snapshots to show that a refused operation changed nothing. The second fixture starts
 * from a sound list of three nodes and overwrites single words in it.
 */
#include "orglist.h"

#include "fastlist.h"
#include "logon.h"
#include "listfiles_testutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace zul {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Req;
using testing::WriteBytes;

class OrgListTest : public testing::ListFilesTest {
protected:
    // A failed ASSERT leaves only this helper; the calling test goes on.
    void Register(const RegRequest& r) { ASSERT_EQ(CheckOrgList(z, r), 0); }
    // Takes the same steps as CheckOrgList: look up the group, change the list, and add the index
    // record when the lookup found no group. A call that AddItem2OrgList refuses fails the test
    // here, so refusals are tested by calling it directly.
    void LogOnOff(const RegRequest& r, int type) {
        const std::optional<int64_t> found = FindIndex(z, r);
        ASSERT_TRUE(found.has_value());
        const int64_t pos = *found;
        int64_t node = AddItem2OrgList(z, r, pos, type);
        ASSERT_GT(node, 0);
        if (pos <= 0) {
            ASSERT_EQ(AddIndexItem(z, r, uint32_t(node)), 0);
        }
    }
    // Map files are not part of the snapshot; a test that cares about them has to compare them
    // itself.
    struct Files {
        std::vector<uint8_t> org, data, index;
        bool operator==(const Files&) const = default;
    };
    Files Snapshot() const { return {Org(), Data(), testing::ReadBytes(z.paths.IndexFileName)}; }
};

// The one node is both first and last, with both links 0. Its slot is 2 elements of 2 bytes,
// filled with zeros. logCount stays 0 because registering is not a log-on, and mapPcs stays 0
// because registration leaves the maps to InitIndexMap.
TEST_F(OrgListTest, FirstRegistrationBuildsHeaderNodeAndIndex) {
    Register(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 100, .width = 2}));
    EXPECT_EQ(Org().size(), 12u + 56u);
    const OrgHeader h = Header();
    EXPECT_EQ(h.nodeCount, 1u);
    EXPECT_EQ(h.firstNode, 12u);
    EXPECT_EQ(h.lastNode, 12u);
    const OrgNode n = NodeAt(12);
    EXPECT_EQ(n.request.addr, 100u);
    EXPECT_EQ(n.prevNode, 0u);
    EXPECT_EQ(n.nextNode, 0u);
    EXPECT_EQ(n.logCount, 0);
    EXPECT_EQ(n.nodeStatus, 0);
    EXPECT_EQ(n.dataOffset, 0u);
    EXPECT_EQ(Data(), std::vector<uint8_t>(4, 0));
    const auto index = Index();
    ASSERT_EQ(index.size(), 1u);
    EXPECT_EQ(index[0].plcno, 1);
    EXPECT_EQ(index[0].regid, 5);
    EXPECT_EQ(index[0].widthCode, 0x02);
    EXPECT_EQ(index[0].noRead, 0);
    EXPECT_EQ(index[0].groupFirst, 12u);
    EXPECT_EQ(index[0].mapPcs, 0u);
}

// The nodes are created at 12 (addr 10), 68 (addr 5, width 4), 124 (addr 7) and 180 (addr 5, width
// 2). The chain runs 180, 68, 124, 12, and groupFirst moves from 12 to 68 to 180, since a node put
// in front of the group's first one becomes its new start.
TEST_F(OrgListTest, GroupIsSortedByAddressThenWidthAndIndexFollowsFirstNode) {
    Register(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 10, .width = 1}));
    Register(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 5, .width = 4}));
    Register(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 7, .width = 1}));
    Register(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 5, .width = 2}));
    const auto chain = Chain();
    std::vector<std::pair<uint32_t, uint16_t>> order;
    for (const auto& [at, n] : chain) order.emplace_back(n.request.addr, n.request.width);
    EXPECT_THAT(order, ElementsAre(std::pair{5u, uint16_t(2)}, std::pair{5u, uint16_t(4)}, std::pair{7u, uint16_t(1)},
                                   std::pair{10u, uint16_t(1)}));
    ASSERT_EQ(Index().size(), 1u);
    EXPECT_EQ(Index()[0].groupFirst, chain.front().first);
    // Slots are handed out in creation order, never moved.
    EXPECT_EQ(NodeAt(12).dataOffset, 0u);
    // The node at 12 has width 1 and takes 2 bytes, so the next slot starts at 2.
    EXPECT_EQ(NodeAt(12 + 56).dataOffset, 2u);
}

// A key that is found ends the walk before a node or slot is prepared, so the data file must not
// grow either.
TEST_F(OrgListTest, SameRegisterKeyTwiceLeavesFilesByteIdentical) {
    RegRequest a = Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 10, .width = 2});
    Register(a);
    Register(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 20, .width = 2}));
    const Files before = Snapshot();
    // Port, carried words and subNo are not part of the register key.
    a.portNo = 7;
    a.carried4 = 0x1234;
    a.subNo = 9;
    Register(a);
    EXPECT_EQ(Snapshot(), before);
}

// The last registration belongs to the first group and goes in front of its node at 12, so the
// chain runs 180, 12, 68, 124. Index records stay in the order in which the groups were created;
// only groupFirst of the first one changes to 180.
TEST_F(OrgListTest, NewGroupGoesToTheEndAndNoReadBitMakesAGroup) {
    Register(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 1000, .width = 1}));
    Register(Req({.plcno = 1, .regid = 6, .widthCode = 0x02, .addr = 1, .width = 1}));
    RegRequest noRead = Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 1, .width = 1});
    noRead.reqFlags = ZUL_REQ_NOREAD;
    Register(noRead);
    Register(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 1, .width = 1}));
    EXPECT_THAT(ChainAddrs(), ElementsAre(1u, 1000u, 1u, 1u));
    const auto chain = Chain();
    EXPECT_EQ(chain[0].second.request.regid, 5);
    EXPECT_FALSE(IsNoRead(chain[0].second.request));
    EXPECT_EQ(chain[2].second.request.regid, 6);
    EXPECT_TRUE(IsNoRead(chain[3].second.request));
    const auto index = Index();
    ASSERT_EQ(index.size(), 3u);
    EXPECT_EQ(index[2].noRead, 1);
    EXPECT_EQ(index[0].groupFirst, chain[0].first);
}

TEST_F(OrgListTest, LogOnWhoseMapCannotBeWrittenTakesItsNodeOutAgain) {
    // A full disk fails the map write after the node was linked: the link is
    // undone, so the chain and the index stay as they were (the new node's
    // slot stays behind as unused bytes at the data file's end). The cases
    // share one folder, each with groups of its own (regid from its number).
    auto reg = [](int n, int regid, uint32_t addr) {
        // The offset of 10 per case keeps groups apart: regid 5 of case 2 becomes 25.
        return Req({.plcno = 1, .regid = uint16_t(10 * n + regid), .widthCode = 0x02, .addr = addr, .width = 2});
    };
    struct Case {
        const char* what;
        std::vector<std::pair<int, uint32_t>> before;   // (regid, addr) logged on first
        std::pair<int, uint32_t> logOn;
    };
    // The empty-list case has to come first, because the cases after it find the nodes of the
    // earlier ones. The last case gives an insert in front of the following group's node, which is
    // where the walk stops when its own group ends.
    const Case cases[] = {
        {"first node of an empty list", {}, {5, 10}},
        {"new group at the end", {{5, 10}}, {6, 0}},
        {"inside a group", {{5, 10}, {5, 30}}, {5, 20}},
        {"new first of a group", {{5, 10}}, {5, 0}},
        {"end of a group before another", {{5, 10}, {6, 0}}, {5, 40}},
    };
    for (int n = 0; n < int(std::size(cases)); ++n) {
        const Case& c = cases[n];
        SCOPED_TRACE(c.what);
        for (const auto& [regid, addr] : c.before) LogOnOff(reg(n, regid, addr), kOrgLogOn);
        const RegRequest logOn = reg(n, c.logOn.first, c.logOn.second);
        const std::string map = MapFilePath(z, IndexKeyOf(logOn));
        // The log-ons before may have left a map file for this group, and it has to go before a
        // directory can take its name.
        std::filesystem::remove(map);
        std::filesystem::create_directory(map);   // no map file can be written there
        const auto org = Org();
        const auto index = testing::ReadBytes(z.paths.IndexFileName);
        ::testing::internal::CaptureStdout();
        const std::optional<int64_t> found = FindIndex(z, logOn);
        ASSERT_TRUE(found);
        // The node is already linked when the map write fails, so -1 here means the undo path ran.
        // Writing the old map back cannot work against the directory either, which is why only org
        // and index are compared.
        EXPECT_EQ(AddItem2OrgList(z, logOn, *found, kOrgLogOn), -1);
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(Org(), org);
        EXPECT_EQ(testing::ReadBytes(z.paths.IndexFileName), index);
        // With room for the map the same log-on is entered whole.
        std::filesystem::remove(map);
        LogOnOff(logOn, kOrgLogOn);
        // SameGroup gives a bool, so the sum counts the group's nodes in the chain.
        size_t groupNodes = 0;
        for (const auto& [at, node] : Chain()) groupNodes += SameGroup(node.request, logOn);
        // The file size must match the chain and, below, so must mapPcs: a record announcing more
        // entries than the map holds would send a reader past its end.
        EXPECT_EQ(std::filesystem::file_size(map), groupNodes * sizeof(MapRecord));
        for (const IndexRecord& rec : Index()) {
            if (IndexMatches(rec, logOn)) {
                EXPECT_EQ(rec.mapPcs, groupNodes);
            }
        }
    }
}

// The count goes 0, 1, 2, 1. The key exists from the start, so the log-ons change the node in
// place and nodeCount stays 1.
TEST_F(OrgListTest, LogOnTwiceOffOnceCountsOneWithoutNewNodes) {
    const RegRequest r = Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 10, .width = 2});
    Register(r);
    LogOnOff(r, kOrgLogOn);
    LogOnOff(r, kOrgLogOn);
    LogOnOff(r, kOrgLogOff);
    EXPECT_EQ(Header().nodeCount, 1u);
    EXPECT_EQ(NodeAt(12).logCount, 1);
}

TEST_F(OrgListTest, LogOnsTakenWithoutANodeGetOneCountingThemAll) {
    // Two clients logged the register on while no node could be made (the
    // disk was full): the node made afterwards counts both.
    const RegRequest r = Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 100, .width = 2});
    // Gives the group a node at a lower address, so the node made later must come last in the
    // chain.
    Register(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 10, .width = 2}));
    ASSERT_NE(AddFastIndex(z, r, 700, -1), 0);
    ASSERT_NE(AddFastIndex(z, r, 701, -1), 0);
    // The result is 1 although two log-ons were waiting: they share one register and get one node.
    // A node made by a single log-on starts at logCount 1, so the 2 below shows that the second
    // was counted as well.
    EXPECT_EQ(EnterLogOnsWithoutNode(z), 1);
    const auto chain = Chain();
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain.back().second.request.addr, 100u);
    EXPECT_EQ(chain.back().second.logCount, 2);
    EXPECT_EQ(EnterLogOnsWithoutNode(z), 0) << "entered once";
}

// AddItem2OrgList refuses these log-offs before it prepares a node, so no slot is made either. For
// the unknown group it returns before it looks at the chain; for the other two, the walk first
// shows that the key is absent. LogOnOff2OrgList still reports 0 to its caller.
TEST_F(OrgListTest, LogOffOfARegisterWithoutNodeChangesNoFile) {
    // A node made by a log-off would stand in the chain without a map record;
    // its log-on was lost (or never came), so there is nothing to count down.
    struct Case {
        const char* what;
        RegRequest r;
    };
    const Case cases[] = {
        {"register of a known group", Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 20, .width = 2})},
        {"first in its group's place", Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 2, .width = 2})},
        {"register of an unknown group", Req({.plcno = 2, .regid = 5, .widthCode = 0x02, .addr = 20, .width = 2})},
    };
    Register(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 10, .width = 2}));
    // A real log-on, so that the group has a map file whose bytes can be compared.
    ASSERT_EQ(LogOnOff2OrgList(z, Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 30, .width = 2}), kOrgLogOn, 1), 0);
    const Files before = Snapshot();
    const auto map = testing::ReadBytes(z.paths.DataDir + "im1_5_2_0");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(LogOnOff2OrgList(z, c.r, kOrgLogOff, 2), 0);
        EXPECT_EQ(Snapshot(), before);
        EXPECT_EQ(testing::ReadBytes(z.paths.DataDir + "im1_5_2_0"), map);
    }
    // Only the nodes for addr 10 and 30 exist.
    EXPECT_EQ(Header().nodeCount, 2u);
}

// A start of 0 or less on an empty file would otherwise lead to a fresh list; the log-off has to
// be turned away before that.
TEST_F(OrgListTest, LogOffOnAnEmptyListChangesNoFile) {
    const Files before = Snapshot();
    EXPECT_EQ(LogOnOff2OrgList(z, Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 20, .width = 2}), kOrgLogOff, 2), 0);
    EXPECT_EQ(Snapshot(), before);
}

// The write covers 100 up to but not including 104. Node 98 starts before it, 100 and 102 lie
// inside (102 + 2 is exactly the end), and 103 + 2 = 105 sticks out, so that node keeps status 0
// and its zeros.
TEST_F(OrgListTest, WriteRefreshesNodesInsideTheWrittenElements) {
    for (uint32_t addr : {98u, 100u, 102u, 103u})
        Register(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = addr, .width = 2}));
    const uint8_t values[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    UpdateOrgAfterWrite(z, Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 100, .width = 4}), sizeof values,
                        values);
    std::map<uint32_t, OrgNode> byAddr;
    for (const auto& [at, n] : Chain()) byAddr[n.request.addr] = n;
    EXPECT_EQ(byAddr[98].nodeStatus, 0);
    EXPECT_EQ(byAddr[100].nodeStatus, 1);
    EXPECT_EQ(byAddr[102].nodeStatus, 1);
    EXPECT_EQ(byAddr[103].nodeStatus, 0);
    EXPECT_THAT(Slot(byAddr[100]), ElementsAre(1, 2, 3, 4));
    // Two address units in means two bytes in for widthCode 0x02, so the slot starts with the
    // third value although an element has 2 bytes.
    EXPECT_THAT(Slot(byAddr[102]), ElementsAre(3, 4, 5, 6));
    EXPECT_THAT(Slot(byAddr[103]), ElementsAre(0, 0, 0, 0));
}

// A node must not be marked as holding a value that never reached the data file. The comparison
// covers the whole node, so its stamp may not change either.
TEST_F(OrgListTest, WriteWhoseValuesCannotBeStoredLeavesTheNodesAsTheyWere) {
    Register(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 100, .width = 2}));
    const OrgNode before = NodeAt(12);
    ASSERT_EQ(::unlink(z.paths.DataFileName.c_str()), 0);
    const uint8_t values[4] = {1, 2, 3, 4};
    ::testing::internal::CaptureStdout();
    UpdateOrgAfterWrite(z, Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 100, .width = 2}), sizeof values,
                        values);
    EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("*ZUL*RW open file"));
    const OrgNode after = NodeAt(12);
    EXPECT_EQ(std::memcmp(&after, &before, sizeof before), 0);
    // The failed update must not leave a file counted as open.
    EXPECT_EQ(z.lists.ZulFileOpenCount.load(), 0);
}

// Node 100 needs bytes 0 to 3 and is stored. Node 102 would need byte 5, one past the five given,
// so it is skipped whole and not filled in part.
TEST_F(OrgListTest, WriteNeverReadsPastTheGivenBytes) {
    Register(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 100, .width = 2}));
    Register(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 102, .width = 2}));
    const uint8_t values[5] = {1, 2, 3, 4, 5};  // node (102, 2) needs bytes 2 to 5
    ::testing::internal::CaptureStdout();
    UpdateOrgAfterWrite(z, Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 100, .width = 4}), sizeof values,
                        values);
    EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("node outside buffer"));
    EXPECT_EQ(NodeAt(12).nodeStatus, 1);
    EXPECT_EQ(NodeAt(12 + 56).nodeStatus, 0);
}

// 40000 elements of 2 bytes make 80000 bytes. The length is checked before any list file is opened
// for writing, so the snapshot stays equal. 32896 elements make exactly 65792 bytes, the largest
// length allowed.
TEST_F(OrgListTest, TooLongValueIsRefusedWithoutNodeOrSlot) {
    const Files before = Snapshot();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(CheckOrgList(z, Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 0, .width = 40000})), -1);
    EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("*ZUL*value too long,len=80000,max=65792"));
    EXPECT_EQ(Snapshot(), before);
    // The largest value that fits is still taken.
    EXPECT_EQ(CheckOrgList(z, Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 0, .width = 32896})), 0);
    EXPECT_EQ(Data().size(), 65792u);
}

// The slot is made before the node is written, and the index record comes after the node. A
// failure at the slot therefore leaves the org file at its bare 12-byte header and the index
// empty.
TEST_F(OrgListTest, MissingDataFileLeavesNoNodeAndNoIndexRecord) {
    std::filesystem::remove(z.paths.DataFileName);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(CheckOrgList(z, Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 10, .width = 2})), -1);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("*ZUL*RW open file " + z.paths.DataFileName + " error\n\r\n"));
    EXPECT_EQ(Header().nodeCount, 0u);
    EXPECT_EQ(Org().size(), 12u);
    EXPECT_TRUE(Index().empty());
}

// The two halves fail at different steps: without the index the lookup itself fails and the list
// is never touched; without the org file the lookup succeeds and AddItem2OrgList fails at its
// first open.
TEST_F(OrgListTest, MissingOrgOrIndexFileIsReported) {
    std::filesystem::remove(z.paths.IndexFileName);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(CheckOrgList(z, Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 10, .width = 2})), -1);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("*ZUL*RO open file " + z.paths.IndexFileName + " error\r\n"));
    EXPECT_THAT(out, HasSubstr("open index error"));
    EXPECT_THAT(out, HasSubstr("lnk: Checkorglist:ret=-1"));

    // Puts an empty index back, so that the second half gets past the lookup.
    WriteBytes(z.paths.IndexFileName, "", 0);
    std::filesystem::remove(z.paths.OrgFileName);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(CheckOrgList(z, Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 10, .width = 2})), -1);
    out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("*ZUL*RW open file " + z.paths.OrgFileName + " error\n\r\n"));
    EXPECT_TRUE(Index().empty());
    // Empty because the org file is opened before a slot is made.
    EXPECT_TRUE(Data().empty());
}

// An empty index makes the lookup report no group, just as on a new list. The header still counts
// two nodes, so the list is not started afresh at offset 12, which would overwrite the first node.
// The chain holds no node with plcno 3, so the new one is appended at 12 + 2 * 56 = 124.
TEST_F(OrgListTest, EmptyIndexOverExistingNodesAppendsInsteadOfOverwriting) {
    Register(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 10, .width = 2}));
    Register(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 20, .width = 2}));
    WriteBytes(z.paths.IndexFileName, "", 0);  // index lost, org kept
    Register(Req({.plcno = 3, .regid = 5, .widthCode = 0x02, .addr = 30, .width = 2}));
    EXPECT_THAT(ChainAddrs(), ElementsAre(10u, 20u, 30u));
    ASSERT_EQ(Index().size(), 1u);
    EXPECT_EQ(Index()[0].groupFirst, 12u + 2 * 56u);
}

// Three elements of 4 bytes make 12 bytes, or 6 address units of 2 bytes. The register at 102 lies
// 2 units after 100, so its value starts at byte 4 of the buffer and takes bytes 4 to 7.
TEST_F(OrgListTest, KeyFieldsFromTheRequestTable) {
    // widthCode 0x24: 4-byte elements, 2 bytes per address unit.
    RegRequest r = Req({.plcno = 1, .regid = 5, .widthCode = 0x24, .addr = 100, .width = 3});
    EXPECT_EQ(GetRegBuffLen(r), 12);
    EXPECT_EQ(AddrSpan(r), 6u);
    EXPECT_EQ(GetRegBuffLen(Req({.plcno = 1, .regid = 5, .widthCode = 0x00, .addr = 0, .width = 9})), 9);
    Register(r);
    Register(Req({.plcno = 1, .regid = 5, .widthCode = 0x24, .addr = 102, .width = 1}));
    std::vector<uint8_t> buffer(12);
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = uint8_t(i);
    const auto chain = Chain();
    // Only the slot of the node passed in is filled; the node at 100 keeps its zeros.
    Copy2DataFile(z, chain[1].second, r, buffer.data());
    EXPECT_THAT(Slot(chain[1].second), ElementsAre(4, 5, 6, 7));
    EXPECT_THAT(Slot(chain[0].second), ElementsAre(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
}

// ---- damaged files ----------------------------------------------------------------------

class DamagedOrgTest : public OrgListTest {
protected:
    // The base SetUp has to run first, as Register needs its files. Afterwards the nodes stand at
    // 12, 68 and 124, chained in that order, and the org file is 180 bytes long.
    void SetUp() override {
        OrgListTest::SetUp();
        for (uint32_t addr : {10u, 20u, 30u})
            Register(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = addr, .width = 2}));
    }
    // Overwrites 4 bytes at a file offset: 0 is the header's nodeCount, and 12 + k * 56 +
    // offsetof(...) is a field of node k. The caller must keep pos + 4 within the file.
    void Patch(uint32_t pos, uint32_t value) {
        auto org = Org();
        std::memcpy(org.data() + pos, &value, 4);
        WriteBytes(z.paths.OrgFileName, org.data(), org.size());
    }
    // Walks without ever asking to stop, so the end reported comes from the chain itself; the
    // count shows how many nodes were handed out before that.
    std::pair<WalkEnd, int> Walk(uint32_t start) {
        std::lock_guard lock(z.lists.fileMutex);
        ListFile org;
        EXPECT_EQ(FsOpenFileRO(z, z.paths.OrgFileName, org), 0);
        int visited = 0;
        WalkEnd end = WalkOrgChain(org, start, [&](uint32_t, OrgNode&) {
            ++visited;
            return WalkStep::Continue;
        });
        return {end, visited};
    }
};

TEST_F(DamagedOrgTest, WalkerEndsDamagedChainsWithAMessage) {
    constexpr uint32_t kNext = offsetof(OrgNode, nextNode);
    constexpr uint32_t kSecond = 12 + 56;
    struct Case {
        const char* what;
        uint32_t pos, value;
        WalkEnd end;
        int visited;
        const char* message;
    };
    // The sound case writes the count 3 over itself. The half node starts at 160 and would need
    // bytes up to 216 in a file of 180. The cycle visits 12, 68 and 12 again and is stopped by the
    // count of 3, so nodeCount is what bounds a walk. A count of 7 is noticed only when the chain
    // ends after 3 nodes.
    const Case cases[] = {
        {"sound", 0, 3, WalkEnd::End, 3, nullptr},
        {"link past end", kSecond + kNext, 100000, WalkEnd::Damaged, 2, "outside file"},
        {"link into header", kSecond + kNext, 4, WalkEnd::Damaged, 2, "outside file"},
        {"half node at end", kSecond + kNext, 12 + 3 * 56 - 20, WalkEnd::Damaged, 2, "outside file"},
        {"cycle", kSecond + kNext, 12, WalkEnd::Damaged, 3, "chain longer"},
        {"count too small", 0, 2, WalkEnd::Damaged, 2, "chain longer"},
        {"count too large", 0, 7, WalkEnd::Damaged, 3, "nodeCount=7, chain=3"},
    };
    const auto sound = Org();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Restores the sound file, so that one case's damage does not carry over into the next.
        WriteBytes(z.paths.OrgFileName, sound.data(), sound.size());
        Patch(c.pos, c.value);
        ::testing::internal::CaptureStdout();
        auto [end, visited] = Walk(Header().firstNode);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(end, c.end);
        EXPECT_EQ(visited, c.visited);
        if (c.message) {
            EXPECT_THAT(out, HasSubstr(c.message));
        }
    }
}

// Address 40 sorts behind the three nodes, so the walk goes round until the count stops it.
// Without a check for a damaged end, the place found would look like an append at the end of the
// list. The refusal comes before a slot is made, so the data file stays the same too.
TEST_F(DamagedOrgTest, RegistrationIntoACycleWritesNothing) {
    Patch(12 + 2 * 56 + offsetof(OrgNode, nextNode), 12);  // last node points back at the first
    const Files before = Snapshot();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(CheckOrgList(z, Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 40, .width = 2})), -1);
    EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("*ZUL*org list damaged"));
    EXPECT_EQ(Snapshot(), before);
}

// The node for addr 30 is sound but lies behind the loop. The lookup must give -1 and not hang,
// and the update must leave that node's status at 0.
TEST_F(DamagedOrgTest, OffsetLookupAndWriteUpdateStopOnADamagedChain) {
    Patch(12 + offsetof(OrgNode, nextNode), 12);  // first node points at itself
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(GetOrgOffset(z, Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 30, .width = 2})), -1);
    const uint8_t values[4] = {9, 9, 9, 9};
    UpdateOrgAfterWrite(z, Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 30, .width = 2}), 4, values);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(NodeAt(12 + 2 * 56).nodeStatus, 0);
}

}  // namespace
}  // namespace zul
