#include "storage.h"

#include "arch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace zul {

namespace {
std::atomic<bool> g_failing{false};
}  // namespace

void StorageFailed(const std::string& path, int err) {
    if (g_failing.exchange(true)) return;
    ZulLog("*ZUL*cannot store %s: %s; failed operations are answered with errors until writes work again\r\n",
           path.c_str(), std::strerror(err));
}

void StorageWorked() {
    if (!g_failing.load(std::memory_order_relaxed)) return;
    if (g_failing.exchange(false)) ZulLog("*ZUL*writes work again\r\n");
}

bool StorageFailing() { return g_failing.load(); }

std::string ReservePath(const Zul& z) { return z.paths.DataDir + ".reserve"; }

namespace {
constexpr long kReleaseStep = 8 * 1024;   // a few replies' worth
}  // namespace

void KeepReserve(const Zul& z) {
    if (z.paths.DataDir.empty()) return;
    const std::string path = ReservePath(z);
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && st.st_size >= kReserveBytes) return;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // Blocks really taken, not a sparse file: only those can be given back.
    const bool ok = ::posix_fallocate(fd, 0, kReserveBytes) == 0 && ::fsync(fd) == 0;
    ::close(fd);
    if (ok) StorageWorked();
}

bool ReleaseReserve(const Zul& z) {
    const std::string path = ReservePath(z);
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || st.st_size <= 0) return false;
    if (st.st_size <= kReleaseStep) return ::unlink(path.c_str()) == 0;
    return ::truncate(path.c_str(), st.st_size - kReleaseStep) == 0;
}

bool RoomForGrowth(const Zul& z) {
    if (!StorageFailing()) return true;
    struct statvfs fs{};
    if (::statvfs(z.paths.DataDir.c_str(), &fs) != 0) return false;
    if (uint64_t(fs.f_bavail) * fs.f_frsize < 4 * uint64_t(kReserveBytes)) return false;
    KeepReserve(z);
    return !StorageFailing();
}

}  // namespace zul
