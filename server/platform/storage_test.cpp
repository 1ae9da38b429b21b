#include "storage.h"

#include "portfolder_testutil.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace zul {
namespace {

// Fills the file system of `path` to its last block.
void Fill(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::vector<char> chunk(4096, 'x');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    ::close(fd);
}

TEST(StorageReserve, AnEpisodeEndsWithTheReserveWholeAndItsWorthFreeBesides) {
    // Answers given while the disk is full give their blocks back; the
    // reserve is filled again from them, but that is no room yet: ending the
    // episode there would start a new one at the next reply.
    testing::TempDir dir;
    const testing::RamDisk ram(dir.path + "/disk", "size=256k");
    if (!ram.mounted) GTEST_SKIP() << "no tmpfs may be mounted here";
    const std::string& disk = ram.path;
    const std::string portDir = disk + "/com_1/";
    ASSERT_EQ(::mkdir(portDir.c_str(), 0700), 0);
    TrustedFolders folders;
    StorageEpisode episode;
    ::testing::internal::CaptureStdout();
    KeepReserve(folders, portDir, episode);
    Fill(disk + "/filler");
    StorageFailed(episode, portDir + "org", ENOSPC);
    ASSERT_TRUE(ReleaseReserve(folders, portDir));
    ASSERT_TRUE(ReleaseReserve(folders, portDir));
    KeepReserve(folders, portDir, episode);
    struct stat st{};
    ASSERT_EQ(::stat(ReservePath(portDir).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, kReserveBytes) << "filled again from what was given back";
    EXPECT_TRUE(StorageFailing(episode));
    EXPECT_FALSE(RoomForGrowth(folders, portDir, episode));
    ::unlink((disk + "/filler").c_str());
    KeepReserve(folders, portDir, episode);
    EXPECT_FALSE(StorageFailing(episode));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("*ZUL*cannot store " + portDir + "org: No space left on device"), std::string::npos) << out;
    EXPECT_NE(out.find("*ZUL*writes work again, 1 failed writes in this episode"), std::string::npos) << out;
}

}  // namespace
}  // namespace zul
