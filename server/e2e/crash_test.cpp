// Crash harness: a real zul under load from several clients (one-shot writes
// and reads, log-ons and log-offs creating new nodes) is killed with SIGKILL at
// random instants and at chosen instants inside its multi-record operations
// (ZUL_CRASH_AT), stopped by SIGTERM, SIGINT or SIGHUP, and run on a small tmpfs
// that is filled and emptied again. After every stop it is started again on the
// same folders and an independent checker reads the files as a client does; a
// clean stop's files are checked as it left them, before that restart.
#include "zulclient.h"
#include "zulharness.h"

#include <zul/results.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zulctl::Client;
using zulctl::Eventually;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kRandomKills = 4, kStops = 6, kDiskFull = 1;
#else
constexpr int kRandomKills = 15, kStops = 20, kDiskFull = 3;
#endif

constexpr uint16_t kWords = 2, kLive = 3;
constexpr int kProjectRegs = 6;   // D words 0, 10, ... 50, width 2

std::string ProjectRegisters() {
    std::string out;
    for (int i = 0; i < kProjectRegs; ++i)
        out += "[[register]]\nportNo = 1\nplcno = 1\nwidthCode = 0x22\nregid = 2\nwidth = 2\naddr = " +
               std::to_string(10 * i) + "\n";
    return out;
}

RegRequest Reg(uint16_t regid, uint32_t addr, uint16_t width, uint8_t widthCode = 0x22) {
    RegRequest r{};
    r.portNo = 1;
    r.plcno = 1;
    r.regid = regid;
    r.widthCode = widthCode;
    r.addr = addr;
    r.width = width;
    return r;
}
RegRequest ProjectReg(int i) { return Reg(kWords, uint32_t(10 * i), 2); }
// Log-ons of registers no project has go to a group of their own (byte
// addresses), so the project group's nodes and map never change under load.
RegRequest LooseReg(int n) { return Reg(kWords, uint32_t(2000 + 4 * n), 1, 0x12); }

std::vector<uint8_t> ReadWholeLocked(const fs::path& p) {
    std::vector<uint8_t> out;
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    struct flock l{};
    l.l_type = F_RDLCK;
    l.l_whence = SEEK_SET;
    while (fcntl(fd, F_SETLKW, &l) == -1 && errno == EINTR) {
    }
    uint8_t buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
    ::close(fd);
    return out;
}

template <class T> T At(const std::vector<uint8_t>& b, size_t pos) {
    T t{};
    if (pos + sizeof t <= b.size()) std::memcpy(&t, b.data() + pos, sizeof t);
    return t;
}

// The last answered write of each project register, and the one on its way.
struct WriteLog {
    std::mutex m;
    std::map<int, std::pair<std::optional<uint32_t>, std::optional<uint32_t>>> reg;   // answered, sent
};

// Clients as fast as zul takes them; each ends when told to or when zul no
// longer answers.
class Load {
public:
    Load(const fs::path& dir, WriteLog& writes, int seed) : dir_(dir), writes_(writes), seed_(seed) {
        threads_.emplace_back([this] { Writer(); });
        threads_.emplace_back([this] { Reader(); });
        threads_.emplace_back([this] { LogOnOff(); });
    }
    ~Load() { Finish(); }
    void Finish() {
        done_ = true;
        for (auto& t : threads_)
            if (t.joinable()) t.join();
        threads_.clear();
    }
    int answered() const { return answered_; }

private:
    void Writer() {
        Client c(dir_.string());
        std::string err;
        for (uint32_t n = uint32_t(seed_) * 1000; !done_; ++n) {
            const int i = int(n % kProjectRegs);
            const uint32_t v = n;
            {
                std::lock_guard l(writes_.m);
                writes_.reg[i].second = v;
            }
            auto r = c.Write(ProjectReg(i), uint16_t(200 + i), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)},
                             1s, err);
            if (!r) return;
            if (r->entry.result == 1) {
                std::lock_guard l(writes_.m);
                writes_.reg[i].first = v;
            }
            ++answered_;
        }
    }
    void Reader() {
        Client c(dir_.string(), Client::Fifo::lnk);
        std::string err;
        while (!done_) {
            if (!c.Read(Reg(kLive, 0, 2), 300, 1s, err)) return;
            ++answered_;
        }
    }
    void LogOnOff() {
        Client c(dir_.string());
        std::string err;
        std::mt19937 rng{uint32_t(seed_)};
        for (int n = 0; !done_; ++n) {
            const int k = int(rng() % 60);
            const bool on = rng() % 3 != 0;
            const uint16_t fileno = uint16_t(400 + k);
            if (!(on ? c.LogOn(LooseReg(k), fileno, 0, err) : c.LogOff(LooseReg(k), fileno, 0, err))) return;
            std::this_thread::sleep_for(1ms);
        }
    }

    fs::path dir_;
    WriteLog& writes_;
    int seed_;
    std::atomic<bool> done_{false};
    std::atomic<int> answered_{0};
    std::vector<std::thread> threads_;
};

class CrashHarness : public ::testing::Test {
protected:
    // A client writing to a FIFO whose reader was just killed gets an error,
    // not the end of the test.
    void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
    void TearDown() override {
        if (HasFailure()) std::fprintf(stderr, "---- zul output (end)\n%s\n", zul.LogTail(6000).c_str());
    }

    bool Start(std::string& error) { return zul.Start(zulctl::PortDescription(2, ProjectRegisters()), error); }

    // Logs the project registers on (they stay logged on for good: their
    // values then follow every write, and the log-ons must outlive restarts).
    void LogOnProject() {
        Client c(zul.dataDir().string());
        std::string err;
        for (int i = 0; i < kProjectRegs; ++i) ASSERT_TRUE(c.LogOn(ProjectReg(i), uint16_t(100 + i), 0, err)) << err;
        // A log-on has no answer: it has taken effect once zul keeps it.
        ASSERT_TRUE(Eventually([&] {
            const auto saved = ReadWholeLocked(zul.dataDir() / "logons");
            std::set<uint16_t> filenos;
            for (size_t at = 0; at + 40 <= saved.size(); at += 40) filenos.insert(At<zul::FastEntry>(saved, at).FILENO);
            for (int i = 0; i < kProjectRegs; ++i)
                if (!filenos.count(uint16_t(100 + i))) return false;
            return true;
        }, 20s));
    }

    // Right after a stop, before any restart: every answered write is in the
    // data file (the value answered last, or the one sent after it).
    bool AnsweredWritesStored(WriteLog& writes, std::string& why) {
        Client c(zul.dataDir().string());
        std::lock_guard l(writes.m);
        for (const auto& [i, w] : writes.reg) {
            if (!w.first) continue;
            const uint32_t at = c.FindNodeOffset(ProjectReg(i));
            const auto node = at ? c.ReadNode(at) : std::nullopt;
            const auto value = node ? c.ReadValue(*node) : std::nullopt;
            if (!value || value->size() != 4) { why = "no value for register " + std::to_string(i); return false; }
            uint32_t v;
            std::memcpy(&v, value->data(), 4);
            if (v != *w.first && (!w.second || v != *w.second)) {
                why = "register " + std::to_string(i) + " holds " + std::to_string(v) + ", answered " +
                      std::to_string(*w.first);
                return false;
            }
        }
        return true;
    }

    // The independent checker (files read as a client reads them).
    bool Consistent(std::string& why) {
        const fs::path dir = zul.dataDir();
        const auto org = ReadWholeLocked(dir / "org");
        const auto data = ReadWholeLocked(dir / "data");
        const auto index = ReadWholeLocked(dir / "index");
        const auto h = At<zul::OrgHeader>(org, 0);
        if (org.size() < 12 || (org.size() - 12) % 56 != 0) { why = "org length " + std::to_string(org.size()); return false; }
        std::vector<std::pair<uint32_t, zul::OrgNode>> chain;
        uint32_t prev = 0;
        for (uint32_t at = h.firstNode; at != 0; ) {
            if (chain.size() > h.nodeCount || at < 12 || at + 56 > org.size()) { why = "chain leaves the file"; return false; }
            const auto n = At<zul::OrgNode>(org, at);
            if (n.prevNode != prev) { why = "back link of " + std::to_string(at); return false; }
            chain.emplace_back(at, n);
            prev = at;
            at = n.nextNode;
        }
        if (chain.size() != h.nodeCount || h.lastNode != prev) { why = "header and chain disagree"; return false; }
        std::set<std::tuple<uint16_t, uint8_t, uint32_t, uint16_t>> keys;
        std::vector<zul::IndexRecord> groups;
        for (const auto& [at, n] : chain) {
            const RegRequest& r = n.request;
            if (!keys.insert({r.regid, r.widthCode, r.addr, r.width}).second) { why = "two nodes for one register"; return false; }
            if (n.dataOffset + uint64_t(zul::GetRegBuffLen(r)) > data.size()) { why = "slot outside the data file"; return false; }
            if (groups.empty() || groups.back().regid != r.regid || groups.back().widthCode != r.widthCode) {
                for (const auto& g : groups)
                    if (g.regid == r.regid && g.widthCode == r.widthCode) { why = "group split"; return false; }
                groups.push_back({r.plcno, r.regid, r.areaNo, r.widthCode, 0, at, 0});
            }
            ++groups.back().mapPcs;
        }
        if (index.size() != groups.size() * 16) { why = "index has " + std::to_string(index.size() / 16) + " records"; return false; }
        Client c(dir.string());
        for (size_t g = 0; g < groups.size(); ++g) {
            const auto rec = At<zul::IndexRecord>(index, g * 16);
            if (rec.groupFirst != groups[g].groupFirst || rec.mapPcs != groups[g].mapPcs) { why = "index record " + std::to_string(g); return false; }
        }
        for (const auto& [at, n] : chain)
            if (c.FindNodeOffset(n.request) != at) { why = "map misses node " + std::to_string(at); return false; }
        for (int i = 0; i < kProjectRegs; ++i)
            if (!keys.count({kWords, 0x22, uint32_t(10 * i), 2})) { why = "project register missing"; return false; }
        return true;
    }

    // After a restart every value is read again, and the project's log-ons are
    // back: their nodes keep being refreshed by the fast pass.
    bool ReadAgain(uint32_t since, bool logOns, std::string& why) {
        Client c(zul.dataDir().string());
        const bool swept = Eventually([&] {
            for (const auto& [at, n] : c.ListNodes())
                if (n.nodeStatus == 0 || n.stampSec < since) return false;
            return true;
        }, 20s);
        if (!swept) { why = "values not read again"; return false; }
        if (!logOns) return true;
        const uint32_t at = c.FindNodeOffset(ProjectReg(0));
        const auto first = c.ReadNode(at);
        const bool refreshed = first && Eventually([&] {
            const auto n = c.ReadNode(at);
            return n && (n->stampSec != first->stampSec || n->stampUsec != first->stampUsec);
        }, 5s);
        if (!refreshed) { why = "log-on not restored"; return false; }
        return true;
    }

    // Starts zul again on the same folders and runs every check.
    bool RestartAndCheck(std::string& why, WriteLog* writes = nullptr, bool logOns = true) {
        zul.SetEnv("ZUL_CRASH_AT", "");
        if (writes) {
            // The simulated PLC's values start from zero in a new process.
            std::lock_guard l(writes->m);
            writes->reg.clear();
        }
        const uint32_t since = uint32_t(time(nullptr));
        if (!Start(why)) return false;
        return Consistent(why) && ReadAgain(since, logOns, why);
    }

    void Report(const char* what, int ok, int tried) {
        std::printf("crash harness: %s %d/%d\n", what, ok, tried);
        RecordProperty(what, std::to_string(ok) + "/" + std::to_string(tried));
        EXPECT_EQ(ok, tried) << what;
    }

    zulctl::ZulHarness zul{ZUL_BIN_DIR, ZUL_LIB_DIR};
};

TEST_F(CrashHarness, KillsAtRandomInstantsUnderLoad) {
    std::string why;
    ASSERT_TRUE(Start(why)) << why;
    LogOnProject();
    WriteLog writes;
    std::mt19937 rng(12345);
    int survived = 0;
    for (int k = 0; k < kRandomKills; ++k) {
        {
            Load load(zul.dataDir(), writes, k);
            std::this_thread::sleep_for(std::chrono::milliseconds(30 + rng() % 300));
            ASSERT_TRUE(zul.Signal(SIGKILL, 10s));
        }
        const bool stored = AnsweredWritesStored(writes, why);
        if (stored && RestartAndCheck(why, &writes)) {
            ++survived;
        } else {
            ADD_FAILURE() << "kill " << k << ": " << why;
        }
        if (!zul.Alive()) {
            ASSERT_TRUE(Start(why)) << why;
        }
    }
    Report("random kills survived", survived, kRandomKills);
}

TEST_F(CrashHarness, KillsInsideEachMultiRecordOperation) {
    // Each step is passed often under load; the number says which passing dies.
    const char* const steps[] = {"org.node:3", "org.backlink:2", "org.link:4", "org.header:5",
                                 "map.write:3", "reply:20", "register:2"};
    std::string why;
    ASSERT_TRUE(Start(why)) << why;
    LogOnProject();
    WriteLog writes;
    int survived = 0, tried = 0;
    for (const char* step : steps) {
        SCOPED_TRACE(step);
        zul.Stop();
        if (std::strncmp(step, "register", 8) == 0) {
            // The first start-up of a port: no list files yet.
            for (const auto& e : fs::directory_iterator(zul.dataDir()))
                if (!e.is_fifo()) fs::remove(e.path());
            std::lock_guard l(writes.m);
            writes.reg.clear();
        }
        zul.SetEnv("ZUL_CRASH_AT", step);
        std::string ignored;
        (void)Start(ignored);   // may die before it serves
        {
            Load load(zul.dataDir(), writes, tried + 100);
            ASSERT_TRUE(Eventually([&] { return !zul.Alive(); }, 20s)) << "zul never reached " << step;
        }
        ++tried;
        const bool firstStart = std::strncmp(step, "register", 8) == 0;
        const bool stored = AnsweredWritesStored(writes, why);
        if (stored && RestartAndCheck(why, &writes, !firstStart)) {
            ++survived;
        } else {
            ADD_FAILURE() << step << ": " << why;
        }
        if (firstStart) LogOnProject();
    }
    Report("kills at chosen instants survived", survived, tried);
}

// ---- clean stops -------------------------------------------------------------
//
// A stop signal (SIGTERM, SIGINT or SIGHUP) must leave whole files: they are
// checked as left, before a restart could repair them.

// One-shot requests counted from the client's side: a request whose message
// reached the FIFO is answered before zul ends (its own result, or
// kResStopping), never left to the client's time-out.
struct OneShotTally {
    std::atomic<int> sent{0}, answered{0}, unanswered{0}, stopping{0};
};

// Per loose register: true when the last log-on/log-off message sent before
// the stop signal was a log-on; none when a message crossed the signal (zul
// may or may not have taken it) or none was sent yet.
struct LogOnLog {
    std::mutex m;
    std::map<int, std::optional<bool>> last;
};

// Several clients on both FIFOs: one-shot writes of the project registers,
// one-shot reads, and log-ons and log-offs of loose registers sent two at a
// time (a pair in one group: the case that left maps short most often).
// Each thread ends when zul no longer reads its FIFO or when told to.
class StopLoad {
public:
    StopLoad(const fs::path& dir, WriteLog& writes, OneShotTally& tally, LogOnLog& logOns,
             const std::atomic<bool>& signalled, int seed)
        : dir_(dir), writes_(writes), tally_(tally), logOns_(logOns), signalled_(signalled), seed_(seed) {
        threads_.emplace_back([this] { OneShots(Client::Fifo::gui, 250, true); });
        threads_.emplace_back([this] { OneShots(Client::Fifo::gui, 251, false); });
        threads_.emplace_back([this] { OneShots(Client::Fifo::lnk, 252, false); });
        threads_.emplace_back([this] { OneShots(Client::Fifo::lnk, 253, false); });
        threads_.emplace_back([this] { LogOnPairs(0); });
        threads_.emplace_back([this] { LogOnPairs(30); });
    }
    ~StopLoad() { Finish(); }
    void Finish() {
        done_ = true;
        for (auto& t : threads_)
            if (t.joinable()) t.join();
        threads_.clear();
    }

private:
    void OneShots(Client::Fifo fifo, uint16_t fileno, bool write) {
        Client c(dir_.string(), fifo);
        const std::string reply = c.files().Reply(fileno);
        std::string err;
        for (uint32_t n = uint32_t(seed_) * 1000; !done_; ++n) {
            const int i = int(n % kProjectRegs);
            std::vector<uint8_t> values;
            if (write) {
                values = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
                std::lock_guard l(writes_.m);
                writes_.reg[i].second = n;
            }
            const auto h = zulctl::RequestMessage(ProjectReg(i), write ? zul::kCmdWrite : zul::kCmdRead, fileno);
            ::unlink(reply.c_str());
            if (!c.Send(h, values, err)) return;   // zul has ended: nothing was sent
            ++tally_.sent;
            const auto r = c.WaitReply(fileno, 5s, &h);
            if (!r) {
                ++tally_.unanswered;
                return;
            }
            ++tally_.answered;
            tally_.stopping += r->entry.result == zul::kResStopping;
            if (write && r->entry.result == 1) {
                std::lock_guard l(writes_.m);
                writes_.reg[i].first = n;
            }
        }
    }
    // Registers 0..59 come and go; now and then a pair never seen before is
    // logged on (new nodes under load) or logged off (a log-on lost or never
    // sent: such a log-off must change no file).
    void LogOnPairs(int from) {
        Client c(dir_.string());
        std::string err;
        std::mt19937 rng{uint32_t(seed_ * 100 + from)};
        int fresh = 100 + from * 200 + seed_ * 40;
        while (!done_) {
            const unsigned pick = rng() % 40;
            int k = from + int(rng() % 29);
            if (pick < 3) {
                k = fresh;
                fresh += 2;
            }
            const bool on = pick == 0 || pick >= 16;
            for (int j : {k, k + 1}) {
                const uint16_t fileno = uint16_t(400 + j);
                if (!(on ? c.LogOn(LooseReg(j), fileno, 0, err) : c.LogOff(LooseReg(j), fileno, 0, err))) return;
                // Read after the message is in the FIFO: false means it was there before the signal.
                const bool crossed = signalled_.load();
                std::lock_guard l(logOns_.m);
                logOns_.last[j] = crossed ? std::nullopt : std::optional<bool>(on);
            }
            std::this_thread::sleep_for(1ms);
        }
    }

    fs::path dir_;
    WriteLog& writes_;
    OneShotTally& tally_;
    LogOnLog& logOns_;
    const std::atomic<bool>& signalled_;
    int seed_;
    std::atomic<bool> done_{false};
    std::vector<std::thread> threads_;
};

class CleanStop : public CrashHarness {
protected:
    // Every map file holds exactly the records its index record announces,
    // each naming a node of its register (Consistent checks the other way).
    bool MapsAsAnnounced(std::string& why) {
        const fs::path dir = zul.dataDir();
        const auto index = ReadWholeLocked(dir / "index");
        const auto org = ReadWholeLocked(dir / "org");
        for (size_t at = 0; at + sizeof(zul::IndexRecord) <= index.size(); at += sizeof(zul::IndexRecord)) {
            const auto rec = At<zul::IndexRecord>(index, at);
            const auto map = ReadWholeLocked(dir / zul::MapFileName(rec));
            if (map.size() != rec.mapPcs * sizeof(zul::MapRecord)) {
                why = zul::MapFileName(rec) + ": " + std::to_string(rec.mapPcs) + " map records announced, " +
                      std::to_string(map.size() / sizeof(zul::MapRecord)) + " held";
                return false;
            }
            for (size_t m = 0; m < map.size(); m += sizeof(zul::MapRecord)) {
                const auto entry = At<zul::MapRecord>(map, m);
                const auto node = At<zul::OrgNode>(org, entry.nodeOffset);
                if (entry.nodeOffset + sizeof node > org.size() || node.request.addr != entry.addr ||
                    node.request.width != entry.width || node.request.regid != rec.regid) {
                    why = zul::MapFileName(rec) + ": a record names no node of its register";
                    return false;
                }
            }
        }
        return true;
    }

    // Every loose register whose last message before the signal was a log-on
    // is in the stored log-ons and has a node its map finds.
    bool LogOnsStored(LogOnLog& logOns, std::string& why) {
        const auto saved = ReadWholeLocked(zul.dataDir() / "logons");
        Client c(zul.dataDir().string());
        std::lock_guard l(logOns.m);
        for (const auto& [k, on] : logOns.last) {
            if (!on || !*on) continue;
            const RegRequest r = LooseReg(k);
            bool kept = false;
            for (size_t at = 0; at + sizeof(zul::FastEntry) <= saved.size(); at += sizeof(zul::FastEntry)) {
                const RegRequest s = At<zul::FastEntry>(saved, at).request;
                kept = kept ||
                       (s.regid == r.regid && s.widthCode == r.widthCode && s.addr == r.addr && s.width == r.width);
            }
            if (!kept) {
                why = "log-on of loose register " + std::to_string(k) + " not stored";
                return false;
            }
            if (c.FindNodeOffset(r) == 0) {
                why = "logged-on loose register " + std::to_string(k) + " has no node in its map";
                return false;
            }
        }
        return true;
    }
};

TEST_F(CleanStop, StopsAtRandomInstantsUnderLoadLeaveWholeFiles) {
    std::string why;
    ASSERT_TRUE(Start(why)) << why;
    LogOnProject();
    WriteLog writes;
    LogOnLog logOns;
    std::mt19937 rng(777);
    const int signals[] = {SIGTERM, SIGINT, SIGHUP};
    int whole = 0, sent = 0, stopping = 0;
    for (int k = 0; k < kStops; ++k) {
        const int sig = signals[rng() % 3];
        SCOPED_TRACE("stop " + std::to_string(k) + " by signal " + std::to_string(sig));
        OneShotTally tally;
        std::atomic<bool> signalled{false};
        std::optional<int> status;
        {
            StopLoad load(zul.dataDir(), writes, tally, logOns, signalled, k + 50);
            std::this_thread::sleep_for(std::chrono::milliseconds(30 + rng() % 300));
            signalled = true;
            status = zul.Signal(sig, 30s);
            ASSERT_TRUE(status) << "zul did not end";
            // The clients end on their own once zul is gone: every request sent is answered by then.
        }
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
        EXPECT_EQ(tally.unanswered, 0) << "one-shot requests left without a reply";
        EXPECT_EQ(tally.sent, tally.answered);
        sent += tally.sent;
        stopping += tally.stopping;
        std::string bad;
        if (Consistent(bad) && MapsAsAnnounced(bad) && AnsweredWritesStored(writes, bad) && LogOnsStored(logOns, bad)) {
            ++whole;
        } else {
            ADD_FAILURE() << "files as left: " << bad;
        }
        ASSERT_TRUE(RestartAndCheck(why, &writes)) << why;
    }
    std::printf("clean stops: %d one-shot requests sent, %d answered with \"stopping\"\n", sent, stopping);
    Report("stops that left whole files", whole, kStops);
}

// A tmpfs of its own for the volatile folder, unmounted at the end.
struct SmallTmpfs {
    explicit SmallTmpfs(const fs::path& at, const char* size = "size=1536k") : path(at) {
        fs::create_directories(at);
        mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, size) == 0;
    }
    ~SmallTmpfs() {
        if (mounted) ::umount2(path.c_str(), MNT_DETACH);
    }
    fs::path path;
    bool mounted = false;
};

// Fills the file system of `filler` to the last byte; false when it cannot be made.
bool FillDisk(const fs::path& filler) {
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    std::vector<uint8_t> chunk(4096, 0xEE);
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    ::close(fd);
    return true;
}

TEST_F(CrashHarness, FullDiskIsAnsweredAndOvercome) {
    SmallTmpfs tmpfs(zul.root() / "v");
    if (!tmpfs.mounted) GTEST_SKIP() << "no tmpfs may be mounted here";
    std::string why;
    ASSERT_TRUE(Start(why)) << why;
    LogOnProject();
    Client c(zul.dataDir().string());
    int overcome = 0;
    for (int episode = 0; episode < kDiskFull; ++episode) {
        SCOPED_TRACE(episode);
        // Fill the disk to the last byte.
        const fs::path filler = zul.root() / "v/filler";
        ASSERT_TRUE(FillDisk(filler));
        // Every one-shot request is answered, log-ons of new registers come to no harm.
        int answered = 0;
        const int requests = 12;
        for (int n = 0; n < requests; ++n) {
            const uint16_t fileno = uint16_t(600 + n % 4);
            auto r = n % 2 ? c.Read(Reg(kLive, 0, 2), fileno, 5s, why)
                           : c.Write(ProjectReg(n % kProjectRegs), fileno, {1, 2, 3, 4}, 5s, why);
            if (r) ++answered;
            c.LogOn(LooseReg(1000 + episode * 50 + n), uint16_t(700 + n), 0, why);
        }
        EXPECT_EQ(answered, requests) << "one-shot requests without a reply";
        // Room again: everything works without a restart.
        fs::remove(filler);
        const RegRequest fresh = LooseReg(3000 + episode);
        ASSERT_TRUE(c.LogOn(fresh, 900, 0, why));
        const bool works = Eventually([&] {
            const uint32_t at = c.FindNodeOffset(fresh);
            const auto node = at ? c.ReadNode(at) : std::nullopt;
            return node && (at - 12) % 56 == 0 && node->nodeStatus == 1;
        }, 10s);
        auto read = c.Read(Reg(kLive, 0, 2), 610, 5s, why);
        std::string bad;
        if (works && read && read->entry.result == 1 && Consistent(bad)) {
            ++overcome;
        } else {
            ADD_FAILURE() << "after the disk had room again: " << (works ? bad : "new log-on never polled");
        }
    }
    // One line per episode, not one per failed operation.
    const std::string log = zul.LogTail(1 << 20);
    size_t lines = 0;
    for (size_t at = 0; (at = log.find("*ZUL*cannot store", at)) != std::string::npos; ++at) ++lines;
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, size_t(2 * kDiskFull)) << "the full disk is told once per episode";
    Report("disk-full episodes overcome", overcome, kDiskFull);
    // And a kill on the full disk's folder still leaves files the next start repairs.
    ASSERT_TRUE(zul.Signal(SIGKILL, 10s));
    EXPECT_TRUE(RestartAndCheck(why)) << why;
}

TEST_F(CrashHarness, LogOnsAloneResumeWhenTheDiskHasRoomAgain) {
    // No one-shot request, no reply: nothing but log-ons of new registers
    // while the disk is full, and then room again. The episode must end
    // without waiting for a write.
    SmallTmpfs tmpfs(zul.root() / "v");
    if (!tmpfs.mounted) GTEST_SKIP() << "no tmpfs may be mounted here";
    std::string why;
    ASSERT_TRUE(Start(why)) << why;
    Client c(zul.dataDir().string());
    const fs::path filler = zul.root() / "v/filler";
    ASSERT_TRUE(FillDisk(filler));
    for (int n = 0; n < 20; ++n) c.LogOn(LooseReg(2000 + n), uint16_t(800 + n), 0, why);
    ASSERT_TRUE(Eventually([&] { return zul.LogTail(1 << 20).find("*ZUL*cannot store") != std::string::npos; }, 10s));
    fs::remove(filler);
    const RegRequest fresh = LooseReg(3500);
    ASSERT_TRUE(c.LogOn(fresh, 950, 0, why)) << why;
    EXPECT_TRUE(Eventually([&] {
        const uint32_t at = c.FindNodeOffset(fresh);
        const auto node = at ? c.ReadNode(at) : std::nullopt;
        return node && node->nodeStatus == 1;
    }, 10s)) << "a new log-on got no node after the disk had room again";
    std::string bad;
    EXPECT_TRUE(Eventually([&] { return Consistent(bad); }, 10s)) << bad;
    // The episode's end is told once, with what it cost.
    EXPECT_NE(zul.LogTail(1 << 20).find("*ZUL*writes work again, "), std::string::npos);
}

// Lines of `log` holding `text`.
size_t LinesWith(const std::string& log, std::string_view text) {
    size_t lines = 0;
    for (size_t at = 0; (at = log.find(text, at)) != std::string::npos; at += text.size()) ++lines;
    return lines;
}

// Lines of `log` that tell of a failure, other than the full disk's own two.
std::vector<std::string> OtherErrorLines(const std::string& log) {
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.find("*ZUL*cannot store") != std::string::npos || line.find("*ZUL*writes work again") != std::string::npos)
            continue;
        std::string lower = line;
        for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        if (lower.find("error") != std::string::npos || lower.find("no space") != std::string::npos ||
            lower.find("cannot") != std::string::npos)
            out.push_back(line);
    }
    return out;
}

// A read lock on the org file held by this open file (OFD lock: the
// checker's own opens and closes of the file do not give it up). zul changes
// the chain, index and maps of one log-on under its write lock on the org
// file, so while this is held the files stand still.
class OrgReadLock {
public:
    explicit OrgReadLock(const fs::path& org) : fd_(::open(org.c_str(), O_RDONLY | O_CLOEXEC)) {
        struct flock l{};
        l.l_type = F_RDLCK;
        l.l_whence = SEEK_SET;
        while (fd_ >= 0 && fcntl(fd_, F_OFD_SETLKW, &l) == -1 && errno == EINTR) {
        }
    }
    ~OrgReadLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    OrgReadLock(const OrgReadLock&) = delete;
    OrgReadLock& operator=(const OrgReadLock&) = delete;

private:
    int fd_;
};

// The panel's own volatile folder: a RAM disk of 256 KiB, filled to its last
// block while log-ons make new groups (each needs a map file of its own) and
// one-shot requests come. A checker reads the files as a client does all the
// time meanwhile, and the test itself after every round while the disk is
// full and again once it has room.
TEST_F(CrashHarness, TinyRamDiskFullKeepsFilesWholeAtEveryLook) {
    SmallTmpfs tmpfs(zul.root() / "v", "size=256k");
    if (!tmpfs.mounted) GTEST_SKIP() << "no tmpfs may be mounted here";
    std::string why;
    ASSERT_TRUE(Start(why)) << why;
    LogOnProject();
    Client c(zul.dataDir().string());
    const size_t logBefore = zul.LogTail(1 << 20).size();
    constexpr int kEpisodes = 2, kRounds = 5;
    int looks = 0, wholeLooks = 0, requests = 0, answered = 0;
    std::vector<RegRequest> loggedOn;
    std::atomic<bool> diskFull{false}, checking{true};
    std::atomic<int> checksOnFullDisk{0}, checks{0}, badChecks{0};
    std::string firstBad;
    std::thread checker([&] {
        while (checking) {
            const bool full = diskFull;
            std::string bad;
            bool whole;
            {
                OrgReadLock still(zul.dataDir() / "org");
                whole = Consistent(bad);
            }
            ++checks;
            if (full && diskFull) ++checksOnFullDisk;
            if (!whole && badChecks++ == 0) firstBad = bad;
            std::this_thread::sleep_for(2ms);
        }
    });
    struct Join {
        std::thread& t;
        std::atomic<bool>& on;
        ~Join() {
            on = false;
            if (t.joinable()) t.join();
        }
    } join{checker, checking};
    for (int episode = 0; episode < kEpisodes; ++episode) {
        SCOPED_TRACE(episode);
        const fs::path filler = zul.root() / "v/filler";
        ASSERT_TRUE(FillDisk(filler));
        diskFull = true;
        for (int round = 0; round < kRounds; ++round) {
            // Two registers of a new group (each group needs a map file of its
            // own; the simulated PLC fails them, which costs nothing here) and
            // one of the loose group.
            const int k = episode * kRounds + round;
            const uint16_t regid = uint16_t(10 + k);
            for (const RegRequest& r : {Reg(regid, 0, 1, 0x12), Reg(regid, 4, 1, 0x12), LooseReg(500 + k)}) {
                c.LogOn(r, uint16_t(700 + round), 0, why);
                loggedOn.push_back(r);
            }
            // Answered after the log-ons before it (one FIFO, taken in order).
            for (int n = 0; n < 2; ++n, ++requests) {
                const uint16_t fileno = uint16_t(600 + n);
                auto r = n ? c.Read(Reg(kLive, 0, 2), fileno, 5s, why)
                           : c.Write(ProjectReg(round % kProjectRegs), fileno, {1, 2, 3, 4}, 5s, why);
                if (r) ++answered;
                else ADD_FAILURE() << "round " << round << ": " << why;
            }
            ++looks;
            std::string bad;
            if (Consistent(bad)) ++wholeLooks;
            else ADD_FAILURE() << "round " << round << " on the full disk: " << bad;
        }
        diskFull = false;
        fs::remove(filler);
        // Room again, no restart: a new log-on is served and the files stay whole.
        const RegRequest fresh = LooseReg(3000 + episode);
        ASSERT_TRUE(c.LogOn(fresh, 900, 0, why));
        EXPECT_TRUE(Eventually([&] {
            const uint32_t at = c.FindNodeOffset(fresh);
            const auto node = at ? c.ReadNode(at) : std::nullopt;
            return node && node->nodeStatus == 1;
        }, 10s)) << "new log-on never polled after the disk had room again";
        ASSERT_TRUE(Eventually([&] { return LinesWith(zul.LogTail(1 << 20), "*ZUL*writes work again, ") > size_t(episode); }, 10s))
            << "the episode's end was never told";
        // The log-ons taken while the disk was full get their nodes now.
        EXPECT_TRUE(Eventually([&] {
            for (const RegRequest& r : loggedOn)
                if (!c.FindNodeOffset(r)) return false;
            return true;
        }, 10s)) << "a log-on taken on the full disk got no node after room came back";
        ++looks;
        std::string bad;
        if (Consistent(bad)) ++wholeLooks;
        else ADD_FAILURE() << "after the disk had room again: " << bad;
    }
    EXPECT_EQ(answered, requests) << "one-shot requests without a reply";
    Report("looks at the files on a full tiny disk that found them whole", wholeLooks, looks);
    checking = false;
    checker.join();
    Report("checker's looks that found the files whole", checks - badChecks, checks);
    EXPECT_EQ(badChecks, 0) << "first: " << firstBad;
    EXPECT_GE(checksOnFullDisk, kEpisodes) << "the checker never looked while the disk was full";
    const std::string log = zul.LogTail(1 << 20).substr(logBefore);
    EXPECT_EQ(LinesWith(log, "*ZUL*cannot store"), size_t(kEpisodes)) << "the full disk is told once per episode";
    EXPECT_EQ(LinesWith(log, " failed writes in this episode"), size_t(kEpisodes));
    EXPECT_EQ(LinesWith(log, ", 0 failed writes in this episode"), 0u);
    EXPECT_EQ(LinesWith(log, "*ZUL*writes work again, "), size_t(kEpisodes));
    const auto others = OtherErrorLines(log);
    EXPECT_LE(others.size(), size_t(kEpisodes)) << "other error lines, first: " << (others.empty() ? "" : others.front());
}

TEST_F(CrashHarness, RemovedPortFolderComesBackAndLogStaysSmall) {
    std::string why;
    ASSERT_TRUE(Start(why)) << why;
    LogOnProject();
    const auto before = fs::file_size(zul.log());
    std::error_code ec;
    while (fs::remove_all(zul.dataDir(), ec) == static_cast<std::uintmax_t>(-1)) {
    }
    Client c(zul.dataDir().string());
    ASSERT_TRUE(Eventually([&] { return zul.HasReader("guififo") && zul.HasReader("lnkfifo"); }, 10s));
    auto r = c.Read(Reg(kLive, 0, 2), 5, 10s, why);
    ASSERT_TRUE(r) << why;
    EXPECT_EQ(r->entry.result, 1);
    EXPECT_TRUE(Consistent(why)) << why;
    // A flood of bad input costs a few lines, not a line per message.
    {
        const int fd = ::open((zul.dataDir() / "guififo").c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        std::vector<uint8_t> junk(4096);
        for (size_t i = 0; i < junk.size(); ++i) junk[i] = i % 35 == 0 ? 0xFE : uint8_t(i);
        for (int n = 0; n < 500; ++n) (void)!::write(fd, junk.data(), junk.size());
        ::close(fd);
    }
    std::this_thread::sleep_for(1s);
    const std::string log = zul.LogTail(1 << 20);
    EXPECT_EQ(log.find("was removed, it is made again"), log.rfind("was removed, it is made again"));
    EXPECT_NE(log.find("was removed, it is made again"), std::string::npos);
    EXPECT_LT(fs::file_size(zul.log()) - before, 200u * 1024u) << "log grew without bound";
}

}  // namespace
