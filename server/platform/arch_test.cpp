#include "arch.h"

#include "startup_testutil.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace zul {
namespace {

using testing::Exists;
using testing::FixedClock;
using testing::TempDir;
using testing::WriteBytes;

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

TEST(ArchTime, ElapsedHelpersReadTheZulClock) {
    FixedClock clock;
    Zul z;
    z.clock = &clock;
    clock.now = {5000, 700000};
    z.loop.ZulStartTime = {4000, 200000};
    EXPECT_EQ(GetTimePassed(z, {4999, 200000}), 1500);
    EXPECT_EQ(GetMsFormStart(z), 1000500);
    TimeVal got{};
    EXPECT_EQ(GetCurrentTime(z, got), 0);
    EXPECT_EQ(got.sec, 5000);
    EXPECT_EQ(got.usec, 700000);

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(NodeTimePassed(z, 4000, 0), 1000700);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(ArchTime, NodeStampInTheFutureIsReportedAndReturnedUnchanged) {
    FixedClock clock;
    Zul z;
    z.clock = &clock;
    clock.now = {1000, 250000};
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(NodeTimePassed(z, 1060, 250000), -60000);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "*ZUL*!NodeTimePassed wrong =-60000!cur_sec=1000,node_sec=1060,cur_us=250000,Node_us=250000\r\n");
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

TEST(ArchSerialMode, MissingDeviceIsReportedAndNothingElseHappens) {
    TempDir root;
    Zul z;
    z.paths.root = root.path;
    ::testing::internal::CaptureStdout();
    COM_SetMode(z, 1, 2);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "failed to open file /dev/zkmisc\r");

    // A node that is there is opened and closed again without a word.
    WriteBytes(root.Make("dev/zkmisc"), "", 0);
    ::testing::internal::CaptureStdout();
    COM_SetMode(z, 1, 2);
    COM_SetMode(z, 2, 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(ArchRoot, FixedPathsResolveUnderTheRoot) {
    struct Case { std::string root; std::string_view path; std::string expected; };
    const Case cases[] = {
        {"/", kKelpaPortIndex, "/home/kelpa/PortIndex"},
        {"", kSrwSettingsFile, "/disk/hmi/rcp/srw.dat"},
        {"/tmp/r", kChangeFlagFile, "/tmp/r/tmp/srb0.dat"},
        {"/tmp/r//", kDownloadBase, "/tmp/r/home/Bin/map"},
    };
    for (const auto& c : cases) EXPECT_EQ(UnderRoot(c.root, c.path), c.expected) << c.root;

    const char* old = std::getenv("ZUL_ROOT");
    const std::string saved = old ? old : "";
    ::setenv("ZUL_ROOT", "/tmp/x", 1);
    EXPECT_EQ(RootFromEnv(), "/tmp/x");
    ::setenv("ZUL_ROOT", "", 1);
    EXPECT_EQ(RootFromEnv(), "/");
    ::unsetenv("ZUL_ROOT");
    EXPECT_EQ(RootFromEnv(), "/");
    if (old) ::setenv("ZUL_ROOT", saved.c_str(), 1);
}

TEST(ArchFlags, FlagFilesAreSetFoundAndCleared) {
    TempDir dir;
    Zul z;
    z.paths.TimeoutName = dir.path + "/timeout";
    z.paths.ComErrorName = dir.path + "/comerror";

    EXPECT_EQ(CheckIfTimeout(z), 0);
    EXPECT_EQ(SetTimeout(z), 0);
    EXPECT_EQ(CheckIfTimeout(z), 1);
    EXPECT_EQ(CheckIfComError(z), 0);
    EXPECT_EQ(ClrTimeout(z), 0);
    EXPECT_EQ(CheckIfTimeout(z), 0);
    EXPECT_EQ(ClrTimeout(z), 0) << "a missing flag is no error";

    // Any program's file counts, whatever it holds.
    WriteBytes(z.paths.ComErrorName, "xyz", 3);
    EXPECT_EQ(CheckIfComError(z), 1);
    EXPECT_EQ(SetComError(z), 0);
    EXPECT_EQ(testing::ReadBytes(z.paths.ComErrorName).size(), 0u) << "set makes the file empty";
    EXPECT_EQ(ClrComError(z), 0);
    EXPECT_FALSE(Exists(z.paths.ComErrorName));
}

TEST(ArchFlags, UncreatableFlagFileReportsMinusOne) {
    TempDir dir;
    Zul z;
    z.paths.TimeoutName = dir.path + "/missing/timeout";
    z.paths.ComErrorName = dir.path + "/missing/comerror";
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(SetTimeout(z), -1);
    EXPECT_EQ(SetComError(z), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "set timeout errorfopen:: No such file or directory\n"
              "set com errorfopen:: No such file or directory\n");
}

TEST(ArchLock, FileLockDescribesTheWholeFile) {
    struct Case { int type, whence; short expectedType; };
    const Case cases[] = {{0, SEEK_SET, F_RDLCK}, {1, SEEK_SET, F_WRLCK}, {2, SEEK_END, F_UNLCK}};
    for (const auto& c : cases) {
        struct flock lock;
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
    int pipeFd[2];
    EXPECT_EQ(::pipe(pipeFd), 0);
    pid_t child = ::fork();
    if (child == 0) {
        int fd = ::open(path.c_str(), O_RDWR);
        struct flock probe{};
        probe.l_type = probeType;
        probe.l_whence = SEEK_SET;
        probe.l_start = 1 << 20;
        probe.l_len = 1;
        pid_t holder = -1;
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
        EXPECT_EQ(ConflictSeenByOtherProcess(path, F_RDLCK), ::getpid());
    }
    EXPECT_EQ(ConflictSeenByOtherProcess(path, F_WRLCK), 0) << "closing released the lock";
    {
        std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "r"));
        ASSERT_TRUE(f);
        LockWholeFile(f.get(), false);
        EXPECT_EQ(ConflictSeenByOtherProcess(path, F_RDLCK), 0) << "readers share";
        EXPECT_EQ(ConflictSeenByOtherProcess(path, F_WRLCK), ::getpid());
    }
}

}  // namespace
}  // namespace zul
