/*
 * Checks how fixed panel paths are placed under a root, and how the two flag files are made, found
 * and removed. The flag tests work on real files in a temporary folder, with a default Zul whose
 * flag paths are set by hand. The two failure tests capture standard output, because what is
 * logged, and how often, is part of what they check. The full-disk test needs a RAM disk it can
 * mount and skips itself where that is refused.
 */
#include "zulpaths.h"

#include "startup_testutil.h"
#include "storage.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace zul {
namespace {

using testing::Exists;
using testing::TempDir;
using testing::WriteBytes;

TEST(ArchRoot, FixedPathsResolveUnderTheRoot) {
    struct Case { std::string root; std::string_view path; std::string expected; };
    // The last case shows trailing slashes dropped before joining: "/tmp/r//" shrinks to "/tmp/r",
    // and the path brings its own leading slash.
    const Case cases[] = {
        {"/", kKelpaPortIndex, "/home/kelpa/PortIndex"},
        {"", kSrwSettingsFile, "/disk/hmi/rcp/srw.dat"},
        {"/tmp/r", kChangeFlagFile, "/tmp/r/tmp/srb0.dat"},
        {"/tmp/r//", kDownloadBase, "/tmp/r/home/Bin/map"},
    };
    for (const auto& c : cases) EXPECT_EQ(UnderRoot(c.root, c.path), c.expected) << c.root;

    const char* old = std::getenv("ZUL_ROOT");
    // Copied, because the string getenv points to may change or go away at the next setenv.
    const std::string saved = old ? old : "";
    ::setenv("ZUL_ROOT", "/tmp/x", 1);
    EXPECT_EQ(RootFromEnv(), "/tmp/x");
    ::setenv("ZUL_ROOT", "", 1);
    EXPECT_EQ(RootFromEnv(), "/");
    ::unsetenv("ZUL_ROOT");
    EXPECT_EQ(RootFromEnv(), "/");
    // With no earlier value there is nothing to restore: the unsetenv above already left the
    // variable as it was found.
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
    // The file exists already, so this covers CreateFlag on a taken name: it is opened and
    // emptied, not refused.
    EXPECT_EQ(SetComError(z), 0);
    EXPECT_EQ(testing::ReadBytes(z.paths.ComErrorName).size(), 0u) << "set makes the file empty";
    EXPECT_EQ(ClrComError(z), 0);
    EXPECT_FALSE(Exists(z.paths.ComErrorName));
}

TEST(ArchFlags, UncreatableFlagFileReportsMinusOne) {
    TempDir dir;
    Zul z;
    // The folder "missing" is not made, so creation itself fails, before any truncation.
    z.paths.TimeoutName = dir.path + "/missing/timeout";
    z.paths.ComErrorName = dir.path + "/missing/comerror";
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(SetTimeout(z), -1);
    EXPECT_EQ(SetComError(z), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "set timeout errorfopen:: No such file or directory\n"
              "set com errorfopen:: No such file or directory\n");
}

TEST(ArchFlags, FlagWritesOnAFullDiskCountInTheStorageEpisode) {
    // A RAM disk of one block and four inodes, its block filled: an empty
    // flag is still made; once the inodes are gone too no flag can be made,
    // and with an inode again the no-driver text finds no block. Each
    // failure counts in the episode, which is told once.
    TempDir dir;
    // The root folder takes one of the four inodes and the filler the second. The timeout flag and
    // "last-inode" use up the rest, so "comerror" finds none.
    const testing::RamDisk ram(dir.path + "/disk", "size=4k,nr_inodes=4");
    if (!ram.mounted) GTEST_SKIP() << "no tmpfs may be mounted here";
    const std::string& disk = ram.path;
    WriteBytes(disk + "/filler", std::string(4096, 'x').data(), 4096);
    Zul z;
    z.paths.TimeoutName = disk + "/timeout";
    z.paths.ComErrorName = disk + "/comerror";
    z.drv.noDriverReason = "test";
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(SetTimeout(z), 0);
    EXPECT_EQ(CheckIfTimeout(z), 1);
    WriteBytes(disk + "/last-inode", "", 0);
    EXPECT_EQ(SetComError(z), -1);
    EXPECT_EQ(SetComError(z), -1);
    EXPECT_EQ(CheckIfComError(z), 0);
    ::unlink((disk + "/last-inode").c_str());
    // The freed inode lets the file be created, which moves the failure from creation to the write
    // of the text.
    EXPECT_EQ(SetNoDriverFlag(z), -1);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(StorageFailing(z.storage));
    // Two failed SetComError calls and one failed SetNoDriverFlag make three.
    EXPECT_EQ(z.storage.failures.load(), 3u);
    EXPECT_NE(out.find("*ZUL*cannot store " + z.paths.ComErrorName + ": No space left on device"), std::string::npos) << out;
    EXPECT_EQ(out.find("*ZUL*cannot store"), out.rfind("*ZUL*cannot store")) << out;
    // The second SetComError finds the episode open and skips the text; SetNoDriverFlag fails
    // after creation, past the place that logs it.
    EXPECT_EQ(out.find("set com error"), out.rfind("set com error")) << "told once per episode, not at every poll: " << out;
}

}  // namespace
}  // namespace zul
