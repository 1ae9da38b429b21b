// Timers the PLC plug-ins share: a back-off that doubles after each
// failure (reconnecting a link, holding off a station that does not answer).
// Header only; plug-ins include it from drivers/common.
#pragma once

#include <algorithm>
#include <chrono>

namespace zuldrv {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Back-off that doubles from `first` to `last` after each failure.
class Backoff {
public:
    Backoff(milliseconds first, milliseconds last) : first_(first), last_(last) {}
    // True when an attempt may be made at `now`.
    bool Ready(Clock::time_point now) const { return !waiting_ || now >= until_; }
    void Failed(Clock::time_point now) {
        delay_ = waiting_ ? std::min(last_, delay_ * 2) : first_;
        waiting_ = true;
        until_ = now + delay_;
    }
    void Succeeded() { waiting_ = false; delay_ = milliseconds{0}; }
    bool Waiting() const { return waiting_; }
    milliseconds Delay() const { return delay_; }

private:
    milliseconds first_, last_, delay_{0};
    Clock::time_point until_{};
    bool waiting_ = false;
};

}  // namespace zuldrv
