#include "projectdesc.h"

#include "startup_testutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <sstream>

namespace {

using zul::testing::Program;
using zul::testing::TempDir;

const std::string kZulproj = std::string(ZUL_BIN_DIR) + "/zulproj";

// Every field with a value of its own, so a field written into the wrong
// place cannot go unnoticed.
constexpr const char* kFullDescription = R"(
sysByteOder = 258

[[port]]
linkType = "tcp"
portNo = 3
serialMode = 2
byteOrder = 5
dataBits = 7
parity = 1
plcAddress = "192.168.1.10"
stopBits = 2
masterSlaveMode = 1
slaveNo = 17
maxWordPack = 120
maxBitPack = 960
wordPackGap = 6
bitPackGap = 33
comIntervals = 250
reserved0 = [1, 2, 3, 4]
reserved1 = [5, 6, 7]
reserved2 = [8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21]
reserved3 = [22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36]

[[port]]
linkType = 7
portNo = 0

[[register]]
reqFlags = 0x00028200
carried4 = 41
carried6 = 42
portNo = 3
plcno = 200
widthCode = 0x24
regid = 4097
width = 12
addr = 70000
areaNo = 7
subNo = 9
)";

ComInfo ExpectedPort0() {
    ComInfo ci{};
    const uint8_t r0[] = {1, 2, 3, 4}, r1[] = {5, 6, 7};
    std::memcpy(ci.reserved0, r0, 4);
    std::memcpy(ci.reserved1, r1, 3);
    for (int i = 0; i < 14; ++i) ci.reserved2[i] = uint8_t(8 + i);
    for (int i = 0; i < 15; ++i) ci.reserved3[i] = uint8_t(22 + i);
    ci.linkType = 2;
    ci.portNo = 3;
    ci.serialMode = 2;
    ci.byteOrder = 5;
    ci.dataBits = 7;
    ci.parity = 1;
    const uint8_t ip[] = {192, 168, 1, 10};  // first octet in byte 16
    std::memcpy(&ci.baudRate, ip, 4);
    ci.stopBits = 2;
    ci.masterSlaveMode = 1;
    ci.slaveNo = 17;
    ci.maxWordPack = 120;
    ci.maxBitPack = 960;
    ci.wordPackGap = 6;
    ci.bitPackGap = 33;
    ci.comIntervals = 250;
    return ci;
}

zul::ProjectDesc Parse(const std::string& text) {
    zul::ProjectDesc desc;
    std::string error;
    EXPECT_TRUE(zulproj::ParseDescription(text, "d.toml", desc, error)) << error;
    return desc;
}

TEST(ZulprojDescription, EveryFieldLandsWhereZulReadsIt) {
    const std::vector<uint8_t> image = zul::BuildProjectImage(Parse(kFullDescription));
    zul::ByteSource src(image);
    zul::ProjectReader reader(src);
    uint16_t order = 0;
    uint32_t ports = 0, regs = 0;
    ASSERT_TRUE(reader.SysByteOrder(order));
    EXPECT_EQ(order, 258);
    ASSERT_TRUE(reader.ComPorts(ports));
    ASSERT_EQ(ports, 2u);
    ComInfo ci{}, expected = ExpectedPort0();
    ASSERT_TRUE(reader.Segment(0, ci));
    EXPECT_EQ(std::memcmp(&ci, &expected, sizeof ci), 0);
    ASSERT_TRUE(reader.Segment(1, ci));
    EXPECT_EQ(ci.linkType, 7);
    EXPECT_EQ(ci.baudRate, 0u) << "left-out keys are 0";

    ASSERT_TRUE(reader.RegAmount(regs));
    ASSERT_EQ(regs, 1u);
    RegRequest r{};
    ASSERT_TRUE(reader.Register(0, r));
    const RegRequest want{0x00028200, 41, 42, 3, 200, 0x24, 4097, 12, 70000, 7, 9};
    EXPECT_EQ(std::memcmp(&r, &want, sizeof r), 0);
}

TEST(ZulprojDescription, MistakesAreNamedWithTheirLine) {
    struct Case { const char* text; const char* message; };
    const Case cases[] = {
        {"sysByteOder = 1\nbogus = 2\n", "d.toml:2: unknown key \"bogus\""},
        {"[[port]]\nportno = 2\n", "d.toml:2: unknown key \"portno\""},
        {"[[port]]\nportNo = 65536\n", "d.toml:2: portNo must be a whole number from 0 to 65535"},
        {"[[port]]\ndataBits = -1\n", "d.toml:2: dataBits must be a whole number from 0 to 255"},
        {"[[register]]\naddr = 4294967296\n", "d.toml:2: addr must be a whole number from 0 to 4294967295"},
        {"[[register]]\nwidth = \"12\"\n", "d.toml:2: width must be a whole number from 0 to 65535"},
        {"[[register]]\nwidth = 1.5\n", "d.toml:2: width must be a whole number"},
        {"[[port]]\nlinkType = \"usb\"\n", "d.toml:2: linkType must be \"com\", \"can\", \"tcp\" or a number"},
        {"[[port]]\nreserved1 = [1, 2, 3, 4]\n", "d.toml:2: reserved1 must be a list of at most 3 bytes"},
        {"[[port]]\nreserved3 = [256]\n", "d.toml:2: reserved3 holds bytes 0..255"},
        {"port = 3\n", "d.toml:1: port must be written as [[port]] tables"},
        {"sysByteOder = 70000\n", "d.toml:1: sysByteOder must be a whole number from 0 to 65535"},
        {"[[port]\n", "d.toml:1: "},
        {"[[port]]\nplcAddress = \"192.168.1\"\n", "d.toml:2: plcAddress must be a dotted IPv4 address"},
        {"[[port]]\nplcAddress = \"192.168.1.256\"\n", "d.toml:2: plcAddress must be a dotted IPv4 address"},
        {"[[port]]\nplcAddress = 3232235786\n", "d.toml:2: plcAddress must be a dotted IPv4 address"},
        {"[[port]]\nbaudRate = 1\nplcAddress = \"1.2.3.4\"\n", "d.toml:3: plcAddress and baudRate set the same bytes"},
        {"[[port]]\nreserved2 = [1]\ntcpPort = 5020\n", "d.toml:3: reserved2 and the Modbus settings"},
        {"[[port]]\ntcpPort = 65536\n", "d.toml:2: tcpPort must be a whole number from 0 to 65535"},
        {"[[port]]\nslaveWaitMs = 256\n", "d.toml:2: slaveWaitMs must be a whole number from 0 to 255"},
    };
    for (const auto& c : cases) {
        zul::ProjectDesc desc;
        std::string error;
        EXPECT_FALSE(zulproj::ParseDescription(c.text, "d.toml", desc, error)) << c.text;
        EXPECT_EQ(error.rfind(c.message, 0), 0u) << c.text << " gave: " << error;
    }
}

TEST(ZulprojDump, DumpReadsBackToTheSameFile) {
    const std::vector<uint8_t> image = zul::BuildProjectImage(Parse(kFullDescription));
    std::ostringstream text;
    EXPECT_EQ(zulproj::DumpProject(zul::ByteSource(image), text), 0);
    EXPECT_EQ(zul::BuildProjectImage(Parse(text.str())), image) << text.str();
}

TEST(ZulprojDescription, ModbusSettingsHaveNamesInTheDriverBytes) {
    const char* text = R"(
[[port]]
linkType = "tcp"
plcAddress = "10.0.0.7"
tcpPort = 1502
responseTimeoutMs = 250
frameGapMs = 3
modbusFlags = 0x05
slaveWaitMs = 20
slaveAddressOffset = 70000
)";
    const zul::ProjectDesc desc = Parse(text);
    ASSERT_EQ(desc.segments.size(), 1u);
    const ComInfo& ci = desc.segments[0];
    const uint8_t want[14] = {0xDE, 0x05, 0xFA, 0, 3, 0, 5, 20, 0x70, 0x11, 0x01, 0, 0, 0};
    EXPECT_EQ(std::memcmp(ci.reserved2, want, sizeof want), 0);
    const uint8_t ip[4] = {10, 0, 0, 7};
    EXPECT_EQ(std::memcmp(&ci.baudRate, ip, 4), 0);

    // The dump names them again and reads back to the same file.
    const std::vector<uint8_t> image = zul::BuildProjectImage(desc);
    std::ostringstream dump;
    EXPECT_EQ(zulproj::DumpProject(zul::ByteSource(image), dump), 0);
    for (const char* line : {"plcAddress = \"10.0.0.7\"\n", "tcpPort = 1502\n", "responseTimeoutMs = 250\n",
                             "frameGapMs = 3\n", "modbusFlags = 0x05\n", "slaveWaitMs = 20\n",
                             "slaveAddressOffset = 70000\n"})
        EXPECT_NE(dump.str().find(line), std::string::npos) << line << dump.str();
    EXPECT_EQ(dump.str().find("reserved2"), std::string::npos) << dump.str();
    EXPECT_EQ(dump.str().find("baudRate"), std::string::npos) << dump.str();
    EXPECT_EQ(zul::BuildProjectImage(Parse(dump.str())), image) << dump.str();
}

TEST(ZulprojDescription, TheSlavesIdleTimeoutGoesToDriverBytes12And13AndReadsBack) {
    const zul::ProjectDesc desc = Parse("[[port]]\nlinkType = \"tcp\"\nslaveIdleTimeoutS = 300\n");
    ASSERT_EQ(desc.segments.size(), 1u);
    EXPECT_EQ(desc.segments[0].reserved2[12], 0x2C);
    EXPECT_EQ(desc.segments[0].reserved2[13], 0x01);
    const std::vector<uint8_t> image = zul::BuildProjectImage(desc);
    std::ostringstream dump;
    EXPECT_EQ(zulproj::DumpProject(zul::ByteSource(image), dump), 0);
    EXPECT_EQ(zul::BuildProjectImage(Parse(dump.str())), image) << dump.str();
}

TEST(ZulprojDump, DamagedFilesAreNotedAndDumpedAsFarAsTheyRead) {
    std::vector<uint8_t> image = zul::BuildProjectImage(Parse(kFullDescription));
    struct Case { std::size_t cut; const char* note; };
    const std::vector<Case> cases = {
        {image.size() - 1, "# register 0 outside the file"},
        {199, "# zul rejects this file: shorter than 200 bytes"},
        {60, "# segment table outside the file"},
        {10, "# system block outside the file"},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> cut(image.begin(), image.begin() + long(c.cut));
        std::ostringstream text;
        EXPECT_EQ(zulproj::DumpProject(zul::ByteSource(cut), text), 1);
        EXPECT_NE(text.str().find(c.note), std::string::npos) << c.cut << ":\n" << text.str();
    }
}

TEST(ZulprojTool, DumpOfABuiltFileShowsEveryFieldThatWentIn) {
    TempDir dir;
    const std::string desc = dir.path + "/p.toml", bin = dir.path + "/vavov.bin";
    zul::testing::WriteBytes(desc, kFullDescription, std::strlen(kFullDescription));
    Program build({kZulproj, "build", desc, bin});
    ASSERT_EQ(build.Wait(), 0) << build.output;
    EXPECT_EQ(build.output, bin + ": 2 ports, 1 registers, " + std::to_string(zul::testing::ReadBytes(bin).size()) +
                                " bytes\n");
    EXPECT_FALSE(zul::testing::Exists(bin + ".tmp"));

    Program dump({kZulproj, "dump", bin});
    ASSERT_EQ(dump.Wait(), 0) << dump.output;
    // Every line of the description appears as it went in.
    std::istringstream lines(kFullDescription);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '[') continue;
        EXPECT_NE(dump.output.find(line + "\n"), std::string::npos) << "missing: " << line << "\n" << dump.output;
    }
}

TEST(ZulprojTool, OutputReplacesOnlyARegularFileAndAtOnce) {
    TempDir dir;
    const std::string desc = dir.path + "/p.toml";
    zul::testing::WriteBytes(desc, kFullDescription, std::strlen(kFullDescription));
    const std::string fifo = dir.path + "/out.fifo", file = dir.path + "/out.bin";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Program overFifo({kZulproj, "build", desc, fifo});
    EXPECT_EQ(overFifo.Wait(), 1);
    EXPECT_EQ(overFifo.output, "zulproj: " + fifo + ": not a regular file, not replaced\n");
    struct stat st{};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    zul::testing::WriteText(file, "old");
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    Program overFile({kZulproj, "build", desc, file});
    ASSERT_EQ(overFile.Wait(), 0) << overFile.output;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);   // the replaced file keeps its mode
    EXPECT_NE(zul::testing::ReadText(file), "old");
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 3);
}

TEST(ZulprojTool, BadCallsAndInputsFailWithoutWriting) {
    TempDir dir;
    const std::string desc = dir.path + "/p.toml", bin = dir.path + "/vavov.bin";
    zul::testing::WriteBytes(desc, "[[port]]\nportNo = -3\n", 21);
    const std::string fifo = dir.path + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case { std::vector<std::string> args; int status; std::string output; };
    const Case cases[] = {
        {{kZulproj}, 2, "usage: zulproj build DESCRIPTION OUT\n"},
        {{kZulproj, "build", desc}, 2, "usage:"},
        {{kZulproj, "dump"}, 2, "usage:"},
        {{kZulproj, "build", desc, bin}, 1, "zulproj: "},
        {{kZulproj, "build", dir.path + "/none.toml", bin}, 1, "zulproj: cannot read "},
        {{kZulproj, "dump", dir.path + "/none.bin"}, 1, "zulproj: cannot read "},
        // Nothing but a regular file is read: a folder, an endless device, a FIFO.
        {{kZulproj, "build", dir.path, bin}, 1, "zulproj: " + dir.path + ": not a regular file"},
        {{kZulproj, "build", "/dev/zero", bin}, 1, "zulproj: /dev/zero: not a regular file"},
        {{kZulproj, "dump", "/dev/zero"}, 1, "zulproj: /dev/zero: not a regular file"},
        {{kZulproj, "dump", fifo}, 1, "zulproj: " + fifo + ": not a regular file"},
        {{kZulproj, "build", fifo, bin}, 1, "zulproj: " + fifo + ": not a regular file"},
    };
    for (const auto& c : cases) {
        Program p(c.args);
        EXPECT_EQ(p.Wait(), c.status) << c.args.size();
        EXPECT_EQ(p.output.rfind(c.output, 0), 0u) << p.output;
        EXPECT_FALSE(zul::testing::Exists(bin));
    }
}

}  // namespace
