/*
 * Exercises the driver host against a simulated PLC, a real shared library that the loader opens
 * from a temporary driver folder tree. Each test builds a PortTree, whose Zul state carries the
 * settings, paths and driver fields the host functions work on; the DriverHost fixture also
 * installs and loads the plug-in before the test body runs. SimPlc steers the plug-in with short
 * control texts and reads its counters back, so tests can check how many commands were sent as
 * well as what came back. Those counters belong to the process, so most checks compare a value
 * taken before an action with one taken after it.
 */
#include "comm.h"

#include "drvtest.h"
#include "localreg.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <functional>
#include <numeric>
#include <thread>
#include <utility>
#include <vector>

namespace zul {
namespace {

using namespace zul::drvtest;

// Simulated PLC areas (see drivers/simplc).
constexpr uint16_t kSimBits = 1;
constexpr uint16_t kSimWords = 2;

// What PlcOper told of one written chunk, and how many register commands the
// simulated PLC had answered by then (0 when not counted).
struct WrittenChunk {
    // Address of the chunk itself, so the second chunk of a request at word 10 with pack size 2
    // reports 12.
    uint32_t addr;
    uint16_t width;
    int32_t byteCount;
    // A copy made while the callback runs, so later changes to the caller's buffer cannot alter
    // what was recorded.
    std::vector<uint8_t> data;
    unsigned long sendsSoFar;
    // Compares member by member, which lets a test check a whole list of reports, order included,
    // with one EXPECT_EQ.
    bool operator==(const WrittenChunk&) const = default;
};

// Builds a callback that appends to `into`, held by reference, so the vector must outlive every
// use of the callback. `sends` is copied and called at the moment of each report; when it is empty
// the count is recorded as 0.
WrittenChunkFn Recorder(std::vector<WrittenChunk>& into, std::function<unsigned long()> sends = {}) {
    return [&into, sends](const RegRequest& chunk, int32_t byteCount, const uint8_t* data) {
        into.push_back({chunk.addr, chunk.width, byteCount, {data, data + byteCount}, sends ? sends() : 0});
    };
}

// ---- loading ---------------------------------------------------------------------

TEST(PlcDrvFileName, SubFolderByModeAndLinkType) {
    // Only modes 0 and 1 combined with links 0 and 2 lead to a sub-folder; the other pairs listed
    // fall back to the driver folder itself. Mode 1 adds "Service" in front of the link's folder.
    struct Case { uint8_t mode, link; uint16_t port; const char* expected; };
    const Case cases[] = {
        {0, 0, 1, "/drv/Serial/drv_1"},
        {0, 2, 3, "/drv/Ethernet/drv_3"},
        {1, 0, 2, "/drv/Service/Serial/drv_2"},
        {1, 2, 0, "/drv/Service/Ethernet/drv_0"},
        {0, 1, 1, "/drv/drv_1"},   // CAN: in the driver folder itself
        {1, 1, 4, "/drv/drv_4"},
        {2, 0, 1, "/drv/drv_1"},   // neither master nor slave
        {0, 7, 9, "/drv/drv_9"},
    };
    for (const Case& c : cases) {
        ComInfo ci{};
        ci.masterSlaveMode = c.mode;
        ci.linkType = c.link;
        ci.portNo = c.port;
        EXPECT_EQ(PlcDrvFileName("/drv", ci), c.expected);
        // A trailing slash on the driver folder must not produce a doubled slash in the path.
        EXPECT_EQ(PlcDrvFileName("/drv/", ci), c.expected);
    }
}

TEST(PlcDrvSet, PluginThatOthersCouldChangeIsRefused) {
    // `chmodRel` is the path whose mode is changed, null for none. `copy` puts a real file into
    // the tree where the other cases use a link, because chmod follows links and would otherwise
    // change the installed library shared by the other tests.
    struct Case { const char* what; const char* chmodRel; mode_t mode; bool copy; bool loaded; };
    const Case cases[] = {
        {"safe folders, symlink to the installed library", nullptr, 0, false, true},
        {"driver folder writable by others", "drv", 0777, false, false},
        {"sub-folder writable by a group", "drv/Serial", 0775, false, false},
        {"library file writable by others", "drv/Serial/drv_1.so", 0666, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh tree for each case keeps the permissions changed by one case from deciding the
        // next.
        PortTree tree;
        Zul& z = tree.z();
        const std::string lib = tree.Path("drv/Serial/drv_1.so");
        if (c.copy) {
            std::filesystem::create_directories(tree.Path("drv/Serial"));
            std::filesystem::copy_file(std::string(ZUL_LIB_DIR) + "/libsimplc.so", lib);
        } else {
            tree.InstallLibrary(lib);
        }
        if (c.chmodRel) {
            ASSERT_EQ(::chmod(tree.Path(c.chmodRel).c_str(), c.mode), 0);
            // Under root the folder is handed to group 54321, so that the group write bit of 0775
            // opens it to a group other than root's own.
            if (::geteuid() == 0 && c.mode == 0775) {
                ASSERT_EQ(::chown(tree.Path(c.chmodRel).c_str(), 0, 54321), 0);
            }
        }
        Output out;
        PlcDrvSet(z);
        EXPECT_EQ(z.drv._cmd != nullptr, c.loaded) << out.Text();
        if (!c.loaded) {
            // The message has to name both the library and the path that caused the refusal, which
            // may be a folder above the library and not the file.
            EXPECT_NE(out.Text().find("*ZUL*plug-in " + lib + " refused: " + tree.Path(c.chmodRel)), std::string::npos)
                << out.Text();
        }
    }
}

TEST(PlcDrvSet, LoadsThePluginFromEachFolderOfTheTree) {
    // `rel` has no ".so": the host reports the name without it, while the file on disk carries it.
    struct Case { uint8_t mode, link; uint16_t port; const char* rel; };
    const Case cases[] = {
        {0, 0, 1, "drv/Serial/drv_1"},
        {0, 2, 1, "drv/Ethernet/drv_1"},
        {1, 0, 3, "drv/Service/Serial/drv_3"},
        {1, 2, 0, "drv/Service/Ethernet/drv_0"},
        {0, 1, 1, "drv/drv_1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rel);
        PortTree tree;
        Zul& z = tree.z();
        z.settings.comInfo.masterSlaveMode = c.mode;
        z.settings.comInfo.linkType = c.link;
        z.settings.comInfo.portNo = c.port;
        tree.InstallLibrary(tree.Path(c.rel) + ".so");
        Output out;
        PlcDrvSet(z);
        EXPECT_NE(z.drv.dllHandle, nullptr);
        EXPECT_NE(z.drv._cmd, nullptr);
        const std::string text = out.Text();
        // rfind with start position 0 can match only at the beginning, so this checks that the
        // report is the first thing printed and that no error came before it.
        EXPECT_EQ(text.rfind("*ZUL*drv:" + tree.Path(c.rel) + ", dllHand:", 0), 0u) << text;
        EXPECT_EQ(text.find("error"), std::string::npos);
        // Loading again does nothing.
        PlcDrvCmdFn cmd = z.drv._cmd;
        // The same entry point afterwards shows the call returned early; the state is loaded once
        // and stays as it is.
        PlcDrvSet(z);
        EXPECT_EQ(z.drv._cmd, cmd);
    }
}

// Without a plug-in nothing is read or written: every register command
// answers kResNoDriver, no buffer is touched, no chunk is taken as written,
// and the reason is kept for the flag file and the status.
enum class Absent { library, entryPoint, notALibrary, othersMayChangeIt };
// The parameter selects how the tree is prepared; everything after the loading step must hold for
// each of the four causes.
class NoDevice : public ::testing::TestWithParam<Absent> {};

TEST_P(NoDevice, AnswersNoDriverAndSaysWhy) {
    const Absent absent = GetParam();
    PortTree tree;
    Zul& z = tree.z();
    const std::string name = tree.Path("drv/Serial/drv_1");
    std::string error, reason;
    // Each case prepares the tree and sets the expected beginning of two texts: the printed error
    // and the reason kept in noDriverReason. Only beginnings are compared because the rest may
    // come from the system's loader and vary with it.
    switch (absent) {
    case Absent::library:
        error = "*ZUL*dlopen(" + name + ") error(";
        reason = "missing: " + name + ".so";
        break;
    case Absent::entryPoint:
        // This library opens but has no PlcDrvCmd symbol, so it fails one step later than the
        // other cases, at the symbol lookup.
        tree.InstallLibrary(name + ".so", "libsimplc_noentry.so");
        error = "*ZUL*dlsym(PlcDrvCmd) error(";
        reason = name + ".so ";
        break;
    case Absent::notALibrary:
        std::filesystem::create_directories(tree.Path("drv/Serial"));
        WriteText(name + ".so", "not an ELF file\n");
        error = "*ZUL*dlopen(" + name + ") error(";
        // The file name is expected twice: once written by the host, once at the head of the
        // loader's own message about a file that is not a library.
        reason = name + ".so " + name + ".so: ";
        break;
    case Absent::othersMayChangeIt:
        std::filesystem::create_directories(tree.Path("drv/Serial"));
        // A real copy is needed here, since the mode change below would pass through a link to the
        // installed library.
        std::filesystem::copy_file(std::string(ZUL_LIB_DIR) + "/libsimplc.so", name + ".so");
        ASSERT_EQ(::chmod((name + ".so").c_str(), 0666), 0);
        error = "*ZUL*plug-in " + name + ".so refused: ";
        reason = name + ".so refused: ";
        break;
    }
    {
        Output out;
        PlcDrvSet(z);
        const std::string text = out.Text();
        EXPECT_EQ(text.rfind(error, 0), 0u) << text;
        EXPECT_NE(text.find("*ZUL*drv:" + name + ", dllHand:"), std::string::npos);
        EXPECT_EQ(z.drv._cmd, nullptr);
        // With a missing entry point the handle stays set although there is no command function.
        // Code that wants to know whether a driver is usable must therefore test _cmd and not
        // dllHandle.
        EXPECT_EQ(z.drv.dllHandle != nullptr, absent == Absent::entryPoint);
        EXPECT_EQ(z.drv.noDriverReason.rfind(reason, 0), 0u) << z.drv.noDriverReason;
        if (absent != Absent::library) {
            EXPECT_GT(z.drv.noDriverReason.size(), reason.size()) << "the loader's or the refusal's own text follows";
        }
        const std::string once = "*ZUL*no driver (" + z.drv.noDriverReason + "): reads and writes answer result 3\r\n";
        EXPECT_NE(text.find(once), std::string::npos) << text;
    }
    // A missing library has no further text after the path, so here the whole reason can be
    // compared.
    if (absent == Absent::library) {
        EXPECT_EQ(z.drv.noDriverReason, reason);
    }

    // Width code 0x22 stands for two-byte elements, so five of them fill the ten-byte buffer
    // exactly.
    const RegRequest words = Req({.regid = kSimWords, .widthCode = 0x22, .addr = 10, .width = 5, .portNo = 1});
    std::array<uint8_t, 10> buf;
    buf.fill(0xAB);
    EXPECT_EQ(PlcDrvRead(z, words, buf.data()), kResNoDriver);
    // Even a request flagged not to be read, which a loaded driver answers with zeros and result
    // 1, gets kResNoDriver here. The check for a driver comes before the zero fill, so the buffer
    // keeps its 0xAB bytes.
    EXPECT_EQ(PlcDrvRead(z,
                         Req({.regid = kSimWords,
                              .widthCode = 0x22,
                              .addr = 10,
                              .width = 5,
                              .portNo = 1,
                              .reqFlags = ZUL_REQ_NOREAD}),
                         buf.data()),
              kResNoDriver);
    EXPECT_EQ(PlcOper(z, words, buf.data(), kOperReadRetry), kResNoDriver);
    for (uint8_t b : buf) EXPECT_EQ(b, 0xAB) << "the buffer stays as it was";

    // Nothing is taken as written.
    std::iota(buf.begin(), buf.end(), uint8_t(1));
    EXPECT_EQ(PlcDrvWrite(z, words, buf.data()), kResNoDriver);
    z.settings.comInfo.maxWordPack = 2;
    std::vector<WrittenChunk> written;
    // Ten attempts go well past the run of five failures that raises the com-error flag file, so a
    // counter that moved at all would show up below. The five words would need three chunks of at
    // most two, yet not one is reported.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(PlcOper(z, words, buf.data(), kOperWrite, Recorder(written)), kResNoDriver);
    EXPECT_TRUE(written.empty());
    EXPECT_EQ(z.drv.GlobeComError, 0) << "no device failed: the counters stay as they are";
    // The loop command differs from the register commands: without a driver it answers 0, not
    // kResNoDriver.
    EXPECT_EQ(PlcDrvLoop(z), 0);
}

INSTANTIATE_TEST_SUITE_P(WhyThereIsNone, NoDevice,
                         ::testing::Values(Absent::library, Absent::entryPoint, Absent::notALibrary,
                                           Absent::othersMayChangeIt));


// ---- a loaded simulated PLC ------------------------------------------------------------

class DriverHost : public ::testing::Test {
protected:
    // The library goes where the tree's unchanged settings look for it. Loading does not create
    // the driver instance; the first command or PlcDrvInit does, which some tests below depend on.
    void SetUp() override {
        tree.InstallLibrary(tree.Path("drv/Serial/drv_1.so"));
        Output quiet;
        PlcDrvSet(z);
        ASSERT_NE(z.drv._cmd, nullptr);
        // The plug-in's counters are process-wide: have it write them into
        // this tree's stats file before the test reads any (an unknown
        // command touches nothing else).
        EXPECT_EQ(z.drv._cmd("Noop", nullptr, nullptr), 3);
        tree.WriteEmptyListFiles();
    }

    // Puts known bytes into the simulated data words with one command.
    std::vector<uint8_t> FillWords(uint32_t byteAddr, std::size_t bytes) {
        // `bytes` must be even, as width code 0x12 addresses bytes but counts two-byte elements.
        // The write itself is one send, so a test has to take its "sends" value after calling
        // this.
        std::vector<uint8_t> values(bytes);
        // The pattern runs 3, 10, 17 and so on and repeats only after 256 bytes, so data that
        // lands a few bytes off does not match.
        for (std::size_t i = 0; i < bytes; ++i) values[i] = uint8_t(i * 7 + 3);
        EXPECT_EQ(PlcDrvWrite(z,
                              Req({.regid = kSimWords,
                                   .widthCode = 0x12,
                                   .addr = byteAddr,
                                   .width = uint16_t(bytes / 2),
                                   .portNo = 1}),
                              values.data()),
                  1);
        return values;
    }

    // Must stay the first member: z and sim are initialised from it, and members are built in the
    // order they are declared.
    PortTree tree;
    Zul& z = tree.z();
    SimPlc sim{tree};
};

TEST_F(DriverHost, ResultsOfTheRegisterCommandsAreMapped) {
    // The plug-in's own success code is 0, which the host turns into 1; a plug-in answering 1 is
    // therefore a failure and becomes 3. Codes 2, 3 and, as tried here, 128, 130 and 255 pass
    // unchanged, while 127 or 256 fall to 3.
    struct Case { const char* control; int read, write; };
    const Case cases[] = {
        {"", 1, 1}, {"code=1", 3, 3}, {"code=2", 2, 2}, {"code=3", 3, 3}, {"code=128", 128, 128},
        {"code=130", 130, 130}, {"code=255", 255, 255},
        // Outside the driver's range: a device failure, never "not read
        // yet" (256 in one byte), "pending" (0x10) or a negative byte.
        {"code=7", 3, 3}, {"code=16", 3, 3}, {"code=127", 3, 3}, {"code=256", 3, 3}, {"code=-1", 3, 3},
        {"code=-128", 3, 3},
    };
    std::array<uint8_t, 4> buf{};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        sim.Control(c.control);
        EXPECT_EQ(
            PlcDrvRead(z, Req({.regid = kSimWords, .widthCode = 0x22, .addr = 0, .width = 2, .portNo = 1}), buf.data()),
            c.read);
        EXPECT_EQ(PlcDrvWrite(z, Req({.regid = kSimWords, .widthCode = 0x22, .addr = 0, .width = 2, .portNo = 1}),
                              buf.data()),
                  c.write);
    }
}

// Seven elements of width code 0 take one byte each, so seven bytes become zero and the eighth
// keeps 0xAA. Going through PlcOper gives the same result, and the unchanged send counter shows
// the device was left out both times.
TEST_F(DriverHost, NoReadRequestsGiveZerosWithoutAsking) {
    std::array<uint8_t, 8> buf;
    buf.fill(0xAA);
    const unsigned long before = sim.Counter("sends");
    EXPECT_EQ(
        PlcDrvRead(
            z,
            Req({.regid = kSimBits, .widthCode = 0x00, .addr = 0, .width = 7, .portNo = 1, .reqFlags = ZUL_REQ_NOREAD}),
            buf.data()),
        1);
    EXPECT_EQ(
        PlcOper(
            z,
            Req({.regid = kSimBits, .widthCode = 0x00, .addr = 0, .width = 7, .portNo = 1, .reqFlags = ZUL_REQ_NOREAD}),
            buf.data(), kOperReadRetry),
        1);
    EXPECT_EQ(sim.Counter("sends"), before);
    EXPECT_EQ(buf, (std::array<uint8_t, 8>{0, 0, 0, 0, 0, 0, 0, 0xAA}));
}

TEST_F(DriverHost, ThePluginIsToldTheBytesOfTheWidthCode) {
    // Width code 0x24 addresses two-byte words, so word address 20 in the read below is byte
    // address 40 here. Three elements of 32 bits make the 12 bytes.
    const std::vector<uint8_t> values = FillWords(40, 12);
    // Width code 4, three elements: 12 bytes; the rest of the buffer is not touched.
    std::array<uint8_t, 16> buf;
    buf.fill(0xEE);
    EXPECT_EQ(
        PlcDrvRead(z, Req({.regid = kSimWords, .widthCode = 0x24, .addr = 20, .width = 3, .portNo = 1}), buf.data()),
        1);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 12), values);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 12, buf.end()), std::vector<uint8_t>(4, 0xEE));
}

TEST_F(DriverHost, TheInstanceIsCreatedOnFirstUseAndRetriedWhileTheHandleStaysNull) {
    std::array<uint8_t, 2> buf{};
    // With this control the plug-in leaves the instance pointer null, yet still answers register
    // commands, so the reads succeed while creation is tried again.
    sim.Control("noinit");
    const unsigned long inits = sim.Counter("inits");
    {
        Output out;
        EXPECT_EQ(
            PlcDrvRead(z, Req({.regid = kSimWords, .widthCode = 0x22, .addr = 0, .width = 1, .portNo = 1}), buf.data()),
            1);
        EXPECT_EQ(out.Text(), "*ZUL*PlcDrvThiz:: Init PLC drv thiz=0\r\n");
    }
    EXPECT_EQ(z.drv._thiz, nullptr);
    // A second command with the pointer still null asks for an instance again, hence two more
    // inits than at the start.
    EXPECT_EQ(
        PlcDrvRead(z, Req({.regid = kSimWords, .widthCode = 0x22, .addr = 0, .width = 1, .portNo = 1}), buf.data()), 1);
    EXPECT_EQ(sim.Counter("inits"), inits + 2);

    sim.Control("");
    EXPECT_EQ(
        PlcDrvRead(z, Req({.regid = kSimWords, .widthCode = 0x22, .addr = 0, .width = 1, .portNo = 1}), buf.data()), 1);
    EXPECT_NE(z.drv._thiz, nullptr);
    EXPECT_EQ(
        PlcDrvRead(z, Req({.regid = kSimWords, .widthCode = 0x22, .addr = 0, .width = 1, .portNo = 1}), buf.data()), 1);
    // The third read created the instance and the fourth found it in place, so four reads made
    // three attempts.
    EXPECT_EQ(sim.Counter("inits"), inits + 3);

    // PlcDrvInit with an instance only reports.
    Output out;
    PlcDrvInit(z);
    EXPECT_EQ(out.Text().rfind("*ZUL*--==>PLC init!_cmd=", 0), 0u);
    EXPECT_EQ(out.Text().find("*ZUL*Init PLC drv"), std::string::npos);
}

TEST_F(DriverHost, ReloadDestroysAndRecreatesWithTheNewAddress) {
    std::array<uint8_t, 2> buf{};
    EXPECT_EQ(
        PlcDrvRead(z, Req({.regid = kSimWords, .widthCode = 0x22, .addr = 0, .width = 1, .portNo = 1}), buf.data()), 1);
    const unsigned long inits = sim.Counter("inits"), destroys = sim.Counter("destroys");
    Output out;
    ReloadComInfo(z, 0x0A01A8C0);  // 192.168.1.10
    // The address travels in the baudRate field, the ComInfo member at offset 16. Its lowest byte
    // comes first in the dotted form: 0xC0, 0xA8, 0x01, 0x0A is 192.168.1.10.
    EXPECT_EQ(z.settings.comInfo.baudRate, 0x0A01A8C0u);
    EXPECT_NE(z.drv._thiz, nullptr);
    EXPECT_EQ(sim.Counter("destroys"), destroys + 1);
    EXPECT_EQ(sim.Counter("inits"), inits + 1);
    // The plug-in reports the address it was created with, which proves the new value was stored
    // before the instance was made again.
    EXPECT_EQ(sim.Counter("addr"), 0x0A01A8C0u);
    const std::string text = out.Text();
    // The last of these texts spans two messages: creation started with a null pointer and then
    // made an instance. Since the destroy command does not clear the pointer itself, the reload
    // has to do it in between; otherwise PlcDrvInit would only report.
    for (const char* line : {"*ZUL*PLC destroy!_cmd=", "*ZUL*Destroy PLC drv=0\r\n", "*ZUL*--==>PLC init!_cmd=",
                             " thiz=0\r\n*ZUL*Init PLC drv thiz="})
        EXPECT_NE(text.find(line), std::string::npos) << line << " in " << text;

    // PlcDestroy without an instance sends nothing.
    void* instance = std::exchange(z.drv._thiz, nullptr);
    PlcDestroy(z);
    EXPECT_EQ(sim.Counter("destroys"), destroys + 1);
    // The pointer was merely set aside; putting it back keeps the live instance reachable from z.
    z.drv._thiz = instance;
}

TEST_F(DriverHost, LoopReachesTheLocalRegistersThroughTheCallbacks) {
    sim.Control("");
    // The simulated PLC writes its loop count into LW 100 through the callback table, so reading
    // that register checks the whole way from plug-in to local registers.
    const unsigned long loops = sim.Counter("loops");
    EXPECT_EQ(PlcDrvLoop(z), 0);
    EXPECT_EQ(PlcDrvLoop(z), 0);
    std::array<uint8_t, 2> lw100{};
    ASSERT_EQ(
        ReadLocal(z, Req({.regid = kRegLW, .widthCode = 0x22, .addr = 100, .width = 1, .portNo = 1}), lw100.data()), 1);
    // The register holds 16 bits, low byte first, so the process-wide loop count is cut to its low
    // 16 bits before comparing.
    EXPECT_EQ(lw100[0] | lw100[1] << 8, int((loops + 2) & 0xFFFF));

    sim.Control("timeout");
    EXPECT_EQ(PlcDrvLoop(z), 2);
}

TEST(LocalOper, TheRequestNamesTheRegisterKind) {
    // An unknown or null name is treated as "LW". Bit 0 of `flags` adds 0x8000 to the request
    // flags, and other bits are ignored: flags 3 gives the same 0x8006 as flags 1.
    struct Case { const char* name; uint32_t flags; uint16_t regid; uint8_t widthCode; uint32_t reqFlags; };
    const Case cases[] = {
        {"LB", 0, 254, 0x00, 6},   {"LW", 0, 255, 0x22, 6},  {"RW", 1, 253, 0x22, 0x8006},
        {"SRW", 0, 256, 0x22, 6},  {"DX", 0, 255, 0x22, 6},  {nullptr, 3, 255, 0x22, 0x8006},
    };
    for (const Case& c : cases) {
        const RegRequest r = LocalOperRequest(c.name, 1234, 5, c.flags);
        EXPECT_EQ(r.regid, c.regid);
        EXPECT_EQ(r.widthCode, c.widthCode);
        EXPECT_EQ(r.reqFlags, c.reqFlags);
        EXPECT_EQ(r.width, 5);
        EXPECT_EQ(r.addr, 1234u);
        EXPECT_EQ(r.portNo, 255);
        EXPECT_EQ(r.plcno, 0);
        // Joining both fields with "or" gives 0 only when both are 0.
        EXPECT_EQ(r.carried4 | r.carried6, 0);
        EXPECT_EQ(r.areaNo, 0xFFFF);
        EXPECT_EQ(r.subNo, 0xFFFF);
    }
}

TEST(LocalOper, CallbacksReadAndWriteTheLocalFilesAndRefuseWhatTheyCannotCarry) {
    PortTree tree;
    std::array<uint16_t, 2> words = {0x1234, 0x5678};
    EXPECT_EQ(kUserOper.LocalOperWrite("RW", 7, 2, words.data(), 0), 1);
    std::array<uint16_t, 2> back{};
    EXPECT_EQ(kUserOper.LocalOperRead("RW", 7, 2, back.data(), 0), 1);
    EXPECT_EQ(back, words);
    EXPECT_EQ(kUserOper.end, nullptr);

    // The buffer really has room for 70000 words, so the refusal comes from the count: a request's
    // element count is 16 bits wide and ends at 65535.
    std::vector<uint8_t> big(2 * 70000);
    EXPECT_EQ(LocalOperRead("LW", 0, 70000, big.data(), 0), 3);  // more than a request can carry
    EXPECT_EQ(LocalOperRead("LW", 0, 1, nullptr, 0), 3);
    // The callbacks receive no state from the plug-in and reach it through g_zul; with that
    // pointer null they have to answer 3 and not follow it.
    g_zul = nullptr;
    EXPECT_EQ(LocalOperWrite("LW", 0, 1, words.data(), 0), 3);
}

// ---- PlcOper -------------------------------------------------------------------------------

TEST_F(DriverHost, RequestsAreCutIntoChunksOfThePackSize) {
    // `sends` is the count divided by the pack size, rounded up: 250 by 100 gives chunks of 100,
    // 100 and 50. The pack size counts elements and not bytes, so 30 four-byte elements by 7 give
    // four full chunks and one of 2.
    struct Case { uint8_t widthCode; uint32_t addr; uint16_t count; uint16_t pack; unsigned long sends; };
    // Word addresses: 0x22 counts words, 0x12 and 0x02 count bytes (so each
    // 100-word chunk advances 200 addresses); the buffer is contiguous.
    const Case cases[] = {
        {0x22, 500, 250, 100, 3},
        {0x12, 1000, 250, 100, 3},
        {0x02, 1000, 250, 100, 3},
        {0x22, 500, 100, 100, 1},
        {0x22, 500, 101, 100, 2},
        {0x24, 500, 30, 7, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << int(c.widthCode) << std::dec << " x" << c.count);
        // The high nibble of the width code is the number of bytes one address step covers, with 0
        // taken as 1. For 0x24 a chunk of seven elements is 28 bytes and so moves the address by
        // 14.
        const uint32_t unit = (c.widthCode >> 4) ? (c.widthCode >> 4) : 1;
        const std::size_t bytes = std::size_t(c.count) * (c.widthCode & 0x0F);
        const std::vector<uint8_t> values = FillWords(c.addr * unit, bytes);
        z.settings.comInfo.maxWordPack = c.pack;

        // The eight extra bytes must keep 0xEE, which shows that the last, shorter chunk does not
        // write past its end.
        std::vector<uint8_t> buf(bytes + 8, 0xEE);
        unsigned long sends = sim.Counter("sends");
        EXPECT_EQ(
            PlcOper(z,
                    Req({.regid = kSimWords, .widthCode = c.widthCode, .addr = c.addr, .width = c.count, .portNo = 1}),
                    buf.data(), kOperRead),
            1);
        EXPECT_EQ(sim.Counter("sends") - sends, c.sends);
        EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + bytes), values);
        EXPECT_EQ(std::vector<uint8_t>(buf.begin() + bytes, buf.end()), std::vector<uint8_t>(8, 0xEE));

        // Written back in chunks, reversed: lands where one command reads it.
        std::vector<uint8_t> reversed(values.rbegin(), values.rend());
        // The reversed bytes differ from those already stored, so the check below cannot pass on
        // data left from the first fill.
        sends = sim.Counter("sends");
        EXPECT_EQ(
            PlcOper(z,
                    Req({.regid = kSimWords, .widthCode = c.widthCode, .addr = c.addr, .width = c.count, .portNo = 1}),
                    reversed.data(), kOperWrite),
            1);
        EXPECT_EQ(sim.Counter("sends") - sends, c.sends);
        std::vector<uint8_t> check(bytes);
        // Reads the same bytes with one byte-addressed command that bypasses PlcOper, so an
        // address error shared by chunked reading and writing would still be seen.
        EXPECT_EQ(PlcDrvRead(z,
                             Req({.regid = kSimWords,
                                  .widthCode = 0x12,
                                  .addr = c.addr * unit,
                                  .width = uint16_t(bytes / 2),
                                  .portNo = 1}),
                             check.data()),
                  1);
        EXPECT_EQ(check, reversed);
    }
}

TEST_F(DriverHost, BitRequestsAreCutByTheBitPackSize) {
    std::vector<uint8_t> bits(64);
    for (std::size_t i = 0; i < bits.size(); ++i) bits[i] = (i % 3 == 0) ? 1 : 0;
    ASSERT_EQ(
        PlcDrvWrite(z, Req({.regid = kSimBits, .widthCode = 0x00, .addr = 300, .width = 64, .portNo = 1}), bits.data()),
        1);
    std::vector<uint8_t> buf(64, 0xEE);
    const unsigned long sends = sim.Counter("sends");
    EXPECT_EQ(PlcOper(z, Req({.regid = kSimBits, .widthCode = 0x00, .addr = 300, .width = 64, .portNo = 1}), buf.data(),
                      kOperRead),
              1);
    // The tree's default maxBitPack is smaller than 64, so the request needs two commands; the
    // word pack size plays no part for bits.
    EXPECT_EQ(sim.Counter("sends") - sends, 2u);
    EXPECT_EQ(buf, bits);
}

TEST_F(DriverHost, AnEmptyRequestOrPackSizeZeroSendsNothingAndFails) {
    std::array<uint8_t, 4> buf{};
    // Starts above zero so that an effect on the counter can be seen; the one good read further
    // down resets it.
    z.drv.GlobeComError = 2;
    const unsigned long sends = sim.Counter("sends");
    Output out;
    EXPECT_EQ(PlcOper(z, Req({.regid = kSimWords, .widthCode = 0x22, .addr = 0, .width = 0, .portNo = 1}), buf.data(),
                      kOperRead),
              3);
    // Mode 5 is none of the three known modes, so it is refused although count and pack size are
    // valid.
    EXPECT_EQ(
        PlcOper(z, Req({.regid = kSimWords, .widthCode = 0x22, .addr = 0, .width = 2, .portNo = 1}), buf.data(), 5), 3);
    z.settings.comInfo.maxWordPack = 0;
    EXPECT_EQ(PlcOper(z, Req({.regid = kSimWords, .widthCode = 0x22, .addr = 0, .width = 2, .portNo = 1}), buf.data(),
                      kOperWrite),
              3);
    // The two pack sizes are independent: a word pack of 0 stops word requests while bit requests
    // are still sent.
    EXPECT_EQ(PlcOper(z, Req({.regid = kSimBits, .widthCode = 0x00, .addr = 0, .width = 2, .portNo = 1}), buf.data(),
                      kOperRead),
              1);  // bits still go
    z.settings.comInfo.maxBitPack = 0;
    EXPECT_EQ(PlcOper(z, Req({.regid = kSimBits, .widthCode = 0x00, .addr = 0, .width = 2, .portNo = 1}), buf.data(),
                      kOperReadRetry),
              3);
    EXPECT_EQ(sim.Counter("sends") - sends, 1u);
    EXPECT_EQ(z.drv.GlobeComError, 0) << "only the good bit read counted";
    EXPECT_EQ(out.Text().rfind("*ZUL*PlcOper refused: count=0 pack=100 mode=0\r\n", 0), 0u);
}

TEST_F(DriverHost, RetryingModesSendThreeTimesThenGiveUp) {
    // `sends` counts over both chunks. With "seq=2,2" the first chunk takes three sends and the
    // second one, as a sequence that has run out answers with success. The "error:3" in the
    // messages is the number of failed tries and not the result, since it also appears for results
    // 2 and 137.
    struct Case { int mode; const char* control; int result; unsigned long sends; const char* message; };
    const Case cases[] = {
        {kOperReadRetry, "timeout", 2, 3, "*ZUL*ERROR timeout! mode:2 error:3\r\n"},
        {kOperWrite, "timeout", 2, 3, "*ZUL*ERROR timeout! mode:1 error:3\r\n"},
        {kOperReadRetry, "code=1", 3, 3, "*ZUL*ERROR timeout! mode:2 error:3\r\n"},
        {kOperWrite, "code=137", 137, 3, "*ZUL*ERROR timeout! mode:1 error:3\r\n"},
        {kOperReadRetry, "code=256", 3, 3, "*ZUL*ERROR timeout! mode:2 error:3\r\n"},
        {kOperRead, "timeout", 2, 2, ""},            // once per chunk, both chunks
        {kOperReadRetry, "seq=2,2", 1, 4, ""},       // third send of chunk 1 answers, chunk 2 at once
        {kOperWrite, "seq=0,3,3,3", 3, 4, "*ZUL*ERROR timeout! mode:1 error:3\r\n"},
    };
    z.settings.comInfo.maxWordPack = 2;
    z.settings.comInfo.comIntervals = 1;
    {
        Output quiet;
        // Creates the instance now, so its messages and its init command stay out of the output
        // and timing of the cases.
        PlcDrvInit(z);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.control) + " mode " + std::to_string(c.mode));
        sim.Control(c.control);
        // Both counters start at zero for each case, so failures do not add up across the table to
        // the runs that raise flag files.
        z.drv.GlobeTimeout = 0;
        z.drv.GlobeComError = 0;
        std::array<uint8_t, 8> buf{};  // two chunks of two words
        const unsigned long sends = sim.Counter("sends");
        Output out;
        EXPECT_EQ(PlcOper(z, Req({.regid = kSimWords, .widthCode = 0x22, .addr = 0, .width = 4, .portNo = 1}),
                          buf.data(), c.mode),
                  c.result);
        EXPECT_EQ(sim.Counter("sends") - sends, c.sends);
        const std::string text = out.Text();
        if (*c.message)
            EXPECT_NE(text.find(c.message), std::string::npos) << text;
        else
            EXPECT_EQ(text.find("*ZUL*ERROR"), std::string::npos) << text;
    }
}

TEST_F(DriverHost, AGoodLastChunkHidesAFailedFirstInModeZero) {
    z.settings.comInfo.maxWordPack = 2;
    // Both flag files exist and both counters are past their limits of 3 and 5, so the test can
    // see that success clears all four.
    WriteText(z.paths.TimeoutName, "");
    WriteText(z.paths.ComErrorName, "");
    z.drv.GlobeTimeout = 4;
    z.drv.GlobeComError = 6;
    // The first chunk fails and the second succeeds. Mode kOperRead sends each chunk once, goes on
    // after a failure and returns the last chunk's result.
    sim.Control("seq=3,0");
    std::array<uint8_t, 8> buf{};
    EXPECT_EQ(PlcOper(z, Req({.regid = kSimWords, .widthCode = 0x22, .addr = 0, .width = 4, .portNo = 1}), buf.data(),
                      kOperRead),
              1);
    EXPECT_EQ(z.drv.GlobeTimeout, 0);
    EXPECT_EQ(z.drv.GlobeComError, 0);
    EXPECT_FALSE(FileExists(z.paths.TimeoutName));
    EXPECT_FALSE(FileExists(z.paths.ComErrorName));
}

TEST_F(DriverHost, FlagFilesFollowRunsOfFailures) {
    std::array<uint8_t, 2> buf{};
    const RegRequest one = Req({.regid = kSimWords, .widthCode = 0x22, .addr = 0, .width = 1, .portNo = 1});
    // One element makes one chunk and therefore one send, so each call moves a counter by exactly
    // one.
    auto read = [&] { return PlcOper(z, one, buf.data(), kOperRead); };

    sim.Control("timeout");
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(read(), 2);
        EXPECT_EQ(z.drv.GlobeTimeout, i);
        // The file appears with the third time-out in a row and not earlier; the com-error file
        // below follows the same rule with five.
        EXPECT_EQ(FileExists(z.paths.TimeoutName), i == 3);
    }
    sim.Control("fail");
    for (int i = 1; i <= 5; ++i) {
        EXPECT_EQ(read(), 3);
        EXPECT_EQ(FileExists(z.paths.ComErrorName), i == 5);
    }
    EXPECT_EQ(z.drv.GlobeTimeout, 3) << "a failure does not reset the time-out run";
    sim.Control("");
    EXPECT_EQ(read(), 1);
    EXPECT_EQ(z.drv.GlobeTimeout, 0);
    EXPECT_EQ(z.drv.GlobeComError, 0);
    EXPECT_FALSE(FileExists(z.paths.TimeoutName));
    EXPECT_FALSE(FileExists(z.paths.ComErrorName));
}

TEST_F(DriverHost, LongRunsFoldTheCounterBackToTen) {
    std::array<uint8_t, 2> buf{};
    const RegRequest one = Req({.regid = kSimWords, .widthCode = 0x22, .addr = 0, .width = 1, .portNo = 1});
    sim.Control("fail");
    // Setting the counter directly stands for a long run. The next failure would make 1001 and is
    // folded to 10, which lies above both limits, so the counter stays bounded without meeting
    // them again.
    z.drv.GlobeComError = 1000;
    EXPECT_EQ(PlcOper(z, one, buf.data(), kOperRead), 3);
    EXPECT_EQ(z.drv.GlobeComError, 10);
    sim.Control("timeout");
    z.drv.GlobeTimeout = 1000;
    EXPECT_EQ(PlcOper(z, one, buf.data(), kOperRead), 2);
    EXPECT_EQ(z.drv.GlobeTimeout, 10);
    // Counting on from 10 never meets 3 or 5 again: no flag file.
    EXPECT_EQ(PlcOper(z, one, buf.data(), kOperRead), 2);
    EXPECT_FALSE(FileExists(z.paths.TimeoutName));
    EXPECT_FALSE(FileExists(z.paths.ComErrorName));
}

TEST_F(DriverHost, AFlagFileThatCannotBeCreatedIsReportedAndCountingGoesOn) {
    // The parent folder does not exist, so creating the file fails for every user, root included.
    z.paths.TimeoutName = tree.Path("missing-folder/timeout");
    std::array<uint8_t, 2> buf{};
    sim.Control("timeout");
    // One below the limit, so the single time-out that follows is the one that tries to create the
    // file.
    z.drv.GlobeTimeout = 2;
    Output out;
    EXPECT_EQ(PlcOper(z, Req({.regid = kSimWords, .widthCode = 0x22, .addr = 0, .width = 1, .portNo = 1}), buf.data(),
                      kOperRead),
              2);
    EXPECT_EQ(z.drv.GlobeTimeout, 3);
    EXPECT_NE(out.Text().find("set timeout errorfopen:: "), std::string::npos) << out.Text();
}

// The write pass stores what the device took through these reports: one per
// done chunk, right after it and before the next chunk is sent; none for a
// failed chunk, for the chunks after it, or for reads.
TEST_F(DriverHost, OnlyDoneChunksOfAWriteAreToldOf) {
    // Told of: a chunk's first word address and the commands sent by then.
    struct Told { uint32_t addr; unsigned long sendsSoFar; };
    // Chunks are two words, so a full write tells of addresses 10 and 12. In "seq=2,0,0" the first
    // send times out and its retry succeeds, which puts the first report after two sends and the
    // second after three.
    struct Case { const char* control; int mode; int result; std::vector<Told> told; };
    const Case cases[] = {
        {"", kOperWrite, 1, {{10, 1}, {12, 2}}},
        {"timeout", kOperWrite, 2, {}},
        {"seq=0,3,3,3", kOperWrite, 3, {{10, 1}}},       // the second chunk fails
        {"seq=2,0,0", kOperWrite, 1, {{10, 2}, {12, 3}}},  // the first chunk's retry is done
        {"", kOperRead, 1, {}},
        {"", kOperReadRetry, 1, {}},
    };
    z.settings.comInfo.maxWordPack = 2;
    z.settings.comInfo.comIntervals = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.control) + " mode " + std::to_string(c.mode));
        sim.Control(c.control);
        std::array<uint8_t, 8> values = {1, 2, 3, 4, 5, 6, 7, 8};  // words 10..13
        std::vector<WrittenChunk> written;
        const unsigned long before = sim.Counter("sends");
        Output out;
        // The counter is read inside the callback, at the time of the report. Had the host
        // collected its reports until the end, both would show the final count.
        EXPECT_EQ(PlcOper(z, Req({.regid = kSimWords, .widthCode = 0x22, .addr = 10, .width = 4, .portNo = 1}),
                          values.data(), c.mode, Recorder(written, [&] { return sim.Counter("sends") - before; })),
                  c.result);
        std::vector<WrittenChunk> expected;
        for (const Told& t : c.told) {
            // Turns a word address into a byte offset in the buffer: address 12 gives offset 4,
            // hence the bytes 5 to 8.
            const auto from = values.begin() + (t.addr - 10) * 2;
            expected.push_back({t.addr, 2, 4, {from, from + 4}, t.sendsSoFar});
        }
        EXPECT_EQ(written, expected);
    }
}

// The gui thread's reload runs while the main thread sends commands: the
// plug-in never sees two commands at once nor a half-made instance (run under
// ThreadSanitizer too, which would see the plug-in's unguarded memory race).
TEST_F(DriverHost, ReloadWhileCommandsRunNeverOverlaps) {
    constexpr int kReloads = 200;
    constexpr int kCommands = 400;
    sim.Control("");
    // Ten words are cut into chunks of 3, 3, 3 and 1, so one PlcOper call sends four commands and
    // a reload can fall between two of them.
    z.settings.comInfo.maxWordPack = 3;
    const unsigned long destroys = sim.Counter("destroys");
    std::array<uint8_t, 2> first{};
    ASSERT_EQ(
        PlcDrvRead(z, Req({.regid = kSimWords, .widthCode = 0x22, .addr = 0, .width = 1, .portNo = 1}), first.data()),
        1);  // an instance to destroy

    Output quiet;
    // This thread does nothing but reload; the failures are counted and checked on the main
    // thread, so the test itself adds no shared variable.
    std::thread gui([&] {
        for (int i = 0; i < kReloads; ++i) ReloadComInfo(z, 0xC0A80000u + uint32_t(i));
    });
    int failures = 0;
    for (int i = 0; i < kCommands; ++i) {
        std::array<uint8_t, 20> buf{};
        failures += PlcOper(z, Req({.regid = kSimWords, .widthCode = 0x22, .addr = 0, .width = 10, .portNo = 1}),
                            buf.data(), kOperRead) != 1;
        failures += PlcDrvWrite(z, Req({.regid = kSimWords, .widthCode = 0x22, .addr = 20, .width = 10, .portNo = 1}),
                                buf.data()) != 1;
        failures += PlcDrvLoop(z) != 0;
    }
    // The counters and the final address may be read only once the reloads have ended, so the join
    // has to come first.
    gui.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(sim.Counter("overlaps"), 0u);
    // Holds exactly because an instance existed before the first reload and each reload leaves a
    // new one for the next to destroy.
    EXPECT_EQ(sim.Counter("destroys"), destroys + kReloads);
    // The loop's last index is 199, so the instance left at the end must carry the address from
    // the 200th reload.
    EXPECT_EQ(sim.Counter("addr"), 0xC0A80000u + kReloads - 1);
}

}  // namespace
}  // namespace zul
