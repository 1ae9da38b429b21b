#include "oper.h"

#include "comm.h"
#include "drvtest.h"
#include "fastlist.h"
#include "keptfile.h"
#include "logon.h"
#include "orglist.h"
#include "priority.h"
#include "rdchgwr.h"
#include "rtlist.h"
#include "wakeup.h"
#include "zulclient.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

namespace zul {
namespace {

using namespace drvtest;

constexpr uint16_t kWords = 2;   // simulated data words
constexpr uint16_t kBits = 1;    // simulated bits

class SteppingClock : public Clock {
public:
    TimeVal now{5000, 0};
    TimeVal Now() const override { return now; }
    void AdvanceMs(int ms) {
        int64_t us = int64_t(now.sec) * 1000000 + now.usec + int64_t(ms) * 1000;
        now = {int32_t(us / 1000000), int32_t(us % 1000000)};
    }
};

class Passes : public ::testing::Test {
protected:
    // Without a device no plug-in is installed: zul then runs without one.
    virtual bool WithDevice() const { return true; }

    void SetUp() override {
        if (WithDevice()) tree.InstallLibrary(tree.Path("drv/Serial/drv_1.so"));
        PlcDrvSet(z);
        ASSERT_EQ(z.drv._cmd != nullptr, WithDevice());
        // The plug-in's counters are process-wide: have it write them into
        // this tree's stats file before a test reads any.
        if (z.drv._cmd) z.drv._cmd("Noop", nullptr, nullptr);
        z.clock = &clock;
        WriteText(z.paths.OrgFileName, std::string(12, '\0'));
        WriteText(z.paths.DataFileName, "");
        WriteText(z.paths.IndexFileName, "");
        InitPriRange(z);
        ComInfo& ci = z.settings.comInfo;
        ci.maxWordPack = 32;
        ci.wordPackGap = 4;
    }

    // Registers the nodes in order; returns their offsets.
    std::vector<uint32_t> Nodes(const std::vector<RegRequest>& reqs) {
        for (const auto& r : reqs) EXPECT_EQ(CheckOrgList(z, r), 0);
        InitIndexMap(z);
        std::vector<uint32_t> offsets;
        for (const auto& r : reqs) offsets.push_back(uint32_t(GetOrgOffset(z, r)));
        OrgHeader h{};
        ReadBytesAt(z.paths.OrgFileName, 0, &h, sizeof h);
        z.loop.CurrentNode = h.firstNode;
        return offsets;
    }

    // The files as a client finds them once what the passes hold back is
    // written (within a millisecond, or before the loop pauses).
    void ReadBytesAt(const std::string& path, uint64_t pos, void* out, size_t len) {
        WriteHeldRefreshes(z);
        auto bytes = ReadBytes(path);
        ASSERT_GE(bytes.size(), pos + len) << path;
        std::memcpy(out, bytes.data() + pos, len);
    }

    // The file as it is, what the passes hold back left out.
    static void ReadBytesWithoutWriting(const std::string& path, uint64_t pos, std::vector<uint8_t>& out) {
        auto bytes = ReadBytes(path);
        ASSERT_GE(bytes.size(), pos + out.size()) << path;
        std::memcpy(out.data(), bytes.data() + pos, out.size());
    }

    OrgNode Node(uint32_t offset) {
        OrgNode n{};
        ReadBytesAt(z.paths.OrgFileName, offset, &n, sizeof n);
        return n;
    }

    std::vector<uint8_t> Slot(uint32_t offset) {
        OrgNode n = Node(offset);
        std::vector<uint8_t> v(size_t(GetRegBuffLen(n.request)));
        ReadBytesAt(z.paths.DataFileName, n.dataOffset, v.data(), v.size());
        return v;
    }

    // Known values in the simulated words from word address `addr`.
    std::vector<uint8_t> PutWords(uint32_t addr, std::vector<uint16_t> words) {
        std::vector<uint8_t> bytes(words.size() * 2);
        std::memcpy(bytes.data(), words.data(), bytes.size());
        EXPECT_EQ(
            PlcDrvWrite(
                z,
                Req({.regid = kWords, .widthCode = 0x22, .addr = addr, .width = uint16_t(words.size()), .portNo = 1}),
                bytes.data()),
            1);
        return bytes;
    }

    // A data-word register of station 1 at priority 1.
    static RegRequest Word(uint32_t addr, uint16_t width) {
        return Req(
            {.plcno = 1, .regid = kWords, .widthCode = 0x22, .addr = addr, .width = width, .portNo = 1, .pri = 1});
    }

    PortTree tree;
    Zul& z = tree.z();
    SimPlc sim{tree};
    SteppingClock clock;
    Output quiet;
};

TEST_F(Passes, OrganisationSweepPacksNeighboursAndStopsForGoodAtTheEnd) {
    auto at = Nodes({Word(100, 2), Word(104, 4), Word(200, 2)});
    PutWords(100, {1, 2, 3, 4, 5, 6, 7, 8});
    PutWords(200, {21, 22});
    const auto sends = sim.Counter("sends");

    OperOrgList(z);   // (100, 2) + (104, 4) in one read
    EXPECT_EQ(sim.Counter("sends"), sends + 1);
    EXPECT_EQ(Node(at[0]).nodeStatus, 1);
    EXPECT_EQ(Node(at[1]).nodeStatus, 1);
    EXPECT_EQ(Node(at[2]).nodeStatus, 0);
    EXPECT_EQ(Slot(at[1]), (std::vector<uint8_t>{5, 0, 6, 0, 7, 0, 8, 0}));
    EXPECT_EQ(z.loop.CurrentNode, at[2]);
    EXPECT_EQ(z.loop.LoopReStart.load(), 0);

    OperOrgList(z);   // the pack that reaches the end of the list
    EXPECT_EQ(Slot(at[2]), (std::vector<uint8_t>{21, 0, 22, 0}));
    EXPECT_EQ(z.loop.LoopReStart.load(), 1);
}

TEST_F(Passes, OrganisationSweepReadsEveryNodeOnceEvenWhenReadsFail) {
    auto at = Nodes({Word(100, 2), Word(300, 2)});
    sim.Control("fail");
    OperOrgList(z);
    OperOrgList(z);
    EXPECT_EQ(Node(at[0]).nodeStatus, 3);
    EXPECT_EQ(Node(at[1]).nodeStatus, 3);
    EXPECT_EQ(z.loop.LoopReStart.load(), 1);
    sim.Control("");
}

TEST_F(Passes, DisabledStationIsLeftUnreadWhileItStaysDisabled) {
    auto at =
        Nodes({Word(100, 2),
               Req({.plcno = 2, .regid = kWords, .widthCode = 0x22, .addr = 100, .width = 2, .portNo = 1, .pri = 1})});
    z.settings.StationDisable[0] = 1u << 2;
    for (int i = 0; i < 4; ++i) OperOrgList(z);
    EXPECT_EQ(Node(at[0]).nodeStatus, 1);
    EXPECT_EQ(Node(at[1]).nodeStatus, 0);
    EXPECT_EQ(z.loop.LoopReStart.load(), 0);
}

TEST_F(Passes, FastPassReadsDueMembersAndRefreshesWhatTheReadCovers) {
    // (102, 2) is not due but lies inside the read of its neighbours.
    auto at =
        Nodes({Word(100, 2),
               Req({.plcno = 1, .regid = kWords, .widthCode = 0x22, .addr = 102, .width = 2, .portNo = 1, .pri = 10}),
               Word(104, 2)});
    for (size_t i = 0; i < at.size(); ++i)
        AddFastIndex(z, Node(at[i]).request, uint16_t(i + 1), int32_t(at[i]));
    PutWords(100, {11, 12, 13, 14, 15, 16});
    const auto sends = sim.Counter("sends");
    clock.AdvanceMs(500);   // code 10 needs 2 s: (102, 2) is not due
    OperFastList(z);
    EXPECT_EQ(sim.Counter("sends"), sends + 1);
    for (uint32_t offset : at) {
        EXPECT_EQ(Node(offset).nodeStatus, 1);
        EXPECT_EQ(Node(offset).stampSec, uint32_t(clock.now.sec));
    }
    EXPECT_EQ(Slot(at[1]), (std::vector<uint8_t>{13, 0, 14, 0}));
}

TEST_F(Passes, OnlyChangedValuesAreWrittenAndZulsOtherDataWritesAreSeen) {
    auto at = Nodes({Word(100, 2)});
    AddFastIndex(z, Node(at[0]).request, 1, int32_t(at[0]));
    const auto modified = [&] {
        struct stat st{};
        EXPECT_EQ(::stat(z.paths.DataFileName.c_str(), &st), 0);
        return std::pair{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    };
    const auto pass = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));   // past the clock's tick
        clock.AdvanceMs(10);
        OperFastList(z);
    };
    PutWords(100, {1, 2});
    pass();
    ASSERT_EQ(Slot(at[0]), (std::vector<uint8_t>{1, 0, 2, 0}));
    const auto written = modified();
    pass();
    EXPECT_EQ(modified(), written) << "the same values were written again";
    EXPECT_EQ(Node(at[0]).stampSec * 1000 + Node(at[0]).stampUsec / 1000,
              uint32_t(clock.now.sec) * 1000 + uint32_t(clock.now.usec) / 1000) << "the node is refreshed all the same";
    // Another part of zul writes the slot: the next refresh must not take it
    // for holding the device's value still.
    {
        auto lock = LockListFiles(z);
        ListFile f;
        ASSERT_EQ(FsOpenFileRW(z, z.paths.DataFileName, f), 0);
        const uint8_t other[4] = {9, 9, 9, 9};
        ASSERT_TRUE(f.WriteAt(Node(at[0]).dataOffset, other, sizeof other));
    }
    pass();
    EXPECT_EQ(Slot(at[0]), (std::vector<uint8_t>{1, 0, 2, 0}));
    PutWords(100, {3, 4});
    pass();
    EXPECT_EQ(Slot(at[0]), (std::vector<uint8_t>{3, 0, 4, 0}));
}

TEST_F(Passes, FastPassTellsHowLongUntilAMemberIsDue) {
    // Code 10 is due every 2 s, code 3 every 10 ms.
    auto at = Nodes({Req({.plcno = 1, .regid = kWords, .widthCode = 0x22, .addr = 100, .width = 2, .portNo = 1,
                          .pri = 10}),
                     Req({.plcno = 2, .regid = kWords, .widthCode = 0x22, .addr = 100, .width = 2, .portNo = 1,
                          .pri = 3})});
    for (size_t i = 0; i < at.size(); ++i) AddFastIndex(z, Node(at[i]).request, uint16_t(i + 1), int32_t(at[i]));
    clock.AdvanceMs(2000);   // both due since their registration
    const auto sends = sim.Counter("sends");
    OperFastList(z);
    OperFastList(z);
    EXPECT_EQ(sim.Counter("sends"), sends + 2);
    EXPECT_EQ(z.loop.fastPassIdleMs, 0) << "it read";
    clock.AdvanceMs(4);
    OperFastList(z);
    EXPECT_EQ(sim.Counter("sends"), sends + 2);
    EXPECT_EQ(z.loop.fastPassIdleMs, 6);
    z.settings.StationDisable[0] = 1 << 2;   // station 2 off: only the 2 s register is left
    OperFastList(z);
    EXPECT_EQ(z.loop.fastPassIdleMs, 1996);
    z.settings.StationDisable[0] |= 1 << 1;
    OperFastList(z);
    EXPECT_EQ(z.loop.fastPassIdleMs, kNeverDue);
    z.settings.StationDisable[0] = 0;
    clock.AdvanceMs(6);
    OperFastList(z);
    EXPECT_EQ(sim.Counter("sends"), sends + 3);
    EXPECT_EQ(z.loop.fastPassIdleMs, 0);
}

TEST_F(Passes, FilesReplacedBetweenPassesAreTheOnesRefreshed) {
    auto at = Nodes({Word(100, 2)});
    AddFastIndex(z, Node(at[0]).request, 1, int32_t(at[0]));
    PutWords(100, {1, 2});
    OperFastList(z);   // the passes now keep both files open
    EXPECT_EQ(Slot(at[0]), (std::vector<uint8_t>{1, 0, 2, 0}));
    // Another program puts copies in place (rename over the names): the first
    // pass once the kept files' check is due must write into the files the
    // names lead to now.
    for (const std::string& path : {z.paths.OrgFileName, z.paths.DataFileName}) {
        const auto bytes = ReadBytes(path);
        testing::WriteImage(path + ".new", bytes);
        std::filesystem::rename(path + ".new", path);
    }
    std::this_thread::sleep_for(kKeptFileCheckSpacing);
    PutWords(100, {3, 4});
    clock.AdvanceMs(10);
    OperFastList(z);
    EXPECT_EQ(Slot(at[0]), (std::vector<uint8_t>{3, 0, 4, 0}));
    EXPECT_EQ(Node(at[0]).stampSec * 1000 + Node(at[0]).stampUsec / 1000,
              uint32_t(clock.now.sec) * 1000 + uint32_t(clock.now.usec) / 1000);
    EXPECT_EQ(z.lists.ZulFileOpenCount.load(), 0) << "no lock left held";
}

TEST_F(Passes, PassesSeeWhatZulsOtherListFileWritesChanged) {
    // The passes keep what they read of the org file between passes; a write
    // of another part of zul in between must be neither missed nor undone.
    auto at = Nodes({Word(100, 2)});
    AddFastIndex(z, Node(at[0]).request, 1, int32_t(at[0]));
    PutWords(100, {1, 2});
    OperFastList(z);
    ASSERT_EQ(Node(at[0]).nodeStatus, 1);
    const uint8_t logCount = Node(at[0]).logCount;
    ASSERT_EQ(LogOnOff2OrgList(z, Node(at[0]).request, 1, 7), 0);   // rewrites the node's log count
    ASSERT_EQ(Node(at[0]).logCount, logCount + 1);
    PutWords(100, {3, 4});
    clock.AdvanceMs(10);
    OperFastList(z);
    EXPECT_EQ(Slot(at[0]), (std::vector<uint8_t>{3, 0, 4, 0}));
    EXPECT_EQ(Node(at[0]).logCount, logCount + 1) << "the refresh wrote back a node it read before the log-on";
}

// A value of `words` 16-bit words, each `seq`.
std::vector<uint8_t> Numbered(uint16_t seq, size_t words) {
    std::vector<uint16_t> w(words, seq);
    std::vector<uint8_t> bytes(words * 2);
    std::memcpy(bytes.data(), w.data(), bytes.size());
    return bytes;
}

TEST_F(Passes, HeldRefreshesReachTheFilesBeforeAnyOtherListFileOperation) {
    auto at = Nodes({Word(100, 2)});
    const RegRequest req = Node(at[0]).request;
    const auto refresh = [&](uint16_t seq) {
        const auto data = Numbered(seq, 2);
        const TimeVal stamp{int32_t(seq), 0};
        RefreshPackedNodes(z, at[0], req, kResDone, data, &stamp);
    };
    const uint32_t slotAt = Node(at[0]).dataOffset;
    const auto fileValue = [&] {
        std::vector<uint8_t> v(4);
        ReadBytesWithoutWriting(z.paths.DataFileName, slotAt, v);
        return v;
    };
    refresh(1);   // the first walk in a while is written at once
    EXPECT_EQ(fileValue(), Numbered(1, 2));
    // The next walks come within the millisecond: held, but seen by the passes.
    z.lists.heldWrittenAt = std::chrono::steady_clock::now() + std::chrono::hours(1);
    refresh(2);
    refresh(3);
    EXPECT_EQ(fileValue(), Numbered(1, 2)) << "held back";
    {
        auto files = LockListFilesKeepingHeld(z);
        KeptListFile data(z, z.lists.keptData, z.paths.DataFileName, KeptUse::cached);
        std::vector<uint8_t> seen(4);
        ASSERT_TRUE(data.ReadAt(slotAt, seen.data(), seen.size()));
        EXPECT_EQ(seen, Numbered(3, 2));
    }
    // Another part of zul writes the slot (a write the device took): the held
    // values go first and never over it.
    OrgNode n{};
    {
        std::vector<uint8_t> org(sizeof n);
        ReadBytesWithoutWriting(z.paths.OrgFileName, at[0], org);
        std::memcpy(&n, org.data(), sizeof n);
    }
    EXPECT_EQ(n.stampSec, 1u) << "the node is held with its value";
    const auto other = Numbered(9, 2);
    ASSERT_TRUE(Copy2DataFile(z, n, req, other));
    EXPECT_EQ(fileValue(), other);
    EXPECT_EQ(Node(at[0]).stampSec, 3u) << "the held nodes were written before the other write";
    WriteHeldRefreshes(z);
    EXPECT_EQ(fileValue(), other);
    EXPECT_EQ(z.lists.ZulFileOpenCount.load(), 0);
}

TEST_F(Passes, HeldRefreshesAreWrittenWhileTheMainLoopWaitsOnASlowDevice) {
    // A walk left its writes held and the main loop then waits on a device
    // that is slow to answer: the watchdog thread writes them meanwhile.
    auto at = Nodes({Word(100, 2)});
    const RegRequest req = Node(at[0]).request;
    const uint32_t slotAt = Node(at[0]).dataOffset;
    const auto fileValue = [&] {
        std::vector<uint8_t> v(4);
        ReadBytesWithoutWriting(z.paths.DataFileName, slotAt, v);
        return v;
    };
    std::thread dog([&] { watchdog_thread(z); });
    for (uint16_t seq = 1; seq <= 3; ++seq) {
        SCOPED_TRACE(seq);
        z.lists.heldWrittenAt = std::chrono::steady_clock::now() + std::chrono::hours(1);   // not due by the spacing
        const auto data = Numbered(seq, 2);
        const TimeVal stamp{int32_t(seq), 0};
        RefreshPackedNodes(z, at[0], req, kResDone, data, &stamp);
        // No list-file operation of this thread follows: only the watchdog writes them.
        const auto stampInFile = [&] {
            std::vector<uint8_t> bytes(sizeof(OrgNode));
            ReadBytesWithoutWriting(z.paths.OrgFileName, at[0], bytes);
            OrgNode n{};
            std::memcpy(&n, bytes.data(), sizeof n);
            return n.stampSec;
        };
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while ((fileValue() != data || stampInFile() != seq) && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(fileValue(), data);
        EXPECT_EQ(stampInFile(), seq);
    }
    RequestServiceStop(z);
    dog.join();
}

TEST_F(Passes, ClientsNeverSeeATornValueOrANodeMarkedReadBeforeItsValue) {
    // Walks as fast as they come, each with new values and a stamp that
    // numbers them; a client reads node then value, each under its read lock,
    // as the client library does: the value is whole and never older than
    // the node says.
    constexpr size_t kNumbers = 500;   // 32-bit numbers per value
    auto at = Nodes({Word(100, uint16_t(2 * kNumbers))});
    const RegRequest req = Node(at[0]).request;
    const auto numbered = [&](uint32_t seq) {
        std::vector<uint32_t> n(kNumbers, seq);
        std::vector<uint8_t> bytes(kNumbers * 4);
        std::memcpy(bytes.data(), n.data(), bytes.size());
        return bytes;
    };
    // Record locks do not part the threads of one process: the client is a
    // process of its own, reading for a while; it reports its counts.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t reader = ::fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        ::close(report[0]);
        zulctl::Client client(z.paths.DataDir);
        int counts[3] = {0, 0, 0};   // reads, torn, early
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
             std::chrono::steady_clock::now() < until;) {
            const auto node = client.ReadNode(at[0]);
            const auto value = node ? client.ReadValue(*node) : std::nullopt;
            if (!value || value->size() != kNumbers * 4) continue;
            std::vector<uint32_t> n(kNumbers);
            std::memcpy(n.data(), value->data(), value->size());
            if (std::adjacent_find(n.begin(), n.end(), std::not_equal_to<>()) != n.end()) ++counts[1];
            if (node->nodeStatus == kResDone && n[0] < node->stampSec) ++counts[2];
            ++counts[0];
        }
        const bool sent = ::write(report[1], counts, sizeof counts) == ssize_t(sizeof counts);
        ::_exit(sent ? 0 : 1);
    }
    ::close(report[1]);
    uint32_t seq = 0;
    int status = 0;
    for (const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         ::waitpid(reader, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < bound;) {
        const auto data = numbered(++seq);
        const TimeVal stamp{int32_t(seq), 0};
        RefreshPackedNodes(z, at[0], req, kResDone, data, &stamp);
    }
    int counts[3] = {0, 0, 0};
    const bool reported = ::read(report[0], counts, sizeof counts) == ssize_t(sizeof counts);
    ::close(report[0]);
    ASSERT_TRUE(reported) << "the reader ended without its counts";
    EXPECT_GT(counts[0], 10) << "reads";
    EXPECT_EQ(counts[1], 0) << "torn values";
    EXPECT_EQ(counts[2], 0) << "nodes marked read before their values";
    EXPECT_EQ(Node(at[0]).stampSec, seq);
    EXPECT_EQ(Slot(at[0]), numbered(seq));
}

TEST_F(Passes, FastPassPassesOverMembersWithoutANode) {
    auto at = Nodes({Word(100, 2)});
    // Members whose node was not found when they were logged on (0, -1), and
    // offsets that lead to no node; they stand before the real one.
    const int32_t offsets[] = {0, -1, 13, 1 << 30};
    for (int i = 0; i < 4; ++i) AddFastIndex(z, Word(uint32_t(10 * (i + 1)), 2), uint16_t(i + 1), offsets[i]);
    AddFastIndex(z, Node(at[0]).request, 9, int32_t(at[0]));
    ASSERT_EQ(z.lists.OrgFastListHead.count, 5);
    const auto sends = sim.Counter("sends");
    OperFastList(z);
    EXPECT_EQ(sim.Counter("sends"), sends + 1);
    EXPECT_EQ(Node(at[0]).nodeStatus, 1);
}

TEST_F(Passes, OneShotWriteAndReadAreAnswered) {
    {
        std::unique_lock lock(z.lists.rt_rwlock);
        z.lists.GuiListHead = {0, 1, 0, 0};
    }
    const std::vector<uint8_t> values{0x34, 0x12, 0x78, 0x56};
    ASSERT_NE(AddRtList(z, Word(400, 2), kRtKindWrite, 7, values), 0);
    OperRtList(z);
    auto reply = ReadBytes(RtReplyFilePath(z, 7));
    ASSERT_EQ(reply.size(), 40u);
    EXPECT_EQ(reply[26], 1);

    ASSERT_NE(AddRtList(z, Word(400, 2), kRtKindRead, 8, {}), 0);
    ASSERT_NE(AddRtList(z, Word(401, 1), kRtKindRead, 9, {}), 0);
    OperRtList(z);
    auto read = ReadBytes(RtReplyFilePath(z, 8));
    ASSERT_EQ(read.size(), 44u);
    EXPECT_EQ(std::vector<uint8_t>(read.begin() + 40, read.end()), values);
    auto covered = ReadBytes(RtReplyFilePath(z, 9));   // answered by the same read
    ASSERT_EQ(covered.size(), 42u);
    EXPECT_EQ(covered[40], 0x78);
    EXPECT_EQ(z.lists.GuiListHead.count, 0);
}

TEST_F(Passes, PendingPulseStaysQueuedUntilItEnds) {
    {
        std::unique_lock lock(z.lists.rt_rwlock);
        z.lists.GuiListHead = {0, 1, 0, 0};
    }
    // Pulse bit register M 7 to 1 for 5 x 100 ms.
    std::vector<uint8_t> data(4 + 8, 0);
    data[0] = 8;
    data[4] = kOpPulse;
    data[8] = 1;   // value v
    data[10] = 5;  // length
    const RegRequest bit = Req({.regid = kBits, .widthCode = 0x00, .addr = 7, .width = 1, .portNo = 1});
    ASSERT_NE(AddRtList(z, bit, uint16_t(kWrSetOrPulse | kRtKindRdChgWr), 5, data), 0);
    OperRtList(z);
    EXPECT_EQ(z.lists.GuiListHead.count, 1);
    EXPECT_FALSE(std::filesystem::exists(RtReplyFilePath(z, 5)));
    uint8_t v = 0;
    PlcDrvRead(z, bit, &v);
    EXPECT_EQ(v, 1);

    clock.AdvanceMs(600);
    OperRtList(z);
    EXPECT_EQ(z.lists.GuiListHead.count, 0);
    auto reply = ReadBytes(RtReplyFilePath(z, 5));
    ASSERT_EQ(reply.size(), 42u);
    EXPECT_EQ(reply[26], 1);
    PlcDrvRead(z, bit, &v);
    EXPECT_EQ(v, 0);
}

TEST_F(Passes, PendingPulsesDoNotHoldUpTheWritesBehindThem) {
    {
        std::unique_lock lock(z.lists.rt_rwlock);
        z.lists.GuiListHead = {0, 1, 0, 0};
    }
    z.loop.MaxRtList = 3;
    // More 60-second pulses than one pass serves, then a write.
    for (uint16_t i = 0; i < 5; ++i) {
        std::vector<uint8_t> data(4 + 8, 0);
        data[0] = 8;
        data[4] = kOpPulse;
        data[8] = 1;
        data[10] = 88;   // 600 x 100 ms
        data[11] = 2;
        ASSERT_NE(AddRtList(z, Req({.regid = kBits, .widthCode = 0x00, .addr = 20u + i, .width = 1, .portNo = 1}), uint16_t(kWrSetOrPulse | kRtKindRdChgWr), uint16_t(10 + i), data), 0);
    }
    ASSERT_NE(AddRtList(z, Word(400, 1), kRtKindWrite, 20, std::vector<uint8_t>{0x34, 0x12}), 0);
    OperRtList(z);
    auto reply = ReadBytes(RtReplyFilePath(z, 20));
    ASSERT_EQ(reply.size(), 40u);
    EXPECT_EQ(reply[26], 1);
    EXPECT_EQ(z.lists.GuiListHead.count, 5);   // the pulses still run
}

TEST_F(Passes, QueuedWriteWithoutItsRequestFileIsPassedOver) {
    {
        std::unique_lock lock(z.lists.rt_rwlock);
        z.lists.GuiListHead = {0, 1, 0, 0};
    }
    ASSERT_NE(AddRtList(z, Word(400, 1), kRtKindWrite, 3, std::vector<uint8_t>{1, 0}), 0);
    std::filesystem::remove(RtRequestFilePath(z, 3));
    ASSERT_NE(AddRtList(z, Word(402, 1), kRtKindRead, 4, {}), 0);
    OperRtList(z);
    EXPECT_EQ(z.lists.GuiListHead.count, 1);   // the write stays, the read is answered
    EXPECT_TRUE(std::filesystem::exists(RtReplyFilePath(z, 4)));
    EXPECT_FALSE(std::filesystem::exists(RtReplyFilePath(z, 3)));
}

// Descriptors of this process open on request files, or on the replies and
// removed files they became (the list files the passes keep open are not counted).
std::size_t OpenRequestFiles() {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        std::string name = std::filesystem::read_symlink(e.path(), ec).filename().string();
        if (const auto gone = name.find(" (deleted)"); gone != std::string::npos) name.resize(gone);
        const bool reply = !name.empty() && std::all_of(name.begin(), name.end(), ::isdigit);
        if (name.rfind("rtData", 0) == 0 || reply) ++n;
    }
    return n;
}

// A queued write's or read-change-write's request file stays open from its
// making to its answer; whichever way the entry leaves the list, it is closed.
TEST_F(Passes, KeptRequestFilesAreClosedOnEveryWayOut) {
    const std::vector<uint8_t> value{0x21, 0x43};
    std::vector<uint8_t> set(4 + 8, 0);   // read-change-write: set bit 0 of a word
    set[0] = 8;
    set[4] = kOpSet;
    set[8] = 1;
    struct Case {
        const char* what;
        std::function<void()> queue;
        std::function<void()> out;
        int answered;   // replies with result 1
    };
    auto writes = [&](uint16_t first, int n, bool sameTarget) {
        for (uint16_t k = 0; k < n; ++k)
            ASSERT_NE(AddRtList(z, Word(sameTarget ? 600 : 600 + 2 * k, 1), kRtKindWrite, uint16_t(first + k), value), 0);
    };
    auto stop = [&] { AnswerQueuedWithError(z, kResStopping); };
    z.loop.rtPartBudget = std::chrono::hours(1);   // every pass serves all it can
    const Case cases[] = {
        {"served, one by one and a read-change-write",
         [&] {
             writes(100, 4, false);
             ASSERT_NE(AddRtList(z, Word(700, 1), uint16_t(kWrSetOrPulse | kRtKindRdChgWr), 104, set), 0);
         },
         [&] { OperRtList(z); }, 5},
        {"identical writes answered by one device write", [&] { writes(110, 5, true); }, [&] { OperRtList(z); }, 5},
        {"answered with an error at a stop", [&] { writes(120, 5, false); }, stop, 0},
        {"removed", [&] { writes(130, 5, false); },
         [&] {
             while (z.lists.GuiListHead.count) DelRtList(z, z.lists.GuiListHead.first);
         },
         0},
        {"request files removed: passed over, then a stop",
         [&] {
             writes(140, 5, false);
             for (uint16_t k = 0; k < 5; ++k) std::filesystem::remove(RtRequestFilePath(z, uint16_t(140 + k)));
         },
         [&] {
             OperRtList(z);
             EXPECT_EQ(z.lists.GuiListHead.count, 5);
             stop();
         },
         0},
        {"a FILENO sent again while its first request waits",
         [&] {
             writes(150, 3, false);
             ASSERT_NE(AddRtList(z, Word(620, 1), kRtKindWrite, 150, value), 0);
         },
         [&] {
             OperRtList(z);   // the second under 150 finds its file gone with the first's reply
             EXPECT_EQ(z.lists.GuiListHead.count, 1);
             stop();          // and is answered last, in 150's reply
         },
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::unique_lock lock(z.lists.rt_rwlock);
            z.lists.GuiListHead = {0, 1, 0, 0};
        }
        const std::size_t before = OpenRequestFiles();
        c.queue();
        const int queued = z.lists.GuiListHead.count;
        EXPECT_GT(z.lists.keptRequests.Open(), 0);
        EXPECT_EQ(OpenRequestFiles(), before + std::size_t(z.lists.keptRequests.Open()));
        c.out();
        EXPECT_EQ(z.lists.GuiListHead.count, 0);
        EXPECT_EQ(z.lists.keptRequests.Open(), 0);
        EXPECT_EQ(OpenRequestFiles(), before);
        int answered = 0;
        for (uint16_t at = 1; at < kRtListSlots; ++at) {
            const RtEntry& e = z.lists.GuiRtList[at];
            if (e.inUse) continue;
            const std::string reply = RtReplyFilePath(z, e.FILENO);
            if (!std::filesystem::exists(reply)) continue;
            const auto bytes = ReadBytes(reply);
            if (bytes.size() >= 40 && bytes[26] == kResDone) ++answered;
            std::filesystem::remove(reply);
        }
        EXPECT_EQ(answered, c.answered) << queued;
    }
}

// Past the budget of kept descriptors requests go by their file's name, and
// are served and answered alike.
TEST_F(Passes, RequestsPastTheKeptBudgetGoByTheirFilesName) {
    {
        std::unique_lock lock(z.lists.rt_rwlock);
        z.lists.GuiListHead = {0, 1, 0, 0};
    }
    z.lists.keptRequests.SetBudget(2);
    z.loop.rtPartBudget = std::chrono::hours(1);
    const std::size_t before = OpenRequestFiles();
    for (uint16_t k = 0; k < 6; ++k)
        ASSERT_NE(AddRtList(z, Word(600 + 2 * k, 1), kRtKindWrite, uint16_t(200 + k), std::vector<uint8_t>{uint8_t(k), 0x7}), 0);
    EXPECT_EQ(z.lists.keptRequests.Open(), 2);
    EXPECT_EQ(OpenRequestFiles(), before + 2);
    for (uint16_t k = 0; k < 6; ++k) EXPECT_TRUE(std::filesystem::exists(RtRequestFilePath(z, uint16_t(200 + k))));
    const auto deviceWrites = sim.Counter("writes");
    OperRtList(z);
    EXPECT_EQ(sim.Counter("writes"), deviceWrites + 6);
    EXPECT_EQ(z.lists.GuiListHead.count, 0);
    EXPECT_EQ(OpenRequestFiles(), before);
    for (uint16_t k = 0; k < 6; ++k) {
        SCOPED_TRACE(k);
        const auto reply = ReadBytes(RtReplyFilePath(z, uint16_t(200 + k)));
        ASSERT_EQ(reply.size(), 40u);
        EXPECT_EQ(reply[26], kResDone);
        EXPECT_FALSE(std::filesystem::exists(RtRequestFilePath(z, uint16_t(200 + k))));
        uint8_t got[2] = {};
        PlcDrvRead(z, Word(600 + 2 * k, 1), got);
        EXPECT_EQ(got[0], k);
    }
}

// A request file put aside while queued is never written through its name:
// one whose name was removed is not served (it stays queued as one whose file
// went); one whose name now holds something else is served from the file zul
// made, and its reply is made anew instead of renaming what stands there.
TEST_F(Passes, ARequestFileReplacedWhileQueuedIsNotWrittenThrough) {
    const std::string target = tree.Path("elsewhere");
    struct Case {
        const char* what;
        bool renamedAway;   // else removed
        int served;         // device writes
    };
    z.loop.rtPartBudget = std::chrono::hours(1);
    const Case cases[] = {{"removed, a symlink put at its name", false, 0},
                          {"renamed away, a symlink put at its name", true, 1}};
    uint16_t fileno = 250;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::unique_lock lock(z.lists.rt_rwlock);
            z.lists.GuiListHead = {0, 1, 0, 0};
        }
        WriteText(target, "not zul's");
        ASSERT_NE(AddRtList(z, Word(640, 1), kRtKindWrite, fileno, std::vector<uint8_t>{9, 9}), 0);
        const std::string request = RtRequestFilePath(z, fileno);
        if (c.renamedAway) std::filesystem::rename(request, request + ".aside");
        else std::filesystem::remove(request);
        ASSERT_EQ(::symlink(target.c_str(), request.c_str()), 0);
        const auto deviceWrites = sim.Counter("writes");
        OperRtList(z);
        EXPECT_EQ(sim.Counter("writes"), deviceWrites + c.served);
        EXPECT_EQ(z.lists.GuiListHead.count, 1 - c.served);
        AnswerQueuedWithError(z, kResStopping);
        EXPECT_EQ(ReadText(target), "not zul's");
        struct stat st{};
        ASSERT_EQ(::lstat(RtReplyFilePath(z, fileno).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        const auto reply = ReadBytes(RtReplyFilePath(z, fileno));
        ASSERT_EQ(reply.size(), 40u);
        EXPECT_EQ(reply[26], c.served ? kResDone : kResStopping);
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(request)));
        if (c.renamedAway) {
            EXPECT_EQ(std::filesystem::file_size(request + ".aside"), 2u);   // untouched
        }
        EXPECT_EQ(z.lists.keptRequests.Open(), 0);
        ++fileno;
    }
}

TEST_F(Passes, RealTimePassServesABurstWhileTimeAllows) {
    {
        std::unique_lock lock(z.lists.rt_rwlock);
        z.lists.GuiListHead = {0, 1, 0, 0};
    }
    // Twelve writes to distinct registers and twelve reads; MaxRtList 3.
    auto queue = [&] {
        for (uint16_t k = 0; k < 12; ++k) {
            const std::vector<uint8_t> value{uint8_t(k), 0};
            ASSERT_NE(AddRtList(z, Word(500 + 10 * k, 1), kRtKindWrite, uint16_t(100 + k), value), 0);
            ASSERT_NE(AddRtList(z, Word(800 + 100 * k, 1), kRtKindRead, uint16_t(200 + k), {}), 0);
        }
    };
    struct Case { std::chrono::microseconds budget; uint16_t left; bool woken; };
    const Case cases[] = {
        {std::chrono::hours(1), 0, false},   // the whole burst in one pass
        {std::chrono::microseconds(0), 24 - 2 * 4, true},   // no time: MaxRtList + 1 of each kind, then the next cycle
    };
    for (const auto& c : cases) {
        queue();
        TakeWakeUp(z);
        z.loop.rtPartBudget = c.budget;
        OperRtList(z);
        EXPECT_EQ(z.lists.GuiListHead.count, c.left) << c.budget.count();
        EXPECT_EQ(TakeWakeUp(z), c.woken) << c.budget.count();
        z.loop.rtPartBudget = std::chrono::hours(1);
        OperRtList(z);
        ASSERT_EQ(z.lists.GuiListHead.count, 0);
    }
    for (uint16_t k = 0; k < 12; ++k) {
        EXPECT_EQ(ReadBytes(RtReplyFilePath(z, uint16_t(100 + k)))[26], 1) << k;
        EXPECT_EQ(ReadBytes(RtReplyFilePath(z, uint16_t(200 + k)))[26], 1) << k;
    }
}

TEST_F(Passes, IdenticalQueuedWritesAreAnsweredByOneDeviceWrite) {
    {
        std::unique_lock lock(z.lists.rt_rwlock);
        z.lists.GuiListHead = {0, 1, 0, 0};
    }
    const std::vector<uint8_t> value{0x21, 0x43};
    for (uint16_t k = 0; k < 20; ++k) ASSERT_NE(AddRtList(z, Word(600, 1), kRtKindWrite, uint16_t(300 + k), value), 0);
    const auto writes = sim.Counter("writes");
    z.loop.rtPartBudget = std::chrono::hours(1);
    OperRtList(z);
    EXPECT_EQ(sim.Counter("writes"), writes + 1);
    EXPECT_EQ(z.lists.GuiListHead.count, 0);
    for (uint16_t k = 0; k < 20; ++k) EXPECT_EQ(ReadBytes(RtReplyFilePath(z, uint16_t(300 + k)))[26], 1) << k;
}

// The organisation data follows what the device took of a write: a queued
// write is sent in chunks, each done chunk's registers stored before the next
// chunk goes; a read-change-write's write is one command. Without a device
// writes are taken as done.
struct WriteCase {
    const char* what;
    bool device;
    uint16_t kind;
    const char* control;
    int result;
    bool firstStored, secondStored;   // nodes (10, 2) and (12, 2)
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.what; }

class WritePasses : public Passes, public ::testing::WithParamInterface<WriteCase> {
protected:
    bool WithDevice() const override { return GetParam().device; }
};

TEST_P(WritePasses, TheOrganisationDataFollowsWhatTheDeviceTook) {
    const WriteCase& c = GetParam();
    z.settings.comInfo.maxWordPack = 2;
    z.settings.comInfo.comIntervals = 1;
    const std::vector<uint32_t> at = Nodes({Word(10, 2), Word(12, 2)});
    {
        std::unique_lock lock(z.lists.rt_rwlock);
        z.lists.GuiListHead = {0, 1, 0, 0};
    }
    const std::vector<uint8_t> values{1, 2, 3, 4, 5, 6, 7, 8};   // words 10..13
    std::vector<uint8_t> request = values;
    if (c.kind == kRtKindRdChgWr) request.insert(request.begin(), {8, 0, 0, 0});   // a raw write of 8 bytes
    ASSERT_NE(AddRtList(z, Word(10, 4), c.kind, 7, request), 0);
    sim.Control(c.control);
    OperRtList(z);

    const auto reply = ReadBytes(RtReplyFilePath(z, 7));
    ASSERT_GT(reply.size(), 26u);
    EXPECT_EQ(reply[26], c.result);
    EXPECT_EQ(z.lists.GuiListHead.count, 0);
    const std::vector<uint8_t> untouched(4, 0);
    EXPECT_EQ(Node(at[0]).nodeStatus, c.firstStored ? 1 : 0);
    EXPECT_EQ(Slot(at[0]), c.firstStored ? std::vector<uint8_t>(values.begin(), values.begin() + 4) : untouched);
    EXPECT_EQ(Node(at[1]).nodeStatus, c.secondStored ? 1 : 0);
    EXPECT_EQ(Slot(at[1]), c.secondStored ? std::vector<uint8_t>(values.begin() + 4, values.end()) : untouched);
}

INSTANTIATE_TEST_SUITE_P(
    QueuedWritesAndReadChangeWrites, WritePasses,
    ::testing::Values(WriteCase{"WriteDone", true, kRtKindWrite, "", 1, true, true},
                      WriteCase{"WriteTimedOut", true, kRtKindWrite, "timeout", 2, false, false},
                      WriteCase{"WriteSecondChunkFails", true, kRtKindWrite, "seq=0,3,3,3", 3, true, false},
                      WriteCase{"WriteWithoutDevice", false, kRtKindWrite, "", kResNoDriver, false, false},
                      WriteCase{"RdChgWrDone", true, kRtKindRdChgWr, "", 1, true, true},
                      WriteCase{"RdChgWrTimedOut", true, kRtKindRdChgWr, "timeout", 2, false, false},
                      WriteCase{"RdChgWrDoneOnRetry", true, kRtKindRdChgWr, "seq=3,0", 1, true, true},
                      WriteCase{"RdChgWrWithoutDevice", false, kRtKindRdChgWr, "", kResNoDriver, false, false}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.what); });

TEST_F(Passes, WatchdogCountsInTwoRegisterWordsOfTheSrwFile) {
    WriteText(z.paths.SRWName, std::string(20000, '\0'));
    z.loop.GlobeWatchDogAddr = (0 + 515) * 2;
    ASSERT_TRUE(WriteWatchdog(z, z.paths.SRWName, 0x00020001));
    auto srw = ReadBytes(z.paths.SRWName);
    ASSERT_EQ(srw.size(), 20000u);
    EXPECT_EQ(std::vector<uint8_t>(srw.begin() + 2060, srw.begin() + 2064), (std::vector<uint8_t>{1, 0, 2, 0}));
    EXPECT_FALSE(WriteWatchdog(z, tree.Path("missing/srw0.dat"), 1));

    std::thread dog([&] { watchdog_thread(z); });
    RequestServiceStop(z);
    dog.join();
}

}  // namespace
}  // namespace zul
