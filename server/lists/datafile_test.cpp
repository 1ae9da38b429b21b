/*
 * Checks the list files on real files in the fixture's folder: opening them under record locks,
 * appending and filling value slots, walking the node chain, and forcing structure to storage.
 * Record locks belong to a process and not to a thread, so wherever exclusion is tested a forked
 * child plays the other side. Pipes or a poll of the lock table put the two sides in a known
 * order, without timed sleeps. The stress test brings the pieces together: writer threads change
 * all the files while a child takes locked copies and checks that they agree with each other.
 */
#include "datafile.h"

#include "fastlist.h"
#include "listfiles_testutil.h"
#include "logon.h"
#include "orglist.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

namespace zul {
namespace {

using ::testing::HasSubstr;
using testing::Req;

class DataFileTest : public testing::ListFilesTest {};

TEST_F(DataFileTest, OpenFunctionsCountOpenFilesAndReportFailures) {
    struct Case {
        const char* what;
        int (*open)(Zul&, const std::string&, ListFile&);
        std::string path;
        int result;
        std::string message;
    };
    const std::string missing = dir + "/no/such";
    // The rows run in order and depend on it: the first one creates the file that the "rw" and
    // "ro" rows then open.
    const Case cases[] = {
        {"creat", FsOpenFileCreat, dir + "/new", 0, ""},
        {"rw", FsOpenFileRW, dir + "/new", 0, ""},
        {"ro", FsOpenFileRO, dir + "/new", 0, ""},
        {"creat missing folder", FsOpenFileCreat, missing, -1, "*ZUL*RW creat file " + missing + " error\n\r\n"},
        {"rw missing", FsOpenFileRW, missing, -1, "*ZUL*RW open file " + missing + " error\n\r\n"},
        {"ro missing", FsOpenFileRO, missing, -1, "*ZUL*RO open file " + missing + " error\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ListFile f;
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(c.open(z, c.path, f), c.result);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(bool(f), c.result == 0);
        // The count must be back to 1 here in each successful row, which also shows that the file
        // of the row before was given back when it left scope.
        EXPECT_EQ(z.lists.ZulFileOpenCount.load(), c.result == 0 ? 1 : 0);
        if (c.result != 0) {
            EXPECT_THAT(out, HasSubstr(c.message));
            EXPECT_THAT(out, HasSubstr("fopen:"));
        }
        // Both objects are destroyed at the end of the round, so the emptied one must not lower
        // the count a second time; the final check for 0 would catch that.
        ListFile moved = std::move(f);
        EXPECT_EQ(z.lists.ZulFileOpenCount.load(), c.result == 0 ? 1 : 0);
    }
    EXPECT_EQ(z.lists.ZulFileOpenCount.load(), 0);
}

// True while this process waits for a record lock (a "->" line of /proc/locks).
bool WaitingForALock() {
    std::ifstream locks("/proc/locks");
    // The spaces keep a pid such as 12 from matching inside 123.
    const std::string me = " " + std::to_string(::getpid()) + " ";
    for (std::string line; std::getline(locks, line);)
        if (line.find("->") != std::string::npos && line.find(me) != std::string::npos) return true;
    return false;
}

// The old content has to survive for as long as a reader holds its lock. A creation that emptied
// the file on opening, before it had the write lock, would leave the reader with nothing, and the
// comparison with the old bytes would fail.
TEST_F(DataFileTest, CreatingAFileWaitsForItsReadersBeforeEmptyingIt) {
    const std::string path = dir + "/im1_5_2_0";
    // Longer than the three bytes written later, so any old bytes left behind would show in the
    // last comparison.
    const std::vector<uint8_t> old(36, 0xAB);
    testing::WriteBytes(path, old.data(), old.size());
    int locked[2], release[2];
    ASSERT_EQ(::pipe(locked), 0);
    ASSERT_EQ(::pipe(release), 0);
    // The reader must be a process of its own, because a read lock held by this one would not stop
    // a thread of the same process from taking the write lock.
    const pid_t reader = ::fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {  // a client reading the map under its read lock
        int fd = ::open(path.c_str(), O_RDONLY);
        struct flock lock{};
        lock.l_type = F_RDLCK;
        lock.l_whence = SEEK_SET;
        if (fd < 0 || ::fcntl(fd, F_SETLKW, &lock) != 0) ::_exit(1);
        (void)!::write(locked[1], "L", 1);
        char c;
        (void)!::read(release[0], &c, 1);
        ::_exit(0);
    }
    char c;
    // Returns once the child has its lock; starting the writer earlier would let it win the race.
    ASSERT_EQ(::read(locked[0], &c, 1), 1);
    std::atomic<bool> created{false};
    std::thread writer([&] {
        ListFile f;
        EXPECT_EQ(FsOpenFileCreat(z, path, f), 0);
        created = true;
        EXPECT_TRUE(f.WriteAt(0, "new", 3));
    });
    while (!created && !WaitingForALock()) std::this_thread::yield();
    // The loop above ends either way, so this tells a writer that is blocked from one that got
    // through.
    EXPECT_FALSE(created) << "the file was taken while a reader held it";
    EXPECT_EQ(testing::ReadBytes(path), old);
    (void)!::write(release[1], "R", 1);
    // The child exits on the byte just sent, which drops its lock and lets the writer finish;
    // joining before that would wait forever.
    writer.join();
    int status = 0;
    ::waitpid(reader, &status, 0);
    EXPECT_EQ(testing::ReadBytes(path), (std::vector<uint8_t>{'n', 'e', 'w'}));
    for (int fd : {locked[0], locked[1], release[0], release[1]}) ::close(fd);
}

TEST_F(DataFileTest, SlotsAreAppendedZeroFilledAtDistinctPositions) {
    std::vector<int64_t> got[4];
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Each thread appends only to its own vector, so the results need no lock; the slot
            // size, 10 to 13 bytes, differs per thread.
            for (int i = 0; i < 50; ++i) got[t].push_back(AddDataToFile(z, nullptr, 10 + t));
        });
    for (auto& th : threads) th.join();
    std::set<int64_t> starts;
    for (int t = 0; t < 4; ++t)
        for (int64_t at : got[t]) EXPECT_TRUE(starts.insert(at).second) << at;
    // 50 * 46 = 2300 bytes in total. Together with the distinct starts this leaves no room for a
    // lost slot, and all the bytes must be zero because no values were given.
    EXPECT_EQ(Data(), std::vector<uint8_t>(50 * (10 + 11 + 12 + 13), 0));
    EXPECT_EQ(z.lists.ZulFileOpenCount.load(), 0);

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(AddDataToFile(z, nullptr, kMaxValueBytes + 1), -1);
    // With the file gone the append has to fail, since it opens an existing data file and does not
    // create one.
    std::filesystem::remove(z.paths.DataFileName);
    EXPECT_EQ(AddDataToFile(z, nullptr, 4), -1);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("*ZUL*RW open file " + z.paths.DataFileName + " error\n\r\n"));
}

// The node covers words 100 and 101. A buffer for 101..102 lacks its first word and one for
// 99..100 lacks its last, so each overlaps the node by one word and must still copy nothing.
TEST_F(DataFileTest, CopyRefusesNodesOutsideTheBuffer) {
    ASSERT_EQ(CheckOrgList(z, Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 100, .width = 2})), 0);
    // The first node follows directly after the 12-byte header.
    const OrgNode node = NodeAt(12);
    const uint8_t buf[4] = {1, 2, 3, 4};
    ::testing::internal::CaptureStdout();
    Copy2DataFile(z, node, Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 101, .width = 2}),
                  buf);  // node starts before the buffer
    Copy2DataFile(z, node, Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 99, .width = 2}),
                  buf);  // node ends past it
    EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("node outside buffer"));
    EXPECT_EQ(Slot(node), std::vector<uint8_t>(4, 0));
    Copy2DataFile(z, node, Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 100, .width = 2}), buf);
    EXPECT_EQ(Slot(node), std::vector<uint8_t>(buf, buf + 4));
}

// True when another process could take a read lock on `path` now.
bool OthersCanRead(const std::string& path) {
    // The question has to be asked from a child: F_GETLK reports only locks held by other
    // processes, and closing a second descriptor here would drop this process's own locks on the
    // file. The kernel sets l_type to F_UNLCK when nothing stands in the way.
    const pid_t child = ::fork();
    if (child == 0) {
        int fd = ::open(path.c_str(), O_RDONLY);
        struct flock lock{};
        lock.l_type = F_RDLCK;
        lock.l_whence = SEEK_SET;
        ::_exit(fd >= 0 && ::fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type == F_UNLCK ? 0 : 1);
    }
    int status = 0;
    // A failed fork or a child that did not exit normally counts as "cannot read".
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(DataFileTest, WriterStoresOneReadUnderOneLockAndRefusesNodesOutsideIt) {
    for (uint32_t addr : {100u, 102u, 104u})
        ASSERT_EQ(CheckOrgList(z, Req({.plcno = 1, .regid = 5, .widthCode = 0x22, .addr = addr, .width = 2})), 0);
    // Keyed by address, so the test does not depend on where in the file each node was placed.
    std::map<uint32_t, OrgNode> nodes;
    for (const auto& [at, n] : Chain()) nodes[n.request.addr] = n;
    ASSERT_EQ(nodes.size(), 3u);
    const RegRequest read = Req({.plcno = 1,
                                 .regid = 5,
                                 .widthCode = 0x22,
                                 .addr = 100,
                                 .width = 5});  // words 100..104: (104, 2) is half outside
    // Two bytes per word: node 102 starts at byte (102 - 100) * 2 = 4 and gets 5, 6, 7, 8. Node
    // 104 would need bytes 8 to 11, but the buffer ends after byte 9.
    const std::vector<uint8_t> buf{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ::testing::internal::CaptureStdout();
    {
        DataFileWriter w(z);
        EXPECT_EQ(z.lists.ZulFileOpenCount.load(), 0) << "opened only for a slot";
        EXPECT_TRUE(w.Copy(nodes[100], read, buf));
        EXPECT_FALSE(OthersCanRead(z.paths.DataFileName)) << "held between the slots of one read";
        // The refused node comes between two good ones on purpose: a refusal must neither end the
        // writer nor make it open the file again.
        EXPECT_FALSE(w.Copy(nodes[104], read, buf));
        EXPECT_TRUE(w.Copy(nodes[102], read, buf));
        EXPECT_EQ(z.lists.ZulFileOpenCount.load(), 1);
        w.Close();
        EXPECT_TRUE(OthersCanRead(z.paths.DataFileName));
    }
    EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("*ZUL*node outside buffer,addr=104,width=2"));
    EXPECT_EQ(Slot(nodes[100]), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(Slot(nodes[102]), (std::vector<uint8_t>{5, 6, 7, 8}));
    EXPECT_EQ(Slot(nodes[104]), std::vector<uint8_t>(4, 0));

    // A data file that cannot be opened is reported once per writer.
    std::filesystem::remove(z.paths.DataFileName);
    ::testing::internal::CaptureStdout();
    {
        DataFileWriter w(z);
        EXPECT_FALSE(w.Copy(nodes[100], read, buf));
        EXPECT_FALSE(w.Copy(nodes[102], read, buf));
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string failure = "*ZUL*RW open file " + z.paths.DataFileName + " error";
    // Equal positions mean the message occurs at most once; both searches also agree when it is
    // absent, which the next check rules out.
    EXPECT_EQ(out.find(failure), out.rfind(failure));
    EXPECT_NE(out.find(failure), std::string::npos);
    EXPECT_EQ(z.lists.ZulFileOpenCount.load(), 0);
}

TEST_F(DataFileTest, WalkerFollowsALongChainInAnyFileOrder) {
    // 3,000 nodes (far more than one read window) linked in a scrambled order.
    constexpr uint32_t kNodes = 3000;
    std::vector<uint32_t> order(kNodes);
    // The chain runs through slots 0, 7, 14 and so on; step 429 gives 3003 % 3000 = 3. Since 7 and
    // 3000 share no factor, every slot is used exactly once.
    for (uint32_t i = 0; i < kNodes; ++i) order[i] = (i * 7) % kNodes;  // 7 is prime to 3000
    auto offsetOf = [](uint32_t slot) { return 12 + slot * 56; };
    std::vector<uint8_t> org(12 + kNodes * 56);
    OrgHeader h{kNodes, offsetOf(order.front()), offsetOf(order.back())};
    std::memcpy(org.data(), &h, sizeof h);
    for (uint32_t i = 0; i < kNodes; ++i) {
        OrgNode n{};
        n.request.addr = i;
        // Offset 0 can mark both ends of the chain because the header is there, never a node.
        n.prevNode = i ? offsetOf(order[i - 1]) : 0;
        n.nextNode = i + 1 < kNodes ? offsetOf(order[i + 1]) : 0;
        std::memcpy(org.data() + offsetOf(order[i]), &n, sizeof n);
    }
    testing::WriteBytes(z.paths.OrgFileName, org.data(), org.size());

    std::lock_guard lock(z.lists.fileMutex);
    ListFile f;
    ASSERT_EQ(FsOpenFileRW(z, z.paths.OrgFileName, f), 0);
    uint32_t expected = 0;
    // A visitor that rewrites a node further on is seen by the walk when it gets there.
    const WalkEnd end = WalkOrgChain(f, h.firstNode, [&](uint32_t, OrgNode& n) {
        // addr holds the node's place in the chain, so counting along proves that the links were
        // followed and not the file order.
        EXPECT_EQ(n.request.addr, expected++);
        // Node 0 sets logCount in node 1, node 10 in node 11, and so on. Neighbours in the chain
        // are mostly 392 bytes apart, so the next node may already have been read ahead; a walk
        // that used those stale bytes would show 0 here.
        EXPECT_EQ(n.logCount, n.request.addr % 10 == 1 ? 7 : 0);
        if (n.request.addr % 10 == 0 && n.nextNode) {
            OrgNode next{};
            // The whole node is written back, so it is read first to keep its links and request.
            EXPECT_TRUE(ReadOrgNode(f, n.nextNode, next));
            next.logCount = 7;
            EXPECT_TRUE(WriteOrgNode(f, n.nextNode, next));
        }
        return WalkStep::Continue;
    });
    EXPECT_EQ(end, WalkEnd::End);
    EXPECT_EQ(expected, kNodes);
    // The usual visitor rewrites the node it was given: every rewrite lands.
    expected = 0;
    EXPECT_EQ(WalkOrgChain(f, h.firstNode, [&](uint32_t at, OrgNode& n) {
                  EXPECT_EQ(n.request.addr, expected++);
                  n.nodeStatus = 1;
                  EXPECT_TRUE(WriteOrgNode(f, at, n));
                  return WalkStep::Continue;
              }),
              WalkEnd::End);
    f.Close();
    // The second walk rewrote whole nodes from the copies it was handed, so the 7 survives only if
    // those copies were current.
    EXPECT_EQ(NodeAt(offsetOf(order[21])).logCount, 7);
    EXPECT_EQ(NodeAt(offsetOf(order[22])).logCount, 0);
    for (uint32_t i : {0u, 1u, 1500u, kNodes - 1}) EXPECT_EQ(NodeAt(offsetOf(order[i])).nodeStatus, 1);
}

// ---- another process reading while zul's threads write --------------------------------

// What a client sees: every file read whole under its own read lock.
std::vector<uint8_t> ReadLocked(const std::string& path) {
    std::vector<uint8_t> out;
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return out;
    struct flock lock{};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    // A signal can interrupt the wait, and going on without the lock would make a half-written
    // file look like a fault of the writers.
    while (::fcntl(fd, F_SETLKW, &lock) == -1 && errno == EINTR) {
    }
    uint8_t buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
    ::close(fd);
    return out;
}

// Checks one round of client reads; returns an empty string or what was torn.
std::string CheckClientView(const Zul& z, const std::string& mapPath) {
    using testing::RecordAt;
    // The order follows the references: index and map name nodes, and nodes name slots. Each file
    // is locked separately, so writers may add records between two reads. Read this way, a later
    // copy may hold more than the earlier ones refer to; with the node file first, a new index
    // record could name a node its copy lacks.
    const auto index = ReadLocked(z.paths.IndexFileName);
    const auto map = ReadLocked(mapPath);
    const auto org = ReadLocked(z.paths.OrgFileName);
    const auto data = ReadLocked(z.paths.DataFileName);
    if (index.size() % sizeof(IndexRecord)) return "index size";
    if (map.size() % sizeof(MapRecord)) return "map size";
    if (org.size() < sizeof(OrgHeader)) return "org size";
    OrgHeader h{};
    std::memcpy(&h, org.data(), sizeof h);
    std::map<uint32_t, OrgNode> nodes;
    uint32_t prev = 0;
    for (uint32_t at = h.firstNode; at != 0;) {
        if (at + sizeof(OrgNode) > org.size() || nodes.size() > h.nodeCount) return "org chain";
        OrgNode n{};
        std::memcpy(&n, org.data() + at, sizeof n);
        // This also ends a chain that loops, because the first node met again is reached from a
        // different predecessor than the one it names.
        if (n.prevNode != prev) return "org back link";
        nodes[at] = n;
        prev = at;
        at = n.nextNode;
    }
    // An empty chain passes only when both nodeCount and lastNode are 0.
    if (nodes.size() != h.nodeCount || h.lastNode != prev) return "org header";
    for (const auto& rec : testing::Records<IndexRecord>(index))
        if (!nodes.count(rec.groupFirst)) return "index points at no node";
    for (const auto& rec : testing::Records<MapRecord>(map)) {
        auto it = nodes.find(rec.nodeOffset);
        if (it == nodes.end() || it->second.request.addr != rec.addr || it->second.request.width != rec.width)
            return "map record";
    }
    for (const auto& [at, n] : nodes) {
        const std::size_t len = std::size_t(GetRegBuffLen(n.request));
        if (n.dataOffset + len > data.size()) return "slot past data end";
        // Slots start as zeros and the test's writers fill each one with a single repeated byte,
        // so two different bytes in a slot mean it was copied in the middle of a write.
        for (std::size_t i = 1; i < len; ++i)
            if (data[n.dataOffset + i] != data[n.dataOffset]) return "torn slot";
    }
    return {};
}

TEST_F(DataFileTest, AnotherProcessNeverSeesATornRecord) {
    constexpr uint16_t kWidth = 1500;  // 3000-byte slots, written whole with one byte value
    for (uint32_t i = 0; i < 8; ++i)
        ASSERT_EQ(
            CheckOrgList(z, Req({.plcno = 1, .regid = 5, .widthCode = 0x22, .addr = i * kWidth, .width = kWidth})), 0);
    // Done before the fork so that the map file already exists in the child's first round.
    ASSERT_EQ(LogOnOff2OrgList(z, Req({.plcno = 2, .regid = 5, .widthCode = 0x02, .addr = 0, .width = 4}), 1, 1), 0);
    const std::string mapPath =
        MapFilePath(z, IndexKeyOf(Req({.plcno = 2, .regid = 5, .widthCode = 0x02, .addr = 0, .width = 4})));

    int stop[2], report[2];
    ASSERT_EQ(::pipe(stop), 0);
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(stop[1]);
        ::close(report[0]);
        int rounds = 0;
        std::string fault;
        for (;;) {
            fault = CheckClientView(z, mapPath);
            ++rounds;
            if (!fault.empty()) break;
            // Nothing is ever written to this pipe. The parent closes its end when the writers are
            // done, and poll reports the hangup; the child closed its own copy of the write end,
            // which would otherwise keep the pipe open. At least 20 rounds run even if the writers
            // finish early.
            pollfd p{stop[0], POLLIN, 0};
            if (::poll(&p, 1, 0) > 0 && rounds >= 20) break;
        }
        std::string line = fault.empty() ? "ok " + std::to_string(rounds) : fault;
        (void)!::write(report[1], line.data(), line.size());
        ::_exit(fault.empty() ? 0 : 1);
    }
    ::close(stop[0]);
    ::close(report[1]);

    ::testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    threads.emplace_back([&] {  // project registration into new groups, inserting in front
        // Addresses fall from 1000 to 941 and regid cycles through 0, 1 and 2, so three groups
        // grow and each new node belongs ahead of those already in its group.
        for (uint32_t i = 0; i < 60; ++i)
            CheckOrgList(z,
                         Req({.plcno = 3, .regid = uint16_t(i % 3), .widthCode = 0x02, .addr = 1000 - i, .width = 2}));
    });
    threads.emplace_back([&] {  // client log-ons and log-offs creating nodes and maps
        for (uint16_t i = 1; i < 60; ++i)
            LogOnOff2OrgList(z, Req({.plcno = 2, .regid = 5, .widthCode = 0x02, .addr = 1000u - i * 4, .width = 4}),
                             i % 3 ? 1 : 2, i);
    });
    for (int w = 0; w < 2; ++w)
        threads.emplace_back([&, w] {  // device writes refreshing whole slots
            std::vector<uint8_t> values(kWidth * 2);
            for (int round = 0; round < 40; ++round) {
                const uint32_t node = uint32_t(round + w) % 8;
                // Gives 1 to 80 over both threads, each value once and never 0, so a mix of two
                // writes, or of a write and the initial zeros, cannot go unnoticed.
                std::fill(values.begin(), values.end(), uint8_t(round * 2 + w + 1));
                UpdateOrgAfterWrite(
                    z, Req({.plcno = 1, .regid = 5, .widthCode = 0x22, .addr = node * kWidth, .width = kWidth}),
                    int(values.size()), values.data());
            }
        });
    for (auto& t : threads) t.join();
    ::testing::internal::GetCapturedStdout();
    ::close(stop[1]);

    // Waits for the child's verdict; the last byte of buf stays zero, so the text is terminated.
    char buf[128] = {};
    (void)!::read(report[0], buf, sizeof buf - 1);
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << buf;
    EXPECT_THAT(std::string(buf), HasSubstr("ok"));
    EXPECT_EQ(CheckClientView(z, mapPath), "");
    EXPECT_EQ(z.lists.ZulFileOpenCount.load(), 0);
}

TEST_F(DataFileTest, OnlyStructureWaitsForTheGroupSyncAndEachFileOnce) {
    // What a restart cannot read again from the PLC (nodes, links, index,
    // maps) is forced to storage once per group sync, however often it was
    // written; value slots, node status and stamps never.
    struct Case {
        const char* what;
        std::function<void()> act;
        int forced;
    };
    const RegRequest r = Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 100, .width = 2});
    const uint8_t values[4] = {1, 2, 3, 4};
    // Each row counts files, not writes: the three log-ons touch the same three files and still
    // give 3. The row that writes values needs the register made by the first row.
    const Case cases[] = {
        {"a new register: org, index", [&] { ASSERT_EQ(CheckOrgList(z, r), 0); }, 2},
        {"three log-ons of new registers: org, index, map",
         [&] {
             for (uint32_t a : {10u, 20u, 30u})
                 ASSERT_EQ(LogOnOff2OrgList(z, Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = a, .width = 2}),
                                            kOrgLogOn, uint16_t(a)), 0);
         },
         3},
        {"values of a write", [&] { UpdateOrgAfterWrite(z, r, sizeof values, values); }, 0},
        {"a slot", [&] { ASSERT_GE(AddDataToFile(z, nullptr, 8), 0); }, 0},
        {"nothing", [] {}, 0},
    };
    // Clears whatever the set-up left to be forced, so the first row counts only its own files.
    SyncListFiles(z);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.act();
        EXPECT_EQ(SyncListFiles(z), c.forced);
    }
}

}  // namespace
}  // namespace zul
