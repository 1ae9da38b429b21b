#include "portlock.h"

#include "portfolder_testutil.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace zul {
namespace {

TEST(PortLock, OneHolderAtATimeAndTheOtherLearnsItsPid) {
    testing::TempDir dir;
    TrustedFolders folders;
    const std::string path = dir.path + "/zul.lock";
    PortLock first;
    ASSERT_EQ(first.Take(folders, path), PortLock::Outcome::taken);
    std::ifstream in(path);
    long written = 0;
    in >> written;
    EXPECT_EQ(written, long(::getpid()));

    // flock belongs to the open file: a second open, even in this process, is refused.
    PortLock second;
    EXPECT_EQ(second.Take(folders, path), PortLock::Outcome::held);
    EXPECT_EQ(second.holder(), ::getpid());
    EXPECT_FALSE(second.locked());

    // Another process is refused too, and the file still names the holder.
    const pid_t child = ::fork();
    if (child == 0) {
        PortLock other;
        _exit(other.Take(folders, path) == PortLock::Outcome::held && other.holder() == ::getppid() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    first.Release();
    EXPECT_EQ(second.Take(folders, path), PortLock::Outcome::taken) << "free once the holder let go";
}

TEST(PortLock, AFileThatCannotBeMadeFails) {
    testing::TempDir dir;
    TrustedFolders folders;
    PortLock lock;
    EXPECT_EQ(lock.Take(folders, dir.path + "/missing/zul.lock"), PortLock::Outcome::failed);
    EXPECT_FALSE(lock.locked());
}

}  // namespace
}  // namespace zul
