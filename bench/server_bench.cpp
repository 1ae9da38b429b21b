// Data server benchmarks.
//  - FastPass: registers refreshed per second by the fast pass with 2,000
//    logged-on registers (priority 1, always due), the simulated plug-in
//    loaded in process, real organisation and data files on a RAM disk
//    (/dev/shm), as a panel's volatile folder is; with values that stay
//    (changing:0) or change before every read (changing:1).
//  - OneShotReadLatency: a real zul; time from writing a one-shot read message
//    into the gui FIFO to its complete reply file (median and p99).
//  - FiftyClients: a real zul and 50 client threads writing with read-back,
//    reading one-shot and logging on for a bounded time: latencies, requests/s,
//    wrong answers, and the fast pass's refresh rate before and during the load.
//  The real zul runs on a RAM disk (/dev/shm) where there is one, as a panel's
//  volatile folder is.
//  - Idle: a real zul after its organisation sweep: CPU use of one core over
//    10 s, and peak resident memory (goals: under 1 % and under 8 MiB).
//  - IdleLoggedOn: the same with 50 logged-on registers due every 2 s and no
//    pause between cycles: CPU use between their reads.
//  - Loaded: a real zul polling 2,000 logged-on registers: CPU and peak memory.
#include "comm.h"
#include "datafile.h"
#include "fastlist.h"
#include "oper.h"
#include "orglist.h"
#include "priority.h"
#include "server_benchutil.h"
#include "zulclient.h"
#include "zulharness.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zulbench;

constexpr int kLoggedOn = 2000;

struct InProcessPort {
    fs::path dir;
    zul::Zul z;
    InProcessPort() {
        // The volatile folder of a panel is a RAM disk: measure on one too.
        char tmpl[] = "/dev/shm/zulbench.XXXXXX";
        char fallback[] = "/tmp/zulbench.XXXXXX";
        char* made = fs::is_directory("/dev/shm") ? mkdtemp(tmpl) : nullptr;
        if (!made) made = mkdtemp(fallback);
        if (!made) std::abort();
        dir = made;
        fs::create_directories(dir / "drv/Serial");
        fs::create_directories(dir / "v/com_1");
        fs::create_symlink(fs::path(ZUL_LIB_DIR) / "libsimplc.so", dir / "drv/Serial/drv_1.so");
        auto& p = z.paths;
        p.PlcDrvDir = (dir / "drv").string();
        p.DataDir = (dir / "v/com_1/").string();
        p.OrgFileName = p.DataDir + "org";
        p.DataFileName = p.DataDir + "data";
        p.IndexFileName = p.DataDir + "index";
        p.TimeoutName = p.DataDir + "timeout";
        p.ComErrorName = p.DataDir + "comerror";
        const zul::OrgHeader zero{};
        std::ofstream(p.OrgFileName, std::ios::binary).write(reinterpret_cast<const char*>(&zero), sizeof zero);
        std::ofstream(p.DataFileName, std::ios::binary);
        std::ofstream(p.IndexFileName, std::ios::binary);
        auto& ci = z.settings.comInfo;
        ci.portNo = 1;
        ci.maxWordPack = 32;
        ci.maxBitPack = 64;
        ci.wordPackGap = 4;
        ci.bitPackGap = 8;
        zul::g_zul = &z;
        zul::PlcDrvSet(z);
        zul::InitPriRange(z);
    }
    ~InProcessPort() {
        zul::g_zul = nullptr;
        fs::remove_all(dir);
    }
};

void FastPass(benchmark::State& state) {
    // The lists print a line per registration: keep them off the report.
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, STDOUT_FILENO);
    InProcessPort port;
    zul::Zul& z = port.z;
    // Two-word registers three addresses apart: a read packs eleven of them.
    for (int i = 0; i < kLoggedOn; ++i) zul::CheckOrgList(z, Word(uint32_t(3 * i), 2, 1));
    for (int i = 0; i < kLoggedOn; ++i)
        zul::AddFastIndex(z, Word(uint32_t(3 * i), 2, 1), uint16_t(i + 1),
                          int32_t(zul::kFirstNodeOffset + zul::kOrgNodeBytes * uint32_t(i)));
    zul::OperFastList(z);   // creates the driver instance
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(devNull);
    // With argument 1 the words the next read covers change before it (outside
    // the timing): every value of the read is then written to the data file.
    const bool changing = state.range(0) != 0;
    std::vector<uint16_t> words(40);
    int64_t refreshed = 0;
    for (auto _ : state) {
        const uint16_t before = z.lists.CurrentFastList ? z.lists.CurrentFastList : 1;
        if (changing) {
            state.PauseTiming();
            for (uint16_t& w : words) ++w;
            zul::PlcDrvWrite(z, Word(uint32_t(3 * (before - 1)), uint16_t(words.size()), 1),
                             reinterpret_cast<uint8_t*>(words.data()));
            state.ResumeTiming();
        }
        zul::OperFastList(z);
        const uint16_t after = z.lists.CurrentFastList;
        refreshed += after > before ? after - before : kLoggedOn + 1 - before;
    }
    state.counters["registers/s"] = benchmark::Counter(double(refreshed), benchmark::Counter::kIsRate);
    state.counters["registers/read"] = double(refreshed) / double(state.iterations());
}
BENCHMARK(FastPass)->ArgName("changing")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

std::string Registers(int count, uint8_t pri) {
    std::string s;
    for (int i = 0; i < count; ++i)
        s += "[[register]]\nportNo = 1\nplcno = 1\nwidthCode = 0x22\nregid = 2\naddr = " + std::to_string(3 * i) +
             "\nwidth = 2\nreqFlags = " + std::to_string(uint32_t(pri) << 16) + "\n";
    return s;
}

// The real zul's folder tree: on the RAM disk where there is one.
std::string RunBase() { return fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp"; }

void StartOrSkip(benchmark::State& state, zulctl::ZulHarness& zul, const std::string& registers) {
    std::string error;
    if (!zul.Start(zulctl::PortDescription(10, registers), error)) state.SkipWithError(error.c_str());
}

// Peak resident memory in MiB.
double PeakMiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// CPU use over `span` (clock ticks of 10 ms: 10 s resolve 0.1 %).
void MeasureProcess(benchmark::State& state, zulctl::ZulHarness& zul, std::chrono::seconds span = 3s) {
    for (auto _ : state) {
        const double cpu0 = CpuSeconds(zul.pid());
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(span);
        const double cpu1 = CpuSeconds(zul.pid());
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.counters["cpu_%"] = 100.0 * (cpu1 - cpu0) / wall;
    }
    state.counters["peak_MiB"] = PeakMiB(zul.pid());
}

void Idle(benchmark::State& state) {
    zulctl::ZulHarness zul(ZUL_BIN_DIR, ZUL_LIB_DIR, RunBase());
    StartOrSkip(state, zul, Registers(50, 0));
    zulctl::Client client(zul.dataDir().string());
    zulctl::Eventually([&] {
        auto nodes = client.ListNodes();
        return !nodes.empty() && nodes.back().second.nodeStatus != 0;
    });
    MeasureProcess(state, zul, 10s);
}
BENCHMARK(Idle)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Registers logged on that are due only every 2 s (priority code 10), and no
// pause between cycles (comIntervals 0): between their reads zul has nothing
// to do and must not spin.
void IdleLoggedOn(benchmark::State& state) {
    zulctl::ZulHarness zul(ZUL_BIN_DIR, ZUL_LIB_DIR, RunBase());
    std::string error;
    if (!zul.Start(zulctl::PortDescription(0, Registers(50, 10)), error)) state.SkipWithError(error.c_str());
    zulctl::Client client(zul.dataDir().string());
    zulctl::Eventually([&] {
        auto nodes = client.ListNodes();
        return !nodes.empty() && nodes.back().second.nodeStatus != 0;
    });
    std::string err;
    for (int i = 0; i < 50; ++i) {
        RegRequest r = Word(uint32_t(3 * i), 2, 10);
        client.LogOn(r, uint16_t(i + 1), client.FindNodeOffset(r), err);
    }
    MeasureProcess(state, zul, 10s);
}
BENCHMARK(IdleLoggedOn)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void Loaded(benchmark::State& state) {
    zulctl::ZulHarness zul(ZUL_BIN_DIR, ZUL_LIB_DIR, RunBase());
    StartOrSkip(state, zul, Registers(kLoggedOn, 1));
    zulctl::Client client(zul.dataDir().string());
    std::string err;
    for (int i = 0; i < kLoggedOn; ++i) {
        RegRequest r = Word(uint32_t(3 * i), 2, 1);
        client.LogOn(r, uint16_t(i + 1), client.FindNodeOffset(r), err);
    }
    MeasureProcess(state, zul);
}
BENCHMARK(Loaded)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void OneShotReadLatency(benchmark::State& state) {
    zulctl::ZulHarness zul(ZUL_BIN_DIR, ZUL_LIB_DIR, RunBase());
    StartOrSkip(state, zul, Registers(4, 0));
    zulctl::Client client(zul.dataDir().string());
    std::string err;
    uint16_t fileno = 100;
    std::vector<double> ms;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto reply = client.Read(Word(6, 2, 0), fileno++, 10s, err);
        ms.push_back(MsSince(t0));
        if (!reply || reply->entry.result != 1) state.SkipWithError("no reply");
        // Requests do not come in step with zul's cycle.
        std::this_thread::sleep_for(std::chrono::microseconds(1000 + 997 * (fileno % 13)));
    }
    state.counters["p50_ms"] = Percentile(ms, 50);
    state.counters["p99_ms"] = Percentile(ms, 99);
}
BENCHMARK(OneShotReadLatency)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(100);

// ---- fifty clients ------------------------------------------------------------------

constexpr int kClients = 50;
constexpr int kFastRegisters = 20;      // logged on, priority 1, each read alone
constexpr auto kLoadTime = 10s;
constexpr auto kUnloadedTime = 3s;

RegRequest FastRegister(int k) { return Word(uint32_t(1000 + 100 * k), 2, 1); }
RegRequest WriteTarget(int c) { return Word(uint32_t(10000 + 4 * c), 2, 0); }
RegRequest ReadTarget(int c) { return Word(uint32_t(30000 + 2 * c), 2, 0); }

// Refreshes of the fast registers' nodes per second for `span`.
double FastRefreshRate(const zulctl::Client& client, const std::vector<uint32_t>& offsets,
                       std::chrono::steady_clock::duration span, const std::atomic<bool>* stop = nullptr) {
    return zulbench::RefreshRate(client, offsets, [stop] { return stop && *stop; }, span);
}

struct ClientFigures {
    std::mutex m;
    std::vector<double> writeMs, readMs;
    long requests = 0, wrong = 0;
    void Add(const std::vector<double>& w, const std::vector<double>& r, long req, long bad) {
        std::lock_guard lock(m);
        writeMs.insert(writeMs.end(), w.begin(), w.end());
        readMs.insert(readMs.end(), r.begin(), r.end());
        requests += req;
        wrong += bad;
    }
};

// One client: write a value and read it back, read another register, and
// every fourth round log a fast register on and off again.
void ClientLoop(const std::string& dataDir, int c, const std::atomic<bool>& stop, const std::vector<uint32_t>& fastAt,
                ClientFigures& out) {
    zulctl::Client client(dataDir);
    std::vector<double> w, r;
    long requests = 0, wrong = 0;
    std::string err;
    const uint16_t base = uint16_t(1000 + 4 * c);
    for (uint32_t round = 0; !stop; ++round) {
        const uint16_t v0 = uint16_t(c << 8 | (round & 0xFF)), v1 = uint16_t(~v0);
        const std::vector<uint8_t> values{uint8_t(v0), uint8_t(v0 >> 8), uint8_t(v1), uint8_t(v1 >> 8)};
        auto t0 = std::chrono::steady_clock::now();
        auto wr = client.Write(WriteTarget(c), base, values, 10s, err);
        w.push_back(MsSince(t0));
        t0 = std::chrono::steady_clock::now();
        auto back = client.Read(WriteTarget(c), uint16_t(base + 1), 10s, err);
        r.push_back(MsSince(t0));
        t0 = std::chrono::steady_clock::now();
        auto rd = client.Read(ReadTarget(c), uint16_t(base + 2), 10s, err);
        r.push_back(MsSince(t0));
        requests += 3;
        if (!wr || wr->entry.result != 1) ++wrong;
        if (!back || back->entry.result != 1 || back->values != values) ++wrong;
        if (!rd || rd->entry.result != 1 || rd->values.size() != 4) ++wrong;
        if (round % 4 == 0) {
            const int k = c % kFastRegisters;
            if (!client.LogOn(FastRegister(k), uint16_t(base + 3), fastAt[size_t(k)], err)) ++wrong;
            if (!client.LogOff(FastRegister(k), uint16_t(base + 3), fastAt[size_t(k)], err)) ++wrong;
            requests += 2;
        }
    }
    out.Add(w, r, requests, wrong);
}

void FiftyClients(benchmark::State& state) {
    zulctl::ZulHarness zul(ZUL_BIN_DIR, ZUL_LIB_DIR, RunBase());
    std::string registers;
    for (int k = 0; k < kFastRegisters; ++k) {
        const RegRequest r = FastRegister(k);
        registers += "[[register]]\nportNo = 1\nplcno = 1\nwidthCode = 0x22\nregid = 2\naddr = " +
                     std::to_string(r.addr) + "\nwidth = 2\nreqFlags = " + std::to_string(r.reqFlags) + "\n";
    }
    StartOrSkip(state, zul, registers);
    zulctl::Client client(zul.dataDir().string());
    zulctl::Eventually([&] {
        auto nodes = client.ListNodes();
        return nodes.size() == kFastRegisters && nodes.back().second.nodeStatus != 0;
    });
    std::vector<uint32_t> fastAt;
    std::string err;
    for (int k = 0; k < kFastRegisters; ++k) {
        fastAt.push_back(client.FindNodeOffset(FastRegister(k)));
        client.LogOn(FastRegister(k), uint16_t(1 + k), fastAt.back(), err);
    }
    for (auto _ : state) {
        const double unloaded = FastRefreshRate(client, fastAt, kUnloadedTime);
        std::atomic<bool> stop{false};
        ClientFigures figures;
        std::vector<std::thread> clients;
        const auto t0 = std::chrono::steady_clock::now();
        for (int c = 0; c < kClients; ++c)
            clients.emplace_back(ClientLoop, zul.dataDir().string(), c, std::cref(stop), std::cref(fastAt),
                                 std::ref(figures));
        const double loaded = FastRefreshRate(client, fastAt, kLoadTime);
        stop = true;
        for (auto& t : clients) t.join();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        SetClientCounters(state, figures.writeMs, figures.readMs, figures.requests, figures.wrong, seconds);
        state.counters["fast_unloaded/s"] = unloaded;
        state.counters["fast_loaded/s"] = loaded;
    }
}
BENCHMARK(FiftyClients)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
