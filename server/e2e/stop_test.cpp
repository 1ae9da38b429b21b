// End-to-end: a real zul stopped by a signal while clients keep it busy. The
// files it leaves are whole and consistent, the FIFOs stay, and the next zul
// on the same folders serves at once.
#include "zulclient.h"
#include "zulharness.h"

#include <zul/results.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zulctl::Client;
using zulctl::Eventually;

constexpr uint16_t kWords = 2, kLive = 3;   // simulated areas

const char* const kRegisters = R"(
[[register]]
portNo = 1
plcno = 1
widthCode = 0x22
regid = 3
addr = 0
width = 8
)";

RegRequest Reg(uint16_t regid, uint32_t addr, uint16_t width) {
    RegRequest r{};
    r.portNo = 1;
    r.plcno = 1;
    r.regid = regid;
    r.widthCode = 0x22;
    r.addr = addr;
    r.width = width;
    return r;
}

// One client as fast as zul takes it: log-ons of new registers (new org nodes,
// map and index records), one-shot writes and reads. Ends when zul no longer
// reads its FIFO, when told to, or after `limit` messages.
class Load {
public:
    explicit Load(const fs::path& dataDir) : client_(dataDir.string()) {
        thread_ = std::thread([this] { Run(); });
    }
    ~Load() { Finish(); }
    void Finish() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int sent() const { return sent_; }

private:
    void Run() {
        std::string err;
        for (uint16_t n = 0; !done_ && n < 3000; ++n) {
            const RegRequest r = Reg(kWords, 1000u + 8u * n, 2);
            const uint8_t cmd = n % 3 == 0 ? zul::kCmdLogOn : n % 3 == 1 ? zul::kCmdWrite : zul::kCmdRead;
            const std::vector<uint8_t> values = cmd == zul::kCmdWrite ? std::vector<uint8_t>{uint8_t(n), 1, 2, 3}
                                                                      : std::vector<uint8_t>{};
            if (!client_.Send(zulctl::RequestMessage(r, cmd, uint16_t(100 + n % 500)), values, err)) return;
            ++sent_;
            std::this_thread::sleep_for(2ms);
        }
    }

    Client client_;
    std::atomic<bool> done_{false};
    std::atomic<int> sent_{0};
    std::thread thread_;
};

uintmax_t SizeOr0(const fs::path& p) {
    std::error_code ec;
    const uintmax_t n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

// The org chain agrees with its header both ways, every node's value slot is
// inside the data file, and every node is found through its group's map.
void ExpectConsistentLists(const Client& c) {
    zul::OrgHeader h{};
    ASSERT_TRUE(zulctl::ReadLocked(c.files().org, 0, &h, sizeof h));
    const auto nodes = c.ListNodes();
    ASSERT_EQ(nodes.size(), h.nodeCount);
    ASSERT_FALSE(nodes.empty());
    EXPECT_EQ(nodes.front().second.prevNode, 0u);
    EXPECT_EQ(nodes.back().first, h.lastNode);
    const uintmax_t dataBytes = SizeOr0(c.files().data);
    for (size_t i = 0; i < nodes.size(); ++i) {
        const auto& [at, n] = nodes[i];
        if (i > 0) {
            EXPECT_EQ(n.prevNode, nodes[i - 1].first);
        }
        EXPECT_LE(n.dataOffset + 2u * n.request.width, dataBytes) << "node at " << at;
        EXPECT_EQ(c.FindNodeOffset(n.request), at) << "node at " << at;
    }
}

class ZulStop : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(zul.Start(zulctl::PortDescription(5, kRegisters), error)) << error;
    }
    void TearDown() override {
        if (HasFailure()) std::fprintf(stderr, "---- zul output (end)\n%s\n", zul.LogTail().c_str());
    }
    static bool EndedCleanly(const std::optional<int>& status) {
        return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    }
    static bool IsFifo(const fs::path& p) {
        struct stat st{};
        return ::stat(p.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
    }

    zulctl::ZulHarness zul{ZUL_BIN_DIR, ZUL_LIB_DIR};
};

TEST_F(ZulStop, TermUnderClientLoadLeavesWholeFilesAndTheFifos) {
    const fs::path dir = zul.dataDir();
    Client client(dir.string());
    {
        Load load(dir);
        ASSERT_TRUE(Eventually([&] { return load.sent() >= 150; }, 60s));
        const auto status = zul.Signal(SIGTERM, 30s);
        load.Finish();
        ASSERT_TRUE(EndedCleanly(status)) << (status ? *status : -1);
    }
    EXPECT_NE(zul.LogTail().find("*ZUL*stopped"), std::string::npos);
    std::ifstream stats(zul.root() / "stats");
    const std::string counters((std::istreambuf_iterator<char>(stats)), {});
    EXPECT_NE(counters.find("destroys=1"), std::string::npos) << counters;

    EXPECT_TRUE(IsFifo(dir / "guififo"));
    EXPECT_TRUE(IsFifo(dir / "lnkfifo"));
    ExpectConsistentLists(client);
    // A reply is the 40-byte entry, plus the values of a read; a queued write
    // keeps its 4 value bytes.
    int replies = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename();
        if (name.rfind("rtData", 0) == 0) {
            EXPECT_EQ(e.file_size(), 4u) << name;
        } else if (std::all_of(name.begin(), name.end(), ::isdigit)) {
            auto reply = client.WaitReply(uint16_t(std::stoi(name)), 0ms);
            ASSERT_TRUE(reply) << name;
            const bool read = (reply->entry.kind & 0x0F) == zul::kCmdRead && reply->entry.result == 1;
            EXPECT_EQ(e.file_size(), read ? 44u : 40u) << name;
            ++replies;
        }
    }
    EXPECT_GT(replies, 0);

    // The next zul takes the same folders and FIFOs and serves at once.
    std::string error;
    ASSERT_TRUE(zul.Start(zulctl::PortDescription(5, kRegisters), error)) << error;
    auto r = client.Read(Reg(kLive, 0, 2), 7, 30s, error);
    ASSERT_TRUE(r) << error;
    EXPECT_EQ(r->entry.result, 1);
}

TEST_F(ZulStop, LogOnsOfTheLastMomentsAreStoredAtTheStop) {
    // The log-ons file is replaced at most every so often while zul runs; a
    // stop stores what changed since.
    const fs::path dir = zul.dataDir();
    Client client(dir.string());
    std::string err;
    const RegRequest first = Reg(kLive, 0, 8);
    ASSERT_TRUE(client.LogOn(first, 1, client.FindNodeOffset(first), err)) << err;
    ASSERT_TRUE(Eventually([&] { return SizeOr0(dir / "logons") == sizeof(zul::FastEntry); }, 30s));
    const RegRequest second = Reg(kWords, 40, 2);   // a new register: node, then fast entry
    ASSERT_TRUE(client.LogOn(second, 2, 0, err)) << err;
    ASSERT_TRUE(Eventually([&] { return client.FindNodeOffset(second) != 0; }, 30s));
    ASSERT_TRUE(EndedCleanly(zul.Signal(SIGTERM, 30s)));
    EXPECT_EQ(SizeOr0(dir / "logons"), 2 * sizeof(zul::FastEntry));
}

TEST_F(ZulStop, EveryLogOnSentBeforeTheStopIsStored) {
    // Sent in one go just before the signal: the service threads still hold
    // some in their hands or in the FIFO when the stop comes.
    const fs::path dir = zul.dataDir();
    Client client(dir.string());
    constexpr int kLogOns = 40;
    std::vector<uint8_t> batch;
    for (int n = 0; n < kLogOns; ++n) {
        std::array<uint8_t, zul::kFifoHeaderBytes> m{};
        const auto logOn = zulctl::RequestMessage(Reg(kWords, 3000u + 4u * n, 2), zul::kCmdLogOn, uint16_t(500 + n));
        ASSERT_EQ(zul::EncodeFifoRequest(logOn, {}, m), m.size());
        batch.insert(batch.end(), m.begin(), m.end());
    }
    {
        // One write, as one client's batch.
        const int fd = ::open(client.files().guiFifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::write(fd, batch.data(), batch.size()), ssize_t(batch.size()));
        ::close(fd);
    }
    ASSERT_TRUE(EndedCleanly(zul.Signal(SIGTERM, 30s)));
    EXPECT_EQ(SizeOr0(dir / "logons"), kLogOns * sizeof(zul::FastEntry));
    ExpectConsistentLists(client);
}

TEST_F(ZulStop, LogOnsSentWhileItStopsAreStoredOrRefusedAtOnce) {
    // zul lingers between its last read of each FIFO and the end, as a busy
    // machine may: a client writing then must be told that nobody reads
    // (its message not sent), never have its message dropped unread.
    zul.Stop();
    zul.SetEnv("ZUL_PAUSE_AT", "fifo.taken:300");
    std::string error;
    ASSERT_TRUE(zul.Start(zulctl::PortDescription(5, kRegisters), error)) << error;
    const fs::path dir = zul.dataDir();
    Client client(dir.string());
    std::atomic<bool> done{false};
    std::vector<uint32_t> sent;   // addresses whose log-on reached the FIFO
    std::thread sender([&] {
        std::string err;
        for (uint32_t n = 0; n < 1500 && !done; ++n) {
            const uint32_t addr = 4000u + 4u * n;
            if (client.LogOn(Reg(kWords, addr, 2), uint16_t(2000 + n), 0, err)) sent.push_back(addr);
            std::this_thread::sleep_for(1ms);
        }
    });
    std::this_thread::sleep_for(100ms);
    const auto status = zul.Signal(SIGTERM, 30s);
    done = true;
    sender.join();
    ASSERT_TRUE(EndedCleanly(status));
    std::set<uint32_t> stored;
    std::ifstream logons(dir / "logons", std::ios::binary);
    for (zul::FastEntry e; logons.read(reinterpret_cast<char*>(&e), sizeof e);) stored.insert(e.request.addr);
    ASSERT_FALSE(sent.empty());
    std::vector<uint32_t> lost;
    for (uint32_t addr : sent)
        if (!stored.count(addr)) lost.push_back(addr);
    EXPECT_TRUE(lost.empty()) << lost.size() << " of " << sent.size() << " log-ons sent and not stored, the first at "
                              << (lost.empty() ? 0 : lost.front());
    ExpectConsistentLists(client);
}

TEST_F(ZulStop, OneShotRequestsQueuedAtTheStopAreAllAnswered) {
    const fs::path dir = zul.dataDir();
    Client client(dir.string());
    zul.Control("slow=300");   // the device keeps the queue from draining
    std::string err;
    constexpr uint16_t kRequests = 12;
    for (uint16_t n = 0; n < kRequests; ++n) {
        std::filesystem::remove(client.files().Reply(uint16_t(600 + n)));
        const uint8_t cmd = n % 2 ? zul::kCmdWrite : zul::kCmdRead;
        const std::vector<uint8_t> values = n % 2 ? std::vector<uint8_t>{uint8_t(n), 0} : std::vector<uint8_t>{};
        const auto request = zulctl::RequestMessage(Reg(kWords, 50u + n, 1), cmd, uint16_t(600 + n));
        ASSERT_TRUE(client.Send(request, values, err)) << err;
    }
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(EndedCleanly(zul.Signal(SIGTERM, 30s)));
    int stopped = 0;
    for (uint16_t n = 0; n < kRequests; ++n) {
        const auto reply = client.WaitReply(uint16_t(600 + n), 0ms);
        ASSERT_TRUE(reply) << "request " << n << " got no answer";
        EXPECT_TRUE(reply->entry.result == 1 || reply->entry.result == zul::kResStopping) << int(reply->entry.result);
        stopped += reply->entry.result == zul::kResStopping;
        EXPECT_FALSE(fs::exists(dir / ("rtData" + std::to_string(600 + n))));
    }
    EXPECT_GT(stopped, 0);
}

TEST_F(ZulStop, IntAndHupStopItToo) {
    for (int sig : {SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        if (sig != SIGINT) {
            std::string error;
            ASSERT_TRUE(zul.Start(zulctl::PortDescription(5, kRegisters), error)) << error;
        }
        EXPECT_TRUE(EndedCleanly(zul.Signal(sig, 30s)));
    }
}

TEST_F(ZulStop, SecondSignalEndsAtOnceWhileTheDeviceHangs) {
    Client client(zul.dataDir().string());
    zul.Control("slow=20000");   // the next command keeps the main loop 20 s
    std::string err;
    ASSERT_TRUE(client.Send(zulctl::RequestMessage(Reg(kWords, 10, 1), zul::kCmdRead, 9), {}, err)) << err;
    std::this_thread::sleep_for(500ms);   // the read is on its way to the device
    EXPECT_FALSE(zul.Signal(SIGTERM, 500ms)) << "the first signal waits for the command";
    const auto status = zul.Signal(SIGTERM, 5s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
}

}  // namespace
