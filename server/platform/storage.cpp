#include "storage.h"

#include "arch.h"

#include <fcntl.h>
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

void KeepReserve(const Zul& z) {
    if (z.paths.DataDir.empty()) return;
    const std::string path = ReservePath(z);
    if (FileExists(path)) return;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // Blocks really taken, not a sparse file: only those can be given back.
    const bool ok = ::posix_fallocate(fd, 0, kReserveBytes) == 0 && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) ::unlink(path.c_str());
}

bool ReleaseReserve(const Zul& z) { return ::unlink(ReservePath(z).c_str()) == 0; }

}  // namespace zul
