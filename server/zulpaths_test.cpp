#include "zulpaths.h"

#include "startup_testutil.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zul {
namespace {

using testing::Exists;
using testing::TempDir;
using testing::WriteBytes;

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

}  // namespace
}  // namespace zul
