// Helpers shared by the data server's benchmarks that drive a real zul.
#pragma once

#include "zulclient.h"

#include <benchmark/benchmark.h>

#include <zul/records.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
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
