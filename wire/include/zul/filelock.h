// Whole-file record locks, as zul and its clients share the port's files:
// writers take a write lock on the whole file, readers a read lock, and
// closing the stream releases it. Record locks belong to the process, so
// threads of one process need their own mutex on top.
#pragma once

#include <cstdio>
#include <fcntl.h>

namespace zul {

// Fills `lock` for the whole file: start 0, length 0, owner = this process.
// type 0 read lock, 1 write lock, 2 unlock.
void file_lock(struct flock& lock, int type, int whence);
// Blocking whole-file lock on an open stream (read lock when `write` is false).
void LockWholeFile(std::FILE* f, bool write);
// The same on a descriptor: `type` F_RDLCK, F_WRLCK or F_UNLCK; waits,
// through interrupting signals. False when the lock cannot be had.
bool LockWholeFd(int fd, short type);

// RAII for a stdio stream; closing releases its record lock.
struct FileCloser {
    void operator()(std::FILE* f) const { if (f) std::fclose(f); }
};

}  // namespace zul
