/*
 * Sends messages through real FIFOs and checks what the service threads make of them. The threads
 * work while a test runs, so a test polls a list count with Eventually, or waits for a wake-up,
 * before it looks at the results. A single thread reads each FIFO in order, so a read sent last on
 * the same FIFO shows that the messages ahead of it were handled. List heads and entries are read
 * under the shared lock of their list.
 */
#include "service.h"

#include "drvtest.h"
#include "fastlist.h"
#include "oper.h"
#include "orglist.h"
#include "wakeup.h"
#include "zulclient.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <thread>

namespace zul {
namespace {

using namespace drvtest;

bool Eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look after the deadline, in case the condition came true during the final sleep.
    return condition();
}

// Both service threads on real FIFOs in a port tree; no main loop runs, so
// what a message did stays in the lists for the test to see.
class Service : public ::testing::Test {
protected:
    void SetUp() override {
        // The FIFOs must exist before the threads start: OpenFifo only waits and retries on a
        // missing one, and here nobody else would make it.
        ASSERT_EQ(::mkfifo(z.paths.GuiFifo.c_str(), 0600), 0);
        ASSERT_EQ(::mkfifo(z.paths.LnkFifo.c_str(), 0600), 0);
        tree.WriteEmptyListFiles();
        ASSERT_EQ(CheckOrgList(z, Word(100)), 0);
        InitIndexMap(z);
        gui = std::thread([this] { gui_service_thread(z); });
        lnk = std::thread([this] { lnk_service_thread(z); });
        // A descriptor is published only after OpenFifo has succeeded, so from here on a client
        // that opens a FIFO finds a reader.
        ASSERT_TRUE(Eventually([&] { return z.fifos.GuiFifo_fd >= 0 && z.fifos.LnkFifo_fd >= 0; }));
    }
    void TearDown() override {
        // The threads serve until the stop is requested, so a join before it would wait forever.
        RequestServiceStop(z);
        gui.join();
        lnk.join();
    }

    static RegRequest Word(uint32_t addr) {
        return Req({.regid = 2, .widthCode = 0x22, .addr = addr, .width = 2, .portNo = 1});
    }

    // The default offset 0 sends a log-on or log-off through LogOnOff2OrgList; any other offset
    // goes directly to the fast list.
    FifoRequest Msg(uint8_t cmd, uint16_t fileno, uint32_t offset = 0, RegRequest r = Word(100)) {
        FifoRequest h{};
        h.request = r;
        h.cmd = cmd;
        h.FILENO = fileno;
        h.OFFSET = offset;
        return h;
    }

    void Send(zulctl::Client& c, const FifoRequest& h) {
        std::string err;
        // A failed ASSERT leaves only this helper; the calling test runs on, already marked as
        // failed.
        ASSERT_TRUE(c.Send(h, {}, err)) << err;
    }

    uint16_t FastCount() {
        std::shared_lock lock(z.lists.fast_rwlock);
        return z.lists.OrgFastListHead.count;
    }
    uint16_t RtCount() {
        std::shared_lock lock(z.lists.rt_rwlock);
        return z.lists.GuiListHead.count;
    }

    // The tree comes first because z refers into it and the clients take their folder from z;
    // members are destroyed in reverse order.
    PortTree tree;
    Zul& z = tree.z();
    Output quiet;
    std::thread gui, lnk;
    zulctl::Client guiClient{z.paths.DataDir, zulctl::Client::Fifo::gui};
    zulctl::Client lnkClient{z.paths.DataDir, zulctl::Client::Fifo::lnk};
};

TEST_F(Service, LogOnWithOffsetGoesStraightToTheFastList) {
    const uint32_t offset = uint32_t(GetOrgOffset(z, Word(100)));
    const auto org = ReadBytes(z.paths.OrgFileName), index = ReadBytes(z.paths.IndexFileName);
    Send(guiClient, Msg(kCmdLogOn, 1, offset));
    ASSERT_TRUE(Eventually([&] { return FastCount() == 1; }));
    // Safe to read without a further wait: DispatchFifoRequest counts a gui log-on before it adds
    // the fast entry.
    EXPECT_EQ(z.loop.LogOnAmount.load(), 1);
    EXPECT_EQ(ReadBytes(z.paths.OrgFileName), org);
    EXPECT_EQ(ReadBytes(z.paths.IndexFileName), index);
    std::shared_lock lock(z.lists.fast_rwlock);
    EXPECT_EQ(z.lists.OrgFastList[z.lists.OrgFastListHead.first].orgOffset, int32_t(offset));
}

TEST_F(Service, SecondHandleRaisesTheCountAndLogsOffItsOwnHold) {
    const uint32_t offset = uint32_t(GetOrgOffset(z, Word(100)));
    Send(lnkClient, Msg(kCmdLogOn, 1, offset));
    Send(lnkClient, Msg(kCmdLogOn, 2, offset));
    Send(lnkClient, Msg(kCmdLogOff, 2, offset));
    Send(lnkClient, Msg(kCmdRead, 3));   // marks the end of the three above
    ASSERT_TRUE(Eventually([&] { return RtCount() == 1; }));
    {
        std::shared_lock lock(z.lists.fast_rwlock);
        ASSERT_EQ(z.lists.OrgFastListHead.count, 1);
        // Both handles share one entry: two log-ons raise LOGTIMES to 2, and the log-off of handle
        // 2 brings it back to 1.
        EXPECT_EQ(z.lists.OrgFastList[z.lists.OrgFastListHead.first].LOGTIMES, 1);
        EXPECT_EQ(z.loop.LogOnAmount.load(), 0);   // the lnk client is not counted
    }
    Send(lnkClient, Msg(kCmdLogOff, 1, offset));
    EXPECT_TRUE(Eventually([&] { return FastCount() == 0; }));
}

TEST_F(Service, LogOnWithoutOffsetCreatesTheNodeAndItsMap) {
    Send(lnkClient, Msg(kCmdLogOn, 4, 0, Word(300)));
    ASSERT_TRUE(Eventually([&] { return FastCount() == 1; }));
    EXPECT_GT(GetOrgOffset(z, Word(300)), 0);
    EXPECT_NE(lnkClient.FindNodeOffset(Word(300)), 0u);
}

TEST_F(Service, AdmittedRequestsWakeTheMainLoop) {
    // Without a wake-up each pause would last a minute; the test waits for the
    // wake-up, not for a time.
    struct Case { zulctl::Client* client; FifoRequest msg; };
    const Case cases[] = {
        {&guiClient, Msg(kCmdRead, 41)},
        {&lnkClient, Msg(kCmdRead, 42)},
        {&guiClient, Msg(kCmdLogOn, 43, uint32_t(GetOrgOffset(z, Word(100))))},
    };
    for (const auto& c : cases) {
        // Clears a wake-up left from before, so that the one seen below belongs to this message.
        TakeWakeUp(z);
        Send(*c.client, c.msg);
        EXPECT_TRUE(PauseUnlessWoken(z, 60000)) << int(c.msg.cmd);
        EXPECT_TRUE(TakeWakeUp(z));
        EXPECT_FALSE(TakeWakeUp(z)) << "taken once";
    }
    // No polling is needed: the dispatcher changes the lists before it raises the wake-up. Two
    // reads and one log-on give 2 and 1.
    EXPECT_EQ(RtCount(), 2);
    EXPECT_EQ(FastCount(), 1);
}

TEST_F(Service, CommandsFourAndFiveAreConsumed) {
    Send(guiClient, Msg(4, 1));
    Send(guiClient, Msg(5, 2));
    Send(guiClient, Msg(kCmdRead, 3));
    ASSERT_TRUE(Eventually([&] { return RtCount() == 1; }));
    EXPECT_EQ(FastCount(), 0);
    std::shared_lock lock(z.lists.rt_rwlock);
    // The single entry carries FILENO 3, so neither of the two earlier messages was queued in its
    // place.
    EXPECT_EQ(z.lists.GuiRtList[z.lists.GuiListHead.first].FILENO, 3);
}

TEST_F(Service, ClosedWritersAndDamagedBytesDoNotStopService) {
    // Raw garbage, a message with length 0, and 0xFD on the lnk FIFO.
    for (const auto& path : {z.paths.GuiFifo, z.paths.LnkFifo}) {
        int fd = ::open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const uint8_t junk[] = {0x00, 0xFE, 0x00, 0x00, 0x41, 0xFD, 0x01, 0x02};
        ASSERT_EQ(::write(fd, junk, sizeof junk), ssize_t(sizeof junk));
        ::close(fd);
    }
    // These arrive behind the junk in the same FIFOs, so they are queued only if the receiver
    // finds the start of a message again.
    Send(guiClient, Msg(kCmdRead, 5));
    Send(lnkClient, Msg(kCmdRead, 6, 0, Word(400)));
    EXPECT_TRUE(Eventually([&] { return RtCount() == 2; }));
}

}  // namespace
}  // namespace zul
