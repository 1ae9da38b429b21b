#include "zul.h"

#include "arch.h"
#include "fileinit.h"
#include "priority.h"
#include "startup_testutil.h"
#include "wakeup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>

namespace zul {
namespace {

using testing::Exists;
using testing::FixedClock;
using testing::Port;
using testing::Program;
using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;
using testing::WriteImage;

// Services that count their calls and record the loop's pauses.
struct CountingServices {
    std::map<std::string, std::atomic<int>> calls;
    std::vector<int32_t> sleeps;
    int32_t fastIdleMs = 0;
    Services services;

    CountingServices() {
        for (const char* name : {"initPriorities", "rt", "fast", "org", "gui", "lnk", "watchdog", "slave"}) calls[name] = 0;
        auto count = [this](const char* name) { return [this, name](Zul&) { ++calls[name]; }; };
        services.initPriorities = count("initPriorities");
        services.rtPass = count("rt");
        // Reports, as the fast pass does, how long until a member is due.
        services.fastPass = [this](Zul& z) {
            ++calls["fast"];
            z.loop.fastPassIdleMs = fastIdleMs;
        };
        services.orgPass = count("org");
        services.guiThread = count("gui");
        services.lnkThread = count("lnk");
        services.watchdogThread = count("watchdog");
        services.slaveLoop = [this](Zul&) { return ++calls["slave"], 0; };
        services.sleep = [this](int32_t ms) { sleeps.push_back(ms); };
    }
    int operator[](const char* name) { return calls[name]; }
};

// ---- cycle rules ------------------------------------------------------------------------------

class CycleTest : public ::testing::Test {
protected:
    CycleTest() {
        z.paths.root = root.path;  // the 20-cycle checks find no files here
        z.loop.orgNodeCount = 5;
    }
    // The cycles among first..last on which `pass` ran.
    std::vector<uint32_t> CyclesOf(const char* pass, uint32_t first, uint32_t last) {
        std::vector<uint32_t> ran;
        for (uint32_t i = first; i <= last; ++i) {
            const int before = s[pass];
            EXPECT_EQ(RunCycle(z, i, s.services), i + 1);
            if (s[pass] != before) ran.push_back(i);
        }
        return ran;
    }
    void SetFastEntries(uint16_t n) { z.lists.OrgFastListHead.count = n; }

    TempDir root;
    Zul z;
    CountingServices s;
};

TEST_F(CycleTest, RealTimePassRunsEveryThirdCycle) {
    EXPECT_EQ(CyclesOf("rt", 0, 9), (std::vector<uint32_t>{0, 3, 6, 9}));
}

TEST_F(CycleTest, AWokenCycleRunsTheRealTimePassOnce) {
    WakeMainLoop(z);
    EXPECT_EQ(CyclesOf("rt", 1, 5), (std::vector<uint32_t>{1, 3}));
    EXPECT_FALSE(TakeWakeUp(z));
}

TEST_F(CycleTest, FastPassRunsWhileTheFastListHoldsEntries) {
    EXPECT_TRUE(CyclesOf("fast", 0, 3).empty());
    SetFastEntries(1);
    EXPECT_EQ(CyclesOf("fast", 4, 6), (std::vector<uint32_t>{4, 5, 6}));
}

TEST_F(CycleTest, OrganisationPassYieldsAsMoreRegistersAreLoggedOn) {
    struct Case { int32_t logOn; std::vector<uint32_t> cycles; };
    const Case cases[] = {
        {0, {0, 1, 2, 3, 4, 5, 6}},
        {4, {0, 1, 2, 3, 4, 5, 6}},
        {5, {0, 2, 4, 6}},
        {9, {0, 2, 4, 6}},
        {10, {0, 3, 6}},
        {-4, {0, 1, 2, 3, 4, 5, 6}},
        // More log-offs than log-ons count as none (no division by zero).
        {-5, {0, 1, 2, 3, 4, 5, 6}},
        {-100, {0, 1, 2, 3, 4, 5, 6}},
    };
    for (const auto& c : cases) {
        z.loop.LogOnAmount = c.logOn;
        EXPECT_EQ(CyclesOf("org", 0, 6), c.cycles) << "LogOnAmount " << c.logOn;
    }
    EXPECT_EQ(OrgPassSpacing(INT32_MAX), uint32_t(INT32_MAX / 5 + 1));
}

TEST_F(CycleTest, IdleCycleSleeps50msThenComIntervals) {
    struct Case {
        uint32_t nodes; uint16_t restart; uint16_t fast; int32_t interval; std::vector<int32_t> sleeps;
        int32_t fastIdle = 0;   // what the fast pass reports: ms until a member is due
    };
    const Case cases[] = {
        {5, 0, 0, 0, {}},                // organisation work
        {5, 0, 0, 20, {20}},
        {0, 0, 0, 0, {kIdleSleepMs}},   // no nodes, no fast entries
        {0, 0, 0, 7, {kIdleSleepMs, 7}},
        {5, 1, 0, 0, {kIdleSleepMs}},   // organisation sweep restarted: pass stops
        {0, 0, 2, 0, {}},                // fast work
        {5, 1, 2, 255, {255}},
        // Fast members, none due yet: a pause until the first is, at most the idle pause.
        {0, 0, 2, 0, {8}, 8},
        {0, 0, 2, 0, {kIdleSleepMs}, 2000},
        {0, 0, 2, 0, {kIdleSleepMs}, kNeverDue},
        {5, 1, 2, 7, {3, 7}, 3},
        {5, 0, 2, 0, {}, 8},             // the organisation sweep has work: no pause
    };
    for (const auto& c : cases) {
        z.loop.orgNodeCount = c.nodes;
        z.loop.LoopReStart = c.restart;
        z.loop.comIntervals = c.interval;
        s.fastIdleMs = c.fastIdle;
        SetFastEntries(c.fast);
        s.sleeps.clear();
        const int orgBefore = s["org"];
        RunCycle(z, 1, s.services);
        EXPECT_EQ(s.sleeps, c.sleeps) << c.nodes << "/" << c.restart << "/" << c.fast << "/" << c.interval;
        EXPECT_EQ(s["org"] - orgBefore, c.nodes && !c.restart ? 1 : 0);
    }
}

TEST_F(CycleTest, GatewayBoxSizesTheRealTimePassByItsGuiEntries) {
    struct Case { uint16_t isHmi; uint16_t entries; uint32_t cycle; int32_t maxRt; };
    const Case cases[] = {
        {0, 21, 0, 4}, {0, 20, 0, 3}, {0, 100, 3, 20}, {0, 0, 6, 3},
        {0, 100, 1, 7},  // only on real-time cycles
        {1, 100, 0, 7},  // never on a panel
    };
    for (const auto& c : cases) {
        z.loop.isHmi = c.isHmi;
        z.loop.MaxRtList = 7;
        z.lists.GuiListHead.count = c.entries;
        RunCycle(z, c.cycle, s.services);
        EXPECT_EQ(z.loop.MaxRtList, c.maxRt) << c.isHmi << "/" << c.entries << "/" << c.cycle;
    }
}

TEST_F(CycleTest, SettingsAreCheckedEveryTwentiethCycle) {
    z.settings.comInfo = Port(0, 2);
    z.settings.segIndex = 2;
    std::vector<uint8_t> flags(40, 0);
    std::vector<uint8_t> srw(700, 0);
    srw[SrwStationPos(2)] = 0x08;
    WriteBytes(root.Make("disk/hmi/rcp/srw.dat"), srw.data(), srw.size());
    const std::string flagFile = root.Make("tmp/srb0.dat");
    struct Case { uint32_t cycle; bool checked; };
    const Case cases[] = {{18, false}, {19, true}, {20, false}, {38, false}, {39, true}, {0xFFFFFFFFu, true}};
    for (const auto& c : cases) {
        flags[ChangeFlagPos(2)] = 1;
        WriteBytes(flagFile, flags.data(), flags.size());
        z.settings.StationDisable.fill(0);
        ::testing::internal::CaptureStdout();
        RunCycle(z, c.cycle, s.services);
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(ReadBytes(flagFile)[ChangeFlagPos(2)], c.checked ? 0 : 1) << c.cycle;
        EXPECT_EQ(StationDisabled(z, 3), c.checked) << c.cycle;
    }
}

TEST_F(CycleTest, SlaveModeHandsEveryCycleToTheDriverLoop) {
    z.settings.comInfo.masterSlaveMode = 1;
    z.loop.comIntervals = 3;
    SetFastEntries(4);
    z.paths.SlaveNoName = root.path + "/slaveno";
    const uint16_t no = 42;
    WriteBytes(z.paths.SlaveNoName, &no, sizeof no);
    for (uint32_t i = 0; i < 6; ++i) RunCycle(z, i, s.services);
    EXPECT_EQ(s["slave"], 6);
    EXPECT_EQ(s["rt"] + s["fast"] + s["org"], 0);
    EXPECT_EQ(s.sleeps, std::vector<int32_t>(6, 3)) << "no idle sleep in slave mode";
    EXPECT_EQ(z.settings.comInfo.slaveNo, 42);
    EXPECT_FALSE(Exists(z.paths.SlaveNoName));
}

// ---- start-up ---------------------------------------------------------------------------------

class StartUpTest : public ::testing::Test, protected testing::PanelRoot {
protected:
    StartUpTest() {
        desc.segments = {Port(0, 2)};
        desc.segments[0].comIntervals = 25;
        RegRequest r = testing::Req({.plcno = 1, .regid = 4, .widthCode = 0x02, .addr = 100, .width = 2});
        r.portNo = 2;
        desc.registers = {r};
    }
    ~StartUpTest() override { JoinThreads(); }
    void JoinThreads() {
        for (auto& t : threads) t.join();
        threads.clear();
    }
    StartOutcome Start(std::vector<std::string> args) {
        std::vector<const char*> argv;
        for (const auto& a : args) argv.push_back(a.c_str());
        ::testing::internal::CaptureStdout();
        StartOutcome out = StartUp(z, int(argv.size()), argv.data(), s.services, threads);
        output = ::testing::internal::GetCapturedStdout();
        return out;
    }
    std::vector<std::string> Args(const std::string& seg = "0") { return {"zul", project, seg, "/drv", V, W}; }

    CountingServices s;
    ServiceThreads threads;
    std::string output;
    ProjectDesc desc;
};

TEST_F(StartUpTest, WrongArgumentCountTouchesNothing) {
    auto four = Args(), six = Args();
    four.pop_back();
    six.push_back("x");
    for (const auto& args : {four, six, std::vector<std::string>{"zul"}}) {
        const StartOutcome out = Start(args);
        EXPECT_FALSE(out.run);
        EXPECT_EQ(out.exitStatus, 255);
        EXPECT_EQ(output, "zul command line error!");
    }
    EXPECT_TRUE(std::filesystem::is_empty(V));
    EXPECT_EQ(s["initPriorities"] + s["gui"] + s["watchdog"], 0);
}

TEST_F(StartUpTest, SegmentIndexIsCutTo16BitsAndSetsTheWatchdogAddress) {
    desc.segments.assign(4465, Port(2, 1));
    desc.segments[4464] = Port(0, 2);
    WriteImage(project, BuildProjectImage(desc));
    struct Case { const char* arg; uint16_t seg; int32_t watchdog; };
    const Case cases[] = {{"70000", 4464, 9958}, {"0", 0, 1030}, {"4464", 4464, 9958}};
    for (const auto& c : cases) {
        ASSERT_TRUE(Start(Args(c.arg)).run) << output;
        EXPECT_EQ(z.settings.segIndex, c.seg);
        EXPECT_EQ(z.loop.GlobeWatchDogAddr, c.watchdog);
        EXPECT_EQ(output.rfind("input arg=6:" + project + " " + std::to_string(c.seg) + " /drv " + V + "\n", 0), 0u)
            << output;
        EXPECT_NE(output.find("*ZUL*---------------->GlobeWatchDogAddr=" + std::to_string(c.watchdog) + "\r\n"),
                  std::string::npos);
    }
}

TEST_F(StartUpTest, MasterModeStartsTheLoopStateAndAllThreads) {
    WriteImage(project, BuildProjectImage(desc));
    clock.now = {777, 5};
    const StartOutcome out = Start(Args());
    ASSERT_TRUE(out.run) << output;
    JoinThreads();
    EXPECT_EQ(s["initPriorities"], 1);
    EXPECT_EQ(s["gui"], 1);
    EXPECT_EQ(s["lnk"], 1);
    EXPECT_EQ(s["watchdog"], 1);
    EXPECT_EQ(z.loop.comIntervals, 25);
    EXPECT_EQ(z.loop.DivRt, 3);
    EXPECT_EQ(z.loop.MaxRtList, 3);
    EXPECT_EQ(z.loop.orgNodeCount, 1u);
    EXPECT_EQ(z.loop.CurrentNode, 12u);
    EXPECT_EQ(z.loop.isHmi, 1);
    EXPECT_EQ(z.loop.ZulStartTime.sec, 777);
    EXPECT_EQ(z.paths.PlcDrvDir, "/drv");
    EXPECT_EQ(z.paths.RcpDataDir, W);
    EXPECT_NE(output.find("*ZUL*comIntervals=25\r\n*ZUL*masterSlaveMode=0\r\n"), std::string::npos) << output;
    // The SRW register file was missing: 10000 zero words.
    EXPECT_NE(output.find("*ZUL*" + V + "/srw0.dat not find,build one \r\n"), std::string::npos);
    EXPECT_EQ(ReadBytes(V + "/srw0.dat"), std::vector<uint8_t>(20000, 0));
}

TEST_F(StartUpTest, SlaveModeStartsOnlyTheWatchdog) {
    desc.segments[0].masterSlaveMode = 1;
    WriteImage(project, BuildProjectImage(desc));
    WriteBytes(V + "/srw0.dat", "keep", 4);
    root.Dir("home/kelpa");
    ASSERT_TRUE(Start(Args()).run) << output;
    JoinThreads();
    EXPECT_EQ(s["gui"] + s["lnk"], 0);
    EXPECT_EQ(s["watchdog"], 1);
    EXPECT_EQ(z.loop.isHmi, 0) << "/home/kelpa exists";
    EXPECT_EQ(ReadBytes(V + "/srw0.dat").size(), 4u) << "an existing SRW file is kept";
}

TEST_F(StartUpTest, NoSettingsEndsWithStatusZero) {
    WriteImage(project, BuildProjectImage(desc));
    const StartOutcome out = Start(Args("1"));
    EXPECT_FALSE(out.run);
    EXPECT_EQ(out.exitStatus, 0);
    EXPECT_NE(output.find("Port not find,ComPorts=1,ComSegIndex=1\nGet cominfo failed. Need relanch. exit..."),
              std::string::npos) << output;
    EXPECT_TRUE(std::filesystem::is_empty(V));
}

TEST_F(StartUpTest, ArgumentsThatDoNotFitTheirBuffersEndWithStatusOne) {
    WriteImage(project, BuildProjectImage(desc));
    struct Case { std::size_t arg, length; };
    const Case cases[] = {{1, 256}, {3, 64}, {4, 256}, {5, 64}};
    for (const auto& c : cases) {
        auto args = Args();
        args[c.arg] = "/" + std::string(c.length - 1, 'a');
        const StartOutcome out = Start(args);
        EXPECT_FALSE(out.run);
        EXPECT_EQ(out.exitStatus, 1);
        EXPECT_EQ(output, "zul: argument " + std::to_string(c.arg) + " too long (" + std::to_string(c.length) +
                              " bytes, at most " + std::to_string(c.length - 1) + "): " + args[c.arg] + "\n");
    }
    EXPECT_TRUE(std::filesystem::is_empty(V));
}

TEST_F(StartUpTest, UnusableDataFolderStartsWithoutTheOrganisationList) {
    WriteImage(project, BuildProjectImage(desc));
    auto args = Args();
    args[4] = root.path + "/missing";
    ASSERT_TRUE(Start(args).run) << output;
    EXPECT_EQ(z.loop.orgNodeCount, 0u);
    EXPECT_EQ(z.loop.CurrentNode, 0u);
    const std::string org = root.path + "/missing/com_2/org";
    EXPECT_NE(output.find("*ZUL*ORG file " + org + " not readable, running without the organisation list\r\n"),
              std::string::npos) << output;
    EXPECT_NE(output.find("*ZUL*RW creat file " + root.path + "/missing/srw0.dat error\n\r\nfopen:: "),
              std::string::npos) << output;
    JoinThreads();
    EXPECT_EQ(s["watchdog"], 1) << "start-up went on";
}

TEST_F(StartUpTest, OrgFileWithoutAWholeHeaderIsRepairedAndFilledFromTheProject) {
    WriteImage(project, BuildProjectImage(desc));
    root.Dir("v/com_2");
    WriteBytes(V + "/com_2/org", "\x05\0\0\0\x0c", 5);
    WriteBytes(V + "/com_2/data", "", 0);
    ASSERT_TRUE(Start(Args()).run) << output;
    EXPECT_NE(output.find("had no whole header, an empty list is written\r\n"), std::string::npos) << output;
    EXPECT_NE(output.find("project registers were missing from the list and are entered"), std::string::npos);
    EXPECT_GT(z.loop.orgNodeCount, 0u);
}

// ---- the real programs ------------------------------------------------------------------------

const std::string kZul = std::string(ZUL_BIN_DIR) + "/zul";
const std::string kZulproj = std::string(ZUL_BIN_DIR) + "/zulproj";

class ZulProgramTest : public ::testing::Test {
protected:
    ZulProgramTest() {
        V = root.Dir("v");
        W = root.Dir("w");
        project = root.path + "/vavov.bin";
        const std::string desc = root.path + "/project.toml";
        const char* text = R"(
sysByteOder = 1
[[port]]
linkType = "com"
portNo = 2
baudRate = 9600
dataBits = 8
stopBits = 1
maxWordPack = 64
maxBitPack = 256
comIntervals = 20
[[register]]
portNo = 2
plcno = 1
widthCode = 0x02
regid = 4
width = 2
addr = 100
[[register]]
portNo = 2
plcno = 1
widthCode = 0x02
regid = 4
width = 1
addr = 10
)";
        WriteBytes(desc, text, std::strlen(text));
        Program build({kZulproj, "build", desc, project});
        EXPECT_EQ(build.Wait(), 0) << build.output;
    }
    std::vector<std::string> Args(const std::string& seg = "0") {
        return {kZul, project, seg, root.path + "/drv", V, W};
    }
    std::vector<std::string> Env() { return {"ZUL_ROOT=" + root.path}; }

    TempDir root;
    std::string V, W, project;
};

TEST_F(ZulProgramTest, WrongArgumentCountExits255BeforeTouchingAnything) {
    for (std::size_t count : {4u, 6u}) {
        auto args = Args();
        args.resize(count + 1);
        if (count == 6) args.back() = "extra";
        Program zul(args, Env());
        EXPECT_EQ(zul.Wait(), 255);
        EXPECT_EQ(zul.output, "zul command line error!");
    }
    EXPECT_TRUE(std::filesystem::is_empty(V));
}

TEST_F(ZulProgramTest, SegmentIndexEqualToComPortsExitsZero) {
    Program zul(Args("1"), Env());
    EXPECT_EQ(zul.Wait(), 0);
    EXPECT_NE(zul.output.find("Port not find,ComPorts=1,ComSegIndex=1\nGet cominfo failed. Need relanch. exit..."),
              std::string::npos) << zul.output;
    EXPECT_TRUE(std::filesystem::is_empty(V));
}

TEST_F(ZulProgramTest, GatewayPortIndexPastItsCountExitsZero) {
    const uint16_t index[] = {1, 0, 2};
    WriteBytes(root.Make("home/kelpa/PortIndex"), index, sizeof index);
    Program zul(Args("1"), Env());
    EXPECT_EQ(zul.Wait(), 0);
    EXPECT_NE(zul.output.find("Port not find,KelpaPorts=1,ComSegIndex=1\nGet cominfo failed. Need relanch. exit..."),
              std::string::npos) << zul.output;
}

TEST_F(ZulProgramTest, DamagedProjectFileExitsThroughTheSettingsFailure) {
    auto image = ReadBytes(project);
    const uint32_t past = uint32_t(image.size());
    std::memcpy(image.data() + kDirPointerPos, &past, 4);
    WriteImage(project, image);
    Program zul(Args(), Env());
    EXPECT_EQ(zul.Wait(), 0);
    EXPECT_NE(zul.output.find("Get cominfo failed. Need relanch. exit..."), std::string::npos) << zul.output;
    EXPECT_TRUE(std::filesystem::is_empty(V));
}

TEST_F(ZulProgramTest, FileNameThatDoesNotFitExitsOneBeforeWriting) {
    const std::string deep = root.Dir(std::string(60 - root.path.size(), 'd'));
    auto args = Args();
    args[4] = deep;
    Program zul(args, Env());
    EXPECT_EQ(zul.Wait(), 1);
    EXPECT_NE(zul.output.find("*ZUL*file name too long ("), std::string::npos) << zul.output;
    EXPECT_TRUE(std::filesystem::is_empty(deep));
}

TEST_F(ZulProgramTest, StartsUpAndRunsItsLoop) {
    Program zul(Args("70000"), Env());
    // Segment 4464 does not exist in this project: it ends at once.
    EXPECT_EQ(zul.Wait(), 0);
    EXPECT_NE(zul.output.find("input arg=6:" + project + " 4464 "), std::string::npos) << zul.output;

    Program running(Args(), Env());
    ASSERT_TRUE(running.ReadUntil("*ZUL*---------------->GlobeWatchDogAddr=1030\r\n")) << running.output;
    const std::string data = V + "/com_2/";
    struct stat st;
    for (const std::string& fifo : {data + "guififo", data + "lnkfifo"}) {
        ASSERT_EQ(::stat(fifo.c_str(), &st), 0) << fifo;
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }
    EXPECT_EQ(ReadBytes(V + "/srw0.dat"), std::vector<uint8_t>(20000, 0));
    EXPECT_EQ(testing::RecordAt<OrgHeader>(ReadBytes(data + "org"), 0).nodeCount, 2u);
    EXPECT_NE(running.output.find("*ZUL*RegAmount=2\n\r\n"), std::string::npos);
    EXPECT_NE(running.output.find("*ZUL*comIntervals=20\r\n"), std::string::npos);
    running.Stop();
}

TEST_F(ZulProgramTest, DownloadedSetIsCopiedOnAPanel) {
    // A first run leaves a port folder; it becomes the downloaded set.
    {
        Program first(Args(), Env());
        ASSERT_TRUE(first.ReadUntil("GlobeWatchDogAddr=")) << first.output;
    }
    const std::string down = root.Dir("home/Bin/map/com_2") + "/";
    for (const char* name : {"org", "data", "index"})
        std::filesystem::copy_file(V + "/com_2/" + name, down + name);
    WriteBytes(down + "extra", "x", 1);
    Program second(Args(), Env());
    ASSERT_TRUE(second.ReadUntil("GlobeWatchDogAddr=")) << second.output;
    EXPECT_NE(second.output.find("*ZUL*download orgfile find,cpy cmd=cp -f " + down + "* " + V + "/com_2/\r\n"),
              std::string::npos) << second.output;
    EXPECT_NE(second.output.find("*ZUL*load orglist="), std::string::npos);
    EXPECT_EQ(ReadBytes(V + "/com_2/extra"), std::vector<uint8_t>{'x'});
}

}  // namespace
}  // namespace zul
