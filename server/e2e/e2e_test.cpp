// End-to-end: the real zul process on a project built by zulproj, with the
// simulated PLC plug-in, driven only through its FIFOs and files with the
// client library, as the panel's screen program drives it.
#include "zulclient.h"
#include "zulharness.h"
#include "emulator_testutil.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zulctl::Client;
using zulctl::Eventually;

constexpr uint16_t kWords = 2, kLive = 3, kLiveBits = 4;   // simulated areas

const char* const kRegisters = R"(
[[register]]
portNo = 1
plcno = 1
widthCode = 0x22
regid = 3
addr = 0
width = 8

[[register]]
portNo = 1
plcno = 1
widthCode = 0x22
regid = 2
addr = 100
width = 4

[[register]]
portNo = 1
plcno = 1
widthCode = 0
regid = 4
addr = 0
width = 2
)";

class ZulProcess : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(zul.Start(zulctl::PortDescription(5, kRegisters), error)) << error;
        root = zul.root();
        client = std::make_unique<Client>(zul.dataDir().string());
    }

    void TearDown() override {
        if (HasFailure()) std::fprintf(stderr, "---- zul output (end)\n%s\n", zul.LogTail().c_str());
    }

    bool Alive() { return zul.Alive(); }
    void Control(const std::string& words) { zul.Control(words); }

    static RegRequest Reg(uint16_t regid, uint8_t widthCode, uint32_t addr, uint16_t width, uint8_t pri = 0) {
        RegRequest r{};
        r.reqFlags = uint32_t(pri) << ZUL_REQ_PRI_SHIFT;
        r.portNo = 1;
        r.plcno = 1;
        r.regid = regid;
        r.widthCode = widthCode;
        r.addr = addr;
        r.width = width;
        return r;
    }

    std::optional<std::vector<uint8_t>> Value(const RegRequest& r) {
        uint32_t at = client->FindNodeOffset(r);
        auto node = at ? client->ReadNode(at) : std::nullopt;
        if (!node || node->nodeStatus != 1) return std::nullopt;
        return client->ReadValue(*node);
    }

    static uint16_t Word(const std::vector<uint8_t>& v, size_t i) { return uint16_t(v[2 * i] | v[2 * i + 1] << 8); }

    zulctl::ZulHarness zul{ZUL_BIN_DIR, ZUL_LIB_DIR};
    fs::path root;
    std::unique_ptr<Client> client;
    std::string err;
};

TEST_F(ZulProcess, OrganisationSweepFillsTheDataFile) {
    ASSERT_TRUE(Eventually([&] {
        auto nodes = client->ListNodes();
        return nodes.size() == 3 && std::all_of(nodes.begin(), nodes.end(), [](auto& n) { return n.second.nodeStatus == 1; });
    }));
    auto bits = Value(Reg(kLiveBits, 0x00, 0, 2));
    ASSERT_TRUE(bits);
    EXPECT_EQ((*bits)[1], 1);                       // live bit 1 is always 1
    auto live = Value(Reg(kLive, 0x22, 0, 8));
    ASSERT_TRUE(live);
    EXPECT_EQ(Word(*live, 3), 9600);                // the PLC address the driver was made with
}

TEST_F(ZulProcess, LoggedOnRegisterFollowsThePlc) {
    const RegRequest counter = Reg(kLive, 0x22, 0, 1, 1);
    ASSERT_TRUE(client->LogOn(counter, 11, 0, err)) << err;   // unknown register: through the org list
    std::optional<std::vector<uint8_t>> first;
    ASSERT_TRUE(Eventually([&] { return bool(first = Value(counter)); }));
    ASSERT_TRUE(Eventually([&] {
        auto now = Value(counter);
        return now && Word(*now, 0) != Word(*first, 0);
    }));
    const uint32_t offset = client->FindNodeOffset(counter);
    EXPECT_EQ(client->ReadNode(offset)->logCount, 1);
    ASSERT_TRUE(client->LogOff(counter, 11, 0, err)) << err;
    ASSERT_TRUE(Eventually([&] { return client->ReadNode(offset)->logCount == 0; }));
}

TEST_F(ZulProcess, OneShotRequestsGetTheirReplyFiles) {
    const RegRequest d = Reg(kWords, 0x22, 300, 2);
    auto w = client->Write(d, 21, {0x34, 0x12, 0xCE, 0xFF}, 20s, err);
    ASSERT_TRUE(w) << err;
    EXPECT_EQ(w->entry.result, 1);
    EXPECT_EQ(fs::file_size(client->files().Reply(21)), 40u);

    auto r = client->Read(d, 22, 20s, err);
    ASSERT_TRUE(r) << err;
    EXPECT_EQ(r->entry.result, 1);
    EXPECT_EQ(r->values, (std::vector<uint8_t>{0x34, 0x12, 0xCE, 0xFF}));

    zulctl::ChangeOp add;
    add.code = 1;       // add 10, limits 0..5000, signed
    add.mode = 1;
    add.width = 2;
    add.operand = {10, 0};
    add.lower = {0, 0};
    add.upper = {0x88, 0x13};
    auto rmw = client->ReadChangeWrite(Reg(kWords, 0x22, 300, 1), 23, add, 20s, err);
    ASSERT_TRUE(rmw) << err;
    EXPECT_EQ(rmw->entry.result, 1);
    EXPECT_EQ(fs::file_size(client->files().Reply(23)), 42u);
    r = client->Read(Reg(kWords, 0x22, 300, 1), 24, 20s, err);
    ASSERT_TRUE(r) << err;
    EXPECT_EQ(Word(r->values, 0), 0x1234 + 10);
}

TEST_F(ZulProcess, DeviceTimeoutRaisesTheFlagAndTheAdmissionLimitAndRecoveryClearsThem) {
    const fs::path flag = root / "v/com_1/timeout";
    Control("timeout");
    ASSERT_TRUE(client->LogOn(Reg(kLive, 0x22, 0, 8, 1), 31, client->FindNodeOffset(Reg(kLive, 0x22, 0, 8)), err)) << err;
    ASSERT_TRUE(Eventually([&] { return fs::exists(flag); }));

    // The device now hangs for a while on every command: nothing queued is
    // answered meanwhile, so the admission limit alone decides.
    Control("timeout slow=2000");
    for (uint16_t i = 0; i < 6; ++i)
        ASSERT_TRUE(client->Send([&] {
            zul::FifoRequest h{};
            h.request = Reg(kWords, 0x22, 1000u + 100u * i, 1);
            h.cmd = zul::kCmdRead;
            h.FILENO = uint16_t(40 + i);
            return h;
        }(), {}, err)) << err;
    // Refused requests are answered at once; the three admitted ones wait
    // for the hanging device (three sends of 2 s each), so the refusals are
    // seen while they are still unanswered.
    int refused = 0, unanswered = 0;
    ASSERT_TRUE(Eventually([&] {
        refused = unanswered = 0;
        for (uint16_t i = 0; i < 6; ++i) {
            auto rep = client->WaitReply(uint16_t(40 + i), 0ms);
            if (!rep) ++unanswered;
            else if (rep->entry.result == 2) ++refused;
        }
        return refused >= 3;
    }));
    EXPECT_EQ(refused, 3);
    EXPECT_GE(unanswered, 2);

    Control("");
    ASSERT_TRUE(Eventually([&] { return !fs::exists(flag); }, 60s));
    auto r = client->Read(Reg(kWords, 0x22, 100, 1), 50, 30s, err);
    ASSERT_TRUE(r) << err;
    EXPECT_EQ(r->entry.result, 1);
}

TEST_F(ZulProcess, DamagedFifoInputIsSurvivedAndLaterRequestsAreServed) {
    for (const char* fifo : {"guififo", "lnkfifo"}) {
        const std::string path = (root / "v/com_1" / fifo).string();
        for (const std::string& junk : {std::string("\x00\xfe\x00\x00garbage", 11), std::string("\xfd\x01\x02", 3),
                                        std::string(200, '\xfe'), std::string("\xfe\x22\x00", 3)}) {
            int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
            ASSERT_GE(fd, 0) << path;
            ASSERT_EQ(write(fd, junk.data(), junk.size()), ssize_t(junk.size()));
            close(fd);   // a client that goes away
        }
    }
    for (auto fifo : {Client::Fifo::gui, Client::Fifo::lnk}) {
        Client c((root / "v/com_1").string(), fifo);
        auto r = c.Read(Reg(kLiveBits, 0x00, 0, 2), fifo == Client::Fifo::gui ? 61 : 62, 30s, err);
        ASSERT_TRUE(r) << err;
        EXPECT_EQ(r->entry.result, 1);
        EXPECT_EQ(r->values[1], 1);
    }
    EXPECT_TRUE(Alive());
}

TEST_F(ZulProcess, ReloadGivesTheDriverItsNewAddress) {
    ASSERT_TRUE(client->SendReload(0x0A000005, err)) << err;
    ASSERT_TRUE(Eventually([&] {
        auto r = client->Read(Reg(kLive, 0x22, 3, 2), 71, 20s, err);
        return r && r->entry.result == 1 && Word(r->values, 0) == 0x0005 && Word(r->values, 1) == 0x0A00;
    }));
}

}  // namespace

namespace {

// Runs zulctl with `args`; its standard output and exit status.
std::pair<std::string, int> Zulctl(const fs::path& dataDir, const std::string& args) {
    const std::string cmd = zul::testing::EmulatorPrefix() + ZUL_BIN_DIR + "/zulctl -d " + dataDir.string() + " " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    const int status = p ? pclose(p) : -1;
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST_F(ZulProcess, ZulctlCommandLine) {
    const fs::path dir = zul.dataDir();
    EXPECT_EQ(Zulctl(dir, "write 1:2:word:500:2 1234 -42"), std::make_pair(std::string("result 1 (done)\n"), 0));
    EXPECT_EQ(Zulctl(dir, "read 1:2:word:500:2"), std::make_pair(std::string("result 1 (done): 1234 -42\n"), 0));
    EXPECT_EQ(Zulctl(dir, "-f hex read 1:2:word:500:2"), std::make_pair(std::string("result 1 (done): 0x04d2 0xffd6\n"), 0));
    EXPECT_EQ(Zulctl(dir, "-f unsigned read 1:2:word:501:1"), std::make_pair(std::string("result 1 (done): 65494\n"), 0));
    EXPECT_EQ(Zulctl(dir, "rmw 1:2:word:500:1 add 10 0 1240").second, 0);
    EXPECT_EQ(Zulctl(dir, "read 1:2:word:500:1").first, "result 1 (done): 1240\n");
    auto [list, listStatus] = Zulctl(dir, "list");
    EXPECT_EQ(listStatus, 0);
    EXPECT_NE(list.find("1:4:bit:0:2"), std::string::npos) << list;
    auto [watch, watchStatus] = Zulctl(dir, "--count 2 --interval 50 watch 1:3:word:0:1");
    EXPECT_EQ(watchStatus, 0);
    EXPECT_NE(watch.find("1:3:word:0:1  = "), std::string::npos) << watch;
    EXPECT_NE(Zulctl(dir, "status").first.find("time-out flag     clear"), std::string::npos);
    // Bad input: a clear message and a failure status, nothing sent.
    for (const char* bad : {"read 1:2:half:1", "write 1:2:word:1:2 1", "write 1:2:word:1:1 70000", "frobnicate", "rmw 1:2:word:1:1 mul 2"}) {
        auto [out, status] = Zulctl(dir, bad);
        EXPECT_NE(status, 0) << bad;
        EXPECT_NE(out.find("zulctl: "), std::string::npos) << bad << ": " << out;
    }
}

}  // namespace
