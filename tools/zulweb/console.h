// What the web console knows and does, apart from HTTP: the tags' current
// values as JSON, their trend rings, the change sequence the event streams
// follow, writes and the health report. One poll thread keeps it current.
#pragma once

#include "drvdesc.h"
#include "webconfig.h"
#include "zulwatch.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace zulweb {

// Results of a write that zul never saw; zul's own results are 0 and up.
enum : int {
    kUnknownTag = -1,
    kNotWritable = -2,
    kBadBody = -3,
    kDoesNotFit = -4,
    kBusy = -5,
    kNoAnswer = -6,
};

struct WriteOutcome {
    int http = 200;
    int result = 0;
    std::string text;
    std::string Json() const;
};

// The node status as words: "not yet read", "ok", "time-out", "device
// failure", the driver's own text of its codes, or "code N".
std::string StatusText(int status, const zuldrv::DriverDesc* driver = nullptr);
// The HTTP status that tells a zul result: done 200, time-out 504, others 502.
int HttpStatusOfResult(int result);

class Console {
public:
    explicit Console(WebConfig cfg);
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    void Start();
    // Ends the poll thread, wakes every event stream and logs off.
    void Stop();
    bool stopping() const { return stop_.load(); }
    const WebConfig& config() const { return cfg_; }

    std::string TagsJson() const;
    std::optional<std::string> TagJson(const std::string& name) const;
    std::optional<std::string> TrendJson(const std::string& name) const;
    WriteOutcome Write(const std::string& name, std::string_view body);
    std::string HealthJson();

    // Event streams: the current sequence number, and the tags changed after
    // `last` as a JSON array once there are any (null after `wait` or on stop).
    uint64_t sequence() const;
    std::shared_ptr<const std::string> WaitChanges(uint64_t& last, std::chrono::milliseconds wait);
    std::atomic<int> streams{0};

private:
    struct Tag {
        TagConfig cfg;
        size_t reg = 0;
        std::string json;      // current state as a JSON object
        std::string change;    // the part of it that changes: name, value, status, ts, stale
        uint64_t seq = 0;      // sequence number of the last change
        int status = 0;
        std::deque<std::pair<uint64_t, double>> trend;   // (ms since the epoch, first number)
    };

    void PollLoop();
    bool SetUpTags();
    void Update(Tag& t, const zulctl::WatchedValue& v);
    // The tags changed after sequence number `after` (0: all of them, whole).
    std::string JoinChanged(uint64_t after) const;
    void SampleWatchdog();
    // The port's driver (named by zul in its folder) and its description, read again when it changes.
    void LoadDriver();

    WebConfig cfg_;
    std::atomic<bool> stop_{false};
    std::thread poller_;

    mutable std::shared_mutex mutex_;   // tags_, byName_
    std::vector<Tag> tags_;
    std::unordered_map<std::string, size_t> byName_;
    std::atomic<uint64_t> seq_{0};      // raised under mutex_ and waitMutex_
    std::condition_variable changed_;
    std::mutex waitMutex_;
    std::mutex cacheMutex_;             // the last changes sent, for the other streams
    uint64_t cacheFrom_ = ~uint64_t(0), cacheTo_ = 0;
    std::shared_ptr<const std::string> cacheText_;

    std::unique_ptr<zulctl::Watch> watch_;   // poll thread only, after SetUpTags
    std::atomic<bool> zulUp_{false};
    std::atomic<uint64_t> rounds_{0}, updates_{0};

    std::timed_mutex writeMutex_;
    std::optional<zulctl::FilenoLease> writeLease_;
    std::atomic<uint64_t> writesDone_{0}, writesFailed_{0};

    std::string driverName_;                 // poll thread
    std::shared_ptr<const zuldrv::DriverDesc> driver_;   // under mutex_

    std::mutex healthMutex_;
    std::optional<uint32_t> lastWatchdog_;
    bool watchdogMoved_ = false;
    std::chrono::steady_clock::time_point watchdogChanged_{};
    std::chrono::steady_clock::time_point rateSince_ = std::chrono::steady_clock::now();
    uint64_t rateRounds_ = 0, rateUpdates_ = 0;
};

}  // namespace zulweb
