/*
 * Checks the client side of zul's port folder: register names and values turned to bytes and back,
 * change records, reply files and the leases on request numbers. The tests need no running server.
 * They play its part by putting reply files into a temporary folder, often from a second thread
 * while the client waits. ReadReply builds the reply, and the Arrival helpers put it in place in
 * ways that do or do not raise an event. Descriptor limits and leases seen from another process
 * are tried in a forked child, which answers through its exit status.
 */
#include "zulclient.h"

#include "replywatch.h"

#include "portfolder_testutil.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

namespace zulctl {
namespace {

TEST(RegisterNames, ParseAndFormat) {
    struct Case { const char* text; uint8_t plc; uint16_t regid; uint8_t wc; uint32_t addr; uint16_t width, area, sub; };
    // The numeric form is plcno, regid, width code, address, then optional width, area and sub
    // number; a missing width becomes 1. For the S7 inputs and outputs, byte and bit become one
    // bit address: Q1.0 gives 1*8+0 = 8 and I0.3 gives 0*8+3 = 3. DB10.DBW4 puts the block number
    // into areaNo.
    const Case cases[] = {
        {"1:5:word:100:2", 1, 5, 0x22, 100, 2, 0, 0},
        {"0:7:bit:3", 0, 7, 0x00, 3, 1, 0, 0},
        {"255:0x10:0x24:0x20:4:3:9", 255, 16, 0x24, 32, 4, 3, 9},
        {"2:1:dword:8:1:1", 2, 1, 0x24, 8, 1, 1, 0},
        {"DB10.DBW4:3", 0, 0x84, 0x12, 4, 3, 10, 0},  // S7 spellings
        {"I0.3", 0, 0x81, 0x00, 3, 1, 0, 0},
        {"Q1.0:8", 0, 0x82, 0x00, 8, 8, 0, 0},
    };
    for (const auto& c : cases) {
        std::string err;
        auto r = ParseRegister(c.text, err);
        ASSERT_TRUE(r) << c.text << ": " << err;
        EXPECT_EQ(r->plcno, c.plc);
        EXPECT_EQ(r->regid, c.regid);
        EXPECT_EQ(r->widthCode, c.wc);
        EXPECT_EQ(r->addr, c.addr);
        EXPECT_EQ(r->width, c.width);
        EXPECT_EQ(r->areaNo, c.area);
        EXPECT_EQ(r->subNo, c.sub);
        auto again = ParseRegister(FormatRegister(*r), err);
        ASSERT_TRUE(again) << FormatRegister(*r);
        // The requests are compared, not the texts, so FormatRegister may choose another spelling
        // than the one parsed. Comparing the whole object also means that both parses must fill
        // every byte alike.
        EXPECT_EQ(std::memcmp(&*again, &*r, sizeof *r), 0) << c.text;
    }
}

TEST(RegisterNames, BadNamesAreRefusedWithAReason) {
    // The names fail for different reasons: too few or too many fields, a plcno above 255, an
    // unknown width word, a width of zero, an address that is no number, and S7 names with a bad,
    // surplus or missing part.
    for (const char* bad : {"", "1:5:word", "256:5:word:1", "1:5:half:1", "1:5:word:1:0", "1:5:word:x", "1:5:word:1:2:3:4:5",
                            "DB10.DBW4:0", "MW4:x", "MW4:1:2", "DB10"}) {
        // Made anew for each name, so a text found in it afterwards comes from this refusal and
        // not from an earlier one.
        std::string err;
        EXPECT_FALSE(ParseRegister(bad, err)) << bad;
        EXPECT_FALSE(err.empty()) << bad;
    }
}

TEST(Values, DecodeByFormat) {
    // Two 16-bit items, low byte first: FE FF is 0xfffe, shown as -2 or 65534 by format, and 10 00
    // is 16. Hex is padded to the item's width, hence 0x0010.
    const std::vector<uint8_t> words{0xFE, 0xFF, 0x10, 0x00};
    EXPECT_EQ(DecodeValues(words, 2, ValueFormat::signedInt), (std::vector<std::string>{"-2", "16"}));
    EXPECT_EQ(DecodeValues(words, 2, ValueFormat::unsignedInt), (std::vector<std::string>{"65534", "16"}));
    EXPECT_EQ(DecodeValues(words, 2, ValueFormat::hex), (std::vector<std::string>{"0xfffe", "0x0010"}));
    float f = 1.5f;
    std::vector<uint8_t> fb(4);
    std::memcpy(fb.data(), &f, 4);
    // Item widths 2 and 4 must both give a single value here, because a float takes four bytes
    // however the register counts them.
    EXPECT_EQ(DecodeValues(fb, 2, ValueFormat::floating), (std::vector<std::string>{"1.5"}));
    EXPECT_EQ(DecodeValues(fb, 4, ValueFormat::floating), (std::vector<std::string>{"1.5"}));
}

TEST(Values, TypedDecodeKeepsIntegersExactAndFloatsWhole) {
    const std::vector<uint8_t> q{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80,   // INT64_MIN
                                 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};  // UINT64_MAX / -1
    auto s = DecodeTyped(q, 8, ValueFormat::signedInt);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].signedValue, INT64_MIN);
    EXPECT_EQ(FormatValue(s[0]), "-9223372036854775808");
    EXPECT_EQ(s[1].signedValue, -1);
    auto u = DecodeTyped(q, 8, ValueFormat::unsignedInt);
    // The 64-bit values are checked as integers because a double has only 53 bits of mantissa:
    // UINT64_MAX passed through one would come out as 18446744073709551616.
    EXPECT_EQ(u[1].bits, UINT64_MAX);
    EXPECT_EQ(FormatValue(u[1]), "18446744073709551615");
    EXPECT_EQ(FormatValue(DecodeTyped(q, 8, ValueFormat::hex)[0]), "0x8000000000000000");
    // Two words make one float, low word first; a double is its 8 bytes.
    float f = -2.5f;
    double d = 1e300;
    // Bytes 0 to 3 hold the float and bytes 4 to 11 the double; the two decodes below each take
    // their own slice.
    std::vector<uint8_t> fb(12);
    std::memcpy(fb.data(), &f, 4);
    std::memcpy(fb.data() + 4, &d, 8);
    auto words = DecodeTyped({fb.begin(), fb.begin() + 4}, 2, ValueFormat::floating);
    ASSERT_EQ(words.size(), 1u);
    // Exact comparison is right here: -2.5 has an exact binary form, so widening it from float to
    // double changes nothing.
    EXPECT_EQ(words[0].number, -2.5);
    EXPECT_EQ(words[0].bytes, 4);
    auto wide = DecodeTyped({fb.begin() + 4, fb.end()}, 8, ValueFormat::floating);
    ASSERT_EQ(wide.size(), 1u);
    // 1e300 is far beyond the range of a float (about 3.4e38), so it survives only if all eight
    // bytes are decoded as a double.
    EXPECT_EQ(wide[0].number, 1e300);
    EXPECT_EQ(FormatValue(wide[0]), "1e+300");
}

TEST(Values, EncodeRoundTripsAndRefusesWhatDoesNotFit) {
    std::string err;
    // Decimal and 0x texts may be mixed in one call. Each item is stored low byte first: -2
    // becomes FE FF, 16 becomes 10 00 and 0x7fff becomes FF 7F.
    auto b = EncodeValues({"-2", "16", "0x7fff"}, 2, ValueFormat::signedInt, err);
    ASSERT_TRUE(b) << err;
    EXPECT_EQ(*b, (std::vector<uint8_t>{0xFE, 0xFF, 0x10, 0x00, 0xFF, 0x7F}));
    // One past the limit on either side: 65535 is the largest unsigned 16-bit value, and -128 the
    // smallest signed 8-bit one. Both must be refused, not cut down to the width.
    EXPECT_FALSE(EncodeValues({"65536"}, 2, ValueFormat::unsignedInt, err));
    EXPECT_FALSE(EncodeValues({"-129"}, 1, ValueFormat::signedInt, err));
    EXPECT_FALSE(EncodeValues({"abc"}, 2, ValueFormat::signedInt, err));
    auto f = EncodeValues({"2.25"}, 4, ValueFormat::floating, err);
    ASSERT_TRUE(f);
    EXPECT_EQ(DecodeValues(*f, 4, ValueFormat::floating), (std::vector<std::string>{"2.25"}));
}

TEST(ChangeData, LengthThenRecord) {
    ChangeOp op;
    op.code = 1;
    op.mode = 1;
    op.width = 2;
    op.operand = {10, 0};
    op.lower = {0, 0};
    op.upper = {100, 0};
    auto d = EncodeChangeData(op);
    // The leading length takes 4 bytes and counts only the record after it: 8 fixed bytes plus
    // three values of 2 bytes make 14. The values therefore start at byte 12 with the operand,
    // followed by the lower limit at 14 and the upper limit at 16.
    ASSERT_EQ(d.size(), 4u + 14u);
    EXPECT_EQ(d[0], 14);
    EXPECT_EQ(d[1], 0);
    EXPECT_EQ(d[4], 1);    // operation code
    EXPECT_EQ(d[10], 2);   // operand width
    EXPECT_EQ(d[12], 10);  // step
    EXPECT_EQ(d[16], 100); // upper limit
}

// A complete read reply of FILENO `fileno`: 40 bytes and two words.
std::vector<uint8_t> ReadReply(uint16_t fileno) {
    RtEntry e{};
    // Width code 0x22 with width 2 asks for two words, so a reader must find 4 value bytes behind
    // the record before the reply counts as complete.
    e.request.widthCode = 0x22;
    e.request.width = 2;
    e.kind = 3;
    e.result = 1;
    e.FILENO = fileno;
    std::vector<uint8_t> bytes(sizeof e + 4);
    std::memcpy(bytes.data(), &e, sizeof e);
    const uint8_t v[4] = {1, 0, 2, 0};
    std::memcpy(bytes.data() + sizeof e, v, 4);
    return bytes;
}

// Ways a reply file comes into the folder: whole by rename (zul), written in
// place (an older server), or linked in from elsewhere (no event a waiter
// watches for: only looking finds it).
void RenameIntoPlace(const std::string& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
    // The bytes are complete before the final name exists, and a rename within one folder is
    // atomic, so a waiter never sees part of this reply.
    zul::testing::WriteBytes(dir + "/" + name + ".tmp", bytes.data(), bytes.size());
    ASSERT_EQ(std::rename((dir + "/" + name + ".tmp").c_str(), (dir + "/" + name).c_str()), 0);
}
// The final name is visible while the bytes are still being written, so a waiter may meet a short
// file here and has to go on waiting.
void WriteInPlace(const std::string& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
    zul::testing::WriteBytes(dir + "/" + name, bytes.data(), bytes.size());
}
void LinkIntoPlace(const std::string& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
    ::mkdir((dir + "/elsewhere").c_str(), 0700);
    // Writing and closing happen in a subfolder, so the watched folder sees neither. The subfolder
    // lies below dir because a hard link cannot cross file systems.
    const std::string made = dir + "/elsewhere/" + name;
    zul::testing::WriteBytes(made, bytes.data(), bytes.size());
    ASSERT_EQ(::link(made.c_str(), (dir + "/" + name).c_str()), 0);
}
using Arrival = void (*)(const std::string&, const std::string&, const std::vector<uint8_t>&);

// Runs first: no watcher has been started in this process yet. A process
// that gets no inotify instance (all its descriptors taken here, as a user's
// 128 instances would be) waits by looking, and still takes its reply.
TEST(Replies, WithoutAnInotifyInstanceTheWaitLooks) {
    const zul::testing::TempDir dir;
    // The lowered limit and the failed start of the watcher stay in the child; the tests that
    // follow in this process still find a fresh state.
    const pid_t child = fork();
    if (child == 0) {
        // dup returns the lowest free number, and RLIMIT_NOFILE refuses numbers at or above the
        // limit. With 0 to 4 in use it returns 5, and a limit of 5 leaves nothing to open.
        const int lowestFree = ::dup(0);
        ::close(lowestFree);
        rlimit saved{};
        ::getrlimit(RLIMIT_NOFILE, &saved);
        // Only the soft limit is lowered. The hard limit is kept, so the child can raise the soft
        // one again without privileges.
        rlimit none = saved;
        none.rlim_cur = rlim_t(lowestFree);
        ::setrlimit(RLIMIT_NOFILE, &none);
        const bool watcher = ReplyWatch::Shared() != nullptr;
        ::setrlimit(RLIMIT_NOFILE, &saved);
        Client cl(dir.path);
        std::thread writer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            RenameIntoPlace(dir.path, "77", ReadReply(77));
        });
        const auto rep = cl.WaitReply(77, std::chrono::seconds(30));
        writer.join();
        // A failed expectation in the child would not reach the parent's test result, so the
        // outcome travels as the exit status. _exit also skips the exit handlers and stdio buffers
        // inherited from the parent.
        _exit(!watcher && rep && !rep->woken && rep->values.size() == 4 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ReplyWatch, RenameAndInPlaceWriteWakeTheWaiterOfThatNameOnly) {
    ReplyWatch* watch = ReplyWatch::Shared();
    if (!watch) GTEST_SKIP() << "no inotify instance for this process";
    struct Case { const char* what; const char* name; Arrival arrive; bool wakes; };
    const Case cases[] = {
        {"renamed into place", "77", RenameIntoPlace, true},
        {"written in place", "77", WriteInPlace, true},
        {"another name", "78", RenameIntoPlace, false},
        {"linked in", "77", LinkIntoPlace, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const zul::testing::TempDir dir;
        // The ticket has to exist before the file arrives. The arrival then happens before
        // WaitUntil is called, so the ticket must also keep an event that came before the wait.
        ReplyWatch::Ticket ticket(*watch, dir.path + "/", "77");
        ASSERT_TRUE(ticket.watching());
        // The content is the reply for 77 in every case, even under the name 78: the file's name
        // alone decides who is woken.
        c.arrive(dir.path, c.name, ReadReply(77));
        // A wake-up comes long before this; no wake-up is told by the short one.
        const auto limit = c.wakes ? std::chrono::seconds(30) : std::chrono::seconds(0);
        EXPECT_EQ(ticket.WaitUntil(std::chrono::steady_clock::now() + limit + std::chrono::milliseconds(50)), c.wakes);
    }
}

// Taken whichever way it comes, by a client woken by events and by one that
// only looks; `woken` tells which way it was found.
TEST(Replies, ReplyIsTakenWokenOrByLooking) {
    // Where no inotify instance is to be had, even a client asked to be woken falls back to
    // looking, so the expectation follows what this process got.
    const bool events = ReplyWatch::Shared() != nullptr;
    struct Case { const char* what; Client::ReplyWait wait; Arrival arrive; bool woken; };
    const Case cases[] = {
        {"renamed, woken", Client::ReplyWait::woken, RenameIntoPlace, events},
        {"in place, woken", Client::ReplyWait::woken, WriteInPlace, events},
        {"linked, no event", Client::ReplyWait::woken, LinkIntoPlace, false},
        {"renamed, looked for", Client::ReplyWait::polled, RenameIntoPlace, false},
        {"in place, looked for", Client::ReplyWait::polled, WriteInPlace, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const zul::testing::TempDir dir;
        Client cl(dir.path, Client::Fifo::gui, c.wait);
        std::thread writer([&] {
            // After the waiter's first look, as a server's answer comes.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            c.arrive(dir.path, "77", ReadReply(77));
        });
        const auto rep = cl.WaitReply(77, std::chrono::seconds(30));
        // Joined before the first ASSERT: a failed one returns from the test, and destroying a
        // thread that is still joinable ends the whole process.
        writer.join();
        ASSERT_TRUE(rep);
        EXPECT_EQ(rep->values, (std::vector<uint8_t>{1, 0, 2, 0}));
        // Woken means an event ended the wait; a look that came first is not ruled out.
        if (!c.woken) {
            EXPECT_FALSE(rep->woken);
        }
    }
}

TEST(Replies, ShortReplyIsWaitedForAndCompleteOneIsRead) {
    const zul::testing::TempDir dir;
    Client cl(dir.path);
    RtEntry e{};
    e.request.widthCode = 0x22;
    e.request.width = 2;
    e.kind = 3;
    e.result = 1;
    e.FILENO = 77;
    {
        std::FILE* f = std::fopen(cl.files().Reply(77).c_str(), "wb");
        std::fwrite(&e, sizeof e, 1, f);
        std::fclose(f);
    }
    // The record is whole but announces two words that are not there, so the wait must run out. It
    // must also leave the file alone, since the values are appended to it next.
    EXPECT_FALSE(cl.WaitReply(77, std::chrono::milliseconds(20)));   // values still missing
    {
        std::FILE* f = std::fopen(cl.files().Reply(77).c_str(), "ab");
        const uint8_t v[4] = {1, 0, 2, 0};
        std::fwrite(v, 1, 4, f);
        std::fclose(f);
    }
    auto rep = cl.WaitReply(77, std::chrono::milliseconds(20));
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->values, (std::vector<uint8_t>{1, 0, 2, 0}));
}

TEST(Replies, ReplyToAnotherRequestUnderTheSameNumberIsNotTaken) {
    const zul::testing::TempDir dir;
    Client cl(dir.path);
    zul::FifoRequest sent{};
    sent.request.widthCode = 0x22;
    sent.request.width = 1;
    sent.request.addr = 100;
    sent.cmd = zul::kCmdWrite;
    sent.FILENO = 78;
    RtEntry e{};
    const RegRequest sentRequest = sent.request;   // aligned copy of the packed field
    e.request = sentRequest;
    e.kind = zul::kCmdWrite;
    e.result = 1;
    e.FILENO = 78;
    struct Case { const char* what; void (*change)(RtEntry&); bool taken; };
    const Case cases[] = {
        {"its own answer", [](RtEntry&) {}, true},
        {"another register", [](RtEntry& r) { r.request.addr = 101; }, false},
        {"another kind", [](RtEntry& r) { r.kind = zul::kCmdRead; }, false},
        {"another number", [](RtEntry& r) { r.FILENO = 79; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case changes its own copy, so one difference at a time is tested and e still
        // matches the request for the Answers checks below.
        RtEntry reply = e;
        c.change(reply);
        // The record alone is a complete answer to a write; no value bytes follow it as they do
        // for a read.
        zul::testing::WriteBytes(cl.files().Reply(78), &reply, sizeof reply);
        EXPECT_EQ(bool(cl.WaitReply(78, std::chrono::milliseconds(20), &sent)), c.taken);
    }
    zul::FifoRequest rmw = sent;
    rmw.cmd = zul::kCmdReadChangeWrite;
    rmw.cmdArg = 0x20;
    // The upper byte carries the argument of the command sent, the lower byte the command: 0x20
    // and 0x06 give 0x2006. 0x8006 has the same lower byte but another argument, so it answers a
    // different request.
    e.kind = 0x2006;
    EXPECT_TRUE(Answers(e, rmw));
    e.kind = 0x8006;
    EXPECT_FALSE(Answers(e, rmw));
}

TEST(FilenoLease, NumberIsHeldByOneHolderAtATime) {
    const zul::testing::TempDir dir;
    std::string err;
    // The third argument asks for exactly this number. With false, 2000 is only where the search
    // starts, and the next free number is taken.
    auto first = FilenoLease::Take(dir.path, 2000, false, err);
    ASSERT_TRUE(first) << err;
    EXPECT_EQ(first->number(), 2000);
    // The same process asks again: another number, or a refusal when exact.
    auto second = FilenoLease::Take(dir.path, 2000, false, err);
    ASSERT_TRUE(second) << err;
    EXPECT_EQ(second->number(), 2001);
    EXPECT_FALSE(FilenoLease::Take(dir.path, 2000, true, err));
    EXPECT_NE(err.find("FILENO 2000 is in use"), std::string::npos) << err;
    // Another process sees the same.
    const pid_t child = fork();
    if (child == 0) {
        std::string e;
        auto l = FilenoLease::Take(dir.path, 2000, false, e);
        // The parent holds 2000 and 2001, so the search from 2000 must end at 2002, and asking for
        // exactly 2001 must fail.
        _exit(l && l->number() == 2002 && !FilenoLease::Take(dir.path, 2001, true, e) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Given back, it is free again; the last number wraps to the first.
    first.reset();
    auto again = FilenoLease::Take(dir.path, 2000, true, err);
    ASSERT_TRUE(again) << err;
    auto last = FilenoLease::Take(dir.path, FilenoLease::kLast, false, err);
    ASSERT_TRUE(last);
    // kLast is held by the lease above, so the search has to go on past the end of the range and
    // start over at kFirst.
    auto wrapped = FilenoLease::Take(dir.path, FilenoLease::kLast, false, err);
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(wrapped->number(), FilenoLease::kFirst);
}

TEST(FilenoLease, SymlinkAtTheLockFileIsNotFollowed) {
    const zul::testing::TempDir dir;
    const std::string target = dir.path + "/target";
    // The target exists and is writable, so following the link would work; the refusal can then
    // only come from the link itself, and the unchanged text shows that nothing was written
    // through it.
    zul::testing::WriteText(target, "keep");
    ASSERT_EQ(::symlink(target.c_str(), (dir.path + "/filenos").c_str()), 0);
    std::string err;
    EXPECT_FALSE(FilenoLease::Take(dir.path, 2000, false, err));
    EXPECT_EQ(zul::testing::ReadText(target), "keep");
}

TEST(Client, SendWithoutZulFailsAtOnce) {
    Client cl("/nonexistent-zul-dir");
    std::string err;
    // With no folder there is no FIFO to open, so the send must come back with false and a reason
    // instead of waiting for a reader.
    EXPECT_FALSE(cl.LogOn(RegRequest{}, 1, 0, err));
    EXPECT_FALSE(err.empty());
}

}  // namespace
}  // namespace zulctl
