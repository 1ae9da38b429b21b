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

void KeepReserve(const TrustedFolders& folders, const std::string& portDir, StorageEpisode& episode) {
    if (portDir.empty()) return;
    const int fd = CreateOwnFile(folders, ReservePath(portDir), O_WRONLY);
    if (fd < 0) return;
    struct stat st{};
    // zul's alone: a member of the clients' group has no use for it.
    bool ok = ::fchmod(fd, 0600) == 0 && ::fstat(fd, &st) == 0;
    if (ok && st.st_size < kReserveBytes) {
        // Blocks really taken, not a sparse file: only those can be given back.
        ok = ::posix_fallocate(fd, 0, kReserveBytes) == 0 && ::fsync(fd) == 0;
        if (ok) StorageWorked(episode);
    }
    ::close(fd);
}

bool ReleaseReserve(const TrustedFolders& folders, const std::string& portDir) {
    const std::string path = ReservePath(portDir);
    const int fd = OpenOwnFile(folders, path, O_WRONLY);
    if (fd < 0) return false;
    struct stat st{};
    bool ok = ::fstat(fd, &st) == 0 && st.st_size > 0;
    if (ok && st.st_size > kReleaseStep) ok = ::ftruncate(fd, st.st_size - kReleaseStep) == 0;
    ::close(fd);
    if (ok && st.st_size <= kReleaseStep) ok = RemoveOwnEntry(folders, path) == 0;
    return ok;
}

bool RoomForGrowth(const TrustedFolders& folders, const std::string& portDir, StorageEpisode& episode) {
    if (!StorageFailing(episode)) return true;
    struct statvfs fs{};
    if (::statvfs(portDir.c_str(), &fs) != 0) return false;
    if (uint64_t(fs.f_bavail) * fs.f_frsize < 4 * uint64_t(kReserveBytes)) return false;
    KeepReserve(folders, portDir, episode);
    return !StorageFailing(episode);
}

}  // namespace zul
