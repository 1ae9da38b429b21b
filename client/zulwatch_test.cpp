// The Watch against a real zul with the simulated PLC: leased numbers,
// log-on counts in the organisation list, batch reads, change callbacks,
// a zul killed and restarted (seen and unseen by a poll), clean log-offs, and
// one-shot replies taken woken by events and by looking.
#include "zulwatch.h"

#include "replywatch.h"
#include "zulharness.h"

#include <gtest/gtest.h>
#include <zul/portfiles.h>

#include <fstream>

#include <functional>
#include <set>
#include <string>

namespace zulctl {
namespace {

using namespace std::chrono_literals;

// Forty data words at 100.. in the project, so their nodes sit side by side.
std::string Project() {
    auto word = [](int regid, int addr) {
        return "[[register]]\nportNo = 1\nplcno = 1\nwidthCode = 0x22\nregid = " + std::to_string(regid) +
               "\naddr = " + std::to_string(addr) + "\nwidth = 1\n";
    };
    std::string regs = word(3, 0);
    for (int i = 0; i < 40; ++i) regs += word(2, 100 + i);
    return PortDescription(5, regs);
}

RegRequest Reg(const std::string& text) {
    std::string err;
    auto r = ParseRegister(text, err);
    EXPECT_TRUE(r) << err;
    return r.value_or(RegRequest{});
}

class WatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string err;
        ASSERT_TRUE(zul.Start(Project(), err)) << err;
    }
    void TearDown() override {
        if (HasFailure()) std::fprintf(stderr, "---- zul\n%s\n", zul.LogTail(1500).c_str());
    }

    std::string dir() const { return zul.dataDir().string(); }

    // zul's count of organisation-list log-ons (made with OFFSET 0, as for a
    // register no project lists) in the register's node; -1 while it has none.
    int LogCount(const RegRequest& r) const {
        Client cl(dir());
        const uint32_t at = cl.FindNodeOffset(r);
        auto node = at ? cl.ReadNode(at) : std::nullopt;
        return node ? node->logCount : -1;
    }

    // zul's own count of the continuous log-ons of `r` (all holders), from
    // the list it keeps for a restart.
    int LogOns(const RegRequest& r) const {
        std::ifstream in(zul.dataDir() / zul::kLogOnsFile, std::ios::binary);
        int count = 0;
        for (zul::FastEntry e{}; in.read(reinterpret_cast<char*>(&e), sizeof e);)
            if (e.inUse && zul::SameRegister(e.request, r)) count += e.LOGTIMES;
        return count;
    }

    // Polls until `done` holds.
    static bool PollUntil(Watch& w, const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        return Eventually([&] {
            w.Poll();
            return done();
        }, limit);
    }

    static bool AllRead(const Watch& w) {
        for (size_t i = 0; i < w.size(); ++i)
            if (!w.at(i).have || w.at(i).status != 1 || w.at(i).stale) return false;
        return true;
    }

    ZulHarness zul{ZUL_BIN_DIR, ZUL_LIB_DIR};
};

TEST_F(WatchTest, LeasedNumbersLogOnCountsAndCleanLogOff) {
    const RegRequest counter = Reg("1:3:word:0");
    const RegRequest unlisted = Reg("1:2:word:300");   // no node yet: logged on through the organisation list
    Watch first(dir());
    EXPECT_EQ(first.Add(counter), 0u);
    EXPECT_EQ(first.Add(unlisted), 1u);
    EXPECT_EQ(first.Add(counter), 0u);   // the same register once
    {
        Watch second(dir());
        second.Add(counter);
        ASSERT_TRUE(PollUntil(first, [&] { return AllRead(first); }));
        ASSERT_TRUE(PollUntil(second, [&] { return AllRead(second); }));
        // Every number is held by its Watch alone.
        const std::set<uint16_t> numbers{first.at(0).fileno, first.at(1).fileno, second.at(0).fileno};
        EXPECT_EQ(numbers.size(), 3u);
        for (uint16_t n : numbers) {
            std::string err;
            EXPECT_FALSE(FilenoLease::Take(dir(), n, true, err)) << n;
        }
        EXPECT_TRUE(Eventually([&] { return LogOns(counter) == 2; }, 5s)) << LogOns(counter);
        EXPECT_EQ(LogCount(unlisted), 1);
    }
    // The second one's log-off leaves the first one's log-ons.
    EXPECT_TRUE(Eventually([&] { return LogOns(counter) == 1; }, 5s)) << LogOns(counter);
    const uint16_t held = first.at(0).fileno;
    first.Close();
    EXPECT_TRUE(Eventually([&] { return LogOns(counter) == 0 && LogCount(unlisted) == 0; }, 5s))
        << LogOns(counter) << " " << LogCount(unlisted);
    // Closed, it still holds its numbers, and a poll logs on again under them,
    // once each (the unlisted register now with its node's offset).
    ASSERT_TRUE(PollUntil(first, [&] { return LogOns(counter) == 1 && LogOns(unlisted) == 1 && LogCount(unlisted) == 0; }));
    EXPECT_EQ(first.at(0).fileno, held);
    const auto was = first.at(0).raw;
    ASSERT_TRUE(PollUntil(first, [&] { return first.at(0).raw != was; }));   // the counter is polled again
}

// One-shot replies of a real zul, to a client woken by the folder's events
// and to one that only looks: each write read back right.
TEST_F(WatchTest, OneShotRepliesReachWokenAndLookingClients) {
    const RegRequest target = Reg("1:2:word:500:2");
    int woken = 0;
    for (const auto wait : {Client::ReplyWait::woken, Client::ReplyWait::polled}) {
        Client cl(dir(), Client::Fifo::gui, wait);
        for (uint8_t round = 1; round <= 10; ++round) {
            std::string err;
            const std::vector<uint8_t> values{round, 0, uint8_t(round + 1), 0};
            const auto wr = cl.Write(target, 4000, values, 10s, err);
            ASSERT_TRUE(wr && wr->entry.result == 1) << err;
            const auto back = cl.Read(target, 4001, 10s, err);
            ASSERT_TRUE(back && back->entry.result == 1) << err;
            EXPECT_EQ(back->values, values);
            if (wait == Client::ReplyWait::polled) {
                EXPECT_FALSE(back->woken);
            }
            woken += back->woken;
        }
    }
    // zul answers in a fraction of a millisecond, after the client's first
    // look as a rule: some of the woken client's replies came with an event.
    if (ReplyWatch::Shared()) {
        EXPECT_GT(woken, 0);
    }
}

TEST_F(WatchTest, ManyRegistersAreReadInTwoLockedReadsAndChangesCallBack) {
    Client cl(dir());
    Watch w(dir());
    std::vector<RegRequest> regs;
    for (int i = 0; i < 40; ++i) regs.push_back(Reg("1:2:word:" + std::to_string(100 + i)));
    for (const auto& r : regs) w.Add(r);
    std::vector<std::pair<size_t, std::vector<uint8_t>>> calls;
    w.OnChange([&](size_t i, const WatchedValue& v) { calls.emplace_back(i, v.raw); });
    ASSERT_TRUE(PollUntil(w, [&] { return AllRead(w); }));
    std::set<size_t> called;
    for (const auto& c : calls) called.insert(c.first);
    ASSERT_EQ(called.size(), 40u);   // each at least once ("not yet read", then read)

    // A quiet round: one read of the nodes, one of the values, no call.
    calls.clear();
    const uint64_t before = w.stats().lockedReads;
    EXPECT_TRUE(w.Poll().empty());
    EXPECT_EQ(w.stats().lockedReads - before, 2u);
    EXPECT_TRUE(calls.empty());

    // A value written by another client comes back as one change of that register.
    std::string err;
    ASSERT_TRUE(cl.Write(regs[7], 901, {0x34, 0x12}, 5s, err)) << err;
    ASSERT_TRUE(PollUntil(w, [&] { return !calls.empty(); }));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, 7u);
    EXPECT_EQ(calls[0].second, (std::vector<uint8_t>{0x34, 0x12}));
    EXPECT_EQ(w.at(7).raw, cl.ReadValue(*cl.ReadNode(w.at(7).node)));
}

// zul killed and started again, once with polls while it is away (the values
// turn stale) and once with none in between (the FIFO's reader changed
// without the Watch seeing it gone): either way the log-ons are renewed, once.
TEST_F(WatchTest, RestartedZulGetsTheLogOnsAgain) {
    for (const bool pollWhileDown : {true, false}) {
        SCOPED_TRACE(pollWhileDown ? "polled while down" : "restarted between two polls");
        Watch w(dir());
        w.Add(Reg("1:3:word:0"));
        w.Add(Reg("1:2:word:300"));
        ASSERT_TRUE(PollUntil(w, [&] { return AllRead(w); }));
        const uint64_t renewals = w.stats().renewals;
        zul.Stop();
        if (pollWhileDown) {
            ASSERT_TRUE(PollUntil(w, [&] { return !w.zulUp(); }));
            w.Poll();
            EXPECT_TRUE(w.at(0).stale);
            EXPECT_FALSE(w.lastError().empty());
        }
        std::string err;
        ASSERT_TRUE(zul.Start(Project(), err)) << err;
        // Fresh again, and following the PLC: the new zul has the log-on.
        ASSERT_TRUE(PollUntil(w, [&] {
            return w.stats().renewals > renewals && AllRead(w) && LogOns(w.at(0).reg) == 1 && LogOns(w.at(1).reg) == 1;
        }));
        const auto was = w.at(0).raw;
        ASSERT_TRUE(PollUntil(w, [&] { return w.at(0).raw != was && !w.at(0).stale; }));
        EXPECT_TRUE(w.zulUp());
    }
}

TEST_F(WatchTest, RegisterAddedLaterIsLoggedOnByTheNextPoll) {
    Watch w(dir());
    w.Add(Reg("1:3:word:0"));
    ASSERT_TRUE(PollUntil(w, [&] { return AllRead(w); }));
    const RegRequest later = Reg("1:2:word:320");
    EXPECT_EQ(w.Add(later), 1u);
    ASSERT_TRUE(PollUntil(w, [&] { return AllRead(w) && LogCount(later) == 1; }));
    EXPECT_NE(w.at(1).fileno, 0);
    EXPECT_NE(w.at(1).fileno, w.at(0).fileno);
}

TEST(WatchWithoutZul, PollSaysWhyAndHasNoValues) {
    Watch w("/nonexistent-zul-dir");
    w.Add(RegRequest{});
    EXPECT_TRUE(w.Poll().empty());
    EXPECT_FALSE(w.zulUp());
    EXPECT_NE(w.lastError().find("guififo"), std::string::npos) << w.lastError();
    EXPECT_FALSE(w.at(0).have);
    EXPECT_EQ(w.at(0).fileno, 0);
}

}  // namespace
}  // namespace zulctl
