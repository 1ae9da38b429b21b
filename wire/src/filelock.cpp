#include <zul/filelock.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zul {

void file_lock(struct flock& lock, int type, int whence) {
    std::memset(&lock, 0, sizeof lock);
    lock.l_type = type == 0 ? F_RDLCK : type == 1 ? F_WRLCK : F_UNLCK;
    lock.l_whence = static_cast<short>(whence);
    lock.l_start = 0;
    lock.l_len = 0;
    lock.l_pid = getpid();
}

void LockWholeFile(std::FILE* f, bool write) {
    struct flock lock;
    file_lock(lock, write ? 1 : 0, SEEK_SET);
    while (fcntl(fileno(f), F_SETLKW, &lock) == -1 && errno == EINTR) {
    }
}

}  // namespace zul
