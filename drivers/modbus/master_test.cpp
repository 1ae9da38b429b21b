// The master against devices that lie, drip or hang (testing/hostile.py):
// unit 1 answers well, unit 2 misbehaves. Whatever unit 2 does, unit 1's
// values stay right and fresh, every read ends within the response time-out,
// and no value that is not the device's own answer is ever marked done.
#include "testing/peers.h"
#include "testing/plugin.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace mbtest;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kHolding = 4;
constexpr uint16_t kTimeoutMs = 300;
// What a busy machine may add to the time-out before the plug-in returns.
constexpr auto kSlack = 200ms;

struct Hostile {
    const char* mode;
    bool answered;       // unit 2's own answer comes at last among the stray bytes
    bool discards;       // the plug-in counts dropped frames
    bool healthy = true; // unit 1 is answered well (not when the whole device is hostile)
};

void PrintTo(const Hostile& h, std::ostream* os) { *os << h.mode; }

std::string Name(const ::testing::TestParamInfo<Hostile>& i) {
    std::string n = i.param.mode;
    for (char& c : n)
        if (c == '-') c = '_';
    return n;
}

uint64_t Discarded(const std::string& stats) {
    const auto at = stats.find("discarded=");
    return at == std::string::npos ? 0 : std::stoull(stats.substr(at + 10));
}

// Reads unit 2 (address 20) and unit 1 (address 10) in turn, as a port's
// polling pass would, for about a second.
struct Tally {
    int unit2Done = 0;
};

Tally PollBoth(Plugin& plc, bool healthy) {
    Tally t;
    std::vector<uint8_t> got;
    auto lastGood = Clock::now();
    const auto until = Clock::now() + 1000ms;
    while (Clock::now() < until) {
        auto t0 = Clock::now();
        const int32_t rc2 = plc.Read(Request(2, kHolding, 0x22, 20, 1), got);
        EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(kTimeoutMs) + kSlack) << "unit 2, result " << rc2;
        if (rc2 == 0) {
            EXPECT_EQ(got, Words({20})) << "a value unit 2 never held was marked done";
            ++t.unit2Done;
        }
        t0 = Clock::now();
        const int32_t rc1 = plc.Read(Request(1, kHolding, 0x22, 10, 1), got);
        EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(kTimeoutMs) + kSlack) << "unit 1";
        if (healthy) {
            EXPECT_EQ(rc1, 0) << "the healthy unit was not served";
        }
        if (rc1 == 0) {
            EXPECT_EQ(got, Words({10})) << "unit 1 was answered with another's value";
            // Fresh: never older than one time-out of unit 2 plus two rounds.
            EXPECT_LT(Clock::now() - lastGood, std::chrono::milliseconds(kTimeoutMs) + 2 * kSlack);
            lastGood = Clock::now();
        }
        std::this_thread::sleep_for(20ms);
    }
    return t;
}

class HostileTcp : public ::testing::TestWithParam<Hostile> {
protected:
    void SetUp() override { setenv("ZUL_MODBUS_STATS", (dir.path() / "modbus").c_str(), 1); }
    void TearDown() override { unsetenv("ZUL_MODBUS_STATS"); }
    TempDir dir;
};

TEST_P(HostileTcp, HealthyUnitStaysFreshAndNoStrayValueIsTaken) {
    const Hostile& h = GetParam();
    const int port = FreeTcpPort();
    HostileDevice device(dir.path());
    ASSERT_TRUE(device.StartTcp(port, h.mode)) << device.Log();
    Plugin plc(TcpComInfo({.tcpPort = uint16_t(port), .responseTimeoutMs = kTimeoutMs}));
    ASSERT_TRUE(plc.ok());
    const Tally t = PollBoth(plc, h.healthy);
    if (h.answered)
        EXPECT_GT(t.unit2Done, 0);
    else
        EXPECT_EQ(t.unit2Done, 0);
    const std::string stats = ReadText(dir.path() / "modbus");
    if (h.discards) {
        EXPECT_GT(Discarded(stats), 0u) << stats;
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, HostileTcp,
                         ::testing::Values(Hostile{"drip", false, false}, Hostile{"wrong-unit", false, true},
                                           Hostile{"extra", true, true}, Hostile{"len0", false, true},
                                           Hostile{"len65535", false, true}, Hostile{"longer", false, true},
                                           Hostile{"proto1", false, true}, Hostile{"reset", false, false},
                                           Hostile{"flood", true, true}, Hostile{"chatter", true, true},
                                           Hostile{"blast", false, true, false}),
                         Name);

// RTU on a socat pty pair: the device drips, or another unit answers.
class HostileRtu : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileRtu, OnlyTheAskedUnitsWholeReplyInTimeIsTaken) {
    const Hostile& h = GetParam();
    TempDir dir;
    PtyPair line(dir.path());
    ASSERT_TRUE(line.Start());
    HostileDevice device(dir.path());
    ASSERT_TRUE(device.StartRtu(line.a.string(), h.mode)) << device.Log();
    setenv("ZUL_MODBUS_DEVICE_7", line.b.c_str(), 1);
    setenv("ZUL_MODBUS_STATS", (dir.path() / "modbus").c_str(), 1);
    Plugin plc(RtuComInfo({.responseTimeoutMs = kTimeoutMs}, 7));
    unsetenv("ZUL_MODBUS_DEVICE_7");
    unsetenv("ZUL_MODBUS_STATS");
    ASSERT_TRUE(plc.ok());
    std::vector<uint8_t> got;
    ASSERT_EQ(plc.Read(Request(1, kHolding, 0x22, 10, 1), got), 0);
    const auto t0 = Clock::now();
    const int32_t rc = plc.Read(Request(2, kHolding, 0x22, 20, 2), got);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(kTimeoutMs) + kSlack);
    if (h.answered) {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(got, Words({20, 21}));
    } else {
        EXPECT_EQ(rc, 2);
    }
    // Once the line is quiet again the healthy unit reads right.
    EXPECT_TRUE(Eventually([&] { return plc.Read(Request(1, kHolding, 0x22, 10, 1), got) == 0; }, 3s));
    EXPECT_EQ(got, Words({10}));
    if (h.discards) {
        // The counters are written at most every 0.5 s.
        EXPECT_TRUE(Eventually([&] {
            plc.Read(Request(1, kHolding, 0x22, 10, 1), got);
            return Discarded(ReadText(dir.path() / "modbus")) > 0;
        }, 2s)) << ReadText(dir.path() / "modbus");
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, HostileRtu,
                         ::testing::Values(Hostile{"drip", false, false}, Hostile{"other", false, true},
                                           Hostile{"other-then-own", true, true}),
                         Name);

}  // namespace
