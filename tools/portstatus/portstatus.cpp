/*
 * Gathers what a serving zul leaves in its port folder into one JSON object. The client supplies
 * the flags and the node list, while the lock, the counters and the driver's name are read
 * directly from files beside them. Both counter files go through the same word parser. A source
 * that cannot be read gives null or no driver instead of an error, so a status can still be built
 * from the rest.
 */
#include "portstatus.h"

#include <zul/portfiles.h>
#include <zul/results.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>

namespace zulctl {

using nlohmann::ordered_json;

// Takes only the first line of the file as the driver's name. A missing file and an unreadable
// description both give nullopt, and the reason is dropped.
std::optional<zuldrv::DriverDesc> PortDriver(const std::string& dataDir) {
    std::ifstream in(dataDir + zul::kDriverNameFile);
    std::string name, error;
    zuldrv::DriverDesc desc;
    if (std::getline(in, name) && zuldrv::LoadDriverDesc(name, desc, error)) return desc;
    return std::nullopt;
}

// Walks each line word by word: `link up=1 last="a b"` skips `link`, then stores up as 1 and last
// as `a b`. All lines feed one object, so a key met again replaces the earlier value.
ordered_json CounterWords(std::istream& in) {
    ordered_json out = ordered_json::object();
    for (std::string line; std::getline(in, line);) {
        std::size_t at = 0;
        while (at < line.size()) {
            while (at < line.size() && line[at] == ' ') ++at;
            const std::size_t eq = line.find('=', at), space = line.find(' ', at);
            // The next space comes before the next `=`, or there is no `=` left: this word has no
            // value and is skipped.
            if (eq == std::string::npos || (space != std::string::npos && space < eq)) {
                at = space == std::string::npos ? line.size() : space;
                continue;
            }
            const std::string key = line.substr(at, eq - at);
            std::string value;
            // A quoted value runs to the closing quote, spaces included; without one it takes the
            // rest of the line.
            if (eq + 1 < line.size() && line[eq + 1] == '"') {
                const std::size_t close = line.find('"', eq + 2);
                value = line.substr(eq + 2, (close == std::string::npos ? line.size() : close) - eq - 2);
                at = close == std::string::npos ? line.size() : close + 1;
            } else {
                const std::size_t end = line.find(' ', eq);
                value = line.substr(eq + 1, (end == std::string::npos ? line.size() : end) - eq - 1);
                at = end == std::string::npos ? line.size() : end;
            }
            char* end = nullptr;
            const long long n = std::strtoll(value.c_str(), &end, 10);
            if (!value.empty() && end && *end == '\0') out[key] = n;
            else out[key] = value;
        }
    }
    return out;
}

namespace {

ordered_json ServerOf(const std::string& dataDir) {
    const std::string lock = dataDir + zul::kPortLockFile;
    std::ifstream in(lock);
    long pid = 0;
    struct stat st{};
    // The uptime is the age of the lock file's last modification, held at 0 if the clock has been
    // set back behind it.
    if (in >> pid && ::stat(lock.c_str(), &st) == 0)
        return {{"pid", pid}, {"uptimeS", std::max<long long>(0, ::time(nullptr) - st.st_mtime)}};
    return nullptr;
}

}  // namespace

ordered_json PortStatusJson(const Client& client, const std::optional<zuldrv::DriverDesc>& driver,
                            const std::optional<WatchdogAt>& watchdog) {
    const Status s = client.ReadStatus();
    const std::string& dataDir = client.files().dataDir;
    ordered_json j;
    j["dir"] = dataDir;
    j["server"] = ServerOf(dataDir);
    j["flags"] = {{"timeout", s.timeout}, {"comerror", s.comerror}, {"why", s.comerrorText}};
    j["queue"] = {{"requestFiles", s.queuedRequestFiles}};
    // zul's own: passes run, device results, queue depths.
    j["counters"] = nullptr;
    if (std::ifstream stats(dataDir + zul::kStatsFile); stats) j["counters"] = CounterWords(stats);
    ordered_json results = ordered_json::object(), stations = ordered_json::object();
    for (const auto& [at, n] : client.ListNodes()) {
        const std::string code = std::to_string(n.nodeStatus);
        results[code] = results.value(code, 0) + 1;
        ordered_json& st = stations[std::to_string(n.request.plcno)];
        // Indexing a new station creates a null entry; filling in all the counts at once means
        // each station shows every kind, even those at 0.
        if (st.is_null()) st = {{"registers", 0}, {"done", 0}, {"timeouts", 0}, {"failures", 0}, {"unread", 0}};
        st["registers"] = st["registers"].get<int>() + 1;
        // These names must match the keys set above. Any code other than done, time-out or pending
        // counts as a failure, the driver's own codes included.
        const char* kind = n.nodeStatus == zul::kResDone      ? "done"
                           : n.nodeStatus == zul::kResTimeout ? "timeouts"
                           : n.nodeStatus == zul::kResPending ? "unread"
                                                              : "failures";
        st[kind] = st[kind].get<int>() + 1;
    }
    j["registers"] = {{"total", s.nodeCount}, {"done", s.ok}, {"failed", s.failed}, {"unread", s.unread}};
    j["deviceResults"] = results;
    j["stations"] = stations;
    // The key is absent when no watchdog was asked for, and null when it was but could not be
    // read.
    if (watchdog) {
        const auto wd = ReadWatchdog(watchdog->srwFile, zul::WatchdogWordAddr(watchdog->segment));
        j["watchdog"] = wd ? ordered_json(*wd) : ordered_json(nullptr);
    }
    j["driver"] = nullptr;
    if (driver) {
        j["driver"] = {{"name", driver->name}, {"counters", nullptr}};
        std::ifstream in(dataDir + driver->counters);
        // With an empty counters name the path is the folder itself, so the name is tested as well
        // as the stream.
        if (!driver->counters.empty() && in) j["driver"]["counters"] = CounterWords(in);
    }
    return j;
}

}  // namespace zulctl
