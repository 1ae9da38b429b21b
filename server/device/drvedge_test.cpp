// The driver interface's later versions against real plug-ins loaded with
// dlopen: the simulated PLC (built as it always was, a version-1 driver), a
// current C driver and one built for a version this zul does not know.
#include "drvedge.h"

#include "drvtest.h"
#include "loglimit.h"

#include <zul/drvsettings.h>
#include <zul/portfiles.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zul {
namespace {

using namespace drvtest;

// One port whose driver is loaded from the build's plug-ins.
struct EdgePort {
    // Installs `library` as serial port 1's driver with the named settings
    // `settings` (segment 0) beside the project, and loads it.
    void Load(const char* library, const std::vector<DriverSetting>& settings = {}) {
        z.paths.projectPath = tree.Path("vavov.bin");
        WriteText(DriverSettingsPath(z.paths.projectPath), FormatDriverSettings(settings));
        tree.InstallLibrary(PlcDrvFileName(z.paths.PlcDrvDir, z.settings.comInfo) + ".so", library);
        const int folders = OpenTrustedFolders(z.folders, z.paths.DataDir, z.paths.volatileDir, z.paths.RcpDataDir);
        EXPECT_EQ(folders, 0);
        PlcDrvSet(z);
    }

    int Read(uint16_t regid, uint16_t count, uint8_t* buf) {
        return PlcDrvRead(z, Req({.regid = regid, .widthCode = 0x12, .addr = 10, .width = count, .portNo = 1}), buf);
    }

    PortTree tree;
    Zul& z = tree.z();
};

class Edge : public ::testing::Test {
protected:
    void Load(const char* library, const std::vector<DriverSetting>& settings = {}) { port.Load(library, settings); }
    int Read(uint16_t regid, uint16_t count, uint8_t* buf) { return port.Read(regid, count, buf); }

    EdgePort port;
    PortTree& tree = port.tree;
    Zul& z = port.z;
};

TEST_F(Edge, TodaysSimulatedPlcLoadsAsAVersionOneDriverAndWorks) {
    Output out;
    Load("libsimplc.so");
    ASSERT_NE(z.drv._cmd, nullptr);
    EXPECT_EQ(z.drv.version, 1u);
    EXPECT_EQ(z.drv.caps.flags, 0u);   // never asked: "Caps" is no command of version 1
    EXPECT_TRUE(z.drv.name.empty());
    const uint8_t values[4] = {1, 2, 3, 4};
    uint8_t back[4] = {};
    EXPECT_EQ(PlcDrvWrite(z, Req({.regid = 2, .widthCode = 0x12, .addr = 10, .width = 2, .portNo = 1}),
                          const_cast<uint8_t*>(values)),
              kResDone);
    EXPECT_EQ(Read(2, 2, back), kResDone);
    EXPECT_EQ(std::memcmp(values, back, 4), 0);
    EXPECT_EQ(out.Text().find("refused"), std::string::npos) << out.Text();
    // It names no description: a name left by an earlier driver goes.
    WriteText(z.paths.DataDir + kDriverNameFile, "modbus\n");
    PublishDriverName(z);
    EXPECT_FALSE(std::filesystem::exists(z.paths.DataDir + kDriverNameFile));
}

TEST_F(Edge, ADriverBuiltForANewerVersionIsRefusedWithAClearMessage) {
    Output out;
    Load("libedgedrv_future.so");
    EXPECT_EQ(z.drv._cmd, nullptr);
    EXPECT_EQ(z.drv.dllHandle, nullptr);
    const std::string want = "refused: built for driver interface version " + std::to_string(PLCDRV_VERSION + 1) +
                             ", this zul knows versions 1 to " + std::to_string(PLCDRV_VERSION) + "\r\n";
    EXPECT_NE(out.Text().find(want), std::string::npos) << out.Text();
    uint8_t buf[2] = {7, 7};
    EXPECT_EQ(Read(2, 1, buf), kResNoDriver);   // runs without a device: nothing is read
    EXPECT_EQ(buf[0], 7);
    EXPECT_EQ(z.drv.noDriverReason.rfind(z.paths.PlcDrvDir, 0), 0u) << z.drv.noDriverReason;
    EXPECT_NE(z.drv.noDriverReason.find(" refused: built for driver interface version "), std::string::npos)
        << z.drv.noDriverReason;
}

TEST_F(Edge, ACurrentDriverGetsTheContextWithTheSegmentsNamedSettings) {
    Output out;
    Load("libedgedrv.so", {{0, "maxRead", "64"}, {0, "name", "edge-1"}, {1, "result", "3"}});
    ASSERT_NE(z.drv._cmd, nullptr);
    EXPECT_EQ(z.drv.version, PLCDRV_VERSION);
    EXPECT_EQ(z.drv.name, "edge-1");
    uint8_t buf[4] = {};
    EXPECT_EQ(Read(2, 2, buf), kResDone);   // segment 1's "result" is not this port's
    EXPECT_EQ(buf[0], 10);
    EXPECT_EQ(buf[3], 13);
    EXPECT_EQ(ReadText(z.paths.DataDir + "edgedrv"), "commands=1 largest=4 settings=2 host=" +
                                                         std::to_string(PLCDRV_VERSION) + "\n");
    const std::string text = out.Text();
    EXPECT_NE(text.find("*ZUL*drv info: edgedrv: init with 2 settings\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("*ZUL*drv warning: edgedrv: read of 4 bytes\r\n"), std::string::npos) << text;

    // Clients find the driver's description by the name it gave.
    PublishDriverName(z);
    EXPECT_EQ(ReadText(z.paths.DataDir + kDriverNameFile), "edge-1\n");
}

TEST_F(Edge, ResultsOutsideTheDriversRangeAreFoldedToADeviceFailure) {
    struct Case { const char* result; int want; };
    const Case cases[] = {{"0", 1},     {"1", 3},     {"2", 2},     {"3", 3},   {"0x80", 0x80}, {"0x82", 0x82},
                          {"0xff", 0xff}, {"4", 3},   {"0x10", 3},  {"0x7f", 3}, {"256", 3},    {"0x182", 3},
                          {"-1", 3},    {"-126", 3}, {"0x7fffffff", 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        EdgePort fresh;   // each driver result is a setting of its own project
        Output quiet;
        fresh.Load("libedgedrv.so", {{0, "result", c.result}});
        uint8_t buf[2] = {};
        EXPECT_EQ(fresh.Read(2, 1, buf), c.want);
        EXPECT_EQ(PlcOper(fresh.z, Req({.regid = 2, .widthCode = 0x12, .addr = 0, .width = 1, .portNo = 1}), buf,
                          kOperRead),
                  c.want);
    }
}

TEST(FoldDriverResult, IsLoggedOnce) {
    Output out;
    for (int32_t r : {256, 0x10, -5, 256}) EXPECT_EQ(FoldDriverResult(r), kResDevFail);
    EXPECT_EQ(FoldDriverResult(0x85), 0x85);
    const std::string text = out.Text();
    // Reported once per process: an earlier test may have used it up.
    const auto first = text.find("outside the driver's range");
    EXPECT_TRUE(first == std::string::npos || text.find("outside the driver's range", first + 1) == std::string::npos)
        << text;
}

TEST_F(Edge, DeviceRequestsKeepToTheDriversByteLimits) {
    // Area 7: 4 bytes a read, 2 a write; other areas: maxRead 6 bytes.
    Output quiet;
    Load("libedgedrv.so", {{0, "maxRead", "6"}});
    struct Case { uint16_t regid; int mode; uint16_t pack; uint16_t count; int largest; };
    const Case cases[] = {
        {2, kOperRead, 100, 10, 6},  // 10 words of 2 bytes: 3 + 3 + 3 + 1
        {2, kOperRead, 2, 10, 4},    // the port's own pack is smaller
        {7, kOperRead, 100, 10, 4},  // the area's own limit
        {7, kOperWrite, 100, 10, 2},
        {2, kOperWrite, 100, 10, 20},  // no write limit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.regid) + " mode " + std::to_string(c.mode) + " pack " + std::to_string(c.pack));
        EdgePort fresh;
        fresh.Load("libedgedrv.so", {{0, "maxRead", "6"}});
        fresh.z.settings.comInfo.maxWordPack = c.pack;
        std::vector<uint8_t> buf(40);
        EXPECT_EQ(PlcOper(fresh.z, Req({.regid = c.regid, .widthCode = 0x12, .addr = 0, .width = c.count, .portNo = 1}),
                          buf.data(), c.mode),
                  kResDone);
        const std::string counters = ReadText(fresh.z.paths.DataDir + "edgedrv");
        EXPECT_NE(counters.find(" largest=" + std::to_string(c.largest) + " "), std::string::npos) << counters;
        for (int i = 0; c.mode == kOperRead && i < 20; ++i) EXPECT_EQ(buf[std::size_t(i)], uint8_t(i)) << i;
    }
}

TEST_F(Edge, ASlavePortNeedsADriverThatOffersSlaveMode) {
    struct Case { const char* library; std::vector<DriverSetting> settings; bool loaded; };
    const Case cases[] = {
        {"libedgedrv.so", {}, false},
        {"libedgedrv.so", {{0, "slave", "1"}}, true},
        {"libsimplc.so", {}, true},   // version 1 declares nothing: zul trusts the folder it came from
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.library);
        EdgePort fresh;
        fresh.z.settings.comInfo.masterSlaveMode = 1;
        Output out;
        fresh.Load(c.library, c.settings);
        EXPECT_EQ(fresh.z.drv._cmd != nullptr, c.loaded);
        EXPECT_EQ(out.Text().find("refused: no slave mode\r\n") != std::string::npos, !c.loaded) << out.Text();
    }
}

TEST_F(Edge, TheSlaveLoopWaitsOnTheDriversDescriptor) {
    Output quiet;
    z.settings.comInfo.masterSlaveMode = 1;
    Load("libedgedrv.so", {{0, "slave", "1"}, {0, "pollfd", "1"}});
    EXPECT_EQ(PlcDrvLoop(z), 0);
    // The driver's pipe is readable: the wait ends at once (a minute would
    // show as a hung test).
    EXPECT_TRUE(PlcDrvWaitLoop(z, 60000));

    EdgePort plain;
    plain.z.settings.comInfo.masterSlaveMode = 1;
    plain.Load("libedgedrv.so", {{0, "slave", "1"}});
    EXPECT_EQ(PlcDrvLoop(plain.z), 0);
    EXPECT_FALSE(PlcDrvWaitLoop(plain.z, 60000));   // no descriptor: the caller sleeps
}

TEST_F(Edge, TheContextsLogGoesThroughTheRateLimitAndDropsDebugLines) {
    Load("libedgedrv.so");
    const PlcDrvHost* h = HostContext(z);
    ASSERT_EQ(h->size, sizeof(PlcDrvHost));
    Output out;
    EnableLogLimit(true);
    for (int i = 0; i < 3 * int(kLogLinesPerWindow); ++i) h->log(h->host, PLCDRV_LOG_ERROR, "line %d\n", i);
    h->log(h->host, PLCDRV_LOG_DEBUG, "a debug line");
    EnableLogLimit(false);
    const std::string text = out.Text();
    std::size_t lines = 0;
    for (auto at = text.find("*ZUL*drv error: line "); at != std::string::npos;
         at = text.find("*ZUL*drv error: line ", at + 1))
        ++lines;
    EXPECT_EQ(lines, kLogLinesPerWindow) << text;
    EXPECT_NE(text.find("*ZUL*drv error: line 0\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("a debug line"), std::string::npos) << text;
}

TEST_F(Edge, TheContextsFilesStayInThePortFolderAndNeverFollowALink) {
    Load("libedgedrv.so");
    const PlcDrvHost* h = HostContext(z);
    EXPECT_EQ(h->portDirFd, z.folders.port);
    EXPECT_EQ(std::string(h->portDir), z.paths.DataDir);

    // Names a driver may not use.
    for (const char* name : {"", "../x", "a/b", ".hidden", "org", "data", "index", "guififo", "timeout", "comerror",
                             "driver", "logons", "logons.tmp", "slaveno", "rtData3", "im1_2_22_0", "12", "-x"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(h->openFile(h->host, name, PLCDRV_OPEN_CREATE), -EINVAL);
        EXPECT_EQ(h->replaceFile(h->host, name, "x", 1), -EINVAL);
    }

    // A symlink planted at a driver's file name leads nowhere.
    const std::string outside = tree.Path("outside");
    WriteText(outside, "precious\n");
    const std::string planted = z.paths.DataDir + "counters";
    ASSERT_EQ(::symlink(outside.c_str(), planted.c_str()), 0);
    EXPECT_EQ(h->openFile(h->host, "counters", PLCDRV_OPEN_READ), -ELOOP);
    EXPECT_EQ(h->openFile(h->host, "counters", PLCDRV_OPEN_WRITE), -ELOOP);
    EXPECT_EQ(h->replaceFile(h->host, "counters", "new\n", 4), 0);
    EXPECT_EQ(ReadText(outside), "precious\n");
    EXPECT_EQ(ReadText(planted), "new\n");   // a file of its own now
    ASSERT_EQ(::symlink(outside.c_str(), (z.paths.DataDir + "state").c_str()), 0);
    {
        Output quiet;   // the planted entry is removed with a message
        const int fd = h->openFile(h->host, "state", PLCDRV_OPEN_CREATE);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::write(fd, "mine", 4), 4);
        ::close(fd);
    }
    EXPECT_EQ(ReadText(outside), "precious\n");
    EXPECT_EQ(ReadText(z.paths.DataDir + "state"), "mine");
    const int fd = h->openFile(h->host, "state", PLCDRV_OPEN_READ);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(h->openFile(h->host, "missing", PLCDRV_OPEN_READ), -ENOENT);
}

}  // namespace
}  // namespace zul
