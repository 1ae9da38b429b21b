// Data server benchmarks.
//  - FastPass: registers refreshed per second by the fast pass with 2,000
//    logged-on registers (priority 1, always due), the simulated plug-in
//    loaded in process, real organisation and data files on a RAM disk
//    (/dev/shm), as a panel's volatile folder is.
//  - OneShotReadLatency: a real zul; time from writing a one-shot read message
//    into the gui FIFO to its complete reply file.
//  - Idle: a real zul after its organisation sweep: CPU use of one core over
//    3 s, and peak resident memory (goals: under 1 % and under 8 MiB).
//  - Loaded: a real zul polling 2,000 logged-on registers: CPU and peak memory.
#include "comm.h"
#include "datafile.h"
#include "fastlist.h"
#include "oper.h"
#include "orglist.h"
#include "priority.h"
#include "zulclient.h"
#include "zulharness.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kLoggedOn = 2000;

RegRequest Word(uint32_t addr, uint16_t width, uint8_t pri) {
    RegRequest r{};
    r.reqFlags = uint32_t(pri) << ZUL_REQ_PRI_SHIFT;
    r.portNo = 1;
    r.plcno = 1;
    r.regid = 2;   // simulated data words
    r.widthCode = 0x22;
    r.addr = addr;
    r.width = width;
    return r;
}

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
    int64_t refreshed = 0;
    for (auto _ : state) {
        const uint16_t before = z.lists.CurrentFastList ? z.lists.CurrentFastList : 1;
        zul::OperFastList(z);
        const uint16_t after = z.lists.CurrentFastList;
        refreshed += after > before ? after - before : kLoggedOn + 1 - before;
    }
    state.counters["registers/s"] = benchmark::Counter(double(refreshed), benchmark::Counter::kIsRate);
    state.counters["registers/read"] = double(refreshed) / double(state.iterations());
}
BENCHMARK(FastPass)->Unit(benchmark::kMicrosecond)->UseRealTime();

std::string Registers(int count, uint8_t pri) {
    std::string s;
    for (int i = 0; i < count; ++i)
        s += "[[register]]\nportNo = 1\nplcno = 1\nwidthCode = 0x22\nregid = 2\naddr = " + std::to_string(3 * i) +
             "\nwidth = 2\nreqFlags = " + std::to_string(uint32_t(pri) << 16) + "\n";
    return s;
}

void StartOrSkip(benchmark::State& state, zulctl::ZulHarness& zul, const std::string& registers) {
    std::string error;
    if (!zul.Start(zulctl::PortDescription(10, registers), error)) state.SkipWithError(error.c_str());
}

// CPU seconds (user + system) of a process so far.
double CpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoul(field);
        if (i == 15) stime = std::stoul(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Peak resident memory in MiB.
double PeakMiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

void MeasureProcess(benchmark::State& state, zulctl::ZulHarness& zul) {
    for (auto _ : state) {
        const double cpu0 = CpuSeconds(zul.pid());
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(3s);
        const double cpu1 = CpuSeconds(zul.pid());
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.counters["cpu_%"] = 100.0 * (cpu1 - cpu0) / wall;
    }
    state.counters["peak_MiB"] = PeakMiB(zul.pid());
}

void Idle(benchmark::State& state) {
    zulctl::ZulHarness zul(ZUL_BIN_DIR, ZUL_LIB_DIR);
    StartOrSkip(state, zul, Registers(50, 0));
    zulctl::Client client(zul.dataDir().string());
    zulctl::Eventually([&] {
        auto nodes = client.ListNodes();
        return !nodes.empty() && nodes.back().second.nodeStatus != 0;
    });
    MeasureProcess(state, zul);
}
BENCHMARK(Idle)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void Loaded(benchmark::State& state) {
    zulctl::ZulHarness zul(ZUL_BIN_DIR, ZUL_LIB_DIR);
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
    zulctl::ZulHarness zul(ZUL_BIN_DIR, ZUL_LIB_DIR);
    StartOrSkip(state, zul, Registers(4, 0));
    zulctl::Client client(zul.dataDir().string());
    std::string err;
    uint16_t fileno = 100;
    for (auto _ : state) {
        auto reply = client.Read(Word(6, 2, 0), fileno++, 10s, err);
        if (!reply || reply->entry.result != 1) state.SkipWithError("no reply");
    }
}
BENCHMARK(OneShotReadLatency)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

}  // namespace
