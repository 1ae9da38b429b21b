/*
 * Runs ReadLocal and WriteLocal against real register files and checks the returned code, the text
 * printed, and the bytes and length left on disk. The fixture builds a PortTree for each test,
 * Local makes the requests, and file names come from z.paths, so the checks look at the same files
 * the code opens. Several tests loop over a table of rows, resetting a file that more than one row
 * uses. Because descriptors stay open between calls, the test that swaps files from outside waits
 * out kKeptFileCheckSpacing before it expects a swap to be noticed.
 */
#include "localreg.h"

#include "drvtest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

namespace zul {
namespace {

using namespace zul::drvtest;

// Select and the two entry points go by regid, addr and width alone, so the register size follows
// from regid and not from widthCode.
RegRequest Local(uint16_t regid, uint32_t addr, uint16_t count) {
    return Req(
        {.regid = regid, .widthCode = uint8_t(regid == kRegLB ? 0 : 0x22), .addr = addr, .width = count, .portNo = 1});
}

// A missing file counts as 0 bytes, so a size check fails as a plain mismatch instead of an
// exception from file_size.
uint64_t SizeOf(const std::string& path) { return fs::exists(path) ? fs::file_size(path) : 0; }

class LocalRegisters : public ::testing::Test {
protected:
    // Must stay above z, which is bound to it: members are initialised in declaration order.
    PortTree tree;
    Zul& z = tree.z();
};

// Each row reads two registers from a file that does not exist yet. Address 10000 becomes index 0
// of the retentive file, so the system kinds have two rows each, one per file.
TEST_F(LocalRegisters, MissingFilesAreCreatedZeroFilledWithTheirMessage) {
    struct Case { uint16_t regid; uint32_t addr; std::string file; uint64_t size; std::string message; };
    const Paths& p = z.paths;
    const Case cases[] = {
        {kRegLW, 0, p.LWName, 131070, "*ZUL*Lw.DAT not find,build one \r"},
        {kRegLB, 0, p.LBName, 65535, "*ZUL*Lw.DAT not find,build one \r"},
        {kRegRW, 0, p.RWName, 131070, "*ZUL*RW.DAT not find,build one \r"},
        {kRegSRW, 0, p.SRWName, 20000, "*ZUL*" + p.SRWName + " not find,build one \r\n"},
        {kRegSRW, 10000, p.vSRWName, 20000, "*ZUL*" + p.vSRWName + " not find,build one \r\n"},
        {kRegSRB, 0, p.SRBName, 10000, "*ZUL*" + p.SRBName + " not find,build one \r\n"},
        {kRegSRB, 10000, p.vSRBName, 10000, "*ZUL*" + p.vSRBName + " not find,build one \r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::array<uint8_t, 4> buf;
        // A non-zero fill proves that the zeros checked below were read from the new file and not
        // left over in the buffer.
        buf.fill(0x55);
        Output out;
        EXPECT_EQ(ReadLocal(z, Local(c.regid, c.addr, 2), buf.data()), 1);
        EXPECT_EQ(out.Text(), c.message);
        EXPECT_EQ(ReadBytes(c.file), std::vector<uint8_t>(c.size, 0));
        // LB and SRB take one byte per register and the others two, so two registers fill 2 or 4
        // bytes; the rest of buf is not compared.
        const std::size_t bytes = c.regid == kRegLB || c.regid == kRegSRB ? 2 : 4;
        EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + bytes), std::vector<uint8_t>(bytes, 0));
    }
    // Made under a temporary name and linked into place: nothing else is left.
    for (const char* dir : {"v", "w"})
        for (const auto& entry : fs::directory_iterator(tree.Path(dir)))
            EXPECT_EQ(entry.path().string().find(".new"), std::string::npos) << entry.path();
}

// The file has its creation size already, 4 + 131066 = 131070 bytes, and the read ends at register
// 2, so neither creation nor growth has a reason to run.
TEST_F(LocalRegisters, AnExistingFileIsNeitherRecreatedNorResized) {
    WriteText(z.paths.LWName, std::string("\x01\x02\x03\x04", 4) + std::string(131066, '\0'));
    std::array<uint8_t, 4> buf{};
    Output out;
    EXPECT_EQ(ReadLocal(z, Local(kRegLW, 0, 2), buf.data()), 1);
    EXPECT_EQ(buf, (std::array<uint8_t, 4>{1, 2, 3, 4}));
    EXPECT_EQ(out.Text(), "");
    EXPECT_EQ(SizeOf(z.paths.LWName), 131070u);
}

TEST_F(LocalRegisters, ShortFilesGrowByTheMissingBytesPlusOneRegister) {
    struct Case { uint16_t regid; bool write; uint32_t addr; uint64_t from, to; std::string message; };
    // Growth is skipped only when the size is strictly greater than end times the register size.
    // For LB, end 70010 needs 70011 bytes, 4476 more than 65535. For LW from 65525, end 65535
    // gives exactly 131070, which is not greater, so one word is added; from 65524 the product is
    // 131068 and the file stays. Reads name the register kind in the message, writes do not.
    const Case cases[] = {
        // end 70010: 2 x 70011 - 131070 = 8952 bytes
        {kRegLW, false, 70000, 131070, 140022, "*ZUL*LW need add len=8952\r\n"},
        {kRegLW, true, 70000, 131070, 140022, "*ZUL*need add len=8952\r\n"},
        {kRegRW, false, 70000, 131070, 140022, "*ZUL*RW need add len=8952\r\n"},
        {kRegLB, false, 70000, 65535, 70011, "*ZUL*LB need add len=4476\r\n"},
        {kRegLB, true, 70000, 65535, 70011, "*ZUL*need add len=4476\r\n"},
        // exactly end registers long: still grows by one register
        {kRegLW, false, 65525, 131070, 131072, "*ZUL*LW need add len=2\r\n"},
        // already longer than end registers: untouched
        {kRegLW, false, 65524, 131070, 131070, ""},
    };
    const std::array<uint8_t, 20> values = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.regid) + (c.write ? " write " : " read ") + std::to_string(c.addr));
        const std::string file = c.regid == kRegLB ? z.paths.LBName : c.regid == kRegRW ? z.paths.RWName : z.paths.LWName;
        // Rows share files, so the starting length is restored each time: the first LW row leaves
        // 140022 bytes, and the second would then find nothing to grow.
        WriteText(file, std::string(c.from, '\0'));
        // Ten registers need 20 bytes for words and 10 for LB. On a read these non-zero values
        // must be replaced by the zeros of the file.
        std::array<uint8_t, 20> buf = values;
        Output out;
        const int r = c.write ? WriteLocal(z, Local(c.regid, c.addr, 10), buf.data())
                              : ReadLocal(z, Local(c.regid, c.addr, 10), buf.data());
        EXPECT_EQ(r, 1);
        EXPECT_EQ(out.Text(), c.message);
        EXPECT_EQ(SizeOf(file), c.to);
        const int regBytes = c.regid == kRegLB ? 1 : 2;
        const std::vector<uint8_t> content = ReadBytes(file);
        // For LW at 70000 this is bytes 140000 to 140020; the spare register added by the growth
        // is the 2 bytes after them.
        const std::vector<uint8_t> stored(content.begin() + c.addr * regBytes, content.begin() + (c.addr + 10) * regBytes);
        if (c.write)
            EXPECT_EQ(stored, std::vector<uint8_t>(values.begin(), values.begin() + 10 * regBytes));
        else
            EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 10 * regBytes), stored);
    }
}

// RW accepts an end of up to 799999, the other kinds only one below 2^21. For system registers the
// limit applies to the address as requested, before 10000 is taken off.
TEST_F(LocalRegisters, AddressLimitsRefuseWithoutTouchingAFile) {
    struct Case { uint16_t regid; uint32_t addr; uint16_t count; int expected; };
    const Case cases[] = {
        {kRegRW, 799990, 10, 3},       // end 800000
        {kRegRW, 799989, 10, 1},       // end 799999
        {kRegLW, 2097142, 10, 3},      // end 2^21
        {kRegLB, 2097141, 10, 1},      // end 2^21 - 1
        {kRegSRW, 2097142, 10, 3},
        {kRegSRB, 2097142, 10, 3},
        {kRegLW, 0xFFFFFFF0u, 0x20, 3},  // would wrap a 32-bit end
    };
    // The accepted rows really grow their files: LB with end 2097151 becomes 2097152 bytes long,
    // RW with end 799999 becomes 1600000.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.regid) + " " + std::to_string(c.addr));
        for (const auto& f : {z.paths.RWName, z.paths.LWName, z.paths.LBName, z.paths.vSRWName, z.paths.vSRBName})
            fs::remove(f);
        std::vector<uint8_t> buf(2 * c.count, 0x77);
        Output out;
        EXPECT_EQ(ReadLocal(z, Local(c.regid, c.addr, c.count), buf.data()), c.expected);
        EXPECT_EQ(WriteLocal(z, Local(c.regid, c.addr, c.count), buf.data()), c.expected);
        // Select refuses before a file is looked up. Creation and growth both print first, so
        // empty output also shows that neither was begun.
        if (c.expected == 3) {
            EXPECT_EQ(out.Text(), "");
            EXPECT_EQ(buf, std::vector<uint8_t>(2 * c.count, 0x77));
        }
    }
}

// The split is subtracted to get the index in the retentive file: word 10005 is index 5, bytes 10
// and 11, and byte 10003 is index 3.
TEST_F(LocalRegisters, SystemAddressesFromTenThousandLiveInTheRetentiveFile) {
    const std::array<uint8_t, 2> word = {0x34, 0x12};
    EXPECT_EQ(WriteLocal(z, Local(kRegSRW, 10005, 1), word.data()), 1);
    std::vector<uint8_t> retentive = ReadBytes(z.paths.vSRWName);
    ASSERT_EQ(retentive.size(), 20000u);
    EXPECT_EQ(retentive[10], 0x34);
    EXPECT_EQ(retentive[11], 0x12);
    // Only the file chosen by the address is created; its volatile counterpart must not appear as
    // a side effect.
    EXPECT_FALSE(fs::exists(z.paths.SRWName));

    const std::array<uint8_t, 1> byte = {0x9A};
    EXPECT_EQ(WriteLocal(z, Local(kRegSRB, 10003, 1), byte.data()), 1);
    EXPECT_EQ(ReadBytes(z.paths.vSRBName)[3], 0x9A);

    std::array<uint8_t, 2> back{};
    EXPECT_EQ(ReadLocal(z, Local(kRegSRW, 10005, 1), back.data()), 1);
    EXPECT_EQ(back, word);
}

TEST_F(LocalRegisters, SystemFilesDoNotGrowOnReadingButAWriteExtendsThem) {
    // The marker bytes show which part the read filled. Word 9999 starts at byte 19998, so only 2
    // of the 4 bytes exist; the short read still returns 1 and leaves the other two alone.
    std::array<uint8_t, 4> buf = {0xEE, 0xEE, 0xEE, 0xEE};
    // Words 9999 and 10000 of the volatile file: only the first exists.
    EXPECT_EQ(ReadLocal(z, Local(kRegSRW, 9999, 2), buf.data()), 1);
    EXPECT_EQ(buf, (std::array<uint8_t, 4>{0, 0, 0xEE, 0xEE}));
    EXPECT_EQ(SizeOf(z.paths.SRWName), 20000u);

    const std::array<uint8_t, 4> values = {1, 2, 3, 4};
    // The start address alone picks the file, so word 10000 goes to the volatile file here, not to
    // the retentive one. Writing 4 bytes at 19998 makes it 20002 long, without the spare register
    // that growing files get.
    EXPECT_EQ(WriteLocal(z, Local(kRegSRW, 9999, 2), values.data()), 1);
    EXPECT_EQ(SizeOf(z.paths.SRWName), 20002u);
    EXPECT_EQ(ReadLocal(z, Local(kRegSRW, 9999, 2), buf.data()), 1);
    EXPECT_EQ(buf, values);
}

// WriteLocal compares the stored bytes with the new ones for RW only. The request ends far inside
// the created file, so growth cannot renew the time either.
TEST_F(LocalRegisters, UnchangedRetentiveWordsAreNotWritten) {
    const std::array<uint8_t, 6> values = {1, 0, 2, 0, 3, 0};
    ASSERT_EQ(WriteLocal(z, Local(kRegRW, 100, 3), values.data()), 1);

    // Age the file; any write would renew its modification time.
    const timeval old[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimes(z.paths.RWName.c_str(), old), 0);
    auto mtime = [&] {
        struct stat st{};
        ::stat(z.paths.RWName.c_str(), &st);
        return st.st_mtim.tv_sec;
    };
    EXPECT_EQ(WriteLocal(z, Local(kRegRW, 100, 3), values.data()), 1);
    EXPECT_EQ(mtime(), 1000);

    // One differing byte is enough for the whole request to be written; words 100 to 102 are bytes
    // 200 to 205.
    const std::array<uint8_t, 6> changed = {1, 0, 2, 0, 4, 0};
    EXPECT_EQ(WriteLocal(z, Local(kRegRW, 100, 3), changed.data()), 1);
    EXPECT_NE(mtime(), 1000);
    const std::vector<uint8_t> content = ReadBytes(z.paths.RWName);
    EXPECT_EQ(std::vector<uint8_t>(content.begin() + 200, content.begin() + 206),
              std::vector<uint8_t>(changed.begin(), changed.end()));
}

TEST_F(LocalRegisters, OtherRegisterKindsDoNothing) {
    // 252 and 258 lie just outside the local range of 253 to 257. Such a regid is reported as
    // done, not as an error, and the buffer stays as it was.
    for (uint16_t regid : {uint16_t(0), uint16_t(252), uint16_t(258), uint16_t(0xFFFF)}) {
        std::array<uint8_t, 4> buf = {9, 9, 9, 9};
        EXPECT_EQ(ReadLocal(z, Local(regid, 0, 2), buf.data()), 1);
        EXPECT_EQ(WriteLocal(z, Local(regid, 0, 2), buf.data()), 1);
        EXPECT_EQ(buf, (std::array<uint8_t, 4>{9, 9, 9, 9}));
    }
    EXPECT_TRUE(fs::is_empty(tree.Path("w")));
    EXPECT_FALSE(fs::exists(z.paths.LWName));
}

TEST_F(LocalRegisters, AFileThatCannotBeCreatedIsAFailure) {
    // Creation fails because the temporary file is made beside the target, in a folder that does
    // not exist.
    z.paths.LWName = tree.Path("missing-folder/lw.dat");
    std::array<uint8_t, 2> buf = {5, 5};
    Output out;
    EXPECT_EQ(ReadLocal(z, Local(kRegLW, 0, 1), buf.data()), 3);
    EXPECT_EQ(WriteLocal(z, Local(kRegLW, 0, 1), buf.data()), 3);
    EXPECT_EQ(buf, (std::array<uint8_t, 2>{5, 5}));
    // Searched for instead of compared whole, since the read and the write each try to create the
    // file and each print an error text after this message.
    EXPECT_NE(out.Text().find("*ZUL*RW creat file " + z.paths.LWName + " error\n\r\n"), std::string::npos);
}

// The files stay open between calls; what another program does to them is
// still seen: a write in place at once, a file renamed over or removed by the
// next look at its name, and zul's writes then land in the file at the name.
TEST_F(LocalRegisters, FilesChangedFromOutsideAreTakenUp) {
    const std::string& lw = z.paths.LWName;
    // Bytes 20 and 21 hold LW word 10, the word read in each row; the differing values tell which
    // version of the file was read.
    auto fileWith = [](uint8_t first) {
        std::string bytes(131070, '\0');
        bytes[20] = char(first);
        bytes[21] = char(first + 1);
        return bytes;
    };
    struct Case {
        const char* what;
        std::function<void(const std::string&)> change;
        std::array<uint8_t, 2> seen;
        // True when the change shows through the descriptor already open, so no new look at the
        // name is needed.
        bool atOnce;
        std::string message;
    };
    const Case cases[] = {
        {"written in place under a lock",
         [&](const std::string& path) {
             const int fd = ::open(path.c_str(), O_RDWR);
             ASSERT_GE(fd, 0);
             // No unlock is needed: closing a descriptor drops the process's record locks on that
             // file.
             ASSERT_TRUE(LockWholeFd(fd, F_WRLCK));
             const uint8_t word[2] = {0x11, 0x12};
             ASSERT_EQ(::pwrite(fd, word, 2, 20), 2);
             ::close(fd);
         },
         {0x11, 0x12}, true, ""},
        {"renamed over",
         [&](const std::string& path) {
             // The rename puts another inode at the name, which SameFile detects by comparing
             // device and inode with the kept ones.
             WriteText(path + ".tmp", fileWith(0x21));
             fs::rename(path + ".tmp", path);
         },
         {0x21, 0x22}, false, ""},
        {"removed", [&](const std::string& path) { fs::remove(path); }, {0, 0}, false,
         "*ZUL*Lw.DAT not find,build one \r"},
        {"removed and made anew",
         [&](const std::string& path) {
             // The kept descriptor still holds the old inode, so its number cannot be reused for
             // the new file and the two stay distinguishable.
             fs::remove(path);
             WriteText(path, fileWith(0x31));
         },
         {0x31, 0x32}, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteText(lw, fileWith(0x01));
        std::this_thread::sleep_for(kKeptFileCheckSpacing);   // the file above is the one kept
        std::array<uint8_t, 2> word{};
        // This read also renews the time of the last check, so the spacing for the next look at
        // the name counts from here.
        ASSERT_EQ(ReadLocal(z, Local(kRegLW, 10, 1), word.data()), 1);
        ASSERT_EQ(word, (std::array<uint8_t, 2>{0x01, 0x02}));

        c.change(lw);
        if (!c.atOnce) std::this_thread::sleep_for(kKeptFileCheckSpacing);
        Output out;
        EXPECT_EQ(ReadLocal(z, Local(kRegLW, 10, 1), word.data()), 1);
        EXPECT_EQ(word, c.seen);
        // Word 11 lies right after word 10. Finding both in the file at the name proves that the
        // read and the write used that file and not the one replaced.
        const std::array<uint8_t, 2> written = {0x41, 0x42};
        EXPECT_EQ(WriteLocal(z, Local(kRegLW, 11, 1), written.data()), 1);
        EXPECT_EQ(out.Text(), c.message);
        const std::vector<uint8_t> content = ReadBytes(lw);
        ASSERT_EQ(content.size(), 131070u);
        EXPECT_EQ(std::vector<uint8_t>(content.begin() + 20, content.begin() + 24),
                  (std::vector<uint8_t>{c.seen[0], c.seen[1], 0x41, 0x42}));
    }
}

// Clients lock the files for their own reads and writes: between zul's
// accesses no record lock of zul's stands in their way.
TEST_F(LocalRegisters, NoRecordLockIsHeldBetweenAccesses) {
    // Covers a write and a read of a growing file and a write to a system file, which does not
    // take the growth step.
    std::array<uint8_t, 4> buf = {1, 2, 3, 4};
    ASSERT_EQ(WriteLocal(z, Local(kRegLW, 0, 2), buf.data()), 1);
    ASSERT_EQ(ReadLocal(z, Local(kRegLW, 0, 2), buf.data()), 1);
    ASSERT_EQ(WriteLocal(z, Local(kRegSRW, 10, 2), buf.data()), 1);
    // Record locks of one process never conflict with each other: ask from a child.
    for (const std::string& path : {z.paths.LWName, z.paths.SRWName}) {
        SCOPED_TRACE(path);
        const pid_t child = ::fork();
        if (child == 0) {
            const int fd = ::open(path.c_str(), O_RDWR);
            // Zeroed l_start and l_len make the lock cover the whole file. F_SETLK does not wait,
            // so a lock still held by the parent gives exit status 1 instead of a hang.
            struct flock lock{};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            ::_exit(fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0 ? 0 : 1);
        }
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

}  // namespace
}  // namespace zul
