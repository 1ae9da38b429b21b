// Thin platform layer of the data server: time arithmetic, sleeps, whole-file
// record locks, forcing files to storage, the serial mode request codes and
// diagnostics. It knows nothing of zul's state: the panel's paths and the flag
// files are in zulpaths.h, zul's clock in zultime.h.
#pragma once

#include <zul/filelock.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

namespace zul {

// A seconds + microseconds pair, as the time-of-day call fills it.
struct TimeVal {
    int32_t sec = 0;
    int32_t usec = 0;
};

// Elapsed milliseconds from `then` to `now`; each microsecond part is reduced
// to whole milliseconds before subtracting (wraps like the 32-bit original).
int32_t ElapsedMs(TimeVal then, TimeVal now);

void TaskSleep(int32_t ms);

// The ioctl request that switches serial `port` to `mode`; 0 when none applies.
unsigned long ComModeRequest(int port, int mode);

// Whole-file record locks and FileCloser: <zul/filelock.h>.
void FsSync(std::FILE* f);

bool FileExists(const std::string& path);

// Diagnostics: one formatted line to standard output, flushed at once so that
// lines of several threads and of a crashed process are not lost.
void ZulLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The text printf would print for `fmt` and `ap` (which it consumes).
std::string VFormat(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));
// perror() equivalent on standard output, as the panel's tools expect.
void ZulPerror(const char* what);

}  // namespace zul
