/*
 * Wraps `fcntl` record locks that cover a whole file.
 */
#include <zul/filelock.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zul {

// Type 0 asks for a read lock, 1 for a write lock and any other value unlocks.
void file_lock(struct flock& lock, int type, int whence) {
    std::memset(&lock, 0, sizeof lock);
    lock.l_type = type == 0 ? F_RDLCK : type == 1 ? F_WRLCK : F_UNLCK;
    lock.l_whence = static_cast<short>(whence);
    lock.l_start = 0;
    lock.l_len = 0;
    lock.l_pid = getpid();
}

void LockWholeFile(std::FILE* f, bool write) { LockWholeFd(fileno(f), write ? F_WRLCK : F_RDLCK); }

bool LockWholeFd(int fd, short type) {
    struct flock lock{};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;   // start 0, length 0: the whole file
    // `F_SETLKW` blocks until the lock is granted; a signal can end the wait with `EINTR`, so it
    // starts over.
    while (fcntl(fd, F_SETLKW, &lock) == -1)
        if (errno != EINTR) return false;
    return true;
}

}  // namespace zul
