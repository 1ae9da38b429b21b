/*
 * Queues requests with AddRtList in a test folder, answers them as the real-time pass would, and
 * checks what is left of the list, the request files and the reply files. No device takes part: a
 * test writes the outcome into an entry's result field itself and hands the bytes supposedly read
 * or written to an answering function. That order matters, because the result decides whether
 * values go out and whether other queued entries are answered along with the first. Nearly all
 * requests use two-byte elements, so a width of 4 stands for 8 bytes of values.
 */
#include "rtlist.h"

#include "fastlist.h"
#include "listfiles_testutil.h"
#include "orglist.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <numeric>
#include <shared_mutex>
#include <thread>

namespace zul {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ReadBytes;
using testing::RecordAt;
using testing::ReadText;
using testing::Req;
using testing::WriteText;

// Adds short ways to queue reads and writes, and a walk of the list that checks its structure, to
// the shared list-file fixture, from which z and dir come.
class RtListTest : public testing::ListFilesTest {
protected:
    // Queued entries in list order as FILENOs, checking the back links and the head.
    std::vector<uint16_t> Queued() const {
        std::vector<uint16_t> out;
        const ListHead& head = z.lists.GuiListHead;
        uint16_t prev = 0;
        // An empty list has first 0, while a filled one ends in kEndOfChain, so both stop the
        // walk. The size bound ends a walk round a loop in the links: with a count of 3 it stops
        // after 4 entries, and the size check below then fails.
        for (uint16_t at = head.first; at != 0 && at != kEndOfChain && out.size() <= head.count;
             at = z.lists.GuiRtList[at].next) {
            const RtEntry& e = z.lists.GuiRtList[at];
            EXPECT_EQ(e.prev, prev);
            EXPECT_EQ(e.inUse, 1);
            out.push_back(e.FILENO);
            prev = at;
        }
        EXPECT_EQ(out.size(), head.count);
        // prev is still 0 after walking an empty list, which is also what last must then be.
        EXPECT_EQ(head.last, prev);
        // The separate counter must move together with the list, as it is what the other parts can
        // read without walking the chain.
        EXPECT_EQ(int(out.size()), z.lists.rtDataFileCount.load());
        return out;
    }
    // Gives no bytes when there is no reply yet; tests use that to show that a request is still
    // waiting.
    std::vector<uint8_t> Reply(uint16_t fileno) const { return ReadBytes(RtReplyFilePath(z, fileno)); }
    bool HasRequestFile(uint16_t fileno) const { return std::filesystem::exists(RtRequestFilePath(z, fileno)); }
    // Returns the slot index, which the answering functions take, and not the FILENO, which names
    // the files. The two need not be equal.
    uint16_t Write(const RegRequest& r, uint16_t fileno, std::vector<uint8_t> values) {
        return AddRtList(z, r, kRtKindWrite, fileno, values);
    }
    uint16_t Read(const RegRequest& r, uint16_t fileno) { return AddRtList(z, r, kRtKindRead, fileno, {}); }
};

TEST_F(RtListTest, TimeOutAndComErrorAdmitThreeRequests) {
    struct Case {
        const char* what;
        int timeout, comError;
        uint8_t code;
    };
    // The third case shows which state wins: a time-out value other than 0, even a negative one,
    // gives code 2 although the com error is set too.
    const Case cases[] = {
        {"time-out", 1, 0, 2},
        {"com error", 0, 1, 3},
        {"com error with negative time-out", -1, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        z.drv.GlobeTimeout = c.timeout;
        z.drv.GlobeComError = c.comError;
        // Three requests are let in despite the bad state; the fourth finds 3 queued and is
        // refused. One two-byte element needs exactly the two bytes given.
        for (uint16_t f = 1; f <= 3; ++f)
            ASSERT_NE(Write(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 100, .width = 1}), f, {1, 2}), 0);
        EXPECT_EQ(Write(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 100, .width = 1}), 4, {1, 2}), 0);
        EXPECT_FALSE(HasRequestFile(4));
        const auto reply = Reply(4);
        ASSERT_EQ(reply.size(), 40u);
        const RtEntry e = RecordAt<RtEntry>(reply, 0);
        EXPECT_EQ(e.result, c.code);
        EXPECT_EQ(e.kind, kRtKindWrite);
        EXPECT_EQ(e.inUse, 1);
        EXPECT_EQ(e.FILENO, 4);
        EXPECT_EQ(e.request.addr, 100u);
        // A refused request was never linked, so both links are 0. A queued last entry would carry
        // kEndOfChain in next.
        EXPECT_EQ(e.prev, 0);
        EXPECT_EQ(e.next, 0);
        while (z.lists.GuiListHead.count) DelRtList(z, z.lists.GuiListHead.first);
        // The next case uses FILENO 4 again and must not find this case's reply.
        std::filesystem::remove(RtReplyFilePath(z, 4));
    }
}

// The limit is reached before the slots run out: of 1024 slots 1023 are usable, and the 1,002nd
// request is already refused.
TEST_F(RtListTest, MoreThan1001QueuedAreRefused) {
    for (int i = 0; i < 1001; ++i)
        ASSERT_NE(Read(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = uint32_t(i), .width = 1}), uint16_t(i)),
                  0);
    ::testing::internal::CaptureStdout();
    // FILENO 2000 lies outside the 0 to 1000 used above, so its reply can only come from the
    // refusal.
    EXPECT_EQ(Read(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 0, .width = 1}), 2000), 0);
    EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("*ZUL*rtDatafile too much,=1001\r\n"));
    EXPECT_EQ(RecordAt<RtEntry>(Reply(2000), 0).result, 3);
    EXPECT_EQ(Queued().size(), 1001u);
}

// Removes a middle entry, then the first, then the sole one left, because unlinking treats these
// three positions differently.
TEST_F(RtListTest, RemovalKeepsBothLinksAndEmptiesTheList) {
    const uint16_t a = Read(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 1, .width = 1}), 1);
    const uint16_t b = Write(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 2, .width = 1}), 2, {7, 7});
    const uint16_t c = Read(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 3, .width = 1}), 3);
    EXPECT_TRUE(HasRequestFile(2));
    DelRtList(z, b);
    EXPECT_FALSE(HasRequestFile(2));
    EXPECT_THAT(Queued(), ElementsAre(1, 3));
    DelRtList(z, a);
    EXPECT_THAT(Queued(), ElementsAre(3));
    DelRtList(z, c);
    EXPECT_TRUE(Queued().empty());
    const ListHead& h = z.lists.GuiListHead;
    EXPECT_EQ(h.first, 0);
    EXPECT_EQ(h.last, 0);
    // Emptying the list keeps the search start. It stays at the slot taken last, so the next
    // request gets slot c again, which is free by now.
    EXPECT_EQ(h.nextFree, c);
    ::testing::internal::CaptureStdout();
    // Three kinds of index that name no queued entry: a slot already freed, slot 0, which is never
    // used, and one past the 1024 slots.
    DelRtList(z, c);  // no longer queued
    DelRtList(z, 0);
    DelRtList(z, 5000);
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(Queued().empty());
}

TEST_F(RtListTest, RequestFilesHoldTheValuesOrTheChangeRecord) {
    const std::vector<uint8_t> change = {3, 0, 0xAA, 0xBB, 1, 2, 3, 9, 9};  // L = 3: 7 bytes taken
    ASSERT_NE(AddRtList(z, Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 100, .width = 2}),
                        (0x41 << 8) | kRtKindRdChgWr, 6, change),
              0);
    EXPECT_THAT(ReadBytes(RtRequestFilePath(z, 6)), ElementsAre(3, 0, 0xAA, 0xBB, 1, 2, 3));
    // Two elements of two bytes need 4 bytes; the fifth is surplus and must not reach the file.
    ASSERT_NE(Write(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 100, .width = 2}), 7, {1, 2, 3, 4, 5}), 0);
    EXPECT_THAT(ReadBytes(RtRequestFilePath(z, 7)), ElementsAre(1, 2, 3, 4));
    // The entry keeps the kind field whole: 0x41 shifted by 8 is 0x4100, and with kind 6 it
    // becomes 0x4106. Code that asks for the kind of such an entry has to look at the low byte
    // alone.
    EXPECT_EQ(z.lists.GuiRtList[1].kind, 0x4106);
}

TEST_F(RtListTest, BadRequestsAreRefusedWithCodeThree) {
    // A directory under that name stops the creation even for root, whom file permissions would
    // not stop.
    std::filesystem::create_directory(RtRequestFilePath(z, 9));  // the request file cannot be created
    struct Case {
        const char* what;
        RegRequest req;
        uint16_t kind;
        std::vector<uint8_t> data;
        uint16_t fileno;
        const char* message;
    };
    // The sizes behind the refusals: 40000 elements make 80000 bytes; a write of 4 elements needs
    // 8 bytes and gets 3; a change record with L = 8 needs 12 bytes and gets 5.
    const Case cases[] = {
        {"value too long",
         Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 0, .width = 40000}),
         kRtKindRead,
         {},
         1,
         "value too long"},
        {"write data short",
         Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 0, .width = 4}),
         kRtKindWrite,
         {1, 2, 3},
         2,
         "rt data too short"},
        {"change record short",
         Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 0, .width = 1}),
         kRtKindRdChgWr,
         {8, 0, 0, 0, 1},
         3,
         "rt data too short"},
        {"request file not creatable",
         Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 0, .width = 1}),
         kRtKindWrite,
         {1, 2},
         9,
         "*ZUL*RW creat file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(AddRtList(z, c.req, c.kind, c.fileno, c.data), 0);
        EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr(c.message));
        if (c.fileno != 9) {
            EXPECT_EQ(RecordAt<RtEntry>(Reply(c.fileno), 0).result, 3);
        }
    }
    // A refusal at whichever step must leave neither a linked entry nor a raised count.
    EXPECT_TRUE(Queued().empty());
}

TEST_F(RtListTest, ReplyFileSizes) {
    struct Case {
        const char* what;
        uint16_t kind;
        RegRequest req;
        std::vector<uint8_t> data;
        uint8_t result;
        std::size_t size;
    };
    // L is 0 here, so the four bytes are a complete change record.
    const std::vector<uint8_t> change = {0, 0, 0, 0};
    // The sizes are 40 bytes plus what the kind adds: 2 result bytes make 42, four words make 48.
    // A write adds nothing, and neither does a read that failed, though data is passed for it.
    const Case cases[] = {
        {"read-change-write", (2 << 8) | kRtKindRdChgWr,
         Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 100, .width = 1}), change, 1, 42},
        {"write",
         kRtKindWrite,
         Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 100, .width = 4}),
         {1, 2, 3, 4, 5, 6, 7, 8},
         1,
         40},
        // Values longer than a reply: the request file the reply takes over is cut to it.
        {"write of thirty words",
         kRtKindWrite,
         Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 100, .width = 30}),
         std::vector<uint8_t>(60, 7),
         1,
         40},
        {"read of four words",
         kRtKindRead,
         Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 100, .width = 4}),
         {},
         1,
         48},
        {"failed read",
         kRtKindRead,
         Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 100, .width = 4}),
         {},
         3,
         40},
    };
    uint16_t fileno = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint16_t at = AddRtList(z, c.req, c.kind, fileno, c.data);
        ASSERT_NE(at, 0);
        // The result has to be set before the answer, since it is copied into the reply and
        // decides whether values follow.
        z.lists.GuiRtList[at].result = c.result;
        // All cases get 8 bytes, fewer than the 60 of the thirty-word write, so that case also
        // covers data shorter than its request.
        std::vector<uint8_t> buffer(8);
        std::iota(buffer.begin(), buffer.end(), 1);
        AnswerRtEntry(z, at, buffer);
        const auto reply = Reply(fileno);
        EXPECT_FALSE(HasRequestFile(fileno));
        EXPECT_EQ(reply.size(), c.size);
        EXPECT_EQ(RecordAt<RtEntry>(reply, 0).result, c.result);
        // The first byte after the record must be the first of the buffer, for the read's values
        // as well as for the two result bytes.
        if (c.size > 40) {
            EXPECT_EQ(reply[40], 1);
        }
        ++fileno;
    }
}

TEST_F(RtListTest, AReplyTakesTheRequestFilesPlaceOnlyWhenItIsZulsOwnFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (a file of another user is made with chown)";
    const std::string target = dir + "/secret";
    WriteText(target, "root only");
    struct Case {
        const char* what;
        std::function<void(const std::string& at)> plant;   // replaces the request file
    };
    // The reply may reuse the request file only if that is a regular file of zul's own. The other
    // three are planted under its name after queuing, and a fresh reply file has to be made
    // instead.
    const Case cases[] = {
        {"its own request file", [](const std::string&) {}},
        {"symlink to a root file", [&](const std::string& at) { ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0); }},
        {"FIFO", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); }},
        {"file of another user", [](const std::string& at) {
             WriteText(at, "theirs");
             ASSERT_EQ(::chown(at.c_str(), 54321, 54321), 0);
         }},
    };
    uint16_t fileno = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint16_t at = Write(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 100, .width = 2}), fileno, {1, 2, 3, 4});
        ASSERT_NE(at, 0);
        const std::string request = RtRequestFilePath(z, fileno);
        if (std::string(c.what) != "its own request file") {
            std::filesystem::remove(request);
            c.plant(request);
        }
        z.lists.GuiRtList[at].result = kResDone;
        AnswerRtEntry(z, at, std::vector<uint8_t>{1, 2, 3, 4});
        const auto reply = Reply(fileno);
        ASSERT_EQ(reply.size(), 40u);
        EXPECT_EQ(RecordAt<RtEntry>(reply, 0).FILENO, fileno);
        // symlink_status looks at the name itself, so a link left behind would count even if its
        // target were gone.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(request)));
        struct stat st{};
        // lstat does not follow links either: a link moved to the reply name would show up as a
        // link, not as the regular file behind it.
        ASSERT_EQ(::lstat(RtReplyFilePath(z, fileno).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, ::geteuid());
        // Unchanged text shows that the reply was not written through the link.
        EXPECT_EQ(ReadText(target), "root only");
        ++fileno;
    }
}

// The scan passes over the read (3) and ends at the first write with other values (4). Write 5 has
// the same values as the first but must stay: the device will hold the values of 4 by then, so 5
// has to be written again.
TEST_F(RtListTest, IdenticalQueuedWritesShareOneDeviceWrite) {
    const RegRequest r = Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 100, .width = 2});
    const uint16_t first = Write(r, 1, {1, 2, 3, 4});
    Write(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 100, .width = 2}), 2, {1, 2, 3, 4});
    Read(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 100, .width = 2}), 3);
    Write(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 100, .width = 2}), 4, {9, 9, 9, 9});
    Write(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 100, .width = 2}), 5, {1, 2, 3, 4});
    z.lists.GuiRtList[first].result = 1;
    const std::vector<uint8_t> written = {1, 2, 3, 4};
    ::testing::internal::CaptureStdout();
    WriteBackRtData_Wr(z, first, written);
    EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("*ZUL*write diffrent,break\r"));
    EXPECT_THAT(Queued(), ElementsAre(3, 4, 5));
    for (uint16_t f : {1, 2}) {
        const auto reply = Reply(f);
        ASSERT_EQ(reply.size(), 40u);
        EXPECT_EQ(RecordAt<RtEntry>(reply, 0).result, 1);
        EXPECT_FALSE(HasRequestFile(f));
    }
    // The differing write is untouched: no reply, and its request file is still there for its own
    // turn.
    EXPECT_TRUE(Reply(4).empty());
    EXPECT_TRUE(HasRequestFile(4));
}

// The wide read covers 8 elements of 2 bytes at one byte per address, so addresses 100 to 115. A
// queued read is answered from it only if it lies wholly inside and names the same registers.
TEST_F(RtListTest, NarrowReadIsAnsweredFromAWiderRead) {
    const uint16_t wide = Read(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 100, .width = 8}), 1);
    Read(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 100, .width = 2}), 2);
    Read(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 104, .width = 2}), 3);
    Read(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 110, .width = 4}),
         4);  // 2-byte elements, 1-byte units: reaches past 116
    Read(Req({.plcno = 1, .regid = 6, .widthCode = 0x02, .addr = 100, .width = 2}), 5);  // other group
    z.lists.GuiRtList[wide].result = 1;
    std::vector<uint8_t> buffer(16);
    std::iota(buffer.begin(), buffer.end(), 0);
    WriteBackRtData_Rd(z, wide, Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 100, .width = 8}), buffer);
    EXPECT_THAT(Queued(), ElementsAre(4, 5));
    EXPECT_EQ(Reply(1).size(), 40u + 16u);
    // An answered read gets only its own part, found by its distance from the start: address 100
    // takes bytes 0 to 3, address 104 takes bytes 4 to 7.
    const auto narrow = Reply(2);
    ASSERT_EQ(narrow.size(), 44u);
    EXPECT_THAT(std::vector<uint8_t>(narrow.begin() + 40, narrow.end()), ElementsAre(0, 1, 2, 3));
    const auto inner = Reply(3);
    ASSERT_EQ(inner.size(), 44u);
    EXPECT_THAT(std::vector<uint8_t>(inner.begin() + 40, inner.end()), ElementsAre(4, 5, 6, 7));
}

// A failure says nothing about the other entries, so even an identical read stays queued for its
// own attempt. Empty data is enough here, as a failed read's reply carries no values.
TEST_F(RtListTest, FailedReadIsAnsweredAlone) {
    const uint16_t r = Read(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 100, .width = 2}), 1);
    Read(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 100, .width = 2}), 2);
    z.lists.GuiRtList[r].result = 2;
    WriteBackRtData_Rd(z, r, Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 100, .width = 2}), {});
    EXPECT_THAT(Queued(), ElementsAre(2));
    EXPECT_EQ(RecordAt<RtEntry>(Reply(1), 0).result, 2);
}

// With isHmi 0 the scan gives up after a run of entries that do not match; with isHmi 1 it goes on
// to the end. A covered read left behind is not lost, it only waits for its own turn.
TEST_F(RtListTest, GatewayBoxScansOnlyNearTheMatches) {
    struct Case {
        uint16_t isHmi;
        bool farReadAnswered;
    };
    for (const Case& c : {Case{0, false}, Case{1, true}}) {
        SCOPED_TRACE(c.isHmi);
        z.loop.isHmi = c.isHmi;
        const uint16_t r = Read(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 100, .width = 2}), 1);
        // These 28 reads differ from the finished one in the PLC number alone, and form the gap
        // between the two matching entries.
        for (uint16_t f = 2; f < 30; ++f)
            Read(Req({.plcno = 2, .regid = 5, .widthCode = 0x02, .addr = 100, .width = 2}), f);  // not covered
        Read(Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 100, .width = 2}), 30);  // covered, 29 entries on
        z.lists.GuiRtList[r].result = 1;
        WriteBackRtData_Rd(z, r, Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = 100, .width = 2}),
                           std::vector<uint8_t>(4));
        const auto left = Queued();
        // Of 30 queued entries the finished one always goes, leaving 29; the far one goes as well
        // when the whole list is scanned, leaving 28.
        EXPECT_EQ(left.size(), c.farReadAnswered ? 28u : 29u);
        EXPECT_EQ(left.back() == 30, !c.farReadAnswered);
        while (z.lists.GuiListHead.count) DelRtList(z, z.lists.GuiListHead.first);
    }
}

TEST_F(RtListTest, FinishedReadRefreshesTheLoggedOnNodes) {
    // 2-byte elements, 2 bytes per address unit: the read covers addresses 100 to 103.
    for (uint32_t addr : {100u, 102u, 104u})
        ASSERT_EQ(CheckOrgList(z, Req({.plcno = 1, .regid = 5, .widthCode = 0x22, .addr = addr, .width = 2})), 0);
    ASSERT_NE(AddFastIndex(z, Req({.plcno = 1, .regid = 5, .widthCode = 0x22, .addr = 100, .width = 2}), 50, 0), 0);
    const uint16_t r = Read(Req({.plcno = 1, .regid = 5, .widthCode = 0x22, .addr = 100, .width = 4}), 1);
    z.lists.GuiRtList[r].result = 1;
    std::vector<uint8_t> buffer(8);
    std::iota(buffer.begin(), buffer.end(), 1);
    AnswerRtEntry(z, r, buffer);
    const auto chain = Chain();
    // The byte offset in the buffer is the address distance times 2: node 100 starts at byte 0 and
    // node 102 at byte 4. Node 104 lies just past the read's last address, 103, and keeps status
    // 0.
    EXPECT_EQ(chain[0].second.nodeStatus, 1);
    EXPECT_EQ(chain[1].second.nodeStatus, 1);
    EXPECT_EQ(chain[2].second.nodeStatus, 0);
    EXPECT_THAT(Slot(chain[0].second), ElementsAre(1, 2, 3, 4));
    EXPECT_THAT(Slot(chain[1].second), ElementsAre(5, 6, 7, 8));
}

// Two threads queue as the FIFO threads do while this one plays the main thread, with both using
// the same addresses, so one answer may also serve an entry of the other thread.
TEST_F(RtListTest, FifoThreadsQueueWhileTheMainThreadAnswers) {
    // Two times 300 stays below the 1,001 limit, so no request is refused however far the
    // answering falls behind.
    constexpr uint16_t kPerThread = 300;
    std::vector<std::thread> fifo;
    for (uint16_t t = 0; t < 2; ++t)
        fifo.emplace_back([&, t] {
            for (uint16_t i = 0; i < kPerThread; ++i) {
                // The first thread uses FILENOs 1 to 300 and the second 301 to 600, so no two
                // requests share a file.
                const uint16_t fileno = uint16_t(1 + t * kPerThread + i);
                if (i % 2)
                    AddRtList(z, Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = i, .width = 1}), kRtKindWrite,
                              fileno, std::vector<uint8_t>{uint8_t(i), 0});
                else
                    AddRtList(z, Req({.plcno = 1, .regid = 5, .widthCode = 0x02, .addr = i, .width = 1}), kRtKindRead,
                              fileno, {});
            }
        });
    int answered = 0;
    const std::vector<uint8_t> buffer(2, 0x5A);
    while (answered < 2 * kPerThread) {
        uint16_t first = 0;
        {
            // The lock covers only this look at the head. It must be released before the answering
            // calls below, which take it exclusively and would wait for ever on this thread's own
            // shared hold.
            std::shared_lock lock(z.lists.rt_rwlock);
            first = z.lists.GuiListHead.first;
        }
        // An empty list does not mean the end: the threads may not have queued their next request
        // yet.
        if (first == 0) {
            std::this_thread::yield();
            continue;
        }
        RtEntry& e = z.lists.GuiRtList[first];
        e.result = 1;
        // The written value is built from the address just as the queuing thread built it,
        // including the cut to one byte (299 becomes 43), so it agrees with the values queued.
        if (e.kind == kRtKindWrite)
            WriteBackRtData_Wr(z, first, std::vector<uint8_t>{uint8_t(e.request.addr), 0});
        else
            WriteBackRtData_Rd(z, first, e.request, buffer);
        // Counted from the reply files, not from the calls, because one call can answer several
        // entries.
        answered = 0;
        for (uint16_t f = 1; f <= 2 * kPerThread; ++f) answered += std::filesystem::exists(RtReplyFilePath(z, f));
    }
    for (auto& t : fifo) t.join();
    EXPECT_TRUE(Queued().empty());
    EXPECT_EQ(z.lists.ZulFileOpenCount.load(), 0);
    for (uint16_t f = 1; f <= 2 * kPerThread; ++f) {
        EXPECT_FALSE(HasRequestFile(f));
        // Result 1 for all of them also rules out a refusal, which would have left a reply with an
        // error code.
        EXPECT_EQ(RecordAt<RtEntry>(Reply(f), 0).result, 1) << f;
    }
}

}  // namespace
}  // namespace zul
