// What storing costs a real zul, and how soon it is fresh again after a restart.
//  - Writers/disk:1, Writers/disk:0: 30 client threads, each writing two words
//    and reading them back, for 8 s, with the port folder on a disk-backed
//    folder (/var/tmp or /tmp when it is not a RAM disk) or on a RAM disk
//    (/dev/shm). Counters: write_p50_ms, write_p99_ms, read_p50_ms,
//    read_p99_ms (from sending the message to the whole reply file),
//    requests/s, wrong (answers other than "done" with the value written),
//    syncs (fsync, fdatasync, syncfs, sync_file_range calls of zul over the
//    load, counted by `perf stat` on the kernel's system-call tracepoints; -1
//    when perf cannot count them: run as root), syncs/write.
//    Goals on a disk: write p99 under 50 ms, syncs/write under 0.1.
//  - ReRead/nodes:300, ReRead/nodes:1000: a port with that many registers and
//    60 logged-on ones (priority 1) is stopped and started again; reread_s is
//    the time from the start until every node has been read again (goal for
//    1,000: under 5 s), fast_during/s the refreshes of the logged-on
//    registers per second meanwhile and fast_after/s for 3 s once all are
//    read (goal: during at least half of after).
// ZUL_BENCH_BIN_DIR runs another build's zul and zulproj (a "before" figure).
#include "server_benchutil.h"
#include "zulclient.h"
#include "zulharness.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zulbench;

constexpr long kTmpfsMagic = 0x01021994;

std::string BinDir() {
    const char* other = std::getenv("ZUL_BENCH_BIN_DIR");
    return other && *other ? other : ZUL_BIN_DIR;
}

bool OnRamDisk(const std::string& dir) {
    struct statfs fs{};
    return ::statfs(dir.c_str(), &fs) == 0 && long(fs.f_type) == kTmpfsMagic;
}

// A folder on a disk, or "" when there is none to write to.
std::string DiskBase() {
    for (const char* d : {"/var/tmp", "/tmp"})
        if (fs::is_directory(d) && ::access(d, W_OK) == 0 && !OnRamDisk(d)) return d;
    return "";
}

std::string RamBase() { return fs::is_directory("/dev/shm") ? "/dev/shm" : ""; }

// Counts a process's sync calls with `perf stat` on the system-call
// tracepoints: no cost to the process between them.
class SyncCounter {
public:
    explicit SyncCounter(pid_t pid) {
        char name[] = "/tmp/zulbench-perf.XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) return;
        ::close(fd);
        out_ = name;
        pid_ = fork();
        if (pid_ == 0) {
            const std::string target = std::to_string(pid);
            const int devnull = ::open("/dev/null", O_WRONLY);
            if (devnull >= 0) {
                dup2(devnull, 1);
                dup2(devnull, 2);
            }
            execlp("perf", "perf", "stat", "-x", ",", "-o", out_.c_str(), "-e",
                   "syscalls:sys_enter_fsync,syscalls:sys_enter_fdatasync,syscalls:sys_enter_syncfs,"
                   "syscalls:sys_enter_sync_file_range",
                   "-p", target.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        std::this_thread::sleep_for(300ms);   // perf attaches
    }
    ~SyncCounter() {
        if (!out_.empty()) fs::remove(out_);
    }
    // Stops counting: the number of calls, -1 when perf could not count.
    long Stop() {
        if (pid_ <= 0) return -1;
        ::kill(pid_, SIGINT);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        std::ifstream in(out_);
        long total = 0;
        int lines = 0;
        for (std::string line; std::getline(in, line);) {
            if (line.find("sys_enter_") == std::string::npos) continue;
            const std::string count = line.substr(0, line.find(','));
            if (count.empty() || !std::isdigit(static_cast<unsigned char>(count[0]))) return -1;
            total += std::stol(count);
            ++lines;
        }
        return lines ? total : -1;
    }

private:
    std::string out_;
    pid_t pid_ = -1;
};

// ---- writers ---------------------------------------------------------------------------

constexpr int kWriters = 30;
constexpr auto kWriteTime = 8s;

struct Figures {
    std::mutex m;
    std::vector<double> writeMs, readMs;
    long writes = 0, requests = 0, wrong = 0;
};

void Writer(const std::string& dataDir, int c, const std::atomic<bool>& stop, Figures& out) {
    zulctl::Client client(dataDir);
    std::vector<double> w, r;
    long writes = 0, requests = 0, wrong = 0;
    const uint16_t fileno = uint16_t(1000 + 2 * c);
    const RegRequest target = Word(uint32_t(10000 + 4 * c), 2, 0);
    for (uint32_t round = 0; !stop; ++round) {
        WriteAndReadBack(client, target, fileno, c, round, w, r, wrong);
        ++writes;
        requests += 2;
    }
    std::lock_guard lock(out.m);
    out.writeMs.insert(out.writeMs.end(), w.begin(), w.end());
    out.readMs.insert(out.readMs.end(), r.begin(), r.end());
    out.writes += writes;
    out.requests += requests;
    out.wrong += wrong;
}

void Writers(benchmark::State& state) {
    const std::string base = state.range(0) ? DiskBase() : RamBase();
    if (base.empty()) {
        state.SkipWithError(state.range(0) ? "no disk-backed folder" : "no RAM disk");
        return;
    }
    zulctl::ZulHarness zul(BinDir(), ZUL_LIB_DIR, base);
    // The simulated PLC's own counters file, replaced after every command,
    // would cost the disk more than zul does.
    zul.SetEnv("SIMPLC_STATS", "");
    std::string error;
    if (!zul.Start(zulctl::PortDescription(10), error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    {
        // Every target has its node before the load: the load writes values only.
        zulctl::Client client(zul.dataDir().string());
        for (int c = 0; c < kWriters; ++c)
            client.Write(Word(uint32_t(10000 + 4 * c), 2, 0), 1, {0, 0, 0, 0}, 10s, error);
    }
    for (auto _ : state) {
        Figures figures;
        std::atomic<bool> stop{false};
        SyncCounter syncs(zul.pid());
        std::vector<std::thread> writers;
        const auto t0 = std::chrono::steady_clock::now();
        for (int c = 0; c < kWriters; ++c)
            writers.emplace_back(Writer, zul.dataDir().string(), c, std::cref(stop), std::ref(figures));
        std::this_thread::sleep_for(kWriteTime);
        stop = true;
        for (auto& t : writers) t.join();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const long synced = syncs.Stop();
        SetClientCounters(state, figures.writeMs, figures.readMs, figures.requests, figures.wrong, seconds);
        state.counters["syncs"] = double(synced);
        state.counters["syncs/write"] = synced < 0 || figures.writes == 0 ? -1 : double(synced) / double(figures.writes);
    }
}
BENCHMARK(Writers)->ArgName("disk")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// ---- re-read after a restart -----------------------------------------------------------

constexpr int kReReadLogOns = 60;

std::string Registers(int count) {
    std::string s;
    for (int i = 0; i < count; ++i) {
        const RegRequest r = Word(uint32_t(4 * i), 2, i < kReReadLogOns ? 1 : 0);
        s += "[[register]]\nportNo = 1\nplcno = 1\nwidthCode = 0x22\nregid = 2\naddr = " + std::to_string(r.addr) +
             "\nwidth = 2\nreqFlags = " + std::to_string(r.reqFlags) + "\n";
    }
    return s;
}


bool AllRead(const zulctl::Client& client, size_t count) {
    const auto nodes = client.ListNodes();
    return nodes.size() == count &&
           std::all_of(nodes.begin(), nodes.end(), [](const auto& n) { return n.second.nodeStatus != 0; });
}

void ReRead(benchmark::State& state) {
    const int count = int(state.range(0));
    zulctl::ZulHarness zul(BinDir(), ZUL_LIB_DIR, RamBase().empty() ? "/tmp" : RamBase());
    const std::string description = zulctl::PortDescription(10, Registers(count));
    std::string error;
    if (!zul.Start(description, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    zulctl::Client client(zul.dataDir().string());
    zulctl::Eventually([&] { return AllRead(client, size_t(count)); }, 120s);
    std::vector<uint32_t> offsets;
    for (int i = 0; i < kReReadLogOns; ++i) {
        offsets.push_back(client.FindNodeOffset(Word(uint32_t(4 * i), 2, 1)));
        client.LogOn(Word(uint32_t(4 * i), 2, 1), uint16_t(1 + i), offsets.back(), error);
    }
    const fs::path logons = zul.dataDir() / "logons";
    zulctl::Eventually([&] {
        std::error_code ec;
        return fs::file_size(logons, ec) == kReReadLogOns * sizeof(zul::FastEntry);
    });
    for (auto _ : state) {
        zul.Signal(SIGTERM, 30s);
        const auto t0 = std::chrono::steady_clock::now();
        if (!zul.Start(description, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        bool all = false;
        const double during = RefreshRate(client, offsets, [&] { return all = AllRead(client, size_t(count)); }, 60s);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double after = RefreshRate(client, offsets, [] { return false; }, 3s);
        state.counters["reread_s"] = all ? seconds : -1;
        state.counters["fast_during/s"] = during;
        state.counters["fast_after/s"] = after;
    }
}
BENCHMARK(ReRead)->ArgName("nodes")->Arg(300)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
