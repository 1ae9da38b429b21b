/*
 * Reads the time through Zul's replaceable clock and measures elapsed milliseconds from a given
 * stamp or from the server's start.
 */
#include "zultime.h"

#include "arch.h"

#include <sys/time.h>

namespace zul {

const Clock Zul::systemClock{};

TimeVal Clock::Now() const {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return {static_cast<int32_t>(tv.tv_sec), static_cast<int32_t>(tv.tv_usec)};
}

int GetCurrentTime(const Zul& z, TimeVal& out) {
    out = z.Now();
    return 0;
}

int32_t GetTimePassed(const Zul& z, TimeVal then) { return ElapsedMs(then, z.Now()); }

int32_t GetMsFormStart(const Zul& z) { return ElapsedMs(z.loop.ZulStartTime, z.Now()); }

int32_t NodeTimePassed(const Zul& z, uint32_t sec, uint32_t usec) {
    TimeVal now = z.Now();
    TimeVal then{static_cast<int32_t>(sec), static_cast<int32_t>(usec)};
    int32_t elapsed = ElapsedMs(then, now);
    // gettimeofday follows the system's wall clock, which can be set back, so an earlier stamp may
    // lie ahead of now; callers must expect a negative result.
    if (elapsed < 0)
        ZulLog("*ZUL*!NodeTimePassed wrong =%d!cur_sec=%d,node_sec=%d,cur_us=%d,Node_us=%d\r\n", elapsed, now.sec,
               then.sec, now.usec, then.usec);
    return elapsed;
}

}  // namespace zul
