// Start-up registration of 1,000 and 10,000 project registers (one group, or 50 groups),
// followed by the map rebuild, and 2,000 client log-ons and log-offs through the
// organisation list. Files live in a fresh temporary folder per iteration, so
// every iteration produces the same bytes.
#include "datafile.h"
#include "fastlist.h"
#include "logon.h"
#include "orgbuild.h"
#include "orglist.h"
#include "portfolder_testutil.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace zul;

// Fixed time stamps, so that the files of two runs can be compared byte for byte.
struct FixedClock : Clock {
    TimeVal Now() const override { return {1000, 0}; }
};
const FixedClock kFixedClock;

struct PortFolder : testing::TempPortFolder {
    PortFolder() { z.clock = &kFixedClock; }
};

// FNV-1a over every file of the folder in name order: the same algorithm
// inside must give the same label.
std::string FolderDigest(const std::string& dir) {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    uint64_t h = 1469598103934665603ull;
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        for (char c; in.get(c);) h = (h ^ uint8_t(c)) * 1099511628211ull;
    }
    char out[32];
    std::snprintf(out, sizeof out, "files=%016llx", static_cast<unsigned long long>(h));
    return out;
}

RegRequest Project(int i, int groups) {
    RegRequest r{};
    r.plcno = 1;
    r.widthCode = 0x22;
    r.regid = uint16_t(i % groups);
    r.addr = uint32_t(i / groups) * 2;
    r.width = 2;
    return r;
}

// Diagnostics of the operations are not part of what is measured.
struct QuietStdout {
    QuietStdout() { std::fflush(stdout); saved = ::dup(1); (void)!std::freopen("/dev/null", "w", stdout); }
    ~QuietStdout() { std::fflush(stdout); ::dup2(saved, 1); ::close(saved); }
    int saved;
};

void BM_RegisterProject(benchmark::State& state) {
    const int kRegisters = int(state.range(0));
    const int groups = int(state.range(1));
    for (auto _ : state) {
        PortFolder port;
        QuietStdout quiet;
        std::vector<RegRequest> project;
        for (int i = 0; i < kRegisters; ++i) project.push_back(Project(i, groups));
        // What start-up does with a project's registers: fresh files, then the maps.
        const auto start = std::chrono::steady_clock::now();
        if (!ListFilesFresh(port.z) || RegisterIntoFreshList(port.z, project) != 0)
            state.SkipWithError("registration failed");
        InitIndexMap(port.z);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        state.SetLabel(FolderDigest(port.dir));
    }
    state.counters["registers"] = kRegisters;
}
BENCHMARK(BM_RegisterProject)
    ->Args({1000, 1})->Args({10000, 1})->Args({1000, 50})->Args({10000, 50})
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_LogOnOff(benchmark::State& state) {
    constexpr int kRegisters = 2000;
    for (auto _ : state) {
        PortFolder port;
        QuietStdout quiet;
        for (int i = 0; i < 1000; ++i) CheckOrgList(port.z, Project(i, 10));
        InitIndexMap(port.z);
        const auto start = std::chrono::steady_clock::now();
        // Half of them known to the project, half new nodes.
        for (int i = 0; i < kRegisters; ++i) LogOnOff2OrgList(port.z, Project(i, 10), 1, uint16_t(i + 1));
        for (int i = 0; i < kRegisters; ++i) LogOnOff2OrgList(port.z, Project(i, 10), 2, uint16_t(i + 1));
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        state.SetLabel(FolderDigest(port.dir));
    }
    state.counters["logons"] = kRegisters;
}
BENCHMARK(BM_LogOnOff)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
