#include "storage.h"

#include "arch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zul {

bool IsStorageError(int err) {
    return err == ENOSPC || err == EDQUOT || err == EIO || err == EROFS || err == EFBIG;
}

void StorageFailed(StorageEpisode& episode, const std::string& path, int err) {
    ++episode.failures;
    episode.needsRepair = true;
    if (episode.failing.exchange(true)) return;
    ZulLog("*ZUL*cannot store %s: %s; failed operations are answered with errors until writes work again\r\n",
           path.c_str(), std::strerror(err));
}

void StorageWorked(StorageEpisode& episode) {
    if (!episode.failing.load(std::memory_order_relaxed)) return;
    // One line at each end of an episode; the count tells how much it cost.
    if (episode.failing.exchange(false))
        ZulLog("*ZUL*writes work again, %llu failed writes in this episode\r\n",
               static_cast<unsigned long long>(episode.failures.exchange(0)));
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
    // Blocks really taken, not a sparse file: only those can be given back.
    if (ok && st.st_size < kReserveBytes) ok = ::posix_fallocate(fd, 0, kReserveBytes) == 0 && ::fsync(fd) == 0;
    // The episode ends with the reserve whole and its worth free besides: a
    // reserve filled again from the few blocks that answered requests gave
    // back is no room yet (the next reply would give it up again, and each
    // such turn would be told as an episode of its own).
    if (ok && StorageFailing(episode)) {
        struct statvfs fs{};
        if (::fstatvfs(fd, &fs) == 0 && uint64_t(fs.f_bavail) * fs.f_frsize >= uint64_t(kReserveBytes))
            StorageWorked(episode);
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
    if (uint64_t(fs.f_bavail) * fs.f_frsize < uint64_t(kReserveBytes)) return false;
    KeepReserve(folders, portDir, episode);
    return !StorageFailing(episode);
}

}  // namespace zul
