// End-to-end: the real zul process on a project built by zulproj, with the
// simulated PLC plug-in, driven only through its FIFOs and files with the
// client library, as the panel's screen program drives it.
#include "records_testutil.h"
#include "zulclient.h"
#include "zulharness.h"
#include "emulator_testutil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zul::testing::Req;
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

    std::optional<std::vector<uint8_t>> Value(const RegRequest& r) {
        uint32_t at = client->FindNodeOffset(r);
        auto node = at ? client->ReadNode(at) : std::nullopt;
        if (!node || node->nodeStatus != 1) return std::nullopt;
        return client->ReadValue(*node);
    }

    static uint16_t Word(const std::vector<uint8_t>& v, size_t i) { return uint16_t(v[2 * i] | v[2 * i + 1] << 8); }
    static size_t Count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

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
    auto bits = Value(Req({.plcno = 1, .regid = kLiveBits, .widthCode = 0x00, .addr = 0, .width = 2, .portNo = 1}));
    ASSERT_TRUE(bits);
    EXPECT_EQ((*bits)[1], 1);                       // live bit 1 is always 1
    auto live = Value(Req({.plcno = 1, .regid = kLive, .widthCode = 0x22, .addr = 0, .width = 8, .portNo = 1}));
    ASSERT_TRUE(live);
    EXPECT_EQ(Word(*live, 3), 9600);                // the PLC address the driver was made with
}

TEST_F(ZulProcess, LoggedOnRegisterFollowsThePlc) {
    const RegRequest counter =
        Req({.plcno = 1, .regid = kLive, .widthCode = 0x22, .addr = 0, .width = 1, .portNo = 1, .pri = 1});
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
    const RegRequest d = Req({.plcno = 1, .regid = kWords, .widthCode = 0x22, .addr = 300, .width = 2, .portNo = 1});
    auto w = client->Write(d, 21, {0x34, 0x12, 0xCE, 0xFF}, 20s, err);
    ASSERT_TRUE(w) << err;
    EXPECT_EQ(w->entry.result, 1);
    EXPECT_EQ(w->fileBytes, 40u);
    EXPECT_FALSE(fs::exists(client->files().Reply(21)));   // the client removes its reply once read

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
    auto rmw = client->ReadChangeWrite(
        Req({.plcno = 1, .regid = kWords, .widthCode = 0x22, .addr = 300, .width = 1, .portNo = 1}), 23, add, 20s, err);
    ASSERT_TRUE(rmw) << err;
    EXPECT_EQ(rmw->entry.result, 1);
    EXPECT_EQ(rmw->fileBytes, 42u);
    r = client->Read(Req({.plcno = 1, .regid = kWords, .widthCode = 0x22, .addr = 300, .width = 1, .portNo = 1}), 24,
                     20s, err);
    ASSERT_TRUE(r) << err;
    EXPECT_EQ(Word(r->values, 0), 0x1234 + 10);
}

TEST_F(ZulProcess, DeviceTimeoutRaisesTheFlagAndTheAdmissionLimitAndRecoveryClearsThem) {
    const fs::path flag = root / "v/com_1/timeout";
    Control("timeout");
    ASSERT_TRUE(client->LogOn(
        Req({.plcno = 1, .regid = kLive, .widthCode = 0x22, .addr = 0, .width = 8, .portNo = 1, .pri = 1}), 31,
        client->FindNodeOffset(
            Req({.plcno = 1, .regid = kLive, .widthCode = 0x22, .addr = 0, .width = 8, .portNo = 1})),
        err))
        << err;
    ASSERT_TRUE(Eventually([&] { return fs::exists(flag); }));

    // The device now hangs for a while on every command: nothing queued is
    // answered meanwhile, so the admission limit alone decides.
    Control("timeout slow=2000");
    for (uint16_t i = 0; i < 6; ++i)
        ASSERT_TRUE(client->Send([&] {
            zul::FifoRequest h{};
            h.request = Req(
                {.plcno = 1, .regid = kWords, .widthCode = 0x22, .addr = 1000u + 100u * i, .width = 1, .portNo = 1});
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
    auto r = client->Read(Req({.plcno = 1, .regid = kWords, .widthCode = 0x22, .addr = 100, .width = 1, .portNo = 1}),
                          50, 30s, err);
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
        auto r = c.Read(Req({.plcno = 1, .regid = kLiveBits, .widthCode = 0x00, .addr = 0, .width = 2, .portNo = 1}),
                        fifo == Client::Fifo::gui ? 61 : 62, 30s, err);
        ASSERT_TRUE(r) << err;
        EXPECT_EQ(r->entry.result, 1);
        EXPECT_EQ(r->values[1], 1);
    }
    EXPECT_TRUE(Alive());
}

TEST_F(ZulProcess, ReloadGivesTheDriverItsNewAddress) {
    ASSERT_TRUE(client->SendReload(0x0A000005, err)) << err;
    ASSERT_TRUE(Eventually([&] {
        auto r = client->Read(Req({.plcno = 1, .regid = kLive, .widthCode = 0x22, .addr = 3, .width = 2, .portNo = 1}),
                              71, 20s, err);
        return r && r->entry.result == 1 && Word(r->values, 0) == 0x0005 && Word(r->values, 1) == 0x0A00;
    }));
}

}  // namespace

namespace {

// Runs zulctl with `args`; its standard output and exit status.
// zulctl with exactly these arguments: its output (both streams) and status.
std::pair<std::string, int> ZulctlArgs(const std::string& args) {
    const std::string cmd = zul::testing::EmulatorPrefix() + ZUL_BIN_DIR + "/zulctl " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    const int status = p ? pclose(p) : -1;
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

std::pair<std::string, int> Zulctl(const fs::path& dataDir, const std::string& args) {
    return ZulctlArgs("-d " + dataDir.string() + " " + args);
}

// GNU forms: the folder given every way, options after the command, "--",
// negative values; --version; a folder that is no port folder said at once.
TEST_F(ZulProcess, ZulctlOptionFormsAndFolderHints) {
    const std::string dir = zul.dataDir().string();
    EXPECT_EQ(Zulctl(dir, "-- write 1:2:word:600:2 -5 -32768").second, 0);
    struct Case { std::string args; int status; std::string begins; };
    const Case cases[] = {
        {"--dir=" + dir + " read 1:2:word:600:2", 0, "result 1 (done): -5 -32768\n"},
        {"-d" + dir + " read 1:2:word:600:2", 0, "result 1 (done): -5 -32768\n"},
        {"read 1:2:word:600:2 --dir " + dir + " -fhex", 0, "result 1 (done): 0xfffb 0x8000\n"},
        {"--format=unsigned -d " + dir + " read 1:2:word:600:1", 0, "result 1 (done): 65531\n"},
        {"--version", 0, "zulctl "},
        {"-V", 0, "zulctl "},
        {"--help", 0, "usage: zulctl"},
        {"-d " + dir + " --frobnicate status", 2, "zulctl: unknown option --frobnicate"},
        {"-d " + dir + " status --timeout", 2, "zulctl: missing value for --timeout"},
        {"-d " + root.string() + " status", 1, "zulctl: " + root.string() + ": not a port folder of zul (no guififo)\n"},
        {"-d " + root.string() + "/none status", 1, "zulctl: " + root.string() + "/none: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        auto [out, status] = ZulctlArgs(c.args);
        EXPECT_EQ(status, c.status) << c.args << ": " << out;
        EXPECT_EQ(out.rfind(c.begins, 0), 0u) << c.args << ": " << out;
    }
}

// status --json: one object a monitor can read, counts per result and station.
TEST_F(ZulProcess, ZulctlStatusJsonCountsResultsPerStation) {
    const fs::path dir = zul.dataDir();
    nlohmann::json j;
    ASSERT_TRUE(Eventually([&] {
        auto [out, status] = Zulctl(dir, "status --json");
        if (status != 0) return false;
        j = nlohmann::json::parse(out, nullptr, false);
        return !j.is_discarded() && j["deviceResults"].value("1", 0) == 3;
    })) << j.dump();
    EXPECT_EQ(j["server"]["pid"], zul.pid());
    EXPECT_GE(j["server"]["uptimeS"].get<long long>(), 0);
    EXPECT_EQ(j["flags"]["comerror"], false);
    EXPECT_EQ(j["registers"]["total"], 3);
    EXPECT_EQ(j["stations"]["1"]["registers"], 3);
    EXPECT_EQ(j["stations"]["1"]["done"], 3);
    EXPECT_EQ(j["queue"]["requestFiles"], 0);
    // A device that stops answering shows as time-outs of its station (a
    // logged-on register is read again and again).
    const RegRequest counter =
        Req({.plcno = 1, .regid = kLive, .widthCode = 0x22, .addr = 0, .width = 1, .portNo = 1, .pri = 1});
    ASSERT_TRUE(client->LogOn(counter, 12, 0, err)) << err;
    Control("timeout");
    ASSERT_TRUE(Eventually([&] {
        j = nlohmann::json::parse(Zulctl(dir, "status --json").first, nullptr, false);
        return !j.is_discarded() && j["stations"]["1"].value("timeouts", 0) > 0;
    })) << j.dump();
    EXPECT_GT(j["deviceResults"].value("2", 0), 0);
    // zul's own counters (its stats file, replaced about once a second).
    ASSERT_TRUE(Eventually([&] {
        j = nlohmann::json::parse(Zulctl(dir, "status --json").first, nullptr, false);
        return !j.is_discarded() && j["counters"].is_object() && j["counters"].value("deviceTimeouts", 0) > 0;
    })) << j.dump();
    const auto& counters = j["counters"];
    EXPECT_GT(counters.value("cycles", 0), 0);
    EXPECT_GT(counters.value("fastPasses", 0), 0);
    EXPECT_GT(counters.value("deviceDone", 0), 0);   // the organisation sweep read the project
    EXPECT_EQ(counters.value("fastList", -1), 1);
    Control("");
    ASSERT_TRUE(client->LogOff(counter, 12, 0, err)) << err;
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

namespace {

TEST_F(ZulProcess, ConcurrentZulctlRunsEachGetTheirOwnAnswerAndLeaveNoReplyFiles) {
    const fs::path dir = zul.dataDir();
    // Every run starts its search for a free number at the same place.
    constexpr int kRuns = 12;
    std::vector<FILE*> runs;
    for (int i = 0; i < kRuns; ++i) {
        const std::string cmd = zul::testing::EmulatorPrefix() + ZUL_BIN_DIR + "/zulctl -d " + dir.string() + " -t 20000 write 1:2:word:" +
                                std::to_string(600 + i) + ":1 " + std::to_string(1000 + i) + " 2>&1";
        runs.push_back(popen(cmd.c_str(), "r"));
        ASSERT_NE(runs.back(), nullptr);
    }
    for (FILE* p : runs) {
        std::string out;
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        const int status = pclose(p);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
        EXPECT_EQ(out, "result 1 (done)\n");
    }
    for (int i = 0; i < kRuns; ++i) {
        auto r = client->Read(Req({.plcno = 1, .regid = kWords, .widthCode = 0x22, .addr = uint32_t(600 + i), .width = 1, .portNo = 1}), 90, 20s, err);
        ASSERT_TRUE(r) << err;
        EXPECT_EQ(Word(r->values, 0), 1000 + i);
    }
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        EXPECT_FALSE(std::all_of(name.begin(), name.end(), ::isdigit)) << "reply file left: " << name;
    }
    // A number another client holds is refused, not shared.
    auto held = zulctl::FilenoLease::Take(dir.string(), 4321, true, err);
    ASSERT_TRUE(held) << err;
    auto [out, status] = Zulctl(dir, "-n 4321 write 1:2:word:700:1 5");
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("FILENO 4321 is in use by another client"), std::string::npos) << out;
}

// Descriptors of process `pid` open on request files, or on the replies and
// removed files they became.
std::size_t RequestFilesOpenIn(pid_t pid) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::string name = fs::read_symlink(e.path(), ec).filename().string();
        if (const auto gone = name.find(" (deleted)"); gone != std::string::npos) name.resize(gone);
        const bool reply = !name.empty() && std::all_of(name.begin(), name.end(), ::isdigit);
        if (name.rfind("rtData", 0) == 0 || reply) ++n;
    }
    return n;
}

TEST_F(ZulProcess, RequestNumbersReusedAtOnceUnderLoadAreAllAnsweredRight) {
    // Each client sends its next request under the same number the moment it
    // has read its reply: whatever zul still did with the last request's
    // files must not touch the next one's. zul pauses once each reply is
    // visible, as a busy machine may.
    zul.Stop();
    zul.SetEnv("ZUL_PAUSE_AT", "reply.visible:3");
    std::string error;
    ASSERT_TRUE(zul.Start(zulctl::PortDescription(5, kRegisters), error)) << error;
    constexpr int kClients = 6, kRounds = 30;
    const fs::path dir = zul.dataDir();
    std::atomic<int> wrong{0};
    std::vector<std::string> failures(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&, c] {
            Client me(dir.string());
            std::string e;
            const uint16_t fileno = uint16_t(200 + c);
            for (int n = 0; n < kRounds; ++n) {
                const auto r = Req({.plcno = 1, .regid = kWords, .widthCode = 0x22, .addr = uint32_t(800 + 2 * c), .width = 1, .portNo = 1});
                // Two writes, then the read: a write's number taken over by the
                // next write, and by a read.
                const uint16_t v = uint16_t(c * 1000 + n);
                const auto w1 = me.Write(r, fileno, {uint8_t(v + 1), uint8_t((v + 1) >> 8)}, 5s, e);
                const auto w = w1 ? me.Write(r, fileno, {uint8_t(v), uint8_t(v >> 8)}, 5s, e) : std::nullopt;
                const auto back = w ? me.Read(r, fileno, 5s, e) : std::nullopt;
                if (!w1 || w1->entry.result != 1 || !w || w->entry.result != 1 || !back || back->entry.result != 1 ||
                    Word(back->values, 0) != v) {
                    ++wrong;
                    failures[c] = "client " + std::to_string(c) + " round " + std::to_string(n) + ": " + e;
                    return;
                }
            }
        });
    for (auto& t : clients) t.join();
    for (const std::string& f : failures) EXPECT_EQ(f, "");
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(zul.LogTail(1 << 20).find("fileopen error"), std::string::npos);
    // The request files zul kept open while their requests waited are closed.
    EXPECT_EQ(RequestFilesOpenIn(zul.pid()), 0u);
}

TEST_F(ZulProcess, AnEntryRemovedFromThePortFolderComesBack) {
    // As a temp-folder cleaner that keeps non-empty folders would leave it:
    // one entry gone from the running port folder. zul makes it again with
    // one log line, and every client keeps being served.
    const fs::path dir = zul.dataDir();
    const auto live = Req({.plcno = 1, .regid = kLive, .widthCode = 0x22, .addr = 0, .width = 8, .portNo = 1});
    ASSERT_TRUE(Eventually([&] { return Value(live).has_value(); }));
    const auto watched = Req({.plcno = 1, .regid = kWords, .widthCode = 0x22, .addr = 100, .width = 4, .portNo = 1});
    ASSERT_TRUE(client->LogOn(watched, 5, client->FindNodeOffset(watched), err)) << err;
    ASSERT_TRUE(Eventually([&] { return fs::exists(dir / "logons"); }));
    const size_t nodes = client->ListNodes().size();
    const char* const entries[] = {"guififo", "lnkfifo", "org", "data", "index", "logons"};
    uint16_t fileno = 300;
    for (const char* entry : entries) {
        SCOPED_TRACE(entry);
        const size_t linesBefore = Count(zul.LogTail(1 << 20), "was removed");
        ASSERT_TRUE(fs::remove(dir / entry));
        ASSERT_TRUE(Eventually([&] { return fs::exists(dir / entry); }, 10s));
        // Both FIFOs serve, the list holds every register again, values are read.
        for (auto fifo : {Client::Fifo::gui, Client::Fifo::lnk}) {
            Client c(dir.string(), fifo);
            std::optional<zulctl::Reply> r;
            ASSERT_TRUE(Eventually([&] { return bool(r = c.Read(live, fileno++, 2s, err)); }, 10s)) << err;
            EXPECT_EQ(r->entry.result, 1);
        }
        EXPECT_TRUE(Eventually([&] { return client->ListNodes().size() == nodes; }, 10s));
        EXPECT_TRUE(Eventually([&] { return Value(live).has_value() && Value(watched).has_value(); }, 10s));
        EXPECT_TRUE(Eventually([&] { return fs::file_size(dir / "logons") == sizeof(zul::FastEntry); }, 10s));
        EXPECT_EQ(Count(zul.LogTail(1 << 20), "was removed"), linesBefore + 1);
        EXPECT_TRUE(Alive());
    }
}

TEST_F(ZulProcess, RunningPulsesDoNotStarveLaterWrites) {
    // Five 60-second pulses, more than one pass serves, then a write.
    for (uint16_t i = 0; i < 5; ++i) {
        zulctl::ChangeOp pulse;
        pulse.code = 12;
        pulse.bit = 0;
        pulse.mode = 1;
        pulse.width = 600;
        pulse.cmdArg = 0x20;
        zul::FifoRequest h{};
        h.request = Req({.plcno = 1, .regid = 1, .widthCode = 0x00, .addr = 20u + i, .width = 1, .portNo = 1});
        h.cmd = zul::kCmdReadChangeWrite;
        h.cmdArg = pulse.cmdArg;
        h.FILENO = uint16_t(80 + i);
        ASSERT_TRUE(client->Send(h, zulctl::EncodeChangeData(pulse), err)) << err;
    }
    auto w = client->Write(Req({.plcno = 1, .regid = kWords, .widthCode = 0x22, .addr = 800, .width = 1, .portNo = 1}), 89, {0x21, 0x43}, 8s, err);
    ASSERT_TRUE(w) << err;
    EXPECT_EQ(w->entry.result, 1);
    // A negative pulse length is refused before anything is sent.
    auto [out, status] = Zulctl(zul.dataDir(), "rmw 1:1:bit:7:1 pulse 0 1 -5");
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("zulctl: pulse length must be 0-65535"), std::string::npos) << out;
}

}  // namespace

namespace {

TEST_F(ZulProcess, HalfAHeaderDoesNotSwallowTheNextRequest) {
    zul::FifoRequest h{};
    h.request = Req({.plcno = 1, .regid = kLiveBits, .widthCode = 0x00, .addr = 0, .width = 2, .portNo = 1});
    h.cmd = zul::kCmdRead;
    std::vector<uint8_t> msg(zul::kFifoHeaderBytes);
    ASSERT_EQ(zul::EncodeFifoRequest(h, {}, msg), msg.size());
    const std::string path = (zul.dataDir() / "guififo").string();
    int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, msg.data(), 10), 10);   // a client that stops after 10 bytes
    close(fd);
    std::this_thread::sleep_for(50ms);          // zul has read them
    auto r = client->Read(Req({.plcno = 1, .regid = kLiveBits, .widthCode = 0x00, .addr = 0, .width = 2, .portNo = 1}), 95, 5s, err);
    ASSERT_TRUE(r) << err;
    EXPECT_EQ(r->entry.result, 1);
}

}  // namespace

namespace {

constexpr uid_t kStranger = 54321;   // a local user that is neither zul's nor in its group

// Runs `body` in a child process as user `uid` of group `gid` (kStranger:
// of its own group); its result (true: the body's answer).
bool AsUser(uid_t uid, gid_t gid, const std::function<bool()>& body) {
    const pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
        _exit(body() ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool AsStranger(const std::function<bool()>& body) { return AsUser(kStranger, kStranger, body); }

// Without a usable plug-in nothing is read or written: reads and writes
// answer 3, no node is ever marked done, and the flag file, the status and
// the log (once) say why.
TEST(ZulWithoutDriver, ReadsAndWritesFailAndEveryoneIsToldWhy) {
    struct Case { const char* what; std::function<std::string(const fs::path& root)> driver; std::string said; };
    const Case cases[] = {
        {"missing", [](const fs::path&) { return std::string(); }, "no driver (missing: "},
        {"not a library",
         [](const fs::path& root) {
             fs::create_directories(root);
             std::ofstream(root / "text.so") << "not an ELF file\n";
             return (root / "text.so").string();
         },
         "no driver ("},
        {"no entry point", [](const fs::path&) { return std::string(ZUL_LIB_DIR) + "/libsimplc_noentry.so"; },
         "no driver ("},
        {"writable by others",
         [](const fs::path& root) {
             fs::create_directories(root);
             fs::copy_file(std::string(ZUL_LIB_DIR) + "/libsimplc.so", root / "open.so");
             fs::permissions(root / "open.so", fs::perms::all & ~fs::perms::others_exec & ~fs::perms::group_exec &
                                                   ~fs::perms::owner_exec);
             return (root / "open.so").string();
         },
         "refused: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zulctl::ZulHarness zul{ZUL_BIN_DIR, ZUL_LIB_DIR};
        zul.SetDriver(c.driver(zul.root() / "elsewhere"));
        std::string error;
        ASSERT_TRUE(zul.Start(zulctl::PortDescription(5, kRegisters), error)) << error;
        const fs::path dir = zul.dataDir();
        auto [read, readStatus] = Zulctl(dir, "read 1:2:word:500:2");
        EXPECT_EQ(readStatus, 3);
        EXPECT_EQ(read.rfind("result 3 (device failure): no driver (", 0), 0u) << read;
        auto [write, writeStatus] = Zulctl(dir, "write 1:2:word:500:2 1 2");
        EXPECT_EQ(writeStatus, 3);
        EXPECT_EQ(write.rfind("result 3 (device failure): no driver (", 0), 0u) << write;
        auto [status, statusStatus] = Zulctl(dir, "status");
        EXPECT_EQ(statusStatus, 0);
        EXPECT_NE(status.find("com-error flag    SET: no driver ("), std::string::npos) << status;
        EXPECT_NE(status.find(c.said), std::string::npos) << status;
        Client client(dir.string());
        for (const auto& [at, node] : client.ListNodes()) EXPECT_NE(node.nodeStatus, 1) << "nothing is marked done";
        const std::string log = zul.LogTail(100000);
        std::size_t told = 0;
        for (std::size_t at = 0; (at = log.find("*ZUL*no driver (", at)) != std::string::npos; ++at) ++told;
        EXPECT_EQ(told, 1u) << log;
    }
}

TEST(ZulFolders, PortFolderMadeBeforehandByAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to stand for another local user";
    zulctl::ZulHarness zul{ZUL_BIN_DIR, ZUL_LIB_DIR};
    const fs::path secret = zul.root() / "secret";
    { std::ofstream(secret) << "root only"; }
    fs::create_directories(zul.dataDir());
    fs::create_symlink(secret, zul.dataDir() / "timeout");
    fs::create_symlink(secret, zul.dataDir() / "index");
    ASSERT_EQ(chown(zul.dataDir().c_str(), kStranger, kStranger), 0);
    std::string error;
    EXPECT_FALSE(zul.Start(zulctl::PortDescription(5, kRegisters), error));
    EXPECT_TRUE(Eventually([&] { return !zul.Alive(); }));
    EXPECT_NE(zul.LogTail().find("port folder " + zul.dataDir().string() + " refused: not owned by zul's user"),
              std::string::npos) << zul.LogTail();
    std::ifstream in(secret);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "root only");
}

// A member of the clients' group may write the port folder; links it plants
// where zul writes its own files (".reserve", "logons.tmp") lead nowhere.
TEST(ZulFolders, LinksPlantedByAClientsGroupMemberAreNeverFollowed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to stand for a member of the clients' group";
    zulctl::ZulHarness zul{ZUL_BIN_DIR, ZUL_LIB_DIR};
    std::string error;
    ASSERT_TRUE(zul.Start(zulctl::PortDescription(5, kRegisters), error)) << error;
    for (const fs::path& p : {zul.root(), zul.root() / "v"}) ASSERT_EQ(chmod(p.c_str(), 0755), 0);
    const fs::path dir = zul.dataDir(), secret = zul.root() / "secret", chosen = zul.root() / "chosen";
    { std::ofstream(secret) << "root only"; }
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    struct stat st{};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    const gid_t clients = st.st_gid;
    ASSERT_TRUE(Eventually([&] { return fs::is_regular_file(dir / ".reserve"); }));
    ASSERT_TRUE(AsUser(kStranger, clients, [&] {
        return unlink((dir / ".reserve").c_str()) == 0 && symlink(secret.c_str(), (dir / ".reserve").c_str()) == 0 &&
               symlink(chosen.c_str(), (dir / "logons.tmp").c_str()) == 0;
    }));
    // A log-on makes zul write its log-ons file; the reserve is kept every few cycles.
    Client client(dir.string());
    const RegRequest live = Req({.plcno = 1, .regid = kLive, .widthCode = 0x22, .addr = 0, .width = 2, .portNo = 1});
    ASSERT_TRUE(client.LogOn(live, 1, client.FindNodeOffset(live), error)) << error;
    EXPECT_TRUE(Eventually([&] { return fs::is_regular_file(fs::symlink_status(dir / ".reserve")); }, 20s));
    EXPECT_TRUE(Eventually([&] { return fs::is_regular_file(fs::symlink_status(dir / "logons")); }, 30s));
    EXPECT_EQ(fs::file_size(secret), 9u);
    std::ifstream in(secret);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "root only");
    EXPECT_FALSE(fs::exists(fs::symlink_status(chosen)));
    // The reserve, zul's own and whole again.
    EXPECT_TRUE(Eventually([&] {
        return lstat((dir / ".reserve").c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 64 * 1024;
    }, 20s));
    EXPECT_EQ(st.st_uid, 0u);
}

TEST(ZulFolders, OthersCannotReachTheFifosOrFilesWhateverTheUmask) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to stand for another local user";
    zulctl::ZulHarness zul{ZUL_BIN_DIR, ZUL_LIB_DIR};
    const fs::path secret = zul.root() / "secret";
    { std::ofstream(secret) << "root only"; }
    fs::create_directories(zul.root() / "v");
    fs::create_symlink(secret, zul.root() / "v/srw0.dat");   // planted in the volatile folder
    // The driver folder is made first and safely: a plug-in that anyone may
    // change is never loaded, whatever the umask.
    fs::create_directories(zul.root() / "drv/Serial");
    const mode_t old = umask(0);
    std::string error;
    const bool started = zul.Start(zulctl::PortDescription(5, kRegisters), error);
    umask(old);
    ASSERT_TRUE(started) << error;
    // Every folder on the way may be passed by anyone: only the port's own modes decide.
    for (const fs::path& p : {zul.root(), zul.root() / "v"}) ASSERT_EQ(chmod(p.c_str(), 0755), 0);
    const fs::path dir = zul.dataDir();
    EXPECT_FALSE(AsStranger([&] {
        const int fd = open((dir / "guififo").c_str(), O_WRONLY | O_NONBLOCK);
        return fd >= 0;
    }));
    EXPECT_FALSE(AsStranger([&] { return open((dir / "org").c_str(), O_RDWR) >= 0; }));
    struct stat st{};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 02770u);
    ASSERT_EQ(stat((dir / "lnkfifo").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    ASSERT_EQ(lstat((zul.root() / "v/srw0.dat").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));   // the planted symlink was replaced, not followed
    std::ifstream in(secret);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "root only");
    // Clients of the group still get their answers.
    Client c(dir.string());
    std::string err;
    RegRequest bits{};
    bits.portNo = 1;
    bits.plcno = 1;
    bits.regid = kLiveBits;
    bits.width = 2;
    auto r = c.Read(bits, 96, 20s, err);
    ASSERT_TRUE(r) << err;
    EXPECT_EQ(r->entry.result, 1);
    // A stranger's zulctl says which group to join instead of waiting.
    EXPECT_TRUE(AsStranger([&] {
        auto [out, status] = Zulctl(dir, "status");
        return status == 1 && out.find(": Permission denied: the port folder belongs to group ") != std::string::npos &&
               out.find(", then log in again") == std::string::npos && out.find("and log in again\n") != std::string::npos;
    }));
}

}  // namespace
