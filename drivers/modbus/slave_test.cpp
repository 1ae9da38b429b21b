// The slave on TCP against masters that misbehave: silent connections, a
// master that sends its request a byte at a time, half headers. A good
// master is served within its time-out whatever the others do. The plug-in
// runs its "Loop" on a thread of the test, as zul's service loop would.
#include "testing/peers.h"
#include "testing/plugin.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <functional>
#include <thread>

namespace {

using namespace mbtest;
using Clock = std::chrono::steady_clock;

// The panel's LW: word n holds 1000 + n. Only the Loop thread calls these.
int32_t ReadLocal(const char*, uint32_t addr, uint32_t count, void* buf, uint32_t) {
    auto* words = static_cast<uint16_t*>(buf);
    for (uint32_t i = 0; i < count; ++i) words[i] = uint16_t(1000 + addr + i);
    return ZUL_LOCAL_DONE;
}
int32_t WriteLocal(const char*, uint32_t, uint32_t, void*, uint32_t) { return ZUL_LOCAL_DONE; }

// A raw connection of a hostile master.
class RawConnection {
public:
    explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawConnection() { ::close(fd_); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    bool connected() const { return connected_; }
    // What has arrived so far, without waiting.
    std::vector<uint8_t> Received() {
        std::vector<uint8_t> all;
        uint8_t b[256];
        for (ssize_t n; (n = ::recv(fd_, b, sizeof b, MSG_DONTWAIT)) > 0;) all.insert(all.end(), b, b + n);
        return all;
    }
    bool Send(const std::vector<uint8_t>& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    // True when the slave closed the connection within `limit`.
    bool ClosedWithin(std::chrono::milliseconds limit) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, int(limit.count())) <= 0) return false;
        uint8_t b[64];
        return ::recv(fd_, b, sizeof b, MSG_DONTWAIT) <= 0;
    }

private:
    int fd_;
    bool connected_ = false;
};

// The plug-in in slave mode on 127.0.0.1, looping until destroyed.
class ServedSlave {
public:
    explicit ServedSlave(uint16_t idleTimeoutS = 0) : port_(FreeTcpPort()) {
        ComInfo ci = TcpComInfo({.tcpPort = uint16_t(port_), .slaveWaitMs = 5, .idleTimeoutS = idleTimeoutS});
        ci.masterSlaveMode = 1;
        ci.slaveNo = 1;
        plugin_ = std::make_unique<Plugin>(ci);
        thread_ = std::thread([this] {
            UserOper ops{ReadLocal, WriteLocal, nullptr};
            while (!stop_) plugin_->Loop(ops);
        });
        listening_ = Eventually([&] { return RawConnection(port_).connected(); }, 5s);
    }
    ~ServedSlave() {
        stop_ = true;
        thread_.join();
    }
    int port() const { return port_; }
    bool ok() const { return plugin_->ok() && listening_; }

private:
    int port_;
    std::unique_ptr<Plugin> plugin_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    bool listening_ = false;
};

// FC3 of one register at `addr` for unit 1.
std::vector<uint8_t> ReadRequest(uint16_t addr) {
    return {0, 1, 0, 0, 0, 6, 1, 3, uint8_t(addr >> 8), uint8_t(addr), 0, 1};
}

// A good master: `n` reads, each right and well within its 0.5 s time-out.
void GoodMasterIsServed(int port, int n = 5) {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
    ASSERT_NE(ctx, nullptr);
    modbus_set_response_timeout(ctx, 0, 500000);
    modbus_set_slave(ctx, 1);
    const auto t0 = Clock::now();
    ASSERT_EQ(modbus_connect(ctx), 0);
    int served = 0;
    for (int i = 0; i < n; ++i) {
        uint16_t v = 0;
        const auto r0 = Clock::now();
        if (modbus_read_registers(ctx, 10 + i, 1, &v) == 1 && v == 1010 + i) ++served;
        EXPECT_LT(Clock::now() - r0, 300ms) << "read " << i;
    }
    EXPECT_EQ(served, n);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(300 * n)) << "the good master waited";
    modbus_close(ctx);
    modbus_free(ctx);
}

struct Crowd {
    const char* name;
    // Sets up the hostile masters; they stay until the returned holder goes.
    std::function<std::shared_ptr<void>(int port)> start;
};

void PrintTo(const Crowd& c, std::ostream* os) { *os << c.name; }

std::shared_ptr<void> Silent(int port, int n) {
    auto all = std::make_shared<std::vector<std::unique_ptr<RawConnection>>>();
    for (int i = 0; i < n; ++i) all->push_back(std::make_unique<RawConnection>(port));
    std::this_thread::sleep_for(100ms);  // the slave has taken them all
    return all;
}

std::shared_ptr<void> HalfHeaders(int port, int n) {
    auto all = std::make_shared<std::vector<std::unique_ptr<RawConnection>>>();
    for (int i = 0; i < n; ++i) {
        all->push_back(std::make_unique<RawConnection>(port));
        all->back()->Send({0, 1, 0});
    }
    return all;
}

// A master that sends request after request and never reads a reply.
std::shared_ptr<void> Flood(int port) {
    auto conn = std::make_shared<RawConnection>(port);
    std::vector<uint8_t> many;
    for (int i = 0; i < 2000; ++i) {
        const std::vector<uint8_t> one = ReadRequest(uint16_t(i));
        many.insert(many.end(), one.begin(), one.end());
    }
    conn->Send(many);
    return conn;
}

// One byte every 90 ms, request after request, on its own thread.
std::shared_ptr<void> Trickle(int port) {
    struct Trickler {
        RawConnection conn;
        std::atomic<bool> stop{false};
        std::thread thread;
        explicit Trickler(int port) : conn(port) {
            thread = std::thread([this] {
                const auto until = Clock::now() + 20s;  // bounded even if the test forgets it
                while (!stop && Clock::now() < until)
                    for (uint8_t b : ReadRequest(3)) {
                        if (stop || !conn.Send({b})) return;
                        std::this_thread::sleep_for(90ms);
                    }
            });
        }
        ~Trickler() {
            stop = true;
            thread.join();
        }
    };
    auto t = std::make_shared<Trickler>(port);
    std::this_thread::sleep_for(200ms);  // a request is under way
    return t;
}

class HostileMasters : public ::testing::TestWithParam<Crowd> {};

TEST_P(HostileMasters, AGoodMasterIsServedInTime) {
    ServedSlave slave;
    ASSERT_TRUE(slave.ok());
    const auto crowd = GetParam().start(slave.port());
    GoodMasterIsServed(slave.port());
}

INSTANTIATE_TEST_SUITE_P(Peers, HostileMasters,
                         ::testing::Values(Crowd{"silent8", [](int p) { return Silent(p, 8); }},
                                           Crowd{"silent200", [](int p) { return Silent(p, 200); }},
                                           Crowd{"trickling", Trickle}, Crowd{"flooding", Flood},
                                           Crowd{"halfHeaders50", [](int p) { return HalfHeaders(p, 50); }}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(SlaveConnections, SilentOnesCloseAfterTheIdleTimeoutAndHalfRequestsAfterTheFrameDeadline) {
    ServedSlave slave(1);  // idle time-out 1 s
    ASSERT_TRUE(slave.ok());
    RawConnection silent(slave.port()), half(slave.port());
    ASSERT_TRUE(silent.connected() && half.connected());
    ASSERT_TRUE(half.Send({0, 1, 0, 0, 0}));
    EXPECT_FALSE(silent.ClosedWithin(700ms));
    EXPECT_TRUE(half.ClosedWithin(300ms));  // the frame deadline (0.5 s) is over
    EXPECT_TRUE(silent.ClosedWithin(1500ms));
    // Not Modbus TCP (protocol id 1): closed at once.
    RawConnection garbage(slave.port());
    std::vector<uint8_t> bad = ReadRequest(1);
    bad[3] = 1;
    ASSERT_TRUE(garbage.Send(bad));
    EXPECT_TRUE(garbage.ClosedWithin(300ms));
}

bool Readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
}

// zul waits on the descriptor "PollFd" names instead of sleeping: it must wake
// for a master connecting and for a request, stay quiet otherwise, and one
// "Loop" serves every request already waiting.
TEST(SlaveWakeUp, ThePollDescriptorWakesForMastersAndOneLoopServesAllThatWaits) {
    const int port = FreeTcpPort();
    ComInfo ci = TcpComInfo({.tcpPort = uint16_t(port), .slaveWaitMs = 5});
    EXPECT_EQ(Plugin(ci).CapsFlags() & PLCDRV_CAP_POLLFD, 0u) << "a master has nothing to wait on";
    ci.masterSlaveMode = 1;
    ci.slaveNo = 1;
    Plugin plugin(ci);
    ASSERT_TRUE(plugin.ok());
    EXPECT_EQ(plugin.CapsFlags() & (PLCDRV_CAP_SLAVE | PLCDRV_CAP_POLLFD), PLCDRV_CAP_SLAVE | PLCDRV_CAP_POLLFD);
    UserOper ops{ReadLocal, WriteLocal, nullptr};
    EXPECT_EQ(plugin.PollFd(), -1) << "nothing open before the first Loop";
    plugin.Loop(ops);
    const int fd = plugin.PollFd();
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(Readable(fd, 50)) << "nobody there";

    RawConnection a(port), b(port);
    ASSERT_TRUE(a.connected() && b.connected());
    EXPECT_TRUE(Readable(fd, 1000)) << "masters waiting to be accepted";
    plugin.Loop(ops);
    EXPECT_FALSE(Readable(fd, 50)) << "accepted, nothing sent";

    // Three requests in one go on one connection, one on the other.
    std::vector<uint8_t> three;
    for (uint16_t addr : {1, 2, 3}) {
        const auto q = ReadRequest(addr);
        three.insert(three.end(), q.begin(), q.end());
    }
    ASSERT_TRUE(a.Send(three) && b.Send(ReadRequest(9)));
    EXPECT_TRUE(Readable(fd, 1000)) << "requests waiting";
    plugin.Loop(ops);
    const auto answer = [](uint16_t addr) {
        const uint16_t v = uint16_t(1000 + addr);
        return std::vector<uint8_t>{0, 1, 0, 0, 0, 5, 1, 3, 2, uint8_t(v >> 8), uint8_t(v)};
    };
    std::vector<uint8_t> expected;
    for (uint16_t addr : {1, 2, 3}) {
        const auto r = answer(addr);
        expected.insert(expected.end(), r.begin(), r.end());
    }
    // Replies left for a second Loop would show up later than this.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(a.Received(), expected);
    EXPECT_EQ(b.Received(), answer(9));
    EXPECT_FALSE(Readable(fd, 50)) << "everything was served";
}

}  // namespace
