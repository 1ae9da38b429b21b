/*
 * Wraps time arithmetic, sleeping, file calls and log output for the rest of the server. ZulPerror
 * logs through ZulLog, which builds the line with VFormat and hands it to EmitLogLine together
 * with its format.
 */
#include "arch.h"

#include "loglimit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <thread>

namespace zul {

int32_t ElapsedMs(TimeVal then, TimeVal now) {
    // Unsigned arithmetic gives the 32-bit wrap without signed overflow.
    uint32_t sec = static_cast<uint32_t>(now.sec) - static_cast<uint32_t>(then.sec);
    // From 10 s 999999 us to 11 s 0 us this is 1000 + 0 - 999 = 1.
    uint32_t ms = sec * 1000u + static_cast<uint32_t>(now.usec / 1000) - static_cast<uint32_t>(then.usec / 1000);
    return static_cast<int32_t>(ms);
}

void TaskSleep(int32_t ms) {
    // Widened before the multiplication, which would overflow 32 bits above 2147483 ms.
    if (ms > 0) std::this_thread::sleep_for(std::chrono::microseconds(int64_t(ms) * 1000));
}

unsigned long ComModeRequest(int port, int mode) {
    static constexpr unsigned long table[2][3] = {{0x40020, 0x40028, 0x40024}, {0x4002C, 0x40034, 0x40030}};
    if (port < 0 || port > 1 || mode < 0 || mode > 2) return 0;
    return table[port][mode];
}

void FsSync(std::FILE* f) {
    if (f) (void)fsync(fileno(f));
}

bool FileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::string VFormat(const char* fmt, va_list ap) {
    va_list again;
    // The first vsnprintf uses up ap, so a second pass needs its own copy.
    va_copy(again, ap);
    char small[512];
    const int n = std::vsnprintf(small, sizeof small, fmt, ap);
    std::string line;
    if (n >= int(sizeof small)) {
        // One byte more for the terminating null, which the second resize drops again.
        line.resize(std::size_t(n) + 1);
        std::vsnprintf(line.data(), line.size(), fmt, again);
        line.resize(std::size_t(n));
    } else if (n > 0) {
        line.assign(small, std::size_t(n));
    }
    va_end(again);
    return line;
}

void ZulLog(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const std::string line = VFormat(fmt, ap);
    va_end(ap);
    EmitLogLine(fmt, line);
}

void ZulPerror(const char* what) {
    // Saved first, because later calls may change errno.
    int e = errno;
    // Same text as perror(): "what: error".
    ZulLog("%s: %s\n", what, std::strerror(e));
}

}  // namespace zul
