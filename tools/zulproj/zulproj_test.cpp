/*
 * Runs descriptions through ParseDescription, builds the binary image in memory and reads it back,
 * either with zul's own reader or by dumping it and parsing the dump again, so that parser, image
 * builder and dump have to agree. Driver tables need ZUL_DRIVER_DESCRIPTIONS to point at a folder
 * of descriptions before they are parsed or dumped; the DriverDescriptions fixture fills a folder
 * of its own, the modbus tests use the built one. That variable belongs to the whole process, so
 * it is set and unset around its use. The ZulprojTool tests and one fixture test start the program
 * itself and check exit status, output and the files left behind.
 */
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

// The first [[port]] of kFullDescription written out by hand, without the parser. The two are
// compared byte for byte, so a value changed in one must be changed in the other.
ComInfo ExpectedPort0() {
    ComInfo ci{};
    const uint8_t r0[] = {1, 2, 3, 4}, r1[] = {5, 6, 7};
    std::memcpy(ci.reserved0, r0, 4);
    std::memcpy(ci.reserved1, r1, 3);
    // Counts on as the description's lists do: reserved2 holds 8 to 21 in its 14 bytes, reserved3
    // holds 22 to 36 in its 15. No value repeats across the four lists, so a byte taken from the
    // wrong list shows.
    for (int i = 0; i < 14; ++i) ci.reserved2[i] = uint8_t(8 + i);
    for (int i = 0; i < 15; ++i) ci.reserved3[i] = uint8_t(22 + i);
    ci.linkType = 2;
    ci.portNo = 3;
    ci.serialMode = 2;
    ci.byteOrder = 5;
    ci.dataBits = 7;
    ci.parity = 1;
    const uint8_t ip[] = {192, 168, 1, 10};  // first octet in byte 16
    // Copied as bytes, not assigned as a number, so that the octets keep their order in memory
    // whatever the byte order of the machine.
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

// For texts that are expected to parse. It returns a value, which rules out gtest's ASSERT macros,
// so after an error the test goes on with whatever `desc` holds. No list for named driver settings
// is passed, so only what goes into the ProjectDesc comes back.
zul::ProjectDesc Parse(const std::string& text) {
    zul::ProjectDesc desc;
    std::string error;
    EXPECT_TRUE(zulproj::ParseDescription(text, "d.toml", desc, error)) << error;
    return desc;
}

// Goes through the reader zul uses, not through the dump, so a mistake shared by the dump and the
// parser cannot hide here.
TEST(ZulprojDescription, EveryFieldLandsWhereZulReadsIt) {
    const std::vector<uint8_t> image = zul::BuildProjectImage(Parse(kFullDescription));
    zul::ByteSource src(image);
    zul::ProjectReader reader(src);
    uint16_t order = 0;
    uint32_t ports = 0, regs = 0;
    ASSERT_TRUE(reader.SysByteOrder(order));
    // 258 is 0x0102: its two bytes differ, so reading them in the wrong order would give 513.
    EXPECT_EQ(order, 258);
    ASSERT_TRUE(reader.ComPorts(ports));
    ASSERT_EQ(ports, 2u);
    ComInfo ci{}, expected = ExpectedPort0();
    ASSERT_TRUE(reader.Segment(0, ci));
    EXPECT_EQ(std::memcmp(&ci, &expected, sizeof ci), 0);
    // `ci` still holds port 0, whose address makes baudRate nonzero. The check for 0 below
    // therefore also shows that reading a segment overwrites what was there before.
    ASSERT_TRUE(reader.Segment(1, ci));
    EXPECT_EQ(ci.linkType, 7);
    EXPECT_EQ(ci.baudRate, 0u) << "left-out keys are 0";

    ASSERT_TRUE(reader.RegAmount(regs));
    ASSERT_EQ(regs, 1u);
    RegRequest r{};
    ASSERT_TRUE(reader.Register(0, r));
    // The values stand in RegRequest's field order, which kFullDescription follows too. addr is
    // 70000 because that needs more than 16 bits; cut down to 16 it would read back as 4464.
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
        // Driver settings belong in [port.driver], by the driver's description.
        {"[[port]]\ntcpPort = 5020\n", "d.toml:2: unknown key \"tcpPort\""},
        {"[[register]]\ns7 = \"DB10.DBW\"\n", "d.toml:2: s7 must be an S7 address"},
        {"[[register]]\ns7 = 4\n", "d.toml:2: s7 must be an S7 address"},
        {"[[register]]\ns7 = \"MW4\"\naddr = 6\n", "d.toml:2: s7 and addr set the same field"},
        {"[[port]]\ns7 = \"MW4\"\n", "d.toml:2: unknown key \"s7\""},
    };
    for (const auto& c : cases) {
        zul::ProjectDesc desc;
        std::string error;
        EXPECT_FALSE(zulproj::ParseDescription(c.text, "d.toml", desc, error)) << c.text;
        // rfind with position 0 matches only at the start, so `message` is a prefix. For the
        // syntax error "[[port]" just the source and line are fixed, and the wording after them is
        // left open.
        EXPECT_EQ(error.rfind(c.message, 0), 0u) << c.text << " gave: " << error;
    }
}

TEST(ZulprojDump, DumpReadsBackToTheSameFile) {
    const std::vector<uint8_t> image = zul::BuildProjectImage(Parse(kFullDescription));
    std::ostringstream text;
    EXPECT_EQ(zulproj::DumpProject(zul::ByteSource(image), text), 0);
    // The images are compared, not the texts, since the dump may order or spell things differently
    // from the description and still mean the same file.
    EXPECT_EQ(zul::BuildProjectImage(Parse(text.str())), image) << text.str();
}

// Driver descriptions in a folder of their own, found through
// ZUL_DRIVER_DESCRIPTIONS as zulproj finds installed ones.
class DriverDescriptions : public ::testing::Test {
protected:
    // liar.toml gives a name other than its file's, for the case that asks for driver "liar" and
    // expects an error. The variable is set in this process because ParseDescription and
    // DumpProject are called directly here.
    void SetUp() override {
        zul::testing::WriteText(dir.path + "/demo.toml", kDemo);
        zul::testing::WriteText(dir.path + "/liar.toml", "name = \"other\"\n");
        ::setenv("ZUL_DRIVER_DESCRIPTIONS", dir.path.c_str(), 1);
    }
    // The environment outlives the fixture; left set, it would send later tests in this process to
    // this test's folder.
    void TearDown() override { ::unsetenv("ZUL_DRIVER_DESCRIPTIONS"); }

    // `bytes` is offset and length within the port's ComInfo: port lies in bytes 22 and 23, offset
    // in 45 and 46, peer in 0 to 3. tsap and fast have no bytes and so go to the named settings.
    // Byte 28 belongs to no setting, which the dump test below relies on.
    static constexpr const char* kDemo = R"toml(name = "demo"
[[setting]]
name = "port"
type = "uint"
bytes = [22, 2]
[[setting]]
name = "rack"
type = "uint"
bytes = [26, 1]
max = 7
[[setting]]
name = "offset"
type = "int"
bytes = [45, 2]
[[setting]]
name = "peer"
type = "ipv4"
bytes = [0, 4]
[[setting]]
name = "tsap"
type = "string"
[[setting]]
name = "fast"
type = "bool"
)toml";
    // Built anew with the fixture for each test, before SetUp runs, so its path can be used there.
    TempDir dir;
};

TEST_F(DriverDescriptions, DriverTablesAreCheckedAgainstTheDriversDescription) {
    // `bytes` lists pairs of offset and value for the bytes that are not zero; `named` lists the
    // expected settings as name=value. Port 1502 is 0x05DE, stored low byte first as 0xDE in byte
    // 22 and 0x05 in byte 23; offset -2 is 0xFFFE, stored as 0xFE, 0xFF. The case with tsap before
    // fast expects them back as fast, tsap, so the order is not that of the text.
    struct Case { std::string table; std::string error; std::vector<uint8_t> bytes; std::vector<std::string> named; };
    const std::string head = "[[port]]\nportNo = 1\n[port.driver]\nname = \"demo\"\n";
    const Case cases[] = {
        {head, "", {}, {}},
        {head + "port = 1502\nrack = 7\n", "", {22, 0xDE, 23, 0x05, 26, 7}, {}},
        {head + "offset = -2\npeer = \"10.0.0.7\"\n", "", {45, 0xFE, 46, 0xFF, 0, 10, 3, 7}, {}},
        {head + "tsap = \"03.01\"\nfast = true\n", "", {}, {"fast=true", "tsap=03.01"}},
        {head + "rack = 8\n", "d.toml:5: rack must be a whole number from 0 to 7", {}, {}},
        {head + "port = -1\n", "d.toml:5: port must be a whole number from 0 to 65535", {}, {}},
        {head + "offset = 32768\n", "d.toml:5: offset must be a whole number from -32768 to 32767", {}, {}},
        {head + "peer = \"10.0.0\"\n", "d.toml:5: peer must be a dotted IPv4 address", {}, {}},
        {head + "fast = 1\n", "d.toml:5: fast must be true or false", {}, {}},
        {head + "tsap = 3\n", "d.toml:5: tsap must be a text", {}, {}},
        {head + "tsap = \"a\\nb\"\n", "d.toml:5: tsap must be a text", {}, {}},
        {head + "slot = 1\n", "d.toml:5: driver demo has no setting \"slot\"", {}, {}},
        {head + "port = 1.5\n", "d.toml:5: port must be a whole number", {}, {}},
        {"[[port]]\nreserved2 = [1]\n[port.driver]\nname = \"demo\"\nport = 1\n",
         "d.toml:5: reserved2 and the driver setting port set the same bytes", {}, {}},
        {"[[port]]\n[port.driver]\nport = 1\n", "d.toml:2: [port.driver] needs the driver's name", {}, {}},
        {"[[port]]\ndriver = 3\n", "d.toml:2: [port.driver] needs the driver's name", {}, {}},
        {"[[port]]\n[port.driver]\nname = \"nodriver\"\n", "d.toml:3: no description of driver \"nodriver\"", {}, {}},
        {"[[port]]\n[port.driver]\nname = \"../demo\"\n", "d.toml:3: driver name \"../demo\" is not a plain name", {}, {}},
        {"[[port]]\n[port.driver]\nname = \"liar\"\n", "d.toml:3: ", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        zul::ProjectDesc desc;
        std::vector<zul::DriverSetting> named;
        std::string error;
        const bool ok = zulproj::ParseDescription(c.table, "d.toml", desc, error, &named);
        EXPECT_EQ(ok, c.error.empty()) << error;
        if (!ok) {
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
            continue;
        }
        ASSERT_EQ(desc.segments.size(), 1u);
        uint8_t want[sizeof(ComInfo)] = {};
        reinterpret_cast<ComInfo*>(want)->portNo = 1;
        // Takes two entries at a time; testing i + 1 also keeps an empty list from being read. The
        // whole struct is then compared, so a setting that writes outside its own bytes fails as
        // well.
        for (std::size_t i = 0; i + 1 < c.bytes.size(); i += 2) want[c.bytes[i]] = c.bytes[i + 1];
        EXPECT_EQ(std::memcmp(&desc.segments[0], want, sizeof want), 0);
        std::vector<std::string> got;
        for (const auto& n : named) {
            EXPECT_EQ(n.segment, 0);
            // The driver's name travels in the same list as a setting called "name". It is left
            // out here so that the table holds only the settings themselves.
            if (n.name != "name") got.push_back(n.name + "=" + n.value);
        }
        EXPECT_EQ(got, c.named);
    }
}

// Port 1 can be shown wholly by name, with quotes in a value that have to be escaped. Port 2 mixes
// a raw reserved2 with a driver table; that parses because its table gives nothing but the
// driver's name, so no byte is set twice.
TEST_F(DriverDescriptions, TheDumpShowsTheDriversSettingsByNameAndReadsBack) {
    // Port 2's byte 28 is no setting's: its reserved2 can only be shown raw.
    const std::string text = "[[port]]\nportNo = 1\n[port.driver]\nname = \"demo\"\n"
                             "port = 1502\noffset = -2\ntsap = \"a \\\"b\\\"\"\n"
                             "[[port]]\nportNo = 2\nreserved2 = [7, 0, 0, 0, 0, 0, 5]\n[port.driver]\nname = \"demo\"\n";
    zul::ProjectDesc desc;
    std::vector<zul::DriverSetting> named;
    std::string error;
    ASSERT_TRUE(zulproj::ParseDescription(text, "d.toml", desc, error, &named)) << error;
    const std::vector<uint8_t> image = zul::BuildProjectImage(desc);
    std::ostringstream dump;
    EXPECT_EQ(zulproj::DumpProject(zul::ByteSource(image), dump, named), 0);
    const std::string out = dump.str();
    // The second text shows the raw list written out to its full 14 bytes although the description
    // gave 7, followed by a driver table with just the name.
    for (const char* line : {"[port.driver]\nname = \"demo\"\nport = 1502\noffset = -2\ntsap = \"a \\\"b\\\"\"\n",
                             "reserved2 = [7, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0]\n[port.driver]\nname = \"demo\"\n\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    EXPECT_EQ(out.find("reserved3"), std::string::npos) << out;   // all of it the driver's settings
    // Port 2's bytes 22 and 23 hold 7 and 0, which would read as port = 7. Showing that beside the
    // raw list would set the same bytes twice, and ParseDescription refuses such a text.
    EXPECT_EQ(out.find("port = 7"), std::string::npos) << out;     // inside the raw list
    zul::ProjectDesc again;
    std::vector<zul::DriverSetting> namedAgain;
    ASSERT_TRUE(zulproj::ParseDescription(out, "dump", again, error, &namedAgain)) << error << "\n" << out;
    EXPECT_EQ(zul::BuildProjectImage(again), image);
    // Compares segment, name, value and order, so the escaped quotes in tsap must come back as
    // they were.
    EXPECT_EQ(namedAgain, named);

    // Without its description the table cannot be shown, only noted.
    ::setenv("ZUL_DRIVER_DESCRIPTIONS", (dir.path + "/none").c_str(), 1);
    std::ostringstream bare;
    // Still 0: a driver without a description is not damage to the project file, and its bytes
    // remain visible as raw lists.
    EXPECT_EQ(zulproj::DumpProject(zul::ByteSource(image), bare, named), 0);
    EXPECT_NE(bare.str().find("# [port.driver] name = \"demo\": no description of driver \"demo\""), std::string::npos)
        << bare.str();
    // The same settings as bytes: 222, 5 is port 1502 (222 + 5 * 256), and 254, 255 is offset -2.
    EXPECT_NE(bare.str().find("reserved2 = [222, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]\nreserved3 = [254, 255, 0"),
              std::string::npos)
        << bare.str();
}

// Uses the modbus description from the build folder, not a made-up one, so moving a setting there
// fails here.
TEST(ZulprojDescription, TheModbusDescriptionKeepsItsSettingsWhereThePlugInReadsThem) {
    ::setenv("ZUL_DRIVER_DESCRIPTIONS", ZUL_DRIVER_DESC_BUILD_DIR, 1);
    const char* text = R"(
[[port]]
linkType = "tcp"
plcAddress = "10.0.0.7"
[port.driver]
name = "modbus"
tcpPort = 1502
responseTimeoutMs = 250
frameGapMs = 3
modbusFlags = 0x05
slaveWaitMs = 20
slaveAddressOffset = 70000
device = "/dev/ttyUSB0"
)";
    zul::ProjectDesc desc;
    std::vector<zul::DriverSetting> named;
    std::string error;
    ASSERT_TRUE(zulproj::ParseDescription(text, "d.toml", desc, error, &named)) << error;
    ASSERT_EQ(desc.segments.size(), 1u);
    const ComInfo& ci = desc.segments[0];
    // Numbers are stored low byte first: 1502 as DE 05, 250 as FA 00, 3 as 03 00, then the flags 5
    // and the wait 20 in one byte each, and 70000 (0x00011170) as 70 11 01 00. The last two bytes
    // belong to slaveIdleTimeoutS, which is not given and stays 0.
    const uint8_t want[14] = {0xDE, 0x05, 0xFA, 0, 3, 0, 5, 20, 0x70, 0x11, 0x01, 0, 0, 0};
    EXPECT_EQ(std::memcmp(ci.reserved2, want, sizeof want), 0);
    const uint8_t ip[4] = {10, 0, 0, 7};
    EXPECT_EQ(std::memcmp(&ci.baudRate, ip, 4), 0);
    // device has no place in the port's bytes, so it comes back as a named setting, after the
    // driver's name.
    const std::vector<zul::DriverSetting> wantNamed = {{0, "name", "modbus"}, {0, "device", "/dev/ttyUSB0"}};
    EXPECT_EQ(named, wantNamed);

    // The dump names them again and reads back to the same file.
    const std::vector<uint8_t> image = zul::BuildProjectImage(desc);
    std::ostringstream dump;
    EXPECT_EQ(zulproj::DumpProject(zul::ByteSource(image), dump, named), 0);
    for (const char* line : {"plcAddress = \"10.0.0.7\"\n", "tcpPort = 1502\n", "responseTimeoutMs = 250\n",
                             "frameGapMs = 3\n", "modbusFlags = 5\n", "slaveWaitMs = 20\n",
                             "slaveAddressOffset = 70000\n", "device = \"/dev/ttyUSB0\"\n"})
        EXPECT_NE(dump.str().find(line), std::string::npos) << line << dump.str();
    // Each byte may appear under one name only: reserved2 beside the driver's settings, or
    // baudRate beside plcAddress, would make the dump an error when read back.
    EXPECT_EQ(dump.str().find("reserved2"), std::string::npos) << dump.str();
    EXPECT_EQ(dump.str().find("baudRate"), std::string::npos) << dump.str();
    zul::ProjectDesc again;
    ASSERT_TRUE(zulproj::ParseDescription(dump.str(), "dump", again, error)) << error;
    EXPECT_EQ(zul::BuildProjectImage(again), image) << dump.str();
    // Without the settings file nothing names the driver: the bytes are shown raw.
    std::ostringstream raw;
    EXPECT_EQ(zulproj::DumpProject(zul::ByteSource(image), raw), 0);
    EXPECT_NE(raw.str().find("reserved2 = [222, 5, 250, 0, 3, 0, 5, 20, 112, 17, 1, 0, 0, 0]\n"), std::string::npos)
        << raw.str();
    ::unsetenv("ZUL_DRIVER_DESCRIPTIONS");
}

TEST_F(DriverDescriptions, TheToolWritesTheSettingsFileBesideTheProjectAndDumpsIt) {
    TempDir work;
    const std::string desc = work.path + "/p.toml", bin = work.path + "/vavov.bin";
    // The value "x=y" holds an equals sign itself, so a line of the settings file has to be split
    // at its first one.
    zul::testing::WriteText(desc, "[[port]]\nportNo = 1\n[port.driver]\nname = \"demo\"\nport = 9\ntsap = \"x=y\"\n");
    const std::vector<std::string> env = {"ZUL_DRIVER_DESCRIPTIONS=" + dir.path};
    Program build({kZulproj, "build", desc, bin}, env);
    ASSERT_EQ(build.Wait(), 0) << build.output;
    // port = 9 is absent because it goes into the project's own bytes; only settings without bytes
    // are written here, each after the index of its segment, counted from 0.
    EXPECT_EQ(zul::testing::ReadText(bin + ".driver"),
              "# named driver settings of the project, by segment (written by zulproj)\n0 name=demo\n0 tsap=x=y\n");
    Program dump({kZulproj, "dump", bin}, env);
    ASSERT_EQ(dump.Wait(), 0) << dump.output;
    EXPECT_NE(dump.output.find("[port.driver]\nname = \"demo\"\nport = 9\ntsap = \"x=y\"\n"), std::string::npos)
        << dump.output;

    // A project without driver settings leaves no stale file beside it.
    zul::testing::WriteText(desc, "[[port]]\nportNo = 1\n");
    Program again({kZulproj, "build", desc, bin}, env);
    ASSERT_EQ(again.Wait(), 0) << again.output;
    // The dump picks up the settings file by its name beside the project, so an old one would give
    // the new port 0 a driver it no longer has.
    EXPECT_FALSE(zul::testing::Exists(bin + ".driver"));
    // A damaged settings file is reported by the dump.
    zul::testing::WriteText(bin + ".driver", "0 name\n");
    Program bad({kZulproj, "dump", bin}, env);
    EXPECT_EQ(bad.Wait(), 1);
    // The whole output is compared, so the error stands alone and no part of the project is dumped
    // with it.
    EXPECT_EQ(bad.output, "zulproj: " + bin + ".driver: line 1: expected \"SEGMENT NAME=VALUE\"\n");
}

TEST(ZulprojDescription, TheSlavesIdleTimeoutGoesToDriverBytes12And13AndReadsBack) {
    ::setenv("ZUL_DRIVER_DESCRIPTIONS", ZUL_DRIVER_DESC_BUILD_DIR, 1);
    zul::ProjectDesc desc;
    std::vector<zul::DriverSetting> named;
    std::string error;
    ASSERT_TRUE(zulproj::ParseDescription(
        "[[port]]\nlinkType = \"tcp\"\n[port.driver]\nname = \"modbus\"\nslaveIdleTimeoutS = 300\n", "d.toml", desc,
        error, &named))
        << error;
    ASSERT_EQ(desc.segments.size(), 1u);
    // Index 12 and 13 of reserved2 are bytes 34 and 35 of the port, as the field starts at byte
    // 22. 300 is 0x012C, low byte first.
    EXPECT_EQ(desc.segments[0].reserved2[12], 0x2C);
    EXPECT_EQ(desc.segments[0].reserved2[13], 0x01);
    const std::vector<uint8_t> image = zul::BuildProjectImage(desc);
    std::ostringstream dump;
    EXPECT_EQ(zulproj::DumpProject(zul::ByteSource(image), dump, named), 0);
    EXPECT_NE(dump.str().find("slaveIdleTimeoutS = 300\n"), std::string::npos) << dump.str();
    // Parse drops the named settings, which is enough here because the timeout lies in the port's
    // bytes and so in the image.
    EXPECT_EQ(zul::BuildProjectImage(Parse(dump.str())), image) << dump.str();
    ::unsetenv("ZUL_DRIVER_DESCRIPTIONS");
}

TEST(ZulprojDescription, S7SpellingsOfRegisters) {
    const zul::ProjectDesc desc = Parse("[[register]]\ns7 = \"DB10.DBW4\"\nwidth = 3\n[[register]]\ns7 = \"Q1.2\"\n");
    ASSERT_EQ(desc.registers.size(), 2u);
    const RegRequest& db = desc.registers[0];
    EXPECT_EQ(db.regid, 0x84);
    EXPECT_EQ(db.areaNo, 10);
    EXPECT_EQ(db.addr, 4u);
    // DBW4 is a word, addressed by its byte, so addr is 4. The width of 3 is given beside the
    // spelling and is kept.
    EXPECT_EQ(db.widthCode, 0x12);
    EXPECT_EQ(db.width, 3);
    const RegRequest& q = desc.registers[1];
    EXPECT_EQ(q.regid, 0x82);
    // A single bit is addressed in bits: byte 1, bit 2 gives 1 * 8 + 2 = 10. No width is given for
    // this register, so it is 1.
    EXPECT_EQ(q.addr, 10u);
    EXPECT_EQ(q.widthCode, 0x00);
    EXPECT_EQ(q.width, 1);
}

TEST(ZulprojDump, DamagedFilesAreNotedAndDumpedAsFarAsTheyRead) {
    std::vector<uint8_t> image = zul::BuildProjectImage(Parse(kFullDescription));
    // `cut` is how many bytes are kept. Leaving off the last byte already breaks the only
    // register, and 199 is one byte below the least size zul accepts; the shorter cuts lose the
    // segment table and then the system block. DumpProject must return 1 and still write its note,
    // not give up without output.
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
    // The name with ".tmp" added must not remain once the build has succeeded.
    EXPECT_FALSE(zul::testing::Exists(bin + ".tmp"));

    Program dump({kZulproj, "dump", bin});
    ASSERT_EQ(dump.Wait(), 0) << dump.output;
    // Every line of the description appears as it went in.
    std::istringstream lines(kFullDescription);
    for (std::string line; std::getline(lines, line);) {
        // Blank lines and table headers are skipped; the other lines must appear exactly as
        // written, so kFullDescription has to keep to the dump's own spelling, such as 0x00028200
        // with eight digits. Which table a line belongs to is covered by the read-back test above.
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
    // lstat looks at the entry itself. Had the output been renamed over the FIFO, a regular file
    // would stand here now.
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    zul::testing::WriteText(file, "old");
    // Set with chmod because the mode of a newly created file also depends on the umask; the check
    // below needs a known value.
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    Program overFile({kZulproj, "build", desc, file});
    ASSERT_EQ(overFile.Wait(), 0) << overFile.output;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);   // the replaced file keeps its mode
    EXPECT_NE(zul::testing::ReadText(file), "old");
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 3);
}

// --help, --version and the GNU forms; "check" reads a description and writes nothing.
TEST(ZulprojTool, HelpVersionCheckAndOptionForms) {
    TempDir dir;
    const std::string desc = dir.path + "/p.toml", bin = dir.path + "/vavov.bin";
    const char* text = "[[port]]\nlinkType = \"com\"\nportNo = 2\n";
    zul::testing::WriteBytes(desc, text, std::strlen(text));
    // `output` is only the start of what is expected, so the version number and the byte count may
    // change. The last case shows that "--" ends the options and the command after it still
    // counts.
    struct Case { std::vector<std::string> args; int status; std::string output; };
    const Case cases[] = {
        {{kZulproj, "--help"}, 0, "usage: zulproj build DESCRIPTION OUT\n"},
        {{kZulproj, "-h"}, 0, "usage: "},
        {{kZulproj, "--version"}, 0, "zulproj "},
        {{kZulproj, "-V"}, 0, "zulproj "},
        {{kZulproj, "check", desc}, 0, desc + ": 1 ports, 0 registers, "},
        {{kZulproj, "--", "check", desc}, 0, desc + ": 1 ports"},
    };
    for (const auto& c : cases) {
        Program p(c.args);
        EXPECT_EQ(p.Wait(), c.status) << c.args[1];
        EXPECT_EQ(p.output.rfind(c.output, 0), 0u) << p.output;
        // None of these calls is given `bin`; it must not appear under that name by itself either.
        EXPECT_FALSE(zul::testing::Exists(bin));
    }
}

TEST(ZulprojTool, BadCallsAndInputsFailWithoutWriting) {
    TempDir dir;
    const std::string desc = dir.path + "/p.toml", bin = dir.path + "/vavov.bin";
    // 21 is the length of the text without its closing zero. The negative portNo makes it a
    // description that can be read but not accepted.
    zul::testing::WriteBytes(desc, "[[port]]\nportNo = -3\n", 21);
    const std::string fifo = dir.path + "/fifo";
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so the
    // tool has to refuse it without waiting or the test would hang.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Status 2 is for a wrong call and comes with the usage text; status 1 is for a proper call
    // whose input cannot be used.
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
        {{kZulproj, "check", desc}, 1, "zulproj: "},
        {{kZulproj, "--frobnicate", "dump", bin}, 2, "zulproj: unknown option --frobnicate\nusage:"},
        {{kZulproj, "-x"}, 2, "zulproj: unknown option -x\nusage:"},
    };
    for (const auto& c : cases) {
        Program p(c.args);
        // Labelled by the number of arguments, since the first case has no args[1] to print.
        EXPECT_EQ(p.Wait(), c.status) << c.args.size();
        EXPECT_EQ(p.output.rfind(c.output, 0), 0u) << p.output;
        // Checked after each case, so a build that fails must leave no output at all, not even an
        // empty or partly written file.
        EXPECT_FALSE(zul::testing::Exists(bin));
    }
}

}  // namespace
