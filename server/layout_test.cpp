// Stored layouts are the same on every architecture zul is built for: one
// fixed sequence of operations (a project built by zulproj, its settings read
// back, registrations, log-ons, one-shot requests and their replies, client
// messages) writes a set of files that must equal, byte for byte, the set in
// testdata/layout/ written by the PC build. The cross builds run this test
// under emulation, so the panel's build is held to the PC's files.
//
// To renew the set after a deliberate format change, run the PC build's test
// with ZUL_LAYOUT_WRITE=<source>/server/testdata/layout.
#include "fastlist.h"
#include "fifo.h"
#include "fileinit.h"
#include "logon.h"
#include "orglist.h"
#include "rtlist.h"
#include "startup_testutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <numeric>

namespace zul {
namespace {

namespace fs = std::filesystem;
using testing::ReadBytes;
using testing::WriteBytes;
using testing::WriteImage;

// Every field set, with widths and flags of each kind.
const char* const kDescription = R"(
sysByteOder = 1
[[port]]
linkType = "com"
portNo = 3
baudRate = 115200
dataBits = 7
stopBits = 2
parity = 2
serialMode = 1
maxWordPack = 48
maxBitPack = 128
wordPackGap = 3
bitPackGap = 9
comIntervals = 15
byteOrder = 0x21
slaveNo = 5
reserved0 = [1, 2, 3, 4]
[[register]]
portNo = 3
plcno = 2
widthCode = 0x22
regid = 7
addr = 1000
width = 4
[[register]]
portNo = 3
plcno = 2
widthCode = 0x00
regid = 1
addr = 70000
width = 16
areaNo = 3
[[register]]
portNo = 3
plcno = 9
widthCode = 0x24
regid = 5
addr = 12
width = 2
subNo = 4
reqFlags = 0x8000
)";

RegRequest Reg(uint8_t plcno, uint16_t regid, uint8_t widthCode, uint32_t addr, uint16_t width, uint16_t areaNo = 0,
               uint32_t flags = 0) {
    RegRequest r{};
    r.reqFlags = flags;
    r.portNo = 3;
    r.plcno = plcno;
    r.regid = regid;
    r.widthCode = widthCode;
    r.addr = addr;
    r.width = width;
    r.areaNo = areaNo;
    return r;
}

class StoredLayout : public ::testing::Test, protected testing::PanelRoot {
protected:
    // name -> bytes of every file this run wrote.
    std::map<std::string, std::vector<uint8_t>> Produce() {
        std::map<std::string, std::vector<uint8_t>> files;
        const std::string desc = root.path + "/project.toml";
        testing::WriteText(desc, kDescription);
        testing::Program build({std::string(ZUL_BIN_DIR) + "/zulproj", "build", desc, project});
        EXPECT_EQ(build.Wait(), 0) << build.output;
        files["vavov.bin"] = ReadBytes(project);

        clock.now = {1700000000, 654321};
        z.paths.volatileDir = V;
        EXPECT_EQ(GetComInfo(z, project, 0), 0);
        const ComInfo& ci = z.settings.comInfo;
        files["cominfo"].assign(reinterpret_cast<const uint8_t*>(&ci), reinterpret_cast<const uint8_t*>(&ci + 1));

        // Start-up's files from the project's registers, then a client's log-ons.
        ::testing::internal::CaptureStdout();   // start-up's messages
        EXPECT_EQ(RdUserFile(z, project, V, 0), 0);
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(LogOnOff2OrgList(z, Reg(2, 7, 0x22, 1002, 1), 1, 11), 0);
        EXPECT_EQ(LogOnOff2OrgList(z, Reg(4, 2, 0x11, 7, 3, 1, 1u << ZUL_REQ_PRI_SHIFT), 1, 12), 0);
        const RegRequest logged = Reg(2, 1, 0x00, 70000, 16, 3);
        EXPECT_NE(AddFastIndex(z, logged, 13, GetOrgOffset(z, logged)), 0);

        // One-shot requests answered: a read with values, a write, a failed read.
        std::vector<uint8_t> values(8);
        std::iota(values.begin(), values.end(), uint8_t(0x41));
        const uint16_t read = AddRtList(z, Reg(2, 7, 0x22, 1000, 4), kRtKindRead, 21, {});
        const uint16_t write = AddRtList(z, Reg(9, 5, 0x24, 12, 2), kRtKindWrite, 22, values);
        const uint16_t failed = AddRtList(z, Reg(2, 7, 0x22, 3000, 1), kRtKindRead, 23, {});
        files["rtData22"] = ReadBytes(RtRequestFilePath(z, 22));
        for (auto [at, result] : {std::pair{read, 1}, {write, 1}, {failed, 3}}) {
            z.lists.GuiRtList[at].result = uint8_t(result);
            AnswerRtEntry(z, at, values);
        }

        for (const auto& e : fs::directory_iterator(z.paths.DataDir)) {
            // The port's lock holds the pid of the zul that serves it, not a layout.
            if (e.is_regular_file() && e.path().filename() != kPortLockFile)
                files[e.path().filename().string()] = ReadBytes(e.path().string());
        }

        // Client messages as they travel through the FIFOs.
        std::vector<uint8_t> stream;
        auto add = [&](uint8_t cmd, const RegRequest& r, uint16_t fileno, uint32_t offset, std::vector<uint8_t> data) {
            FifoRequest h{};
            h.request = r;
            h.cmd = cmd;
            h.cmdArg = cmd == kCmdReadChangeWrite ? 0x80 : 0;
            h.FILENO = fileno;
            h.OFFSET = offset;
            std::vector<uint8_t> msg(kFifoHeaderBytes + data.size());
            EXPECT_EQ(EncodeFifoRequest(h, data, msg), msg.size());
            stream.insert(stream.end(), msg.begin(), msg.end());
        };
        add(kCmdLogOn, logged, 13, 0x44, {});
        add(kCmdWrite, Reg(9, 5, 0x24, 12, 2), 22, 0, values);
        add(kCmdReadChangeWrite, Reg(2, 7, 0x22, 1000, 1), 24, 0, {6, 0, 0, 0, 1, 0, 0, 0, 1, 0});
        files["fifo-messages"] = stream;
        return files;
    }
};

TEST_F(StoredLayout, FilesEqualThePcBuildsByteForByte) {
    const auto files = Produce();
    if (const char* out = std::getenv("ZUL_LAYOUT_WRITE")) {
        fs::remove_all(out);
        fs::create_directories(out);
        for (const auto& [name, bytes] : files) WriteImage(std::string(out) + "/" + name, bytes);
        GTEST_SKIP() << "layout written to " << out;
    }
    const fs::path expected = fs::path(__FILE__).parent_path() / "testdata/layout";
    std::map<std::string, std::vector<uint8_t>> want;
    for (const auto& e : fs::directory_iterator(expected)) want[e.path().filename().string()] = ReadBytes(e.path().string());
    ASSERT_FALSE(want.empty()) << expected;
    for (const auto& [name, bytes] : want) {
        const auto got = files.find(name);
        ASSERT_NE(got, files.end()) << name << " was not written";
        EXPECT_EQ(got->second, bytes) << name;
    }
    for (const auto& [name, bytes] : files) EXPECT_TRUE(want.count(name)) << name << " is not expected";
}

}  // namespace
}  // namespace zul

namespace zul {
namespace {

// The plug-in's argument record follows the target's pointer size (12 bytes
// on armhf, 24 on 64-bit targets); the records read from files do not.
TEST(PluginAbi, RecordsHaveTheTargetsLayout) {
    constexpr bool narrow = sizeof(void*) == 4;
    EXPECT_EQ(sizeof(DrvRwArgs), narrow ? 12u : 24u);
    EXPECT_EQ(offsetof(DrvRwArgs, byteCount), narrow ? 4u : 8u);
    EXPECT_EQ(offsetof(DrvRwArgs, buf), narrow ? 8u : 16u);
    EXPECT_EQ(sizeof(ComInfo), 60u);
    EXPECT_EQ(sizeof(RegRequest), 24u);
    EXPECT_EQ(sizeof(OrgNode), 56u);
    EXPECT_EQ(sizeof(RtEntry), 40u);
    EXPECT_EQ(sizeof(FifoRequest), 35u);
}

}  // namespace
}  // namespace zul
