// The CPU of one port: zul's RdOne/WrOne become S7 read var / write var
// requests over one connection, opened on demand and again after a failure
// with back-off; the station is held off after time-outs in a row.
#pragma once

#include "s7link.h"

#include <functional>
#include <string>

namespace zuls7 {

class Station {
public:
    // `publish` receives the counters text whenever it is due, `log` each
    // change of the link's state with the reason (either may be empty).
    Station(const Settings& s, std::function<void(const std::string&)> publish,
            std::function<void(bool up, const std::string&)> log = {});

    // zul's "RdOne" / "WrOne": 0 done, 2 time-out or no link, 3 refused or a
    // bad reply, 0x80 + code for an item the CPU refused.
    int32_t Transfer(const RegRequest& r, uint8_t* buf, int32_t byteCount, bool write);

    // The counters, as the file shows them.
    std::string Report() const;

private:
    enum class Outcome { done, timeout, itemError, refused, badReply };

    bool EnsureLink(Clock::time_point now);
    Outcome RunBatch(const Batch& b, bool write, uint8_t* data, uint8_t& itemCode);
    void MaybePublish(Clock::time_point now, bool force);

    Settings settings_;
    std::function<void(const std::string&)> publish_;
    std::function<void(bool up, const std::string&)> log_;
    bool loggedDown_ = false;  // the link's failure was logged, its return is due
    Link link_;
    Backoff reconnect_{milliseconds{500}, milliseconds{8000}};
    StationState station_;
    uint64_t connects_ = 0, linkFailures_ = 0;
    std::string lastError_;
    Clock::time_point published_{};
    bool dirty_ = true;
};

}  // namespace zuls7
