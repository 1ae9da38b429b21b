// Shared by the benchmarks of zul's clients (zulmqtt, zulweb): a process's
// CPU time and memory from /proc, percentiles, and a stand-in for zul's fast
// pass that stores one value into every node's slot of the data file and
// stamps the nodes, under the same whole-file locks as zul.
#pragma once

#include "zulclient.h"
#include "zulharness.h"

#include <zul/filelock.h>

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace clientbench {

// A project of `count` one-word data registers (area 2) from address `first`, station 1.
inline std::string WordProject(int count, uint32_t first) {
    std::string regs;
    for (int i = 0; i < count; ++i)
        regs += "[[register]]\nportNo = 1\nplcno = 1\nwidthCode = 0x22\nregid = 2\naddr = " + std::to_string(first + uint32_t(i)) +
                "\nwidth = 1\n";
    return zulctl::PortDescription(10, regs);
}

struct ProcStat {
    double cpuSeconds = 0;
    double rssMiB = 0, peakMiB = 0;
};

inline ProcStat ReadProc(pid_t pid) {
    ProcStat s;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    s.cpuSeconds = double(utime + stime) / double(sysconf(_SC_CLK_TCK));
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) s.rssMiB = std::stod(line.substr(6)) / 1024;
        if (line.rfind("VmHWM:", 0) == 0) s.peakMiB = std::stod(line.substr(6)) / 1024;
    }
    return s;
}

// Writes value `v` into every slot and stamps every node, as zul's refresh
// walk does: one locked read-change-write of each file's span.
template <class Patch>
inline void PatchSpan(const std::string& path, uint64_t from, uint64_t to, Patch patch) {
    std::unique_ptr<std::FILE, zul::FileCloser> f(std::fopen(path.c_str(), "r+b"));
    if (!f) return;
    zul::LockWholeFile(f.get(), true);
    std::vector<uint8_t> buf(to - from);
    std::fseek(f.get(), long(from), SEEK_SET);
    if (std::fread(buf.data(), 1, buf.size(), f.get()) != buf.size()) return;
    patch(buf.data());
    std::fseek(f.get(), long(from), SEEK_SET);
    std::fwrite(buf.data(), 1, buf.size(), f.get());
    std::fflush(f.get());
}

inline void WriteCycle(const std::string& dataPath, const std::string& orgPath,
                const std::vector<std::pair<uint32_t, zul::OrgNode>>& nodes, uint16_t v) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    uint64_t dLo = ~0ull, dHi = 0, oLo = ~0ull, oHi = 0;
    for (const auto& [at, n] : nodes) {
        dLo = std::min<uint64_t>(dLo, n.dataOffset);
        dHi = std::max<uint64_t>(dHi, n.dataOffset + 2);
        oLo = std::min<uint64_t>(oLo, at);
        oHi = std::max<uint64_t>(oHi, at + sizeof(zul::OrgNode));
    }
    PatchSpan(dataPath, dLo, dHi, [&](uint8_t* p) {
        for (const auto& [at, n] : nodes) std::memcpy(p + (n.dataOffset - dLo), &v, 2);
    });
    PatchSpan(orgPath, oLo, oHi, [&](uint8_t* p) {
        for (const auto& [at, n] : nodes) {
            zul::OrgNode* node = reinterpret_cast<zul::OrgNode*>(p + (at - oLo));
            node->stampSec = uint32_t(tv.tv_sec);
            node->stampUsec = uint32_t(tv.tv_usec);
            node->nodeStatus = 1;
        }
    });
}

inline double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

}  // namespace clientbench
