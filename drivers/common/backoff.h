// Timers the PLC plug-ins share: a back-off that doubles after each
// failure (reconnecting a link), and the hold-off of a station that does not
// answer.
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

// The hold-off of a station (a Modbus unit, an S7 CPU) that stops answering:
// after kTimeoutsBeforeHold time-outs in a row it is held off for 1 s,
// doubling up to 30 s; when a period is over one request goes out as a
// probe, a probe that times out doubles the period, and an answer ends it.
struct HoldOff {
    static constexpr int kTimeoutsBeforeHold = 2;
    int timeoutsInRow = 0;
    Backoff hold{milliseconds{1000}, milliseconds{30000}};

    bool MaySend(Clock::time_point now) const { return hold.Ready(now); }
    bool HeldOff() const { return hold.Waiting(); }
    void Answered() { timeoutsInRow = 0; hold.Succeeded(); }
    void TimedOut(Clock::time_point now) {
        if (hold.Waiting() || ++timeoutsInRow >= kTimeoutsBeforeHold) hold.Failed(now);
    }
};

}  // namespace zuldrv
