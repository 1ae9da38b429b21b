/*
 * Checks the time arithmetic, the serial request table and the whole-file locks. The first two run
 * through tables of cases; the lock tests fork a child that asks the kernel what it sees, because
 * a process never conflicts with its own record locks.
 */
#include "arch.h"

#include "startup_testutil.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace zul {
namespace {

using testing::TempDir;
using testing::WriteBytes;

// The wrap case gives 2147484 * 1000 = 2147484000, which is above 2147483647 and reads as
// -2147483296 in 32 signed bits. The last case lands exactly on the largest value.
TEST(ArchTime, MicrosecondsAreReducedToMillisecondsBeforeSubtracting) {
    struct Case { TimeVal then, now; int32_t expected; };
    const Case cases[] = {
        {{10, 999999}, {11, 0}, 1},
        {{100, 0}, {101, 500000}, 1500},
        {{100, 500}, {100, 999}, 0},
        {{100, 999}, {101, 0}, 1000},
        {{160, 0}, {100, 0}, -60000},
        // More than 2147483 s: the 32-bit millisecond count wraps.
        {{0, 0}, {2147484, 0}, static_cast<int32_t>(2147484000u)},
        {{0, 0}, {2147483, 647000}, 2147483647},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ElapsedMs(c.then, c.now), c.expected) << c.then.sec << "." << c.then.usec << " -> " << c.now.sec;
}

TEST(ArchSerialMode, RequestCodesByPortAndMode) {
    struct Case { int port, mode; unsigned long request; };
    const Case cases[] = {
        {0, 0, 0x40020}, {0, 1, 0x40028}, {0, 2, 0x40024},
        {1, 0, 0x4002C}, {1, 1, 0x40034}, {1, 2, 0x40030},
        // No request for any other port or mode.
        {2, 0, 0}, {0, 3, 0}, {-1, 0, 0}, {1, -1, 0}, {65535, 2, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(ComModeRequest(c.port, c.mode), c.request) << c.port << "," << c.mode;
}

TEST(ArchLock, FileLockDescribesTheWholeFile) {
    struct Case { int type, whence; short expectedType; };
    const Case cases[] = {{0, SEEK_SET, F_RDLCK}, {1, SEEK_SET, F_WRLCK}, {2, SEEK_END, F_UNLCK}};
    for (const auto& c : cases) {
        struct flock lock;
        // Filled with a pattern first, so that a field file_lock leaves unset shows up as a wrong
        // value.
        std::memset(&lock, 0x5A, sizeof lock);
        file_lock(lock, c.type, c.whence);
        EXPECT_EQ(lock.l_type, c.expectedType);
        EXPECT_EQ(lock.l_whence, c.whence);
        EXPECT_EQ(lock.l_start, 0);
        EXPECT_EQ(lock.l_len, 0);
        EXPECT_EQ(lock.l_pid, ::getpid());
    }
}

// What another process learns about the lock this one holds on `path`,
// probing `probeType` at a byte far past the current end of the file.
pid_t ConflictSeenByOtherProcess(const std::string& path, short probeType) {
    // Returns the pid of the process holding a conflicting lock, 0 when the probe could be
    // granted, and -1 when the child could not ask. The child does not inherit the parent's record
    // locks, so it counts as a stranger to them.
    int pipeFd[2];
    EXPECT_EQ(::pipe(pipeFd), 0);
    pid_t child = ::fork();
    if (child == 0) {
        int fd = ::open(path.c_str(), O_RDWR);
        struct flock probe{};
        probe.l_type = probeType;
        probe.l_whence = SEEK_SET;
        // 1 MiB into a file of a few bytes: only a lock with length 0, which reaches past any end,
        // covers this byte.
        probe.l_start = 1 << 20;
        probe.l_len = 1;
        pid_t holder = -1;
        // F_GETLK overwrites the probe: the type becomes F_UNLCK when nothing conflicts, otherwise
        // l_pid names the holder.
        if (fd >= 0 && ::fcntl(fd, F_GETLK, &probe) == 0) holder = probe.l_type == F_UNLCK ? 0 : probe.l_pid;
        (void)!::write(pipeFd[1], &holder, sizeof holder);
        ::_exit(0);
    }
    ::close(pipeFd[1]);
    pid_t holder = -1;
    EXPECT_EQ(::read(pipeFd[0], &holder, sizeof holder), ssize_t(sizeof holder));
    ::close(pipeFd[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return holder;
}

TEST(ArchLock, WholeFileLockHoldsOffOtherProcessesPastTheEnd) {
    TempDir dir;
    const std::string path = dir.path + "/f";
    WriteBytes(path, "abc", 3);
    {
        std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "r+"));
        ASSERT_TRUE(f);
        LockWholeFile(f.get(), true);
        // Even a read probe conflicts, since the lock held is exclusive.
        EXPECT_EQ(ConflictSeenByOtherProcess(path, F_RDLCK), ::getpid());
    }
    EXPECT_EQ(ConflictSeenByOtherProcess(path, F_WRLCK), 0) << "closing released the lock";
    {
        std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "r"));
        ASSERT_TRUE(f);
        LockWholeFile(f.get(), false);
        EXPECT_EQ(ConflictSeenByOtherProcess(path, F_RDLCK), 0) << "readers share";
        // A shared lock still keeps a writer out.
        EXPECT_EQ(ConflictSeenByOtherProcess(path, F_WRLCK), ::getpid());
    }
}

}  // namespace
}  // namespace zul
