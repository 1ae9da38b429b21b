#include "arch.h"

#include "loglimit.h"
#include "safefile.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <thread>

namespace zul {

Zul* g_zul = nullptr;
const Clock Zul::systemClock{};

TimeVal Clock::Now() const {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return {static_cast<int32_t>(tv.tv_sec), static_cast<int32_t>(tv.tv_usec)};
}

std::string RootFromEnv() {
    const char* r = std::getenv("ZUL_ROOT");
    return (r && *r) ? std::string(r) : std::string("/");
}

std::string UnderRoot(const std::string& root, std::string_view absolute) {
    if (root.empty() || root == "/") return std::string(absolute);
    std::string out = root;
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    if (!absolute.empty() && absolute.front() != '/') out += '/';
    out += absolute;
    return out;
}

int32_t ElapsedMs(TimeVal then, TimeVal now) {
    // Unsigned arithmetic gives the 32-bit wrap without signed overflow.
    uint32_t sec = static_cast<uint32_t>(now.sec) - static_cast<uint32_t>(then.sec);
    uint32_t ms = sec * 1000u + static_cast<uint32_t>(now.usec / 1000) - static_cast<uint32_t>(then.usec / 1000);
    return static_cast<int32_t>(ms);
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
    if (elapsed < 0)
        ZulLog("*ZUL*!NodeTimePassed wrong =%d!cur_sec=%d,node_sec=%d,cur_us=%d,Node_us=%d\r\n", elapsed, now.sec,
               then.sec, now.usec, then.usec);
    return elapsed;
}

void TaskSleep(int32_t ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::microseconds(int64_t(ms) * 1000));
}

unsigned long ComModeRequest(int port, int mode) {
    static constexpr unsigned long table[2][3] = {{0x40020, 0x40028, 0x40024}, {0x4002C, 0x40034, 0x40030}};
    if (port < 0 || port > 1 || mode < 0 || mode > 2) return 0;
    return table[port][mode];
}

void COM_SetMode(const Zul& z, int port, int mode) {
    std::string dev = RootPath(z, kZkmiscDevice);
    int fd = ::open(dev.c_str(), O_RDWR);
    if (fd < 0) {
        ZulLog("failed to open file /dev/zkmisc\r");
        return;
    }
    if (unsigned long req = ComModeRequest(port, mode)) (void)::ioctl(fd, req, 0);
    ::close(fd);
}

void FsSync(std::FILE* f) {
    if (f) (void)fsync(fileno(f));
}

namespace {
// A flag file is an empty file of zul's own; nothing at its name is followed.
int CreateFlag(const Zul& z, const std::string& path, const char* what) {
    const int fd = CreateOwnFile(z, path, O_RDWR);
    if (fd < 0) {
        ZulLog("%s", what);
        ZulPerror("fopen:");
        return -1;
    }
    (void)::ftruncate(fd, 0);
    ::close(fd);
    return 0;
}
}  // namespace

int SetTimeout(const Zul& z) { return CreateFlag(z, z.paths.TimeoutName, "set timeout error"); }
int SetComError(const Zul& z) { return CreateFlag(z, z.paths.ComErrorName, "set com error"); }
int ClrTimeout(const Zul& z) { ::unlink(z.paths.TimeoutName.c_str()); return 0; }
int ClrComError(const Zul& z) { ::unlink(z.paths.ComErrorName.c_str()); return 0; }
int CheckIfTimeout(const Zul& z) { return FileExists(z.paths.TimeoutName) ? 1 : 0; }
int CheckIfComError(const Zul& z) { return FileExists(z.paths.ComErrorName) ? 1 : 0; }

bool FileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

void ZulLog(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    char small[512];
    const int n = std::vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    std::string line;
    if (n >= int(sizeof small)) {
        line.resize(std::size_t(n) + 1);
        std::vsnprintf(line.data(), line.size(), fmt, again);
        line.resize(std::size_t(n));
    } else if (n > 0) {
        line.assign(small, std::size_t(n));
    }
    va_end(again);
    EmitLogLine(fmt, line);
}

void ZulPerror(const char* what) {
    int e = errno;
    // Same text as perror(): "what: error".
    ZulLog("%s: %s\n", what, std::strerror(e));
}

}  // namespace zul
