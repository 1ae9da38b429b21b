// Helpers shared by the data server's benchmarks that drive a real zul.
#pragma once

#include "zulclient.h"

#include <benchmark/benchmark.h>

#include <zul/records.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zulbench {

// A register of the simulated PLC's data words (regid 2, 16-bit words) with
// priority code `pri`.
inline RegRequest Word(uint32_t addr, uint16_t width, uint8_t pri) {
    RegRequest r{};
    r.reqFlags = uint32_t(pri) << ZUL_REQ_PRI_SHIFT;
    r.portNo = 1;
    r.plcno = 1;
    r.regid = 2;
    r.widthCode = 0x22;
    r.addr = addr;
    r.width = width;
    return r;
}

// The p-th percentile (0..100) of `ms`, sorted in place.
inline double Percentile(std::vector<double>& ms, double p) {
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    const size_t at = std::min(ms.size() - 1, size_t(p / 100.0 * double(ms.size())));
    return ms[at];
}

inline double MsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The counters of a run of clients writing and reading: latency percentiles,
// requests per second over `seconds`, wrong answers.
inline void SetClientCounters(benchmark::State& state, std::vector<double>& writeMs, std::vector<double>& readMs,
                              long requests, long wrong, double seconds) {
    state.counters["write_p50_ms"] = Percentile(writeMs, 50);
    state.counters["write_p99_ms"] = Percentile(writeMs, 99);
    state.counters["read_p50_ms"] = Percentile(readMs, 50);
    state.counters["read_p99_ms"] = Percentile(readMs, 99);
    state.counters["requests/s"] = double(requests) / seconds;
    state.counters["wrong"] = double(wrong);
}

// One round of a client that writes two words of `target` (a value made of
// the client's number `c` and the round) under `fileno` and reads them back
// under fileno + 1: each latency appended, wrong or missing answers counted.
inline void WriteAndReadBack(zulctl::Client& client, const RegRequest& target, uint16_t fileno, int c, uint32_t round,
                             std::vector<double>& writeMs, std::vector<double>& readMs, long& wrong) {
    using namespace std::chrono_literals;
    std::string err;
    const uint16_t v0 = uint16_t(c << 8 | (round & 0xFF)), v1 = uint16_t(~v0);
    const std::vector<uint8_t> values{uint8_t(v0), uint8_t(v0 >> 8), uint8_t(v1), uint8_t(v1 >> 8)};
    auto t0 = std::chrono::steady_clock::now();
    const auto wr = client.Write(target, fileno, values, 10s, err);
    writeMs.push_back(MsSince(t0));
    t0 = std::chrono::steady_clock::now();
    const auto back = client.Read(target, uint16_t(fileno + 1), 10s, err);
    readMs.push_back(MsSince(t0));
    if (!wr || wr->entry.result != 1) ++wrong;
    if (!back || back->entry.result != 1 || back->values != values) ++wrong;
}

// CPU seconds (user + system) of a process so far, from /proc.
inline double CpuSeconds(pid_t pid) {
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

// Refreshes of the nodes at `offsets` (their time stamps change) per second,
// sampled every 2 ms until `done` says so or `limit` has passed.
inline double RefreshRate(const zulctl::Client& client, const std::vector<uint32_t>& offsets,
                          const std::function<bool()>& done, std::chrono::steady_clock::duration limit) {
    std::vector<std::pair<uint32_t, uint32_t>> last(offsets.size());
    long changes = -long(offsets.size());   // the first sample of each is no change
    const auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < limit && !done()) {
        for (size_t k = 0; k < offsets.size(); ++k) {
            const auto n = client.ReadNode(offsets[k]);
            if (!n) continue;
            const std::pair<uint32_t, uint32_t> stamp{n->stampSec, n->stampUsec};
            if (stamp != last[k]) ++changes;
            last[k] = stamp;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return double(std::max(0L, changes)) / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace zulbench
