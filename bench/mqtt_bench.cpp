// The MQTT bridge under load: a real zul serves the log-ons of 2,000 one-word
// tags while its own polling is held up in the simulated PLC (slow=...), and
// this program plays the fast pass: every cycle it writes a new value into
// each tag's slot of the data file and stamps its node, under the same
// whole-file locks as zul. A subscriber measures what arrives.
//
// Figures: msgs_per_s (published values received per second), delivered
// (share of all written changes that arrived), newest (share of tags whose
// last value arrived), p50_ms / p99_ms (from the end of a cycle's data-file
// write to a message's arrival), first_ms (median over cycles of the first
// message of a cycle to arrive: the bridge's reaction time), cpu_pct (bridge CPU over the run),
// rss_MiB / peak_MiB (bridge resident memory), broker_cpu_pct (mosquitto's CPU).
#include "clientbench.h"
#include "mqttharness.h"
#include "zulclient.h"
#include "zulharness.h"

#include <zul/filelock.h>

#include <benchmark/benchmark.h>

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace zt = zulmqtt::testing;
using clientbench::Percentile;
using clientbench::ProcStat;
using clientbench::ReadProc;
using clientbench::WriteCycle;

constexpr int kTags = 2000;
constexpr uint32_t kFirstAddr = 1000;

std::string Project() { return clientbench::WordProject(kTags, kFirstAddr); }

std::string BridgeConfig(int port, const std::string& dir, int qos, int minIntervalMs) {
    std::string c = "broker = \"127.0.0.1:" + std::to_string(port) + "\"\nprefix = \"b\"\nclientId = \"bench-bridge\"\n" +
                    "dir = \"" + dir + "\"\nqos = " + std::to_string(qos) + "\npollMs = 5\nmaxLogOns = 2000\n";
    for (int i = 0; i < kTags; ++i)
        c += "[[tag]]\nname = \"t/" + std::to_string(i) + "\"\nregister = \"1:2:word:" + std::to_string(kFirstAddr + i) +
             "\"\nformat = \"unsigned\"\nminIntervalMs = " + std::to_string(minIntervalMs) + "\n";
    return c;
}

// The received side: one record per arriving value.
struct Receiver {
    std::mutex mutex;
    std::vector<Clock::time_point> cycleEnd;   // by cycle number (1-based)
    std::vector<double> latencyMs;
    std::vector<double> firstMs;                // earliest arrival per cycle
    std::vector<std::vector<bool>> seen;        // [tag][cycle]
    std::vector<int> last;                      // newest value per tag
    std::atomic<long> messages{0};
    std::atomic<long> initial{0};

    void On(const zt::Message& m) {
        const auto now = Clock::now();
        if (m.topic.rfind("b/t/", 0) != 0) return;
        const int tag = std::atoi(m.topic.c_str() + 4);
        auto v = zt::JsonNumber(m.payload, "value");
        if (!v || tag < 0 || tag >= kTags) return;
        const int cycle = int(*v);
        std::lock_guard lock(mutex);
        if (cycle == 0) { ++initial; return; }
        ++messages;
        last[size_t(tag)] = cycle;
        if (size_t(cycle) < cycleEnd.size() && cycleEnd[size_t(cycle)] != Clock::time_point{}) {
            seen[size_t(tag)][size_t(cycle)] = true;
            const double ms = std::chrono::duration<double, std::milli>(now - cycleEnd[size_t(cycle)]).count();
            latencyMs.push_back(ms);
            firstMs[size_t(cycle)] = std::min(firstMs[size_t(cycle)], ms);
        }
    }
};

// Arg 0: QoS; arg 1: cycle period in ms; arg 2: the tags' minIntervalMs. About 6 s of cycles.
void BM_Bridge2000Tags(benchmark::State& state) {
    const int qos = int(state.range(0));
    const auto period = std::chrono::milliseconds(state.range(1));
    const int kCycles = int(std::max<int64_t>(12, 6000 / state.range(1)));
    zulctl::ZulHarness zul(ZUL_BIN_DIR, ZUL_LIB_DIR);
    zul.Control("slow=600000");   // zul's own polling stops at its first PLC command
    zt::Broker broker;
    zt::Bridge bridge(ZUL_BIN_DIR);
    std::string err;
    if (!zul.Start(Project(), err) || !broker.Start(err)) { state.SkipWithError(err.c_str()); return; }
    Receiver rx;
    rx.cycleEnd.resize(kCycles + 1);
    rx.firstMs.assign(kCycles + 1, 1e9);
    rx.seen.assign(kTags, std::vector<bool>(kCycles + 1, false));
    rx.last.assign(kTags, 0);
    zt::Probe probe("bench-sub", [&](const zt::Message& m) { rx.On(m); });
    if (!probe.Connect(broker.port(), err) || !probe.Subscribe("b/t/#")) { state.SkipWithError("subscriber"); return; }
    if (!bridge.Start(BridgeConfig(broker.port(), zul.dataDir().string(), qos, int(state.range(2))), err)) { state.SkipWithError(err.c_str()); return; }
    if (!zulctl::Eventually([&] { return rx.initial.load() >= kTags; }, 60s)) {
        state.SkipWithError(("the bridge published no first values: " + bridge.LogTail()).c_str());
        return;
    }
    zulctl::Client cl(zul.dataDir().string());
    auto nodes = cl.ListNodes();
    const std::string dataPath = cl.files().data, orgPath = cl.files().org;

    for (auto _ : state) {
        const ProcStat before = ReadProc(bridge.pid());
        const ProcStat beforeBroker = ReadProc(broker.pid());
        const auto start = Clock::now();
        auto next = start;
        for (int c = 1; c <= kCycles; ++c) {
            WriteCycle(dataPath, orgPath, nodes, uint16_t(c));
            {
                std::lock_guard lock(rx.mutex);
                rx.cycleEnd[size_t(c)] = Clock::now();
            }
            next += period;
            std::this_thread::sleep_until(next);
        }
        const auto written = Clock::now();
        // Until the newest value of every tag is in, for 5 s at most.
        zulctl::Eventually([&] {
            std::lock_guard lock(rx.mutex);
            return std::all_of(rx.last.begin(), rx.last.end(), [&](int v) { return v == kCycles; });
        }, 5s);
        const ProcStat after = ReadProc(bridge.pid());
        const ProcStat afterBroker = ReadProc(broker.pid());
        const double runS = std::chrono::duration<double>(written - start).count();
        std::lock_guard lock(rx.mutex);
        long delivered = 0;
        for (const auto& tag : rx.seen) delivered += std::count(tag.begin(), tag.end(), true);
        const long newest = std::count(rx.last.begin(), rx.last.end(), kCycles);
        state.counters["msgs_per_s"] = double(rx.messages.load()) / runS;
        state.counters["delivered"] = double(delivered) / (double(kTags) * kCycles);
        state.counters["newest"] = double(newest) / kTags;
        state.counters["p50_ms"] = Percentile(rx.latencyMs, 0.50);
        state.counters["p99_ms"] = Percentile(rx.latencyMs, 0.99);
        std::vector<double> firsts;
        for (double f : rx.firstMs)
            if (f < 1e9) firsts.push_back(f);
        state.counters["first_ms"] = Percentile(firsts, 0.50);
        state.counters["broker_cpu_pct"] = 100 * (afterBroker.cpuSeconds - beforeBroker.cpuSeconds) / runS;
        state.counters["cpu_pct"] = 100 * (after.cpuSeconds - before.cpuSeconds) / runS;
        state.counters["rss_MiB"] = after.rssMiB;
        state.counters["peak_MiB"] = after.peakMiB;
    }
    bridge.Kill(SIGTERM);
}
BENCHMARK(BM_Bridge2000Tags)->Args({0, 100, 0})->Args({1, 100, 0})->Args({0, 500, 0})->Args({0, 10, 100})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
