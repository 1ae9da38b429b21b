// S7 plug-in benchmark: bytes read per second from snap7's S7 server.
//  - RawLoop/B/K: our own S7 client (the plug-in's link and frames, no zul)
//    reading K items of B bytes each, at consecutive offsets of DB1, in one
//    read var request after another (split as the PDU size demands).
//  - ZulFastPass/B/K/P: a real zul (comIntervals 0, port folder on
//    /dev/shm) whose fast pass reads the same bytes through the S7 plug-in:
//    P = 0 as K logged-on registers of B bytes (zul sends one device request
//    per register), P = 1 as one register of K x B bytes (what zul's packing
//    of neighbouring registers makes of them), which the plug-in reads as
//    one item, or splits by the PDU size.
// The raw rate is counted by the loop itself, zul's by the plug-in's counters
// file in the port folder (bytes of zul's requests done). ZulFastPass reports its ratio to
// RawLoop of the same B and K (goal: 0.8 or more) and zul's CPU time per
// device read. snap7's server is a test peer built here from the npm sources
// scripts/setup fetches; without them every case is skipped.
#include "../drivers/s7/s7link.h"
#include "../drivers/s7/testing/peers.h"
#include "proc_benchutil.h"
#include "zulclient.h"

#include <benchmark/benchmark.h>

#include <fstream>
#include <map>
#include <sstream>

namespace {

using namespace s7test;
using Clock = std::chrono::steady_clock;

constexpr auto kWindow = 2s;

struct Peer {
    TempDir dir;
    Snap7Server server{dir.path()};
    int port = FreeTcpPort();
    bool up = server.Start(port);
};

Peer& ThePeer() {
    static Peer p;
    return p;
}

std::map<std::pair<int, int>, double>& RawRates() {
    static std::map<std::pair<int, int>, double> rates;
    return rates;
}

std::vector<zuls7::Item> Items(int bytes, int count) {
    std::vector<zuls7::Item> items;
    for (int i = 0; i < count; ++i)
        items.push_back({zuls7::Area::dataBlocks, 1, zuls7::kTsByte, uint32_t(i * bytes), uint16_t(bytes)});
    return items;
}

void RawLoop(benchmark::State& state) {
    const int b = int(state.range(0)), k = int(state.range(1));
    if (!ThePeer().up) {
        state.SkipWithError("no snap7 server (scripts/setup fetches its sources with npm)");
        return;
    }
    zuls7::Settings s;
    s.tcp = true;
    s.host = "127.0.0.1";
    s.tcpPort = uint16_t(ThePeer().port);
    zuls7::Link link;
    if (link.Open(s, Clock::now() + 2s) != zuls7::Link::Status::ok) {
        state.SkipWithError("no connection");
        return;
    }
    // The items in requests that fit the PDU both ways, as many as fit.
    std::vector<std::vector<zuls7::Item>> requests{{}};
    for (const zuls7::Item& it : Items(b, k)) {
        requests.back().push_back(it);
        if (requests.back().size() > 1 && zuls7::ReadReplySize(requests.back()) > link.PduSize()) {
            requests.back().pop_back();
            requests.push_back({it});
        }
    }
    uint64_t bytes = 0, exchanges = 0;
    zuls7::Bytes reply;
    for (auto _ : state) {
        const auto until = Clock::now() + kWindow;
        while (Clock::now() < until) {
            for (const auto& items : requests) {
                const uint16_t ref = link.NextRef();
                zuls7::Reply r;
                if (link.Exchange(zuls7::ReadRequest(ref, items), reply, Clock::now() + 1s) != zuls7::Link::Status::ok ||
                    zuls7::ParseReadReply(reply, ref, items, r) != zuls7::ReplyFault::none) {
                    state.SkipWithError("read failed");
                    return;
                }
                ++exchanges;
            }
            bytes += uint64_t(b) * uint64_t(k);
        }
    }
    const double secs = std::chrono::duration<double>(kWindow).count() * double(state.iterations());
    RawRates()[{b, k}] = double(bytes) / secs;
    state.counters["bytes/s"] = double(bytes) / secs;
    state.counters["us/exchange"] = 1e6 * secs / double(exchanges);
}

void PluginDirect(benchmark::State& state) {
    const int b = int(state.range(0));
    if (!ThePeer().up) {
        state.SkipWithError("no snap7 server (scripts/setup fetches its sources with npm)");
        return;
    }
    Plugin plc(S7ComInfo({.tcpPort = uint16_t(ThePeer().port)}));
    std::vector<uint8_t> buf;
    uint64_t reads = 0;
    for (auto _ : state) {
        const auto until = Clock::now() + kWindow;
        while (Clock::now() < until)
            if (plc.Read(S7Request(0x84, 1, 0x11, 0, uint16_t(b)), buf) == PLCDRV_OK) ++reads;
    }
    const double secs = std::chrono::duration<double>(kWindow).count() * double(state.iterations());
    state.counters["bytes/s"] = double(reads) * b / secs;
    state.counters["us/exchange"] = reads ? 1e6 * secs / double(reads) : 0;
    if (RawRates().count({b, 1})) state.counters["ratio_to_raw"] = double(reads) * b / secs / RawRates()[{b, 1}];
}

using benchutil::CpuSeconds;

// A counter of the plug-in's counters file ("bytes=", "exchanges=").
uint64_t Counter(const fs::path& file, const std::string& name) {
    const std::string text = ReadText(file);
    const auto at = text.find(" " + name + "=");
    return at == std::string::npos ? 0 : std::stoull(text.substr(at + name.size() + 2));
}

// The counters as soon as the plug-in rewrote its file (every 0.5 s while
// busy), and when that was seen: windows are timed between two rewrites.
struct Snapshot {
    Clock::time_point at;
    uint64_t bytes, exchanges;
};
Snapshot Next(const fs::path& file) {
    const std::string before = ReadText(file);
    const auto until = Clock::now() + 3s;
    while (ReadText(file) == before && Clock::now() < until) std::this_thread::sleep_for(1ms);
    return {Clock::now(), Counter(file, "bytes"), Counter(file, "exchanges")};
}

pid_t PidOf(const fs::path& root) {
    // zul is the only process with the folder in its command line.
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string cmd = ReadText(e.path() / "cmdline");
        if (cmd.rfind(std::string(ZUL_BIN_DIR) + "/zul", 0) == 0 && cmd.find(root.string()) != std::string::npos)
            return pid_t(std::stoi(e.path().filename().string()));
    }
    return -1;
}

void ZulFastPass(benchmark::State& state) {
    const int k = int(state.range(1)), packed = int(state.range(2));
    const int b = packed ? int(state.range(0)) * k : int(state.range(0));  // bytes per register
    const int regCount = packed ? 1 : k;
    if (!ThePeer().up) {
        state.SkipWithError("no snap7 server (scripts/setup fetches its sources with npm)");
        return;
    }
    std::string regs;
    for (int i = 0; i < regCount; ++i)
        // Priority code 1 (always due): code 0 makes a node due only once the
        // millisecond of its last refresh has passed.
        regs += "[[register]]\nreqFlags = 0x10000\nportNo = 1\nregid = 0x84\nareaNo = 1\nwidthCode = 0x11\naddr = " +
                std::to_string(i * b) + "\nwidth = " + std::to_string(b) + "\n";
    const std::string desc = "[[port]]\nlinkType = \"tcp\"\nportNo = 1\nplcAddress = \"127.0.0.1\"\n"
                             "maxWordPack = 4000\nwordPackGap = 0\nmaxBitPack = 64\ncomIntervals = 0\n"
                             "[port.driver]\nname = \"s7\"\ntcpPort = " +
                             std::to_string(ThePeer().port) + "\n" + regs;
    ZulRun zul("libzuls7.so", "/dev/shm");  // as on a panel: the port folder in memory
    std::string err;
    if (!zul.Start(desc, 1, true, false, err)) {
        state.SkipWithError(err.c_str());
        return;
    }
    zulctl::Client client(zul.dataDir().string() + "/");
    const fs::path stats = zul.dataDir() / "s7";  // the plug-in's counters, written through zul
    for (int i = 0; i < regCount; ++i) {
        RegRequest r = S7Request(0x84, 1, 0x11, uint32_t(i * b), uint16_t(b));
        r.reqFlags = 1u << ZUL_REQ_PRI_SHIFT;
        bool logged = false;
        for (auto until = Clock::now() + 10s; !logged && Clock::now() < until; std::this_thread::sleep_for(20ms)) {
            const uint32_t at = client.FindNodeOffset(r);
            logged = at && client.LogOn(r, uint16_t(1 + i), at, err);
        }
        if (!logged) {
            state.SkipWithError("zul did not take the log-on");
            return;
        }
    }
    std::this_thread::sleep_for(600ms);  // the fast pass is under way, the counters file written
    const pid_t pid = PidOf(zul.root());
    double rate = 0, cpuPerRead = 0, usPerExchange = 0;
    for (auto _ : state) {
        const Snapshot first = Next(stats);
        const double cpu0 = CpuSeconds(pid);
        std::this_thread::sleep_for(kWindow - 250ms);
        const Snapshot last = Next(stats);
        const double cpu = CpuSeconds(pid) - cpu0;
        const uint64_t bytes = last.bytes - first.bytes, ex = last.exchanges - first.exchanges;
        if (ex == 0) state.SkipWithError("the fast pass made no progress in the window");
        const double secs = std::chrono::duration<double>(last.at - first.at).count();
        rate = double(bytes) / secs;
        usPerExchange = ex ? 1e6 * secs / double(ex) : 0;
        cpuPerRead = ex ? 1e6 * cpu / double(ex) : 0;
    }
    zul.Stop();
    state.counters["bytes/s"] = rate;
    state.counters["us/exchange"] = usPerExchange;
    state.counters["zul_cpu_us/exchange"] = cpuPerRead;
    const std::pair<int, int> raw{int(state.range(0)), k};
    if (RawRates().count(raw)) state.counters["ratio_to_raw"] = rate / RawRates()[raw];
}

BENCHMARK(RawLoop)->ArgNames({"bytes", "items"})->ArgsProduct({{16, 64, 200}, {1, 4}})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(PluginDirect)->ArgNames({"bytes"})->Arg(16)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(ZulFastPass)
    ->ArgNames({"bytes", "items", "packed"})
    ->Args({16, 1, 0})->Args({64, 1, 0})->Args({200, 1, 0})
    ->ArgsProduct({{16, 64, 200}, {4}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
