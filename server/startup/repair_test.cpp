/*
 * Checks that RepairListFiles brings damaged list files back to one consistent chain and leaves
 * sound ones alone. The fixture enters four registers in two groups; a test then rewrites bytes of
 * the org, data, index or map files on disk, runs the repair with its log captured, and reads the
 * files back. The shared consistency check works out the index records from the chain and compares
 * them and the maps with the files. Damage must come after the set-up and before the repair, as
 * both work on the same files.
 */
#include "repair.h"

#include "fastlist.h"
#include "listfiles_testutil.h"
#include "logon.h"
#include "orglist.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>

namespace zul {
namespace {

using testing::Records;
// PLC number and width code are fixed, so in these tests `regid` alone decides the group.
RegRequest R(uint16_t regid, uint32_t addr, uint16_t width) {
    return testing::Req({.plcno = 1, .regid = regid, .widthCode = 0x02, .addr = addr, .width = width});
}

class RepairTest : public testing::ListFilesTest {
protected:
    void SetUp() override {
        ::testing::internal::CaptureStdout();
        // Three registers of two words and one of one word take 3 * 4 + 2 = 14 bytes of slots, the
        // size the data file case expects.
        for (const RegRequest& r : {R(4, 100, 2), R(4, 200, 2), R(4, 300, 2), R(5, 10, 1)})
            ASSERT_EQ(CheckOrgList(z, r), 0);
        InitIndexMap(z);
        ::testing::internal::GetCapturedStdout();
    }

    // gtest allows one stdout capture at a time, so a caller must have ended its own before this.
    std::string Repair(RepairResult& result) {
        ::testing::internal::CaptureStdout();
        result = RepairListFiles(z, false);
        return ::testing::internal::GetCapturedStdout();
    }

    uint32_t OffsetOfAddr(uint32_t addr) const {
        for (const auto& [at, n] : Chain())
            if (n.request.addr == addr) return at;
        // 0 can stand for "not found" because the org file's header lies there, never a node.
        return 0;
    }

    // Appends a node for `r` (with a slot of its own) that no link reaches.
    uint32_t AppendLooseNode(const RegRequest& r) {
        auto org = Org();
        auto data = Data();
        OrgNode n{};
        n.request = r;
        // The slot starts at the old end of the data file, so it overlaps no other; the org header
        // keeps its old count and last node.
        n.dataOffset = uint32_t(data.size());
        data.resize(data.size() + std::size_t(GetRegBuffLen(r)));
        testing::WriteImage(z.paths.DataFileName, data);
        const uint32_t at = uint32_t(org.size());
        org.resize(org.size() + sizeof n);
        std::memcpy(org.data() + at, &n, sizeof n);
        testing::WriteImage(z.paths.OrgFileName, org);
        return at;
    }

    // Overwrites bytes in place and never grows the file: `at` + `len` must lie within it.
    void Patch(uint32_t at, const void* bytes, std::size_t len) {
        auto org = Org();
        std::memcpy(org.data() + at, bytes, len);
        testing::WriteImage(z.paths.OrgFileName, org);
    }

    std::vector<MapRecord> Map(uint16_t regid, uint8_t widthCode = 0x02) const {
        IndexRecord key{};
        key.plcno = 1;
        key.regid = regid;
        key.widthCode = widthCode;
        return Records<MapRecord>(testing::ReadBytes(MapFilePath(z, key)));
    }

    // What a client relies on: one chain agreeing with its header, one node
    // per register, groups together and sorted, every slot inside the data
    // file, and index records and maps that point at the nodes.
    void ExpectConsistent() {
        const auto chain = Chain();
        std::set<RegisterKey> keys;
        std::vector<IndexRecord> groups;
        for (const auto& [at, n] : chain) {
            EXPECT_TRUE(keys.insert(KeyOf(n.request)).second) << "second node for addr " << n.request.addr;
            EXPECT_LE(n.dataOffset + uint64_t(GetRegBuffLen(n.request)), Data().size());
            // A node that doesn't match the group before it opens a new one. Comparing it with all
            // earlier groups catches a chain such as 4, 5, 4.
            if (groups.empty() || !IndexMatches(groups.back(), n.request)) {
                for (const IndexRecord& g : groups) EXPECT_FALSE(IndexMatches(g, n.request)) << "group split";
                groups.push_back(IndexKeyOf(n.request));
                groups.back().groupFirst = at;
            }
            ++groups.back().mapPcs;
        }
        const auto index = Index();
        // Has to be an ASSERT: with fewer index records than groups, `index[g]` below would read
        // past the end.
        ASSERT_EQ(index.size(), groups.size());
        for (std::size_t g = 0; g < groups.size(); ++g) {
            EXPECT_EQ(std::memcmp(&index[g], &groups[g], sizeof groups[g]), 0) << "index record " << g;
            const auto map = Records<MapRecord>(testing::ReadBytes(MapFilePath(z, groups[g])));
            ASSERT_EQ(map.size(), groups[g].mapPcs);
            for (const MapRecord& m : map) {
                const OrgNode n = NodeAt(m.nodeOffset);
                EXPECT_EQ(n.request.addr, m.addr);
                EXPECT_TRUE(IndexMatches(groups[g], n.request));
            }
        }
    }
};

TEST_F(RepairTest, SoundFilesNeedNoRepair) {
    RepairResult r;
    EXPECT_EQ(Repair(r), "");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.repairs, 0);
    EXPECT_EQ(r.keys.size(), 4u);
}

TEST_F(RepairTest, EveryCrashStateIsRepairedOnceWithALogLine) {
    struct Case {
        const char* name;
        std::function<void()> damage;
        std::vector<uint32_t> addrs;   // the chain afterwards
        const char* line;
    };
    const std::vector<uint32_t> sound{100, 200, 300, 10};
    // The damage runs only when its case is reached, so offsets are looked up in the files as they
    // are then.
    const Case cases[] = {
        {"torn tail", [&] { auto o = Org(); o.resize(o.size() + 30, 0xAB); testing::WriteImage(z.paths.OrgFileName, o); },
         sound, "torn tail of 30 bytes cut"},
        {"header not written", [&] { const uint32_t n = 3; Patch(0, &n, 4); }, sound, "header was count 3"},
        {"node written, not linked", [&] { AppendLooseNode(R(4, 150, 2)); }, {100, 150, 200, 300, 10},
         "1 nodes taken in"},
        {"back link not written", [&] { const uint32_t zero = 0; Patch(OffsetOfAddr(200) + 48, &zero, 4); },
         sound, "1 links changed"},
        {"index record not written", [&] { auto i = Index(); testing::WriteBytes(z.paths.IndexFileName, i.data(), 16); },
         sound, "index rebuilt, 2 groups"},
        {"map emptied", [&] { testing::WriteText(MapFilePath(z, Index()[0]), ""); }, sound, "rebuilt, 3 records"},
        {"data file lost its tail", [&] { auto d = Data(); d.resize(3); testing::WriteImage(z.paths.DataFileName, d); },
         sound, "was 3 bytes, the slots need 14"},
        {"second node for a register in a group of its own",
         [&] {
             // As a log-on made it when the index had lost the group's record.
             const uint32_t at = AppendLooseNode(R(4, 200, 2));
             // Links the copy behind the last node, which is group 5's: next link at +52, back
             // link at +48, count from 4 to 5. Links and header agree, and the groups run 4, 5, 4.
             auto h = Header();
             const uint32_t last = h.lastNode;
             Patch(last + 52, &at, 4);
             Patch(at + 48, &last, 4);
             h.lastNode = at;
             ++h.nodeCount;
             Patch(0, &h, sizeof h);
         },
         sound, "1 duplicates dropped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first case finds the fixture's registers already entered, and entering them again
        // adds no nodes; later cases start from the emptied files.
        SetUp();
        c.damage();
        RepairResult r;
        const std::string out = Repair(r);
        EXPECT_TRUE(r.ok);
        // Only part of the log is compared, since one kind of damage may need several repairs,
        // each with its own line.
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_EQ(ChainAddrs(), c.addrs);
        ExpectConsistent();
        EXPECT_EQ(Repair(r), "") << "a second start finds nothing to do";
        // Back to a fresh port folder for the next case.
        for (const auto& e : std::filesystem::directory_iterator(dir)) std::filesystem::remove(e.path());
        // An org file without nodes still holds a zeroed header, while the data and index files
        // are simply empty.
        const OrgHeader empty{};
        testing::WriteBytes(z.paths.OrgFileName, &empty, sizeof empty);
        testing::WriteText(z.paths.DataFileName, "");
        testing::WriteText(z.paths.IndexFileName, "");
    }
}

TEST_F(RepairTest, DuplicateThatTheMapNamesIsTheOneKept) {
    const uint32_t original = OffsetOfAddr(200);
    const uint32_t copy = AppendLooseNode(R(4, 200, 2));
    auto map = Map(4);
    // Only the offset changes; the record count stays, so the map differs from a sound one just in
    // which node it names.
    for (MapRecord& m : map)
        if (m.nodeOffset == original) m.nodeOffset = copy;
    IndexRecord key = Index()[0];
    testing::WriteBytes(MapFilePath(z, key), map.data(), map.size() * sizeof(MapRecord));
    RepairResult r;
    Repair(r);
    EXPECT_EQ(OffsetOfAddr(200), copy);
    ExpectConsistent();
    // Repair leaves the dropped node at its old offset, so it can still be read there.
    const OrgNode dropped = NodeAt(original);
    EXPECT_EQ(dropped.prevNode, original) << "a dropped node links to itself";
    EXPECT_EQ(dropped.nextNode, original);
}

TEST_F(RepairTest, LogOnAfterTheIndexLostAGroupUsesTheGroupInTheChain) {
    testing::WriteText(z.paths.IndexFileName, "");
    ::testing::internal::CaptureStdout();
    // Register 10 is already in the chain and must not get a second node; 250 is new and must land
    // between 200 and 300, although the index names neither group.
    LogOnOff2OrgList(z, R(5, 10, 1), kOrgLogOn, 7);
    LogOnOff2OrgList(z, R(4, 250, 2), kOrgLogOn, 8);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(ChainAddrs(), (std::vector<uint32_t>{100, 200, 250, 300, 10}));
    RepairResult r;
    Repair(r);
    ExpectConsistent();
}

}  // namespace
}  // namespace zul
