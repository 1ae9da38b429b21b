/*
 * Drives start-up configuration and the run-time checks against files in a temporary root: a test
 * writes a project image, settings or flag files, calls the function under test, and compares the
 * return code, the console text and what is left on disk. Within a test z carries its state from
 * call to call, and a change to desc takes effect only once WriteProject has written it out again.
 * Restart cases call RdUserFile repeatedly on one folder and alter its files between the calls.
 * The tests of the run-time checks set comInfo directly and need no start-up first.
 */
#include "fileinit.h"
#include "priority.h"

#include "arch.h"
#include "datafile.h"
#include "startup_testutil.h"
#include "zulpaths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

namespace zul {
namespace {

using testing::Exists;
using testing::FixedClock;
using testing::Port;
using testing::ReadBytes;
using testing::Records;
using testing::Req;
using testing::TempDir;
using testing::WriteBytes;
using testing::WriteImage;

// Gives each test a fresh root and a project of two segments: segment 0 is link type 0 on port 2,
// segment 1 is link type 2 on port 1. Tests change desc first and write it afterwards; nothing is
// on disk until WriteProject runs.
class FileInitTest : public ::testing::Test, protected testing::PanelRoot {
protected:
    FileInitTest() {
        desc.sysByteOder = 0x0102;
        desc.segments = {Port(0, 2), Port(2, 1)};
        // Only the entries with addresses 100, 10 and 20 belong to port 2 with word 6 zero.
        // Address 50 is for port 3, and address 300 carries 7 in word 6. The addresses are
        // unsorted on purpose of the order checks: a loader that sorted them would return 10, 20,
        // 100 instead of table order.
        desc.registers = {
            Req({.plcno = 1, .regid = 4, .widthCode = 0x02, .addr = 100, .width = 2, .portNo = 2}),
            Req({.plcno = 1, .regid = 4, .widthCode = 0x02, .addr = 50, .width = 1, .portNo = 3}),
            Req({.plcno = 1, .regid = 4, .widthCode = 0x02, .addr = 10, .width = 4, .portNo = 2}),
            Req({.plcno = 1, .regid = 4, .widthCode = 0x02, .addr = 300, .width = 1, .portNo = 2, .carried6 = 7}),
            Req({.plcno = 1, .regid = 4, .widthCode = 0x02, .addr = 20, .width = 1, .portNo = 2})};
    }

    void WriteProject() { WriteImage(project, BuildProjectImage(desc)); }
    std::string Rooted(std::string_view path) const { return UnderRoot(root.path, path); }
    // The path must start with a slash: substr(1) drops it because Make takes a path relative to
    // the root. An empty path would make substr throw.
    void WriteRooted(std::string_view path, const void* data, std::size_t len) const {
        WriteBytes(root.Make(std::string(path.substr(1))), data, len);
    }

    // Runs `f` with standard output captured; returns what it printed. Once
    // the test has failed the output is shown as well, failure messages of
    // `f` among it.
    template <class F> std::string Output(F&& f) {
        ::testing::internal::CaptureStdout();
        // An ASSERT inside `f` leaves only `f`, not the test, so the lines after the call still
        // run when a preparing start-up has failed.
        f();
        std::string out = ::testing::internal::GetCapturedStdout();
        if (HasFailure()) std::fputs(out.c_str(), stdout);
        return out;
    }

    ProjectDesc desc;
};

// ---- settings from the project file ------------------------------------------------------

TEST_F(FileInitTest, ProjectFileOf200BytesIsReadAndOf199Rejected) {
    // One segment and no registers give the smallest image the builder makes here, exactly the 200
    // bytes that GetComInfo demands. Adding anything to this description would move the image off
    // the limit, which the ASSERT below catches.
    desc.segments = {Port(0, 2)};
    desc.registers.clear();
    std::vector<uint8_t> image = BuildProjectImage(desc);
    ASSERT_EQ(image.size(), 200u);
    WriteImage(project, image);
    std::string out = Output([&] { EXPECT_EQ(GetComInfo(z, project, 0), 0); });
    // The byte order is printed in hexadecimal without leading zeros, so 0x0102 appears as 102.
    EXPECT_EQ(out, "*ZUL*sys byte oder=102\r\n");
    EXPECT_EQ(z.settings.comInfo.portNo, 2);
    EXPECT_EQ(z.settings.sysByteOder, 0x0102);

    image.pop_back();
    WriteImage(project, image);
    out = Output([&] { EXPECT_EQ(GetComInfo(z, project, 0), -1); });
    EXPECT_EQ(out, "vavov.bin size <200 byte: " + project + "\n");
}

// With two segments, index 1 is the last valid one. Index 2 equals the count and must already be
// refused, so the comparison has to be strict.
TEST_F(FileInitTest, SegmentIndexPastTheTableFindsNoPort) {
    WriteProject();
    EXPECT_EQ(GetComInfo(z, project, 1), 0);
    EXPECT_EQ(z.settings.comInfo.linkType, 2);
    const std::string out = Output([&] { EXPECT_EQ(GetComInfo(z, project, 2), -1); });
    EXPECT_NE(out.find("Port not find,ComPorts=2,ComSegIndex=2\n"), std::string::npos) << out;
    EXPECT_EQ(Output([&] { EXPECT_EQ(GetComInfo(z, root.path + "/none.bin", 0), -1); }),
              "open vavov.bin error: " + root.path + "/none.bin: No such file or directory\n");
}

// Cut, re-pointed or over-counted project files: every read stays inside the
// file and ends in a clean -1, and whatever is read is what the file holds.
TEST_F(FileInitTest, DamagedProjectFilesFailCleanly) {
    const std::vector<uint8_t> good = BuildProjectImage(desc);
    // Copies the four bytes out instead of casting the pointer, since a position in the image need
    // not be aligned for a uint32_t.
    const auto u32At = [&](uint32_t pos) { uint32_t v; std::memcpy(&v, good.data() + pos, 4); return v; };
    // Follows the file's own chain of pointers: the fixed position gives directory A, whose slots
    // give segment table T and pointer P, and P leads to register table R. T and R each start with
    // their entry count. The damage below is aimed through these positions, so it follows the
    // builder if the layout moves.
    const uint32_t A = u32At(kDirPointerPos), T = u32At(A + kDirSegmentSlot), P = u32At(A + kDirRegisterSlot);
    const uint32_t R = u32At(P), n = u32At(R);
    const uint32_t size = uint32_t(good.size());

    std::vector<std::pair<std::string, std::vector<uint8_t>>> damaged;
    for (uint32_t cut = 0; cut < size; ++cut)
        damaged.emplace_back("cut at " + std::to_string(cut), std::vector<uint8_t>(good.begin(), good.begin() + cut));
    // Every pointer and offset, aimed at the end, just short of it, and far past it.
    std::vector<uint32_t> pointerPositions = {kDirPointerPos, A + kDirSysSlot, A + kDirSegmentSlot, A + kDirRegisterSlot,
                                              P, T + 4, T + 8};
    // The register offsets start 4 + 4n bytes after R. With the five registers of the fixture that
    // is R + 24 for the first and R + 40 for the last.
    for (uint32_t i = 0; i < n; ++i) pointerPositions.push_back(R + 4 + 4 * n + 4 * i);
    for (uint32_t pos : pointerPositions)
        for (uint32_t value : {size, size - 1, 0xFFFFFFF0u, 0xFFFFFFFFu}) {
            // Each case starts from an undamaged copy, so one pointer is wrong at a time. The two
            // values near 2^32 catch bounds checks done in 32 bits: 0xFFFFFFF0 plus a 60-byte
            // settings record wraps to 0x2C, which looks like a position well inside the file.
            std::vector<uint8_t> img = good;
            std::memcpy(img.data() + pos, &value, 4);
            damaged.emplace_back("pointer at " + std::to_string(pos) + " = " + std::to_string(value), img);
        }
    // Huge counts; 0x40000000 registers would wrap 4 n to 0 in 32 bits.
    for (auto [pos, value] : {std::pair{T, 0xFFFFFFFFu}, std::pair{R, 0xFFFFFFFFu}, std::pair{R, 0x40000000u},
                              std::pair{R, 0x3FFFFFFFu}, std::pair{R, n + 1}}) {
        // 0x3FFFFFFF is the largest count whose fourfold still fits 32 bits (0xFFFFFFFC), one
        // below the wrapping case. A count of n + 1 claims just one entry too many and also shifts
        // the place where the offsets are looked up by four bytes.
        std::vector<uint8_t> img = good;
        std::memcpy(img.data() + pos, &value, 4);
        damaged.emplace_back("count at " + std::to_string(pos) + " = " + std::to_string(value), img);
    }

    const ComInfo want0 = desc.segments[0], want1 = desc.segments[1];
    for (const auto& [what, img] : damaged) {
        SCOPED_TRACE(what);
        WriteImage(project, img);
        for (uint16_t seg : {0, 1, 2}) {
            // Cleared before every call, or the settings left by the previous segment or image
            // could satisfy the comparison below although this call stored nothing.
            z.settings.comInfo = ComInfo{};
            int rc = 0;
            Output([&] { rc = GetComInfo(z, project, seg); });
            // Damage can lie outside what a segment needs, so success is allowed; it must then
            // deliver the settings byte for byte. A cut that removes only register data may leave
            // the segments readable, for instance, while a wrong value accepted silently fails
            // here.
            if (rc == 0) {
                const ComInfo& want = seg == 0 ? want0 : want1;
                EXPECT_EQ(std::memcmp(&z.settings.comInfo, &want, sizeof want), 0) << "segment " << seg;
            }
        }
        int entered = 0, rc = 0;
        // The comma expression counts the call and returns 0, so the callback never refuses a
        // register. A result of -1 can therefore come only from reading or checking the table,
        // which has to happen before the first callback.
        Output([&] { rc = ReadProjectRegisters(project, 2, [&](const RegRequest&) { return ++entered, 0; }); });
        EXPECT_TRUE(rc == 0 || entered == 0) << "a damaged table enters nothing";
    }
    // The huge register counts in particular fail.
    for (std::size_t i = damaged.size() - 4; i < damaged.size() - 1; ++i) {
        // The last five damaged images are the count cases. Indexes size - 4 to size - 2 pick the
        // three huge register counts and leave out the segment count before them and the n + 1
        // case after them. Appending another kind of damage to the list would shift this window.
        WriteImage(project, damaged[i].second);
        int rc = 0;
        Output([&] { rc = ReadProjectRegisters(project, 2, [](const RegRequest&) { return 0; }); });
        EXPECT_EQ(rc, -1) << damaged[i].first;
    }
}

TEST_F(FileInitTest, NotAProjectFileAtAll) {
    // Both images are 300 bytes, above the 200-byte minimum, so the size check cannot be what
    // rejects them. In the zero image every pointer leads back to zeros, hence the count of 0 in
    // the message; the noise yields pointers and counts of no meaning, and only the result is
    // checked.
    std::vector<uint8_t> zeros(300, 0), noise(300);
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = uint8_t(i * 37 + 11);
    WriteImage(project, zeros);
    EXPECT_NE(Output([&] { EXPECT_EQ(GetComInfo(z, project, 0), -1); }).find("Port not find,ComPorts=0,ComSegIndex=0\n"),
              std::string::npos);
    WriteImage(project, noise);
    Output([&] { EXPECT_EQ(GetComInfo(z, project, 0), -1); });
}

TEST_F(FileInitTest, UnknownLinkTypeIsNoSettings) {
    // Link types 0, 1 and 2 load in the other tests, so 3 is the first value past the accepted
    // range.
    desc.segments[0].linkType = 3;
    WriteProject();
    EXPECT_NE(Output([&] { EXPECT_EQ(GetComInfo(z, project, 0), -1); }).find("*ZUL*unknown linkType=3\r\n"),
              std::string::npos);
}

TEST_F(FileInitTest, ProjectRegistersOfThisPortWithWordSixZero) {
    WriteProject();
    std::vector<uint32_t> addrs;
    const std::string out = Output([&] {
        // The callback records the address and then yields 0 through the comma operator, which
        // tells the reader to go on.
        EXPECT_EQ(ReadProjectRegisters(project, 2, [&](const RegRequest& r) { return addrs.push_back(r.addr), 0; }), 0);
    });
    // The printed amount is the size of the whole table, 5, and not the three registers that pass
    // the filter.
    EXPECT_EQ(out, "*ZUL*RegAmount=5\n\r\n");
    EXPECT_EQ(addrs, (std::vector<uint32_t>{100, 10, 20}));

    addrs.clear();
    Output([&] {
        // The address is recorded before the callback answers, so the refused register 10 still
        // appears in the list. Its non-zero answer stops the reading there, and 20 is not offered
        // any more.
        EXPECT_EQ(ReadProjectRegisters(project, 2, [&](const RegRequest& r) { return addrs.push_back(r.addr), r.addr == 10; }),
                  -1);
    });
    EXPECT_EQ(addrs, (std::vector<uint32_t>{100, 10})) << "a refused register ends the loading";
}

// ---- serial settings from the SRW settings file ----------------------------------------------

std::vector<uint8_t> SrwFile(std::size_t size, uint16_t portNo, SrwComPara para) {
    // Builds a zero-filled file with the record at the port's block, cut off where the file ends.
    // For port 2 and size 601 only one byte of the record is stored. The test of pos before the
    // copy is needed because size - pos is unsigned and would wrap for a file that ends before the
    // block.
    std::vector<uint8_t> bytes(size, 0);
    const uint64_t pos = SrwBlockPos(portNo);
    if (pos < size) std::memcpy(bytes.data() + pos, &para, std::min<std::size_t>(sizeof para, size - pos));
    return bytes;
}

TEST(Copy2ComInfo, OnlyValidValuesAreTaken) {
    struct Case { SrwComPara para; uint32_t baud; uint8_t data, stop, parity; uint16_t mode; };
    // The starting settings are 9600, 8, 1, 0, 0, so these numbers in the expected columns mean
    // that the old value was kept. Rates 100 and 101 lie on either side of the lower limit. The
    // 0xFFFF entries would slip through an upper limit compared as a signed 16-bit number, where
    // they are -1.
    const Case cases[] = {
        {{100, 9, 0, 3, 3}, 9600, 8, 1, 0, 0},
        {{101, 7, 2, 2, 2}, 101, 7, 2, 2, 2},
        {{115200, 8, 1, 1, 1}, 115200, 8, 1, 1, 1},
        {{0, 6, 3, 0xFFFF, 0xFFFF}, 9600, 8, 1, 0, 0},
    };
    for (const auto& c : cases) {
        ComInfo ci = Port(0, 2);
        Copy2ComInfo(ci, c.para);
        EXPECT_EQ(ci.baudRate, c.baud);
        EXPECT_EQ(ci.dataBits, c.data);
        EXPECT_EQ(ci.stopBits, c.stop);
        EXPECT_EQ(ci.parity, c.parity);
        EXPECT_EQ(ci.serialMode, c.mode);
    }
}

TEST_F(FileInitTest, SrwBlockBoundaries) {
    const SrwComPara para{19200, 7, 2, 1, 2};
    struct Case { std::size_t size; int found; };
    // Port 2's block starts at 600; its record is 12 bytes.
    const Case cases[] = {{600, 0}, {601, 0}, {611, 0}, {612, 1}, {620, 1}, {2000, 1}};
    // The port number selects the block: 400 + 100 x 2 = 600, and the record ends at 612. So 611
    // bytes are one short, while 612 suffice even though the rest of the block is absent.
    z.settings.comInfo = Port(0, 2);
    for (const auto& c : cases) {
        const auto bytes = SrwFile(c.size, 2, para);
        WriteRooted(kSrwSettingsFile, bytes.data(), bytes.size());
        SrwComPara got{};
        Output([&] { EXPECT_EQ(CheckSRWComPara(z, got), c.found) << c.size; });
        if (c.found) {
            EXPECT_EQ(std::memcmp(&got, &para, sizeof para), 0);
        }
    }
    const auto zeroBaud = SrwFile(700, 2, {0, 7, 2, 1, 2});
    WriteRooted(kSrwSettingsFile, zeroBaud.data(), zeroBaud.size());
    SrwComPara got{};
    // The record is printed before the baud rate is judged, so a block with rate 0 leaves a line
    // on the console and still counts as not found.
    EXPECT_EQ(Output([&] { EXPECT_EQ(CheckSRWComPara(z, got), 0); }), "*ZUL*Get bps form SRW:0,7,2,1,2\r\n");
}

TEST_F(FileInitTest, SrwSettingsApplyAtStartUpToSerialPortsOnly) {
    const auto bytes = SrwFile(2000, 2, {19200, 7, 2, 1, 2});
    WriteRooted(kSrwSettingsFile, bytes.data(), bytes.size());
    // All three segments use port number 2 and so point at the same settings block. The link type
    // alone decides whether it applies: only link type 0 may take it.
    desc.segments = {Port(0, 2), Port(2, 2), Port(1, 2)};
    WriteProject();

    const std::string out = Output([&] { EXPECT_EQ(GetComInfo(z, project, 0), 0); });
    EXPECT_NE(out.find("*ZUL*Get bps form SRW:19200,7,2,1,2\r\n"), std::string::npos);
    EXPECT_EQ(z.settings.comInfo.baudRate, 19200u);
    EXPECT_EQ(z.settings.comInfo.serialMode, 2);
    // Each call loads the segment from the project file again, so the 19200 stored by the previous
    // call must give way to the project's 9600.
    for (uint16_t seg : {1, 2}) {
        Output([&] { EXPECT_EQ(GetComInfo(z, project, seg), 0); });
        EXPECT_EQ(z.settings.comInfo.baudRate, 9600u) << "link type " << int(z.settings.comInfo.linkType);
        EXPECT_EQ(z.settings.comInfo.dataBits, 8);
    }

    const auto zeroBaud = SrwFile(2000, 2, {0, 7, 2, 1, 2});
    WriteRooted(kSrwSettingsFile, zeroBaud.data(), zeroBaud.size());
    Output([&] { EXPECT_EQ(GetComInfo(z, project, 0), 0); });
    EXPECT_EQ(z.settings.comInfo.dataBits, 8) << "a block with baud rate 0 is ignored as a whole";
}

// ---- the gateway box's port files ----------------------------------------------------------

TEST_F(FileInitTest, GatewayBoxReadsItsPortFiles) {
    // The index is a count followed by pairs of port kind and port number: two ports, kind 0 with
    // number 5 and kind 2 with number 1. They lead to com_5.con and tcp_1.con.
    const uint16_t index[] = {2, 0, 5, 2, 1};
    WriteRooted(kKelpaPortIndex, index, sizeof index);
    ComInfo com = Port(0, 5), tcp = Port(2, 1);
    // Marks the port file's record, so that the byte comparison below can tell it from default
    // settings.
    com.comIntervals = 9;
    WriteRooted("/home/kelpa/com_5.con", &com, sizeof com);
    WriteRooted("/home/kelpa/tcp_1.con", &tcp, sizeof tcp);
    const auto srw = SrwFile(2000, 5, {19200, 7, 2, 1, 2});
    WriteRooted(kSrwSettingsFile, srw.data(), srw.size());
    // The project file is present and readable, yet must not be used. Its byte order 0x0102 would
    // show up in sysByteOder, which is expected to stay 0.
    WriteProject();

    std::string out = Output([&] { EXPECT_EQ(GetComInfo(z, project, 0), 0); });
    EXPECT_EQ(out, "*ZUL*kelpa portindex find...loading...\r*ZUL*Read config form " + Rooted("/home/kelpa/com_5.con") +
                       "\r\n");
    EXPECT_EQ(std::memcmp(&z.settings.comInfo, &com, sizeof com), 0) << "the SRW settings are not consulted";
    EXPECT_EQ(z.settings.sysByteOder, 0);
    Output([&] { EXPECT_EQ(GetComInfo(z, project, 1), 0); });
    EXPECT_EQ(z.settings.comInfo.linkType, 2);
    out = Output([&] { EXPECT_EQ(GetComInfo(z, project, 2), -1); });
    EXPECT_NE(out.find("Port not find,KelpaPorts=2,ComSegIndex=2\n"), std::string::npos);
}

TEST_F(FileInitTest, DamagedGatewayPortFilesFailCleanly) {
    ComInfo com = Port(0, 5);
    struct Case { std::vector<uint16_t> index; std::size_t portBytes; const char* message; };
    const Case cases[] = {
        {{}, 60, "PortIndex damaged: no port count"},
        {{3, 0}, 60, "PortIndex damaged: port entry outside the file"},
        {{1, 0, 5}, 59, "com_5.con damaged: shorter than 60 bytes"},
        {{1, 1, 5}, 60, "*ZUL*port kind 1 names no settings file,ComSegIndex=0\r\n"},
        {{1, 0, 6}, 60, "open " },
    };
    // The cases go one step deeper each time: an index without a count, an index that ends in the
    // middle of its first entry, a port file one byte short, a kind without a file, and a port
    // number whose file does not exist. An empty index still makes this a gateway box, because its
    // existence alone is what counts.
    for (const auto& c : cases) {
        WriteRooted(kKelpaPortIndex, c.index.data(), c.index.size() * 2);
        WriteRooted("/home/kelpa/com_5.con", &com, c.portBytes);
        int rc = 0;
        const std::string out = Output([&] { rc = GetComInfo(z, project, 0); });
        EXPECT_EQ(rc, -1) << c.message;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
}

// ---- file names, FIFOs and data files at start-up -------------------------------------------

TEST_F(FileInitTest, SerialPortTwoGetsItsFolderFifosAndFiles) {
    WriteProject();
    std::string out = Output([&] { EXPECT_EQ(RdUserFile(z, project, V, 0), 0); });
    const Paths& p = z.paths;
    const std::string data = V + "/com_2/";
    // Names fall into three groups: shared register files directly in V, the register files in W,
    // and the port's own files in its com_2 folder. SlaveNoName stays empty here because the port
    // is a master, and srw0.dat in V must not be mixed up with srw.dat in W.
    EXPECT_EQ(p.DataDir, data);
    EXPECT_EQ(p.downloadDir, root.path + "/home/Bin/map/com_2/");
    const std::pair<std::string, std::string> names[] = {
        {p.LBName, V + "/lb.dat"},        {p.LWName, V + "/lw.dat"},         {p.SRWName, V + "/srw0.dat"},
        {p.SRBName, V + "/srb0.dat"},     {p.RWName, W + "/rw.dat"},         {p.vSRWName, W + "/srw.dat"},
        {p.vSRBName, W + "/srb.dat"},     {p.OrgFileName, data + "org"},     {p.DataFileName, data + "data"},
        {p.IndexFileName, data + "index"}, {p.TimeoutName, data + "timeout"}, {p.ComErrorName, data + "comerror"},
        {p.GuiFifo, data + "guififo"},    {p.LnkFifo, data + "lnkfifo"},     {p.SlaveNoName, ""},
    };
    for (const auto& [got, want] : names) EXPECT_EQ(got, want);

    // Searched for as one unbroken piece of text, so it fixes the order of the lines and that
    // nothing is printed between them. It also shows that the names are settled before the
    // download is looked for.
    const std::string expectedOrder = "DataDir=" + data + "\ndownloaddir=" + p.downloadDir + "\ndownOrg=" +
                                      p.downloadDir + "org\ndownindex=" + p.downloadDir + "index\ndowndatafile=" +
                                      p.downloadDir + "data\nLBNAME=" + V + "/lb.dat\nLWNAME=" + V +
                                      "/lw.dat\nSRWNAME=" + V + "/srw0.dat\nSRBNAME=" + V + "/srb0.dat\nRWNAME=" + W +
                                      "/rw.dat\nvSRWNAME=" + W + "/srw.dat\nvSRBNAME=" + W + "/srb.dat\norgfile=" +
                                      data + "org\ndatafile=" + data + "data\nindexfile=" + data +
                                      "index\nTimeoutName=" + data + "timeout\nguififo=" + data + "guififo\nlnkfifo=" +
                                      data + "lnkfifo\n*ZUL*No download orgfile find,build one\r";
    EXPECT_NE(out.find(expectedOrder), std::string::npos) << out;
    struct stat st;
    for (const std::string& fifo : {p.GuiFifo, p.LnkFifo}) {
        ASSERT_EQ(::stat(fifo.c_str(), &st), 0) << fifo;
        // The type is checked because a regular file of that name would pass a mere existence
        // test.
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << fifo;
    }
    // The three registers of port 2 with word 6 zero were entered.
    const OrgHeader header = testing::RecordAt<OrgHeader>(ReadBytes(p.OrgFileName), 0);
    EXPECT_EQ(header.nodeCount, 3u);
    // A slot takes two bytes per unit of width, so widths 2, 4 and 1 need 4, 8 and 2 bytes. Later
    // tests rely on this total of 14.
    EXPECT_EQ(ReadBytes(p.DataFileName).size(), 4u + 8u + 2u) << "one zeroed slot per register";
}


TEST_F(FileInitTest, SlaveModeNamesTheSlaveNumberFileAndMakesNoFifo) {
    desc.segments[0].masterSlaveMode = 1;
    WriteProject();
    const std::string out = Output([&] { EXPECT_EQ(RdUserFile(z, project, V, 0), 0); });
    EXPECT_EQ(z.paths.SlaveNoName, V + "/com_2/slaveno");
    // The FIFO names are derived and printed in slave mode too; only the FIFOs themselves are not
    // made. The slave number name follows directly after them.
    EXPECT_NE(out.find("lnkfifo=" + z.paths.LnkFifo + "\nSlaveNoName=" + z.paths.SlaveNoName + "\n"),
              std::string::npos);
    EXPECT_FALSE(Exists(z.paths.GuiFifo));
    EXPECT_FALSE(Exists(z.paths.LnkFifo));
}

TEST_F(FileInitTest, StartUpResetsTheListsAndCounters) {
    WriteProject();
    // Every value set here differs from the one expected after start-up. Without that, a start-up
    // that reset nothing could pass on a fresh state. Note that nextFree goes back to 1 while the
    // other three fields go back to 0.
    z.lists.OrgFastListHead = ListHead{5, 9, 3, 4};
    z.loop.LogOnAmount = 12;
    z.loop.LoopReStart = 1;
    z.drv.GlobeTimeout = 3;
    z.settings.StationDisable.fill(0xFFFF);
    Output([&] { RdUserFile(z, project, V, 0); });
    const ListHead& h = z.lists.OrgFastListHead;
    EXPECT_EQ(h.count, 0);
    EXPECT_EQ(h.nextFree, 1);
    EXPECT_EQ(h.first, 0);
    EXPECT_EQ(h.last, 0);
    EXPECT_EQ(z.loop.LogOnAmount, 0);
    EXPECT_EQ(z.loop.LoopReStart, 0);
    EXPECT_EQ(z.drv.GlobeTimeout, 0);
    EXPECT_EQ(z.settings.StationDisable, (std::array<uint16_t, 16>{}));
}

TEST_F(FileInitTest, NoSettingsEndsStartUpBeforeAnythingIsWritten) {
    WriteProject();
    const std::string out = Output([&] { EXPECT_EQ(RdUserFile(z, project, V, 2), kRdNoSettings); });
    EXPECT_NE(out.find("Get cominfo failed. Need relanch. exit..."), std::string::npos);
    // An empty V shows that not even the port folder was made, so the settings have to be loaded
    // before any folder is touched.
    EXPECT_TRUE(std::filesystem::is_empty(V));
}

TEST_F(FileInitTest, NameThatDoesNotFitEndsStartUpBeforeAnythingIsWritten) {
    WriteProject();
    // V + "/com_2/comerror" is 63 bytes: the longest that fits.
    const std::string fits = root.Dir(std::string(63 - root.path.size() - 1 - 15, 'a'));
    // "/com_2/comerror" has 15 bytes, so the folder path is filled up to 48. The root path must
    // have at most 47 bytes for this, since the fill length is unsigned and would wrap. The longer
    // folder below has 49 bytes; its comerror name needs 64 and is the only name in the port
    // folder that no longer fits.
    ASSERT_EQ((fits + "/com_2/comerror").size(), 63u);
    Output([&] { EXPECT_EQ(RdUserFile(z, project, fits, 0), 0); });

    const std::string tooLong = root.Dir(std::string(63 - root.path.size() - 1 - 14, 'b'));
    const std::string out = Output([&] { EXPECT_EQ(RdUserFile(z, project, tooLong, 0), kRdNameTooLong); });
    EXPECT_EQ(out, "*ZUL*sys byte oder=102\r\n*ZUL*file name too long (64 bytes, at most 63): " + tooLong +
                       "/com_2/comerror\r\n");
    EXPECT_TRUE(std::filesystem::is_empty(tooLong));
    // The names built from RcpDataDir are held to the same limit: 60 bytes plus "/rw.dat" make 67.
    // The folder V is the normal one again, so only these names can cause the refusal.
    z.paths.RcpDataDir = std::string(60, 'w');
    Output([&] { EXPECT_EQ(RdUserFile(z, project, V, 0), kRdNameTooLong); });
    EXPECT_TRUE(std::filesystem::is_empty(V));
}

// A downloaded set of port files as the panel's editor leaves it, with an org
// file of two nodes stamped long ago.
class DownloadTest : public FileInitTest {
protected:
    // The folder name must end in a slash, because file names are simply appended. The org file is
    // a 12-byte header and two 56-byte nodes at 12 and 68, linked to each other, 124 bytes in all.
    // Each node has a two-byte slot, at 0 and 2, which matches the four data bytes. The last three
    // entries test the copying: a further file that must come along, and a hidden file and a
    // folder that must not.
    void WriteDownload(const std::string& dir, bool withIndex = true) {
        OrgHeader header{2, 12, 68};
        std::vector<uint8_t> org(12 + 2 * 56, 0);
        std::memcpy(org.data(), &header, sizeof header);
        OrgNode a{}, b{};
        a.request = Req({.plcno = 1, .regid = 4, .widthCode = 0x02, .addr = 1, .width = 1, .portNo = 2});
        b.request = Req({.plcno = 1, .regid = 4, .widthCode = 0x02, .addr = 2, .width = 1, .portNo = 2});
        a.stampSec = b.stampSec = 77;
        a.stampUsec = b.stampUsec = 5;
        a.nextNode = 68;
        b.prevNode = 12;
        b.dataOffset = 2;
        std::memcpy(org.data() + 12, &a, sizeof a);
        std::memcpy(org.data() + 68, &b, sizeof b);
        WriteImage(dir + "org", org);
        WriteBytes(dir + "data", "\x01\x02\x03\x04", 4);
        if (withIndex) WriteBytes(dir + "index", "0123456789abcdef", 16);
        WriteBytes(dir + "im9_9_9_9", "map", 3);
        WriteBytes(dir + ".hidden", "h", 1);
        std::filesystem::create_directories(dir + "sub");
    }
    std::string down() const { return root.path + "/home/Bin/map/com_2/"; }
};

TEST_F(DownloadTest, PanelCopiesTheDownloadedSetOverItsFolderAndRenewsStamps) {
    WriteProject();
    root.Dir("home/Bin/map/com_2");
    WriteDownload(down());
    const std::string data = root.Dir("v/com_2") + "/";
    // The port folder already holds files: org must be replaced, while keep, which the download
    // does not contain, must survive.
    WriteBytes(data + "org", "old", 3);
    WriteBytes(data + "keep", "k", 1);
    // The clock stands still at this time. That makes the new stamps predictable and is also why
    // the loading time printed is exactly 0 mS.
    clock.now = {5000, 250000};

    const std::string out = Output([&] { EXPECT_EQ(RdUserFile(z, project, V, 0), 0); });
    EXPECT_NE(out.find("*ZUL*download orgfile find,cpy cmd=cp -f " + down() + "* " + data + "\r\n"),
              std::string::npos) << out;
    EXPECT_NE(out.find("*ZUL*load orglist=0 mS\r\n"), std::string::npos);
    EXPECT_EQ(out.find("No download orgfile"), std::string::npos);

    // org is left out of this comparison because renewing the stamps changes it after the copy; it
    // is compared node by node below.
    for (const char* name : {"data", "index", "im9_9_9_9"}) EXPECT_EQ(ReadBytes(data + name), ReadBytes(down() + name)) << name;
    EXPECT_FALSE(Exists(data + ".hidden"));
    EXPECT_FALSE(Exists(data + "sub"));
    EXPECT_TRUE(Exists(data + "keep"));
    auto org = ReadBytes(data + "org"), source = ReadBytes(down() + "org");
    // Equal sizes also show that a downloaded set is used as it is: the three project registers of
    // port 2 are not added to its two nodes.
    ASSERT_EQ(org.size(), source.size());
    for (uint32_t at : {12u, 68u}) {
        OrgNode n = testing::RecordAt<OrgNode>(org, at), s = testing::RecordAt<OrgNode>(source, at);
        EXPECT_EQ(n.stampSec, 5000u);
        EXPECT_EQ(n.stampUsec, 250000u);
        // Putting the source's stamp back leaves every other byte of the node to be compared at
        // once, links, request and data offset included.
        n.stampSec = s.stampSec;
        n.stampUsec = s.stampUsec;
        EXPECT_EQ(std::memcmp(&n, &s, sizeof n), 0) << "only the stamp changes";
    }
}

TEST_F(DownloadTest, CopyThatLeavesNoOrgFileIsReported) {
    WriteProject();
    root.Dir("home/Bin/map/com_2");
    WriteDownload(down());
    // A download "org" that is no file is not copied.
    std::filesystem::remove(down() + "org");
    std::filesystem::create_directory(down() + "org");
    // The folder named org is enough for the download to be taken, but copying passes over
    // whatever is no regular file. The port folder then has no org file, which is reported instead
    // of renewing stamps, and start-up still returns 0.
    const std::string out = Output([&] { EXPECT_EQ(RdUserFile(z, project, V, 0), 0); });
    EXPECT_NE(out.find("*ZUL*ORG CPY FAILED?\r"), std::string::npos) << out;
    EXPECT_EQ(out.find("load orglist"), std::string::npos);
}

TEST_F(DownloadTest, IncompleteSetIsNotTaken) {
    WriteProject();
    root.Dir("home/Bin/map/com_2");
    WriteDownload(down(), false);
    const std::string out = Output([&] { EXPECT_EQ(RdUserFile(z, project, V, 0), 0); });
    EXPECT_NE(out.find("*ZUL*No download orgfile find,build one\r"), std::string::npos) << out;
    // The extra map file was in the download, so its absence shows that nothing at all was copied,
    // rather than everything except the index.
    EXPECT_FALSE(Exists(z.paths.DataDir + "im9_9_9_9"));
}

TEST_F(DownloadTest, GatewayBoxTakesNoDownload) {
    // One port of kind 0 with number 2, so the box uses the same com_2 folder that holds the
    // complete download. Only being a gateway box can explain that it is not taken.
    const uint16_t index[] = {1, 0, 2};
    WriteRooted(kKelpaPortIndex, index, sizeof index);
    const ComInfo com = Port(0, 2);
    WriteRooted("/home/kelpa/com_2.con", &com, sizeof com);
    root.Dir("home/Bin/map/com_2");
    WriteDownload(down());
    const std::string out = Output([&] { EXPECT_EQ(RdUserFile(z, project, V, 0), 0); });
    EXPECT_NE(out.find("*ZUL*No download orgfile find,build one\r"), std::string::npos) << out;
    EXPECT_EQ(out.find("cpy cmd"), std::string::npos);
    EXPECT_FALSE(Exists(z.paths.DataDir + "im9_9_9_9"));
    EXPECT_EQ(testing::RecordAt<OrgHeader>(ReadBytes(z.paths.OrgFileName), 0).nodeCount, 0u)
        << "no project registers on a gateway box";
}

TEST_F(DownloadTest, DamagedDownloadedOrgFileEndsTheStampWalk) {
    WriteProject();
    root.Dir("home/Bin/map/com_2");
    WriteDownload(down());
    // The second node links back to the first: a cycle.
    auto org = ReadBytes(down() + "org");
    const uint32_t back = 12;
    // nextNode is the last field of the 56-byte node, at offset 52. Writing 12 there makes the
    // chain run 12, 68, 12 and so on.
    std::memcpy(org.data() + 68 + 52, &back, 4);
    WriteImage(down() + "org", org);
    const std::string out = Output([&] { EXPECT_EQ(RdUserFile(z, project, V, 0), 0); });
    // The loading time is printed after the walk, so this line proves that it came to an end; a
    // walk trusting the links alone would never return.
    EXPECT_NE(out.find("*ZUL*load orglist="), std::string::npos);
}


// ---- the data-file preparation table --------------------------------------------------------

// The nodes of an org file that is there keep their places, requests and slots.
void ExpectSameNodes(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after) {
    // The second file may be longer, because new registers are appended behind the old nodes. Only
    // the nodes of the first file are compared, and only their request and data offset, since
    // links, stamps and status may change on a restart.
    ASSERT_GE(after.size(), before.size());
    for (uint32_t at = 12; at + sizeof(OrgNode) <= before.size(); at += sizeof(OrgNode)) {
        const OrgNode b = testing::RecordAt<OrgNode>(before, at), a = testing::RecordAt<OrgNode>(after, at);
        EXPECT_EQ(std::memcmp(&a.request, &b.request, sizeof a.request), 0) << at;
        EXPECT_EQ(a.dataOffset, b.dataOffset) << at;
    }
}

TEST_F(FileInitTest, OrgFilePresentDataFileMissingRebuildsTheMapsAndEntersNewRegisters) {
    WriteProject();
    Output([&] { ASSERT_EQ(RdUserFile(z, project, V, 0), 0); });
    const auto org = ReadBytes(z.paths.OrgFileName);
    // The org file is now the only source for the lost files. One map file is removed as well, to
    // see it rebuilt from the nodes, while the new register is entered in the same start-up.
    std::filesystem::remove(z.paths.DataFileName);
    std::filesystem::remove(z.paths.DataDir + "im1_4_2_0");
    desc.registers.push_back(Req({.plcno = 1, .regid = 4, .widthCode = 0x02, .addr = 999, .width = 1, .portNo = 2}));  // the project gained a register
    WriteProject();

    Output([&] { EXPECT_EQ(RdUserFile(z, project, V, 0), 0); });
    const auto after = ReadBytes(z.paths.OrgFileName);
    ExpectSameNodes(org, after);
    EXPECT_EQ(testing::RecordAt<OrgHeader>(after, 0).nodeCount, 4u);
    // The three old slots take 14 bytes and the new register of width 1 adds 2. Their former
    // values went with the data file, so all are zero.
    EXPECT_EQ(ReadBytes(z.paths.DataFileName), std::vector<uint8_t>(14 + 2, 0)) << "the slots, zero";
    // All four registers share the same plcno, regid and widthCode and therefore one map file:
    // three records come back from the nodes and one is new.
    EXPECT_EQ(ReadBytes(z.paths.DataDir + "im1_4_2_0").size(), 4u * sizeof(MapRecord));
}

TEST_F(FileInitTest, OrgFileMissingDataFilePresentStartsTheDataAfresh) {
    WriteProject();
    root.Dir("v/com_2");
    // Without an org file nothing says which register these 12 bytes belong to. If they were kept
    // and the slots appended, the file would have 26 bytes instead of 14.
    WriteBytes(V + "/com_2/data", "stale values", 12);
    Output([&] { EXPECT_EQ(RdUserFile(z, project, V, 0), 0); });
    EXPECT_EQ(testing::RecordAt<OrgHeader>(ReadBytes(z.paths.OrgFileName), 0).nodeCount, 3u);
    EXPECT_EQ(ReadBytes(z.paths.DataFileName), std::vector<uint8_t>(14, 0)) << "only the new slots, all zero";
}

TEST_F(FileInitTest, BothPresentKeepTheirNodesAndValuesAndGainNewProjectRegisters) {
    WriteProject();
    Output([&] { ASSERT_EQ(RdUserFile(z, project, V, 0), 0); });
    auto data = ReadBytes(z.paths.DataFileName);
    // A marked value in the first slot, which must still be there after the restart.
    data[0] = 0x5A;
    WriteImage(z.paths.DataFileName, data);
    const auto org = ReadBytes(z.paths.OrgFileName);
    desc.registers.push_back(Req({.plcno = 1, .regid = 4, .widthCode = 0x02, .addr = 999, .width = 1, .portNo = 2}));
    WriteProject();
    Output([&] { EXPECT_EQ(RdUserFile(z, project, V, 0), 0); });
    ExpectSameNodes(org, ReadBytes(z.paths.OrgFileName));
    // The new bytes are zero, so the expected file is the old one, marked value included, with one
    // empty slot of two bytes at its end.
    data.resize(data.size() + 2);
    EXPECT_EQ(ReadBytes(z.paths.DataFileName), data);
    // A second start finds nothing to do.
    const auto settled = ReadBytes(z.paths.OrgFileName);
    const std::string out = Output([&] { EXPECT_EQ(RdUserFile(z, project, V, 0), 0); });
    EXPECT_EQ(ReadBytes(z.paths.OrgFileName), settled);
    EXPECT_EQ(out.find("repair"), std::string::npos) << out;
}

TEST_F(FileInitTest, RestartMarksEveryValueNotRead) {
    WriteProject();
    Output([&] { ASSERT_EQ(RdUserFile(z, project, V, 0), 0); });
    auto org = ReadBytes(z.paths.OrgFileName);
    // Sets the status of each node as if its value had been read before the restart. Stepping by
    // the node size works because the nodes lie one behind the other after the 12-byte header.
    for (uint32_t at = 12; at < org.size(); at += sizeof(OrgNode)) org[at + offsetof(OrgNode, nodeStatus)] = 1;
    WriteImage(z.paths.OrgFileName, org);
    const std::string out = Output([&] { EXPECT_EQ(RdUserFile(z, project, V, 0), 0); });
    EXPECT_NE(out.find("*ZUL*3 nodes marked not read"), std::string::npos) << out;
    org = ReadBytes(z.paths.OrgFileName);
    for (uint32_t at = 12; at < org.size(); at += sizeof(OrgNode))
        EXPECT_EQ(testing::RecordAt<OrgNode>(org, at).nodeStatus, 0) << at;
}

TEST_F(FileInitTest, DamagedRegisterTableFailsTheOrgListOnly) {
    std::vector<uint8_t> image = BuildProjectImage(desc);
    // The settings do not depend on the lost byte, so start-up gets past them and fails only when
    // it loads the registers. The table is checked before the first register is entered, hence an
    // org file with 0 nodes and not one with the registers before the cut.
    image.resize(image.size() - 1);  // the last register record is cut
    WriteImage(project, image);
    const std::string out = Output([&] { EXPECT_EQ(RdUserFile(z, project, V, 0), -1); });
    EXPECT_NE(out.find("Init org from file failed"), std::string::npos) << out;
    EXPECT_EQ(testing::RecordAt<OrgHeader>(ReadBytes(z.paths.OrgFileName), 0).nodeCount, 0u);
}

// ---- run-time checks -------------------------------------------------------------------------

TEST_F(FileInitTest, ChangeFlagIsReadAtTheSegmentAndClearedAtThePort) {
    z.settings.comInfo = Port(0, 2);
    const auto srw = SrwFile(2000, 2, {19200, 7, 2, 1, 2});
    WriteRooted(kSrwSettingsFile, srw.data(), srw.size());
    std::vector<uint8_t> flags(40, 0);
    // Different values in bytes 21 and 22 let the output show which one was read: srb20=5 is the
    // byte of segment 1. Reading that single byte leaves the file position at 22, the ftell value
    // expected below.
    flags[ChangeFlagPos(1)] = 5;
    flags[ChangeFlagPos(2)] = 6;
    WriteRooted(kChangeFlagFile, flags.data(), flags.size());

    std::string out = Output([&] { CheckIfComChg(z, 1); });
    // The device line shows that the serial mode is switched after the new settings have been
    // taken; the test root has no such device, so the attempt is reported.
    EXPECT_EQ(out, "*ZUL*Cominfo need change!srb20=5,ftell=22\r\n*ZUL*Get bps form SRW:19200,7,2,1,2\r\n"
                   "failed to open file /dev/zkmisc\r");
    EXPECT_EQ(z.settings.comInfo.baudRate, 19200u);
    EXPECT_EQ(z.settings.comInfo.serialMode, 2);
    auto after = ReadBytes(Rooted(kChangeFlagFile));
    EXPECT_EQ(after[ChangeFlagPos(1)], 5) << "read at the segment index";
    EXPECT_EQ(after[ChangeFlagPos(2)], 0) << "cleared at the port number";

    // Segment 2 is now clear: nothing happens.
    z.settings.comInfo.baudRate = 1;
    EXPECT_EQ(Output([&] { CheckIfComChg(z, 2); }), "");
    EXPECT_EQ(z.settings.comInfo.baudRate, 1u);
    // A flag file too short for the segment: nothing happens either.
    EXPECT_EQ(Output([&] { CheckIfComChg(z, 100); }), "");
}

TEST_F(FileInitTest, ChangeFlagWithoutSrwSettingsOnlyClears) {
    // Segment index and port number are both 3 here, so the byte read and the byte cleared are the
    // same one, 23. With no settings file the baud rate keeps its 9600 and the device is not
    // touched.
    z.settings.comInfo = Port(2, 3);
    std::vector<uint8_t> flags(40, 0);
    flags[ChangeFlagPos(3)] = 1;
    WriteRooted(kChangeFlagFile, flags.data(), flags.size());
    EXPECT_EQ(Output([&] { CheckIfComChg(z, 3); }), "*ZUL*Cominfo need change!srb20=1,ftell=24\r\n");
    EXPECT_EQ(ReadBytes(Rooted(kChangeFlagFile))[ChangeFlagPos(3)], 0);
    EXPECT_EQ(z.settings.comInfo.baudRate, 9600u);
}

TEST_F(FileInitTest, StationWordsComeFromAWholeBlockOnly) {
    z.settings.comInfo = Port(0, 2);
    std::array<uint16_t, 16> previous{};
    previous[0] = 0x8001;
    z.settings.StationDisable = previous;
    std::array<uint16_t, 16> words{};
    // A station's bit is found by dividing by 16: 35 = 2 x 16 + 3, so word 2, bit 3.
    words[2] = 1u << 3;  // station 35
    // The station words of port 2 start at 600 + 20 = 620 and take 32 bytes, up to 652. So 620
    // holds none of them and 651 lacks one byte. The 0xEE filling would show up in the settings if
    // a partial read were stored.
    for (std::size_t size : {620u, 651u}) {
        std::vector<uint8_t> bytes(size, 0xEE);
        WriteRooted(kSrwSettingsFile, bytes.data(), bytes.size());
        CheckStaionEnable(z);
        EXPECT_EQ(z.settings.StationDisable, previous) << size;
    }
    std::vector<uint8_t> bytes(652, 0);
    std::memcpy(bytes.data() + SrwStationPos(2), words.data(), sizeof words);
    WriteRooted(kSrwSettingsFile, bytes.data(), bytes.size());
    CheckStaionEnable(z);
    EXPECT_EQ(z.settings.StationDisable, words);
    EXPECT_TRUE(StationDisabled(z, 35));
    // Stations 3 and 51 have the same bit in other words, 34 and 36 are the neighbouring bits, and
    // 255 is the last bit of the last word. Station 0 was set in the previous words, so it shows
    // that they are replaced and not merged.
    for (uint8_t s : {0, 3, 34, 36, 51, 255}) EXPECT_FALSE(StationDisabled(z, s)) << int(s);
}

TEST_F(FileInitTest, SettingsFilesThatCannotBeOpenedAreReported) {
    z.settings.comInfo = Port(0, 2);
    // Folders: there, but no file to open for update.
    const std::string flags = root.Dir("tmp/srb0.dat"), srw = root.Dir("disk/hmi/rcp/srw.dat");
    EXPECT_EQ(Output([&] { CheckIfComChg(z, 2); }), "*ZUL*RW open file " + flags + " error\n\r\nfopen:: Is a directory\n");
    EXPECT_EQ(Output([&] { CheckStaionEnable(z); }), "*ZUL*RW open file " + srw + " error\n\r\nfopen:: Is a directory\n");
}

TEST_F(FileInitTest, SlaveNumberFileIsReadAndDeleted) {
    z.paths.SlaveNoName = root.path + "/slaveno";
    z.settings.comInfo.slaveNo = 1;
    // No file is there yet, which is the normal case: the number in use stays as it is.
    CheckSlaveNo(z);
    EXPECT_EQ(z.settings.comInfo.slaveNo, 1);

    // 263 is 0x0107, so both bytes matter; a reader taking a single byte would end up with 7.
    const uint16_t no = 263;
    WriteBytes(z.paths.SlaveNoName, &no, sizeof no);
    CheckSlaveNo(z);
    EXPECT_EQ(z.settings.comInfo.slaveNo, 263);
    EXPECT_FALSE(Exists(z.paths.SlaveNoName));

    WriteBytes(z.paths.SlaveNoName, "\x09", 1);
    Output([&] { CheckSlaveNo(z); });
    EXPECT_EQ(z.settings.comInfo.slaveNo, 263) << "a short file changes nothing";
    // A file that is too short is deleted as well, so it is not met again at the next check.
    EXPECT_FALSE(Exists(z.paths.SlaveNoName));
}

TEST(ArchSerialMode, MissingDeviceIsReportedAndNothingElseHappens) {
    TempDir root;
    Zul z;
    // Redirects the device path into the temporary root, so the test does not reach the real
    // device of the machine it runs on.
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

}  // namespace
}  // namespace zul
