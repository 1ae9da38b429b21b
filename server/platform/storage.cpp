#include "storage.h"

#include "arch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zul {

void StorageFailed(StorageEpisode& episode, const std::string& path, int err) {
    if (episode.failing.exchange(true)) return;
    ZulLog("*ZUL*cannot store %s: %s; failed operations are answered with errors until writes work again\r\n",
           path.c_str(), std::strerror(err));
}

void StorageWorked(StorageEpisode& episode) {
    if (!episode.failing.load(std::memory_order_relaxed)) return;
    if (episode.failing.exchange(false)) ZulLog("*ZUL*writes work again\r\n");
}

bool StorageFailing(const StorageEpisode& episode) { return episode.failing.load(); }

std::string ReservePath(const std::string& portDir) { return portDir + ".reserve"; }

namespace {
constexpr long kReleaseStep = 8 * 1024;   // a few replies' worth
}  // namespace

void KeepReserve(const std::string& portDir, StorageEpisode& episode) {
    if (portDir.empty()) return;
    const std::string path = ReservePath(portDir);
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && st.st_size >= kReserveBytes) return;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // Blocks really taken, not a sparse file: only those can be given back.
    const bool ok = ::posix_fallocate(fd, 0, kReserveBytes) == 0 && ::fsync(fd) == 0;
    ::close(fd);
    if (ok) StorageWorked(episode);
}

bool ReleaseReserve(const std::string& portDir) {
    const std::string path = ReservePath(portDir);
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || st.st_size <= 0) return false;
    if (st.st_size <= kReleaseStep) return ::unlink(path.c_str()) == 0;
    return ::truncate(path.c_str(), st.st_size - kReleaseStep) == 0;
}

bool RoomForGrowth(const std::string& portDir, StorageEpisode& episode) {
    if (!StorageFailing(episode)) return true;
    struct statvfs fs{};
    if (::statvfs(portDir.c_str(), &fs) != 0) return false;
    if (uint64_t(fs.f_bavail) * fs.f_frsize < 4 * uint64_t(kReserveBytes)) return false;
    KeepReserve(portDir, episode);
    return !StorageFailing(episode);
}

}  // namespace zul
