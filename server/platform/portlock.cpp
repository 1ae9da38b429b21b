#include "portlock.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace zul {

namespace {

pid_t PidIn(int fd) {
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return 0;
    const long pid = std::strtol(text, nullptr, 10);
    return pid > 0 ? pid_t(pid) : 0;
}

bool SameFile(int a, int b) {
    struct stat sa{}, sb{};
    if (a < 0 || b < 0 || ::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

PortLock::Outcome PortLock::Take(const TrustedFolders& folders, const std::string& path) {
    holder_ = 0;
    const int fd = CreateOwnFile(folders, path, O_RDWR);
    if (fd < 0) return Outcome::failed;
    if (SameFile(fd, fd_)) {   // held already (start-up done again)
        ::close(fd);
        return Outcome::taken;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        if (e == EWOULDBLOCK) holder_ = PidIn(fd);
        ::close(fd);
        errno = e;
        return e == EWOULDBLOCK ? Outcome::held : Outcome::failed;
    }
    // Only the holder writes the file, so a refused zul never blanks it.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != ssize_t(pid.size())) {
        // The lock holds all the same; only the second one's message lacks the pid.
    }
    Release();
    fd_ = fd;
    return Outcome::taken;
}

void PortLock::Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace zul
