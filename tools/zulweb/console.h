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
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace zulweb {

// Results of a write that zul never saw: zulmqtt's numbers.
using enum zulmqtt::WriteRefusal;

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

// A tag's last changes for its trend chart: one point per `everyMs` (the
// newest change in it), at most `capacity` points, 8 bytes each, grown as
// they come.
class TrendRing {
public:
    void Add(uint64_t ms, double value, size_t capacity, int everyMs);
    // Each point, oldest first: f(ms since the epoch, value).
    template <class F>
    void ForEach(F f) const {
        for (size_t i = 0; i < points_.size(); ++i) {
            const Point& p = points_[(first_ + i) % points_.size()];
            f(base_ + p.ms, double(p.value));
        }
    }
    size_t size() const { return points_.size(); }

private:
    struct Point {
        uint32_t ms;   // after base_
        float value;
    };
    std::vector<Point> points_;
    size_t first_ = 0;      // the oldest, once the ring is full
    uint64_t base_ = 0;
    uint64_t newest_ = 0;   // the newest point's time, kept here to spare a look into points_
};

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

    // Event streams: the current sequence number, and an event (data: ...)
    // of the tags changed after `last`, null when there are none yet. Changes
    // are handed out at most every eventMs, the newest value of each tag; the
    // streams that kept up share one event.
    uint64_t sequence() const;
    std::shared_ptr<const std::string> TakeChanges(uint64_t& last);
    // Called (on the poll thread) each time changes are handed out; must not block.
    void SetNotifier(std::function<void()> notify);
    std::atomic<int> streams{0};

private:
    struct Tag {
        TagConfig cfg;
        size_t reg = 0;
        std::string tail;      // ,"register":...,"format":...,"writable":...}  made once
        std::string change;    // the part that changes: name, value, status, ts, stale (a JSON object)
        size_t headBytes = 0;  // change's first bytes, {"name":...,"value":  made once and kept
        uint64_t seq = 0;      // sequence number of the last change
        int status = 0;
        TrendRing trend;
        std::string Json() const;   // the whole object
    };

    void PollLoop();
    bool SetUpTags();
    void Update(Tag& t, const zulctl::WatchedValue& v);
    // ,"statusText":"..." of a status (cached per status; under mutex_ held uniquely).
    const std::string& StatusJson(int status, bool have);
    // Lets the event streams see the changes, at most every eventMs.
    void Publish();
    // The tags changed after sequence number `after` (0: all of them, whole)
    // as a JSON array, between `prefix` and `suffix`: made in one string.
    std::string JoinChanged(uint64_t after, std::string_view prefix = {}, std::string_view suffix = {}) const;
    void SampleWatchdog();
    // The port's driver (named by zul in its folder) and its description, read again when it changes.
    void LoadDriver();

    WebConfig cfg_;
    std::atomic<bool> stop_{false};
    std::thread poller_;

    mutable std::shared_mutex mutex_;   // tags_, byName_
    std::vector<Tag> tags_;
    std::unordered_map<std::string, size_t> byName_;
    std::atomic<uint64_t> seq_{0};      // raised under mutex_
    std::atomic<uint64_t> published_{0};   // what the event streams are given (<= seq_)
    std::chrono::steady_clock::time_point lastPublish_{};   // poll thread
    std::vector<std::string> statusJson_;   // by status + 1 (0: no value yet); under mutex_
    std::mutex notifyMutex_;
    std::function<void()> notify_;      // under notifyMutex_
    std::mutex cacheMutex_;             // the last changes sent, for the other streams
    uint64_t cacheFrom_ = ~uint64_t(0), cacheTo_ = 0;
    std::shared_ptr<const std::string> cacheText_;   // a whole event: data: {...}\n\n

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
