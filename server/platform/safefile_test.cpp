/*
 * Tests that opening, creating and reading entries in a port folder neither follows nor takes over
 * what somebody else planted there, and that what zul makes ends up with the shared mode and
 * group. The fixture supplies a temporary tree and a secret file; a test plants an entry, runs an
 * operation through `z` or a folder set of its own, and then asks the file system what stands at
 * the name. The fixture's tests need root and are skipped without it. Umask and environment belong
 * to the whole process, so the tests that change them put them back.
 */
#include "safefile.h"

#include "arch.h"
#include "datafile.h"
#include "portfolder_testutil.h"
#include "rtlist.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <functional>
#include <string>

namespace zul {
namespace {

using namespace testing;

constexpr uid_t kStranger = 54321;   // a local user that is not zul's

// What stands at a name before zul opens or creates its file there.
struct Planted {
    const char* what;
    // `at` is the name zul is going to use; `target` is the secret file, which only the symlink
    // entries need.
    std::function<void(const std::string& at, const std::string& target)> make;
};

// The dangling link points to target + ".new", which does not exist: an open with O_CREAT that
// followed the link would make that file, and the test looks for it afterwards.
const Planted kPlanted[] = {
    {"symlink to a root file", [](const std::string& at, const std::string& t) { ASSERT_EQ(::symlink(t.c_str(), at.c_str()), 0); }},
    {"dangling symlink", [](const std::string& at, const std::string& t) { ASSERT_EQ(::symlink((t + ".new").c_str(), at.c_str()), 0); }},
    {"FIFO", [](const std::string& at, const std::string&) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); }},
    {"file of another user", [](const std::string& at, const std::string&) {
         WriteText(at, "theirs");
         ASSERT_EQ(::chown(at.c_str(), kStranger, kStranger), 0);
     }},
};

class SafeFile : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root (files of another user are made with chown)";
        WriteText(target, "root only");
        ::chmod(target.c_str(), 0600);
    }
    // The order of these members matters: `z` refers into `tree` and `target` is built from its
    // root, so `tree` has to be constructed first.
    TempPortFolder tree;
    Zul& z = tree.z;
    std::string target = tree.root.path + "/secret";
};

// Runs the four operations over the four planted entries, 16 combinations, each starting from a
// freshly planted name.
TEST_F(SafeFile, NothingAtAFilesNameIsFollowedOrTaken) {
    struct Op {
        const char* what;
        std::function<bool(const std::string&)> run;   // true: zul now has its own file there
    };
    const Op ops[] = {
        {"reply file (created)", [&](const std::string& p) { ListFile f; return FsOpenFileCreat(z, p, f) == 0 && f.WriteAt(0, "reply", 5); }},
        {"list file (opened)", [&](const std::string& p) { ListFile f; return FsOpenFileRW(z, p, f) == 0 && f.WriteAt(0, "x", 1); }},
        {"flag file", [&](const std::string& p) { return CreateOwnFile(z.folders, p, O_RDWR) >= 0; }},
        {"request file (read back)", [&](const std::string& p) {
             std::array<uint8_t, 16> values{};
             const std::optional<std::size_t> got = ReadRtRequestFile(z, p, values);
             // The message may dereference `got` because it is evaluated only when the expectation
             // fails, that is when there is a value.
             EXPECT_FALSE(got) << "read " << *got << " bytes";
             return false;
         }},
    };
    for (const Op& op : ops) {
        for (const Planted& planted : kPlanted) {
            SCOPED_TRACE(std::string(op.what) + " over a " + planted.what);
            const std::string at = tree.dir + "/timeout";
            // Removes a symlink itself and not what it leads to, so the secret file outlives the
            // round.
            std::filesystem::remove(at);
            planted.make(at, target);
            // The result is left unchecked: an operation may refuse the entry or replace it, and
            // what is on disk afterwards decides.
            op.run(at);
            EXPECT_EQ(ReadText(target), "root only");
            EXPECT_FALSE(std::filesystem::exists(target + ".new"));
            struct stat st{};
            // lstat and not stat, which would describe the secret file behind a symlink that was
            // left in place.
            ASSERT_EQ(::lstat(at.c_str(), &st), 0);
            // Either refused (and left as it was) or replaced by zul's own file.
            if (S_ISREG(st.st_mode) && st.st_uid == 0) {
                // A stranger's file that had merely been given to root would still hold this text.
                EXPECT_NE(ReadText(at), "theirs");
            }
        }
    }
}

TEST_F(SafeFile, ModesAreSetNotLeftToTheUmask) {
    // With umask 0 the mode given at creation arrives uncut, so bits beyond 0660 would show up
    // below.
    const mode_t old = ::umask(0);
    const std::string file = tree.dir + "/13", fifo = tree.dir + "/guififo";
    ListFile f;
    ASSERT_EQ(FsOpenFileCreat(z, file, f), 0);
    f.Close();
    ASSERT_EQ(MakeOwnFifo(z.folders, fifo), 0);
    ::umask(old);
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, kSharedFileMode);
    EXPECT_EQ(st.st_gid, ClientGroup());
    ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, kSharedFileMode);
    // A FIFO that is not zul's own is not read from: it is made anew.
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    ASSERT_EQ(::chown(fifo.c_str(), kStranger, kStranger), 0);
    EXPECT_LT(OpenOwnFifo(z.folders, fifo, O_RDONLY), 0);
    ASSERT_EQ(MakeOwnFifo(z.folders, fifo), 0);
    ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
    // Owner 0 proves that the stranger's FIFO was replaced and not just accepted.
    EXPECT_EQ(st.st_uid, 0u);
    // A non-blocking open for reading succeeds at once although nobody has the FIFO open for
    // writing.
    const int fd = OpenOwnFifo(z.folders, fifo, O_RDONLY);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
}

// Made in the opened port folder, a file is shared whatever the umask the
// folders were opened under: straight from the open where it leaves the mode
// whole (the packaged service's 0007), set afterwards where not.
TEST_F(SafeFile, PortFolderFilesAreSharedWhateverTheUmask) {
    // 0660 under umask 0022 becomes 0640 and under 0077 becomes 0600, so both need the mode set
    // afterwards; under 0007 it stays 0660, the one case where portMakesShared is expected.
    for (const mode_t mask : {mode_t(0022), mode_t(0007), mode_t(0077)}) {
        SCOPED_TRACE(mask);
        const mode_t old = ::umask(mask);
        TrustedFolders folders;
        const int opened = OpenTrustedFolders(folders, z.paths.DataDir, z.paths.volatileDir, z.paths.RcpDataDir);
        const std::string file = tree.dir + "/reply" + std::to_string(mask);
        // Nothing asserts until the umask is back, since a failed ASSERT returns at once; hence
        // the -1 when the folders did not open.
        const int fd = opened == 0 ? CreateOwnFile(folders, file, O_RDWR) : -1;
        ::umask(old);
        ASSERT_EQ(opened, 0);
        ASSERT_GE(fd, 0);
        ::close(fd);
        EXPECT_EQ(folders.portMakesShared, mask == 0007);
        struct stat st{};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, kSharedFileMode);
        EXPECT_EQ(st.st_gid, ClientGroup());
    }
}

TEST(ClientGroupTest, FollowsTheGroupNamedByTheEnvironment) {
    const char* old = std::getenv("ZUL_GROUP");
    // Copied before the first setenv, which may invalidate the string getenv returned. `old`
    // itself serves below only to tell an unset variable from an empty one.
    const std::string saved = old ? old : "";
    struct Case { const char* name; gid_t want; };
    // Asked twice each, and back again: the name, not the first answer, decides.
    const Case cases[] = {{"root", 0}, {"no-such-group-zul-test", ::getegid()}, {"root", 0}};
    for (const Case& c : cases) {
        ::setenv("ZUL_GROUP", c.name, 1);
        EXPECT_EQ(ClientGroup(), c.want) << c.name;
        EXPECT_EQ(ClientGroup(), c.want) << c.name;
    }
    if (old) ::setenv("ZUL_GROUP", saved.c_str(), 1);
    else ::unsetenv("ZUL_GROUP");
}

TEST_F(SafeFile, PortFolderOfAnotherUserOrWritableByOthersIsRefused) {
    struct Case { const char* what; uid_t owner; mode_t mode; bool symlink; bool accepted; };
    const Case cases[] = {
        {"zul's own", 0, 0755, false, true},
        {"another user's", kStranger, 0700, false, false},
        {"writable by others", 0, 0777, false, false},
        {"a symlink to a folder", 0, 0755, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(tree.dir);
        if (c.symlink) {
            const std::string elsewhere = tree.root.Dir("elsewhere");
            ASSERT_EQ(::symlink(elsewhere.c_str(), tree.dir.c_str()), 0);
        } else {
            ASSERT_EQ(::mkdir(tree.dir.c_str(), 0700), 0);
            // mkdir's mode is cut by the umask: 0777 under 0022 would give 0755, and the case
            // would no longer be writable by others. chmod sets it exactly.
            ASSERT_EQ(::chmod(tree.dir.c_str(), c.mode), 0);
            ASSERT_EQ(::chown(tree.dir.c_str(), c.owner, c.owner), 0);
        }
        ::testing::internal::CaptureStdout();
        const int r = OpenTrustedFolders(z.folders, z.paths.DataDir, z.paths.volatileDir, z.paths.RcpDataDir);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(r == 0, c.accepted) << out;
        if (!c.accepted) {
            EXPECT_NE(out.find("port folder " + tree.dir + " refused"), std::string::npos) << out;
        }
        struct stat st{};
        if (c.accepted) {
            ASSERT_EQ(::stat(tree.dir.c_str(), &st), 0);
            // The accepted folder was made with 0755, so this shows that opening also corrects the
            // mode of a folder already there.
            EXPECT_EQ(st.st_mode & 07777, kPortFolderMode);
        }
        // The next case then starts without descriptors of a folder that is about to be removed.
        z.folders.Close();
    }
}

}  // namespace
}  // namespace zul
