/*
 * Checks, mostly through tables of inputs and expected results, how a log message is turned into
 * journal lines. It covers the splitting at line ends, the priority prefix, the choice of priority
 * from the wording, and the test of whether a descriptor is the stream that a device and inode
 * string names. The last test goes through ZulLog itself and switches the output format, which is
 * global state, so it has to switch it back.
 */
#include "journal.h"

#include "arch.h"
#include "loglimit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace zul {
namespace {

TEST(Journal, EveryLineOfAMessageGetsThePriorityAndNoCarriageReturn) {
    struct Case { const char* message; const char* lines; };
    // Both \r and \n end a line and empty pieces vanish, so the second message, with four line end
    // characters after its last text, still gives two lines. One priority goes on both of them.
    // The space before \r\n is kept, and a message made of line ends alone gives no output.
    const Case cases[] = {
        {"*ZUL*comIntervals=20\r\n", "<6>*ZUL*comIntervals=20\n"},
        {"*ZUL*v/srw0.dat not find,build one \r\n*ZUL*RegAmount=2\n\r\n",
         "<4>*ZUL*v/srw0.dat not find,build one \n<4>*ZUL*RegAmount=2\n"},
        {"zul command line error!", "<3>zul command line error!\n"},
        {"*ZUL*Start Read ORG file ret=0\r", "<6>*ZUL*Start Read ORG file ret=0\n"},
        {"*ZUL*dlopen(/d/drv_1) error(/d/drv_1.so: cannot open shared object file)\r\n",
         "<3>*ZUL*dlopen(/d/drv_1) error(/d/drv_1.so: cannot open shared object file)\n"},
        {"*ZUL*repair: org cut to 3 nodes\r\n", "<4>*ZUL*repair: org cut to 3 nodes\n"},
        {"\r\n\r\n", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(JournalLines(c.message), c.lines);
    }
}

TEST(Journal, PrioritiesFollowTheWordsOfTheMessage) {
    struct Case { const char* message; int priority; };
    // The "repeated 7 times" message has the form that PrintSummary in loglimit.cpp builds, so a
    // change of wording there can change the priority of the summaries.
    const Case cases[] = {
        {"Get cominfo failed. Need relanch. exit...", kLogErr},
        {"open vavov.bin error: /p/vavov.bin: No such file or directory", kLogErr},
        {"*ZUL*plug-in /d/drv_1.so refused: writable by others", kLogErr},
        {"*ZUL*no driver (missing: /d/drv_1.so): reads and writes answer result 3", kLogErr},
        {"*ZUL*cannot store /v/com_1/org: No space left on device", kLogErr},
        {"*ZUL*x ... repeated 7 times in the last 10 s", kLogWarning},
        {"*ZUL*port folder /v/com_1/ was removed, it is made again", kLogWarning},
        {"input arg=6:/p 0 /d /v", kLogInfo},
        {"*ZUL*masterSlaveMode=0", kLogInfo},
    };
    for (const Case& c : cases) EXPECT_EQ(LogPriority(c.message), c.priority) << c.message;
}

TEST(Journal, OnlyTheStreamNamedByJournalStreamIsTheJournal) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    struct stat st{};
    ASSERT_EQ(::fstat(fds[1], &st), 0);
    const std::string mine = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    // Same device, next inode: a check that compared the device alone would wrongly accept it.
    const std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
    EXPECT_TRUE(IsJournalStream(mine.c_str(), fds[1]));
    // mine + "junk" starts with the right numbers, so the whole string has to match, not only its
    // beginning.
    for (const std::string& wrong : {other, std::string(), std::string("x"), mine + "junk", std::string(":")})
        EXPECT_FALSE(IsJournalStream(wrong.c_str(), fds[1])) << wrong;
    EXPECT_FALSE(IsJournalStream(nullptr, fds[1]));
    EXPECT_FALSE(IsJournalStream(mine.c_str(), -1));
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(Journal, ZulLogWritesJournalLinesOnlyWhenAskedTo) {
    ::testing::internal::CaptureStdout();
    // The lone \r in the middle passes through untouched in the plain format, but ends a line in
    // the journal format.
    ZulLog("*ZUL*one\r*ZUL*two\r\n");
    UseJournalFormat(true);
    ZulLog("*ZUL*one\r*ZUL*two\r\n");
    UseJournalFormat(false);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "*ZUL*one\r*ZUL*two\r\n<6>*ZUL*one\n<6>*ZUL*two\n");
}

}  // namespace
}  // namespace zul
