// The web console under load: a real zul serves the log-ons of 2,000
// one-word tags while its own polling is held up in the simulated PLC
// (slow=...), and this program plays the fast pass: every cycle it writes a
// new value into each tag's slot of the data file and stamps its node, as zul
// does. Five clients read GET /api/events (Server-Sent Events), as five open
// browsers would.
//
// Figures: p50_ms / p99_ms (from the end of a cycle's data-file write to the
// arrival of each tag's new value at each client), newest (share of tags whose
// last value reached every client), events_per_s (events received per client
// and second), cpu_pct (zulweb's CPU over the run, % of one core), rss_MiB /
// peak_MiB (zulweb's resident memory; idle_rss_MiB before the clients came
// and the values moved), MiB_per_s (bytes sent to each client).
#include "clientbench.h"
#include "webharness.h"
#include "zulharness.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using clientbench::Percentile;
using clientbench::ReadProc;

constexpr int kTags = 2000;
constexpr int kClients = 5;
constexpr uint32_t kFirstAddr = 1000;

std::string Project() { return clientbench::WordProject(kTags, kFirstAddr); }

// Seconds of cycles: ZULWEB_BENCH_SECONDS (default 6; 130 fills the trend rings).
int RunSeconds() {
    const char* e = std::getenv("ZULWEB_BENCH_SECONDS");
    return e ? std::clamp(std::atoi(e), 1, 3600) : 6;
}

// More configuration keys from ZULWEB_BENCH_CONFIG, e.g. "threads = 40".
std::string Extra() {
    const char* e = std::getenv("ZULWEB_BENCH_CONFIG");
    return e ? std::string(e) + "\n" : std::string();
}

std::string WebConfig(const std::string& dir) {
    std::string c = "dir = \"" + dir + "\"\nmaxLogOns = 2000\n" + Extra();
    for (int i = 0; i < kTags; ++i)
        c += "[[tag]]\nname = \"t/" + std::to_string(i) + "\"\nregister = \"1:2:word:" + std::to_string(kFirstAddr + i) +
             "\"\nformat = \"unsigned\"\n";
    return c;
}

// What one client received.
struct Client {
    zulweb::testing::EventStream stream;
    std::vector<double> latencyMs;
    std::vector<int> last = std::vector<int>(kTags, 0);
    long events = 0;
    size_t bytes = 0;
};

// Each `"name":"t/N"...,"value":V` of an event: tag N reached cycle V.
void Take(Client& c, const std::string& data, Clock::time_point now, const std::vector<Clock::time_point>& cycleEnd,
          std::mutex& m) {
    ++c.events;
    c.bytes += data.size();
    for (size_t at = 0; (at = data.find("\"name\":\"t/", at)) != std::string::npos;) {
        const int tag = std::atoi(data.c_str() + at + 10);
        const size_t v = data.find("\"value\":", at);
        if (v == std::string::npos) break;
        const int cycle = std::atoi(data.c_str() + v + 8);
        at = v;
        if (tag < 0 || tag >= kTags || cycle <= 0) continue;
        c.last[size_t(tag)] = cycle;
        std::lock_guard lock(m);
        if (size_t(cycle) < cycleEnd.size() && cycleEnd[size_t(cycle)] != Clock::time_point{})
            c.latencyMs.push_back(std::chrono::duration<double, std::milli>(now - cycleEnd[size_t(cycle)]).count());
    }
}

// Arg: the cycle period in ms. About 6 s of cycles (ZULWEB_BENCH_SECONDS).
void BM_Web2000Tags5Streams(benchmark::State& state) {
    const auto period = std::chrono::milliseconds(state.range(0));
    const int kCycles = int(std::max<int64_t>(12, RunSeconds() * 1000 / state.range(0)));
    zulctl::ZulHarness zul(ZUL_BIN_DIR, ZUL_LIB_DIR);
    zul.Control("slow=600000");   // zul's own polling stops at its first PLC command
    zulweb::testing::WebProcess web(ZUL_BIN_DIR);
    std::string err;
    if (!zul.Start(Project(), err) || !web.Start(WebConfig(zul.dataDir().string()), err)) {
        state.SkipWithError(err.c_str());
        return;
    }
    zulctl::Client cl(zul.dataDir().string());
    const auto nodes = cl.ListNodes();
    if (nodes.size() < size_t(kTags)) { state.SkipWithError("zul has not made the nodes"); return; }
    // The first values in place before the clients come.
    clientbench::WriteCycle(cl.files().data, cl.files().org, nodes, 0);
    std::this_thread::sleep_for(1s);

    const double idleMiB = ReadProc(web.pid()).rssMiB;
    std::mutex m;
    std::vector<Clock::time_point> cycleEnd(size_t(kCycles) + 1);
    std::vector<Client> clients(kClients);
    for (auto& c : clients)
        if (!c.stream.Open(web.port()) || !c.stream.Next(10s)) { state.SkipWithError("event stream"); return; }
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (auto& c : clients)
        readers.emplace_back([&, cp = &c] {
            while (!stop)
                if (auto d = cp->stream.Next(200ms)) Take(*cp, *d, Clock::now(), cycleEnd, m);
        });

    for (auto _ : state) {
        const auto before = ReadProc(web.pid());
        const auto start = Clock::now();
        auto next = start;
        for (int c = 1; c <= kCycles; ++c) {
            clientbench::WriteCycle(cl.files().data, cl.files().org, nodes, uint16_t(c));
            {
                std::lock_guard lock(m);
                cycleEnd[size_t(c)] = Clock::now();
            }
            next += period;
            std::this_thread::sleep_until(next);
        }
        const auto written = Clock::now();
        const auto after = ReadProc(web.pid());
        zulctl::Eventually([&] {
            std::lock_guard lock(m);
            return std::all_of(clients.begin(), clients.end(), [&](const Client& c) {
                return std::all_of(c.last.begin(), c.last.end(), [&](int v) { return v == kCycles; });
            });
        }, 5s);
        stop = true;
        for (auto& t : readers) t.join();
        const double runS = std::chrono::duration<double>(written - start).count();
        std::vector<double> all;
        long newest = 0, events = 0;
        size_t bytes = 0;
        for (const auto& c : clients) {
            all.insert(all.end(), c.latencyMs.begin(), c.latencyMs.end());
            newest += std::count(c.last.begin(), c.last.end(), kCycles);
            events += c.events;
            bytes += c.bytes;
        }
        state.counters["p50_ms"] = Percentile(all, 0.50);
        state.counters["p99_ms"] = Percentile(all, 0.99);
        state.counters["newest"] = double(newest) / (double(kTags) * kClients);
        state.counters["events_per_s"] = double(events) / kClients / runS;
        state.counters["MiB_per_s"] = double(bytes) / kClients / runS / (1024 * 1024);
        state.counters["cpu_pct"] = 100 * (after.cpuSeconds - before.cpuSeconds) / runS;
        state.counters["rss_MiB"] = after.rssMiB;
        state.counters["idle_rss_MiB"] = idleMiB;
        state.counters["peak_MiB"] = after.peakMiB;
    }
    stop = true;
    for (auto& t : readers)
        if (t.joinable()) t.join();
}
BENCHMARK(BM_Web2000Tags5Streams)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
