/*
 * Tests the server's main cycle, its start-up and the built programs, in that order. CycleTest
 * calls RunCycle directly with counting stubs for the passes, so a test reads which passes ran and
 * how long the loop paused. StartUpTest calls StartUp in this process with the same stubs as
 * thread bodies, then checks the outcome, the printed text and the state left in `z`.
 * ZulProgramTest builds a project with zulproj and runs zul as a child process, judged by its
 * output, exit status, files and systemd messages. Thread counts may be read only after the
 * threads are joined.
 */
#include "zul.h"

#include "arch.h"
#include "fileinit.h"
#include "priority.h"
#include "startup_testutil.h"
#include "wakeup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/un.h>
#include <sys/socket.h>
#include <poll.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

namespace zul {
namespace {

// Compared with the whole output, not searched for in it, so a refused command line may print
// nothing else. The in-process and the real-program tests share it, which holds both to one text.
const std::string kCommandLineError =
    "zul command line error!\nusage: zul PROJECT SEGMENT DRIVER_DIR VOLATILE_DIR RETENTIVE_DIR\n";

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
    // The service threads count while others may be counting too, hence atomics. The constructor
    // makes the keys beforehand, so counting finds an existing node and does not insert into the
    // map while another thread uses it.
    std::map<std::string, std::atomic<int>> calls;
    std::vector<int32_t> sleeps;
    // What the next fast pass leaves in Loop::fastPassIdleMs: 0 stands for a pass that read
    // something, a larger value for the time until its first member is due.
    int32_t fastIdleMs = 0;
    Services services;

    // The callables hold `this`, so the object must stay at the address where it was built for as
    // long as `services` can be called. The captured names are string literals, which outlive the
    // threads.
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
        // Unlike the other stubs this one returns a value: the comma expression counts the call
        // first and then yields 0.
        services.slaveLoop = [this](Zul&) { return ++calls["slave"], 0; };
        services.sleep = [this](int32_t ms) { sleeps.push_back(ms); };
    }
    // `name` has to be one the constructor entered: the map would add an unknown one with count 0,
    // and a check for "did not run" would then pass for a misspelt name.
    int operator[](const char* name) { return calls[name]; }
};

// ---- cycle rules ------------------------------------------------------------------------------

class CycleTest : public ::testing::Test {
protected:
    CycleTest() {
        z.paths.root = root.path;  // the 20-cycle checks find no files here
        // Gives the organisation pass work by default; with 0 nodes the cycle leaves it out, as
        // the idle cases below show.
        z.loop.orgNodeCount = 5;
    }
    // The cycles among first..last on which `pass` ran.
    std::vector<uint32_t> CyclesOf(const char* pass, uint32_t first, uint32_t last) {
        // Reads the counter before and after each RunCycle call, so a pass is listed by the cycle
        // it ran in. State carries over between calls on the same `z`: a wake-up, a wait or a list
        // count set before the call affects the first cycle that looks at it.
        std::vector<uint32_t> ran;
        for (uint32_t i = first; i <= last; ++i) {
            const int before = s[pass];
            EXPECT_EQ(RunCycle(z, i, s.services), i + 1);
            if (s[pass] != before) ran.push_back(i);
        }
        return ran;
    }
    // Sets the count alone and leaves the entries empty. That is enough here, because the stubbed
    // fast pass does not read the list and the cycle decides by the count.
    void SetFastEntries(uint16_t n) { z.lists.OrgFastListHead.count = n; }

    // Declared before `z` so that it is destroyed after it: the descriptors `z` owns are closed
    // before the folder object goes.
    TempDir root;
    Zul z;
    CountingServices s;
};

// DivRt starts at 3 and cycle 0 counts as a multiple of it, so the first cycle already runs the
// pass.
TEST_F(CycleTest, RealTimePassRunsEveryThirdCycle) {
    EXPECT_EQ(CyclesOf("rt", 0, 9), (std::vector<uint32_t>{0, 3, 6, 9}));
}

// Cycle 1 is no multiple of 3, so only the wake-up explains its pass; cycle 2 staying out shows
// that one wake-up serves one cycle, and 3 comes from the normal rhythm. The last check shows that
// the request was used up, not left for a later cycle.
TEST_F(CycleTest, AWokenCycleRunsTheRealTimePassOnce) {
    WakeMainLoop(z);
    EXPECT_EQ(CyclesOf("rt", 1, 5), (std::vector<uint32_t>{1, 3}));
    EXPECT_FALSE(TakeWakeUp(z));
}

// The count is looked at afresh in each cycle: the same `z` goes from no fast pass in cycles 0 to
// 3 to one in each of 4 to 6.
TEST_F(CycleTest, FastPassRunsWhileTheFastListHoldsEntries) {
    EXPECT_TRUE(CyclesOf("fast", 0, 3).empty());
    SetFastEntries(1);
    EXPECT_EQ(CyclesOf("fast", 4, 6), (std::vector<uint32_t>{4, 5, 6}));
}

TEST_F(CycleTest, OrganisationPassTakesAtMostAThirdOfTheTimeWhileRegistersAreLoggedOn) {
    // After a run that took d the pass waits 2 d, however many registers are
    // logged on: the fast pass keeps two thirds of the loop's time, and a
    // device that answers at once is swept every cycle.
    struct Case {
        const char* what;
        uint16_t fastEntries;
        int32_t logOnAmount;
        int orgMs, fastMs;   // what each pass takes
        std::vector<uint32_t> cycles;
    };
    // With org 5 ms and fast 5 ms, a run is followed by a wait of 10 ms, which two fast passes
    // fill: cycles 0, 2, 4, 6. With org 10 ms the wait is 20 ms, or four fast passes: 0 and 4.
    // With org 1 ms the wait of 2 ms is over after one fast pass of 4 ms, so no cycle is left out.
    // The negative LogOnAmount shows that the wait depends on the fast list's count and not on
    // that number.
    const Case cases[] = {
        {"nothing logged on", 0, 0, 10, 0, {0, 1, 2, 3, 4, 5, 6}},
        {"a device that answers at once", 2, 60, 0, 0, {0, 1, 2, 3, 4, 5, 6}},
        {"org reads as long as fast ones", 2, 60, 5, 5, {0, 2, 4, 6}},
        {"org reads twice as long", 2, 60, 10, 5, {0, 4}},
        {"org reads short", 2, 60, 1, 4, {0, 1, 2, 3, 4, 5, 6}},
        {"more log-offs than log-ons", 2, -100, 5, 5, {0, 2, 4, 6}},
    };
    // Time moves only when a stubbed pass moves it, so the waits come out exactly and do not
    // depend on the speed of the test machine.
    testing::FixedClock clock;
    z.clock = &clock;
    auto advance = [&clock](int ms) {
        // Carries whole seconds over so that usec stays below 1000000. A step of 1000 ms adds
        // 1000000 to usec, which becomes one second and leaves usec as it was.
        clock.now.usec += ms * 1000;
        clock.now.sec += clock.now.usec / 1000000;
        clock.now.usec %= 1000000;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetFastEntries(c.fastEntries);
        z.loop.LogOnAmount = c.logOnAmount;
        // Drops the wait left by the case before, since every case expects the pass in its cycle
        // 0.
        z.loop.orgPassNotBeforeUs = 0;
        s.services.orgPass = [&](Zul&) { ++s.calls["org"], advance(c.orgMs); };
        s.services.fastPass = [&](Zul&) { ++s.calls["fast"], advance(c.fastMs); };
        EXPECT_EQ(CyclesOf("org", 0, 6), c.cycles);
    }
    // A clock set back does not hold the pass back for that long.
    SetFastEntries(2);
    z.loop.orgPassNotBeforeUs = 0;
    // A run of 1000 ms would hold the pass back for 2 s. After the clock goes back an hour, the
    // stored time lies about 3602 s ahead, yet the next cycle has to run the pass.
    s.services.orgPass = [&](Zul&) { ++s.calls["org"], advance(1000); };
    EXPECT_EQ(CyclesOf("org", 0, 0).size(), 1u);
    clock.now.sec -= 3600;
    EXPECT_EQ(CyclesOf("org", 1, 1).size(), 1u);
}

TEST_F(CycleTest, IdleCycleSleeps50msThenComIntervals) {
    struct Case {
        uint32_t nodes; uint16_t restart; uint16_t fast; int32_t interval; std::vector<int32_t> sleeps;
        int32_t fastIdle = 0;   // what the fast pass reports: ms until a member is due
    };
    // The fast pass's own idle time replaces the full idle pause when it is shorter: 8 gives a
    // pause of 8, while 2000 and kNeverDue are cut to kIdleSleepMs. The interval is a separate
    // pause after it, so an idle time of 3 and an interval of 7 give {3, 7}. Where the
    // organisation pass has work, the idle pause is left out but the interval stays.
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
        // Sets every input of the rule again for each case, because one `z` serves them all and a
        // cycle may have changed it.
        z.loop.orgNodeCount = c.nodes;
        z.loop.LoopReStart = c.restart;
        z.loop.comIntervals = c.interval;
        s.fastIdleMs = c.fastIdle;
        SetFastEntries(c.fast);
        s.sleeps.clear();
        const int orgBefore = s["org"];
        // Cycle 1 is neither a real-time cycle (0, 3, 6) nor a settings check (19, 39), so the
        // recorded pauses come from the idle rule alone.
        RunCycle(z, 1, s.services);
        EXPECT_EQ(s.sleeps, c.sleeps) << c.nodes << "/" << c.restart << "/" << c.fast << "/" << c.interval;
        EXPECT_EQ(s["org"] - orgBefore, c.nodes && !c.restart ? 1 : 0);
    }
}

TEST_F(CycleTest, GatewayBoxSizesTheRealTimePassByItsGuiEntries) {
    struct Case { uint16_t isHmi; uint16_t entries; uint32_t cycle; int32_t maxRt; };
    // The results fit a fifth of the entries above 20, and 3 otherwise: 21 gives 4 and 100 gives
    // 20, but 20 gives 3 although its fifth is 4. An empty list also gives 3, so the pass keeps
    // its default size.
    const Case cases[] = {
        {0, 21, 0, 4}, {0, 20, 0, 3}, {0, 100, 3, 20}, {0, 0, 6, 3},
        {0, 100, 1, 7},  // only on real-time cycles
        {1, 100, 0, 7},  // never on a panel
    };
    for (const auto& c : cases) {
        z.loop.isHmi = c.isHmi;
        // A value that the rule yields for none of these entry counts, so 7 afterwards means that
        // the cycle left the size alone.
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
    // Bit 3 of the byte for segment 2; after a check it shows up as station 3 being disabled.
    srw[SrwStationPos(2)] = 0x08;
    WriteBytes(root.Make("disk/hmi/rcp/srw.dat"), srw.data(), srw.size());
    const std::string flagFile = root.Make("tmp/srb0.dat");
    struct Case { uint32_t cycle; bool checked; };
    // The check comes when the cycle number plus one is a multiple of 20: 19 and 39. For
    // 0xFFFFFFFF the sum wraps to 0 in 32 bits, which counts as a multiple; without the wrap
    // 4294967296 would not be one.
    const Case cases[] = {{18, false}, {19, true}, {20, false}, {38, false}, {39, true}, {0xFFFFFFFFu, true}};
    for (const auto& c : cases) {
        // Raised again for each case, since a check clears it. A flag still at 1 afterwards proves
        // that no check took place.
        flags[ChangeFlagPos(2)] = 1;
        WriteBytes(flagFile, flags.data(), flags.size());
        // Forgets the disabled station of an earlier case, so a disabled station 3 can only come
        // from this cycle's reading of the file.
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
    // Entries that would bring on the fast pass in master mode; its count of 0 below therefore
    // comes from slave mode and not from an empty list.
    SetFastEntries(4);
    z.paths.SlaveNoName = root.path + "/slaveno";
    const uint16_t no = 42;
    // Written before the first cycle, because the file is looked for at intervals of time, not in
    // each cycle, and six quick cycles may hold a single look. Taking the number over also removes
    // the file.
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
    // One port numbered 2 with one register on it, which is where the folder com_2, the interval
    // 25 and the node count 1 in the tests come from. Tests change `desc` first and then write the
    // project image themselves, before calling Start.
    StartUpTest() {
        desc.segments = {Port(0, 2)};
        desc.segments[0].comIntervals = 25;
        RegRequest r = testing::Req({.plcno = 1, .regid = 4, .widthCode = 0x02, .addr = 100, .width = 2});
        r.portNo = 2;
        desc.registers = {r};
    }
    // The thread bodies count into `s`, so they must have ended before the members are destroyed.
    ~StartUpTest() override { JoinThreads(); }
    void JoinThreads() {
        for (auto& t : threads) t.join();
        // Emptied so that the destructor, which runs this again after a test has joined, finds
        // nothing left to join.
        threads.clear();
    }
    StartOutcome Start(std::vector<std::string> args) {
        // The pointers lead into `args`, which is taken by value and so lives until StartUp has
        // returned. `output` is replaced by each call and holds just what was printed during
        // StartUp.
        std::vector<const char*> argv;
        for (const auto& a : args) argv.push_back(a.c_str());
        ::testing::internal::CaptureStdout();
        StartOutcome out = StartUp(z, int(argv.size()), argv.data(), s.services, threads);
        output = ::testing::internal::GetCapturedStdout();
        return out;
    }
    // Six entries with the program name, hence "input arg=6" in the log; only the segment varies
    // from test to test.
    std::vector<std::string> Args(const std::string& seg = "0") { return {"zul", project, seg, "/drv", V, W}; }

    CountingServices s;
    ServiceThreads threads;
    std::string output;
    ProjectDesc desc;
};

TEST_F(StartUpTest, WrongArgumentCountTouchesNothing) {
    // Four and six arguments enclose the accepted five, and the third list holds the program name
    // alone.
    auto four = Args(), six = Args();
    four.pop_back();
    six.push_back("x");
    for (const auto& args : {four, six, std::vector<std::string>{"zul"}}) {
        const StartOutcome out = Start(args);
        EXPECT_FALSE(out.run);
        EXPECT_EQ(out.exitStatus, 255);
        EXPECT_EQ(output, kCommandLineError);
    }
    EXPECT_TRUE(std::filesystem::is_empty(V));
    EXPECT_EQ(s["initPriorities"] + s["gui"] + s["watchdog"], 0);
}

TEST_F(StartUpTest, SegmentIndexIsCutTo16BitsAndSetsTheWatchdogAddress) {
    // 4465 ports make 4464 the last valid index, which is what 70000 becomes in 16 bits: 70000 -
    // 65536 = 4464. Without that many ports the cut index would find no settings.
    desc.segments.assign(4465, Port(2, 1));
    desc.segments[4464] = Port(0, 2);
    WriteImage(project, BuildProjectImage(desc));
    struct Case { const char* arg; uint16_t seg; int32_t watchdog; };
    // The address grows by 2 for each segment from 1030: 1030 + 2 * 4464 = 9958.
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
    // StartUp can return before a new thread has run, so the counts are certain only after the
    // join.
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
    // Four bytes are far fewer than the 20000 of a newly built file, so the size checked below
    // tells a kept file from one built or extended at start-up.
    WriteBytes(V + "/srw0.dat", "keep", 4);
    root.Dir("home/kelpa");
    ASSERT_TRUE(Start(Args()).run) << output;
    JoinThreads();
    EXPECT_EQ(s["gui"] + s["lnk"], 0);
    EXPECT_EQ(s["watchdog"], 1);
    EXPECT_EQ(z.loop.isHmi, 0) << "/home/kelpa exists";
    EXPECT_EQ(ReadBytes(V + "/srw0.dat").size(), 4u) << "an existing SRW file is kept";
}

TEST_F(StartUpTest, NoSettingsEndsWithStatusTwo) {
    WriteImage(project, BuildProjectImage(desc));
    // The project has one port, so index 1 equals the count and is the first one out of range. The
    // volatile folder staying empty shows that the settings are looked up before any file is made.
    const StartOutcome out = Start(Args("1"));
    EXPECT_FALSE(out.run);
    EXPECT_EQ(out.exitStatus, kExitNoSettings);
    EXPECT_NE(output.find("Port not find,ComPorts=1,ComSegIndex=1\nGet cominfo failed. Need relanch. exit...\n"),
              std::string::npos) << output;
    EXPECT_TRUE(std::filesystem::is_empty(V));
}

TEST_F(StartUpTest, ArgumentsThatDoNotFitTheirBuffersEndWithStatusOne) {
    WriteImage(project, BuildProjectImage(desc));
    struct Case { std::size_t arg, length; };
    // Each length is one byte more than the argument may have: 256 against 255, 64 against 63.
    // Argument 2 is absent because it is read as a number.
    const Case cases[] = {{1, 256}, {3, 64}, {4, 256}, {5, 64}};
    for (const auto& c : cases) {
        auto args = Args();
        // The slash counts towards the length, so length - 1 letters make exactly `length` bytes.
        args[c.arg] = "/" + std::string(c.length - 1, 'a');
        const StartOutcome out = Start(args);
        EXPECT_FALSE(out.run);
        EXPECT_EQ(out.exitStatus, 1);
        EXPECT_EQ(output, "zul: argument " + std::to_string(c.arg) + " too long (" + std::to_string(c.length) +
                              " bytes, at most " + std::to_string(c.length - 1) + "): " + args[c.arg] + "\n");
    }
    EXPECT_TRUE(std::filesystem::is_empty(V));
}

// A volatile folder that cannot hold the port folder ends start-up with a
// status the unit restarts on, naming the folder and the system's error,
// instead of running on without files.
TEST_F(StartUpTest, UnusableVolatileFolderEndsWithStatusThree) {
    WriteImage(project, BuildProjectImage(desc));
    struct Case { const char* what; std::string volatileDir; const char* error; };
    WriteBytes(root.path + "/plain", "x", 1);
    // One path does not exist and the other names a plain file, so the two cases fail with
    // different system errors and the message has to carry the right one.
    const Case cases[] = {
        {"missing", root.path + "/missing", "No such file or directory"},
        {"a file", root.path + "/plain", "Not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto args = Args();
        args[4] = c.volatileDir;
        const StartOutcome out = Start(args);
        EXPECT_FALSE(out.run);
        EXPECT_EQ(out.exitStatus, kExitNoFolder);
        EXPECT_NE(output.find("*ZUL*Could not create " + c.volatileDir + "/com_2/\r\nopen " + c.volatileDir +
                              ":: " + c.error + "\n"),
                  std::string::npos) << output;
        EXPECT_EQ(s["initPriorities"] + s["gui"] + s["watchdog"], 0) << "nothing started";
    }
}

TEST_F(StartUpTest, OrgFileWithoutAWholeHeaderIsRepairedAndFilledFromTheProject) {
    WriteImage(project, BuildProjectImage(desc));
    root.Dir("v/com_2");
    // The length is passed explicitly because the bytes contain zeros. Five bytes are less than a
    // header, so start-up writes an empty list and then enters the project's register, which makes
    // the node count positive.
    WriteBytes(V + "/com_2/org", "\x05\0\0\0\x0c", 5);
    WriteBytes(V + "/com_2/data", "", 0);
    ASSERT_TRUE(Start(Args()).run) << output;
    EXPECT_NE(output.find("had no whole header, an empty list is written\r\n"), std::string::npos) << output;
    EXPECT_NE(output.find("project registers were missing from the list and are entered"), std::string::npos);
    EXPECT_GT(z.loop.orgNodeCount, 0u);
}

// ---- the real programs ------------------------------------------------------------------------

const std::string kZul = std::string(ZUL_BIN_DIR) + "/zul";
// ZUL_BIN_DIR comes from the build, and both programs must exist there before these tests run.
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
        // Uses the real zulproj, so these tests also cover the way from the TOML text to the image
        // that zul reads. The check is an EXPECT because an ASSERT, which returns, cannot stand in
        // a constructor; a failed build is reported with its output and the test body still runs.
        Program build({kZulproj, "build", desc, project});
        EXPECT_EQ(build.Wait(), 0) << build.output;
    }
    std::vector<std::string> Args(const std::string& seg = "0") {
        // Nothing creates the drv folder, so zul runs without a plug-in; the journal and systemd
        // tests expect exactly that message.
        return {kZul, project, seg, root.path + "/drv", V, W};
    }
    // Moves the fixed panel paths into the test's folder, so that a run neither reads nor changes
    // those of the machine.
    std::vector<std::string> Env() { return {"ZUL_ROOT=" + root.path}; }

    TempDir root;
    std::string V, W, project;
};

TEST_F(ZulProgramTest, WrongArgumentCountExits255BeforeTouchingAnything) {
    for (std::size_t count : {4u, 6u}) {
        auto args = Args();
        // One more than the count because of the program name: 4 drops the last folder, 6 adds an
        // empty entry that the next line fills.
        args.resize(count + 1);
        if (count == 6) args.back() = "extra";
        Program zul(args, Env());
        EXPECT_EQ(zul.Wait(), 255);
        EXPECT_EQ(zul.output, kCommandLineError);
    }
    EXPECT_TRUE(std::filesystem::is_empty(V));
}

// A port zul cannot find settings for ends with status 2, so the unit does
// not look "succeeded"; every message is a line of its own with the path.
TEST_F(ZulProgramTest, PortWithoutSettingsExitsTwoWithWholeLines) {
    struct Case { const char* what; std::function<void()> prepare; std::string segment, projectArg, said; };
    const std::string damaged = root.path + "/damaged.bin";
    const Case cases[] = {
        {"segment index equal to the port count", [] {}, "1", project,
         "Port not find,ComPorts=1,ComSegIndex=1\nGet cominfo failed. Need relanch. exit...\n"},
        {"no project file", [] {}, "0", root.path + "/vavov-missing.bin",
         "open vavov.bin error: " + root.path + "/vavov-missing.bin: No such file or directory\n"
         "Get cominfo failed. Need relanch. exit...\n"},
        {"damaged project file",
         [&] {
             auto image = ReadBytes(project);
             // The first offset after the image's last byte, so the directory pointer leads out of
             // the file while the rest of the image stays as built.
             const uint32_t past = uint32_t(image.size());
             std::memcpy(image.data() + kDirPointerPos, &past, 4);
             WriteImage(damaged, image);
         },
         "0", damaged, "Get cominfo failed. Need relanch. exit...\n"},
        {"gateway port index past its count",
         [&] {
             // The first number is the port count that the message repeats as KelpaPorts=1. The
             // file stays in the test's root, so this case comes last: a later one would find the
             // gateway's folder too.
             const uint16_t index[] = {1, 0, 2};
             WriteBytes(root.Make("home/kelpa/PortIndex"), index, sizeof index);
         },
         "1", project, "Port not find,KelpaPorts=1,ComSegIndex=1\nGet cominfo failed. Need relanch. exit...\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare();
        auto args = Args(c.segment);
        args[1] = c.projectArg;
        Program zul(args, Env());
        EXPECT_EQ(zul.Wait(), kExitNoSettings);
        EXPECT_NE(zul.output.find(c.said), std::string::npos) << zul.output;
        EXPECT_TRUE(std::filesystem::is_empty(V));
    }
}

TEST_F(ZulProgramTest, FileNameThatDoesNotFitExitsOneBeforeWriting) {
    // Makes a folder path of 61 characters, well within the 255 allowed for argument 4, so the
    // refusal comes from the longer names built under it. root.path must be shorter than 60
    // characters, because the subtraction is unsigned.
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
    EXPECT_EQ(zul.Wait(), kExitNoSettings);
    EXPECT_NE(zul.output.find("input arg=6:" + project + " 4464 "), std::string::npos) << zul.output;

    Program running(Args(), Env());
    // This line is printed after the port folder, FIFOs and register file have been prepared, so
    // waiting for it lets the checks below read them without a race.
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
        // The inner block ends this zul before `second` starts; while it ran, it would hold the
        // port and the second would be refused.
        Program first(Args(), Env());
        ASSERT_TRUE(first.ReadUntil("GlobeWatchDogAddr=")) << first.output;
    }
    const std::string down = root.Dir("home/Bin/map/com_2") + "/";
    for (const char* name : {"org", "data", "index"})
        std::filesystem::copy_file(V + "/com_2/" + name, down + name);
    // A name that zul does not create itself, so finding it in the port folder proves that the
    // whole downloaded folder was copied and not just the known list files.
    WriteBytes(down + "extra", "x", 1);
    Program second(Args(), Env());
    ASSERT_TRUE(second.ReadUntil("GlobeWatchDogAddr=")) << second.output;
    EXPECT_NE(second.output.find("*ZUL*download orgfile find,cpy cmd=cp -f " + down + "* " + V + "/com_2/\r\n"),
              std::string::npos) << second.output;
    EXPECT_NE(second.output.find("*ZUL*load orglist="), std::string::npos);
    EXPECT_EQ(ReadBytes(V + "/com_2/extra"), std::vector<uint8_t>{'x'});
}

// ---- one server per port, the command line, the journal and systemd -----------------------

TEST_F(ZulProgramTest, SecondZulOnThePortIsRefusedNamingTheFirst) {
    Program first(Args(), Env());
    ASSERT_TRUE(first.ReadUntil("GlobeWatchDogAddr=")) << first.output;
    Program second(Args(), Env());
    EXPECT_EQ(second.Wait(), kExitPortInUse);
    EXPECT_NE(second.output.find("*ZUL*port folder " + V + "/com_2/ is served by zul pid " +
                                 std::to_string(first.pid()) + " (it holds " + V + "/com_2/zul.lock); not started\r\n"),
              std::string::npos) << second.output;
    EXPECT_EQ(second.output.find("RegAmount"), std::string::npos) << "it prepared nothing";
    const std::string pid = std::to_string(first.pid()) + "\n";
    // Read after the second zul has ended: the refused one must leave the first one's number in
    // the lock file.
    EXPECT_EQ(ReadBytes(V + "/com_2/zul.lock"), std::vector<uint8_t>(pid.begin(), pid.end()));
    // Once the first has gone, the port can be served again.
    first.Stop();
    Program third(Args(), Env());
    EXPECT_TRUE(third.ReadUntil("GlobeWatchDogAddr=")) << third.output;
}

TEST_F(ZulProgramTest, HelpAndVersionStandAloneAndTouchNothing) {
    struct Case { const char* arg; const char* begins; };
    const Case cases[] = {{"--help", "usage: zul PROJECT SEGMENT DRIVER_DIR VOLATILE_DIR RETENTIVE_DIR\n"},
                          {"-h", "usage: zul "},
                          {"--version", "zul "}};
    for (const Case& c : cases) {
        Program zul({kZul, c.arg}, Env());
        EXPECT_EQ(zul.Wait(), 0) << c.arg;
        EXPECT_EQ(zul.output.rfind(c.begins, 0), 0u) << zul.output;
        EXPECT_EQ(zul.output.back(), '\n');
    }
    // An unknown option does not count as help: it is a command line with the wrong number of
    // arguments and ends with 255.
    Program dash({kZul, "--frobnicate"}, Env());
    EXPECT_EQ(dash.Wait(), 255);
    EXPECT_TRUE(std::filesystem::is_empty(V));
}

// Under systemd the output is the journal: one line per message with its
// priority, no carriage returns (the panel's format stays for pipes, as the
// other tests see it).
TEST_F(ZulProgramTest, JournalStreamGetsPriorityLinesWithoutCarriageReturns) {
    auto env = Env();
    env.push_back("JOURNAL_STREAM=@output");
    Program zul(Args(), env);
    ASSERT_TRUE(zul.ReadUntil("GlobeWatchDogAddr=1030\n")) << zul.output;
    zul.Signal(SIGTERM);
    EXPECT_EQ(zul.output.find('\r'), std::string::npos);
    std::size_t lines = 0;
    for (std::size_t at = 0; at < zul.output.size(); ++lines) {
        const std::size_t end = zul.output.find('\n', at);
        // Has to stop the test, not just report: npos + 1 is 0, so the loop would start again from
        // the beginning and never end.
        ASSERT_NE(end, std::string::npos) << "every line ends";
        const std::string line = zul.output.substr(at, end - at);
        // The prefix is a syslog priority from 0 to 7 in angle brackets, and more than three
        // characters means that text follows it.
        EXPECT_TRUE(line.size() > 3 && line[0] == '<' && line[2] == '>' && line[1] >= '0' && line[1] <= '7') << line;
        at = end + 1;
    }
    EXPECT_GT(lines, 10u);
    // The leading newline ties the match to the start of a line. Priority 6 is informational and 3
    // is an error: the missing driver is reported as an error, yet zul goes on running until the
    // signal.
    EXPECT_NE(zul.output.find("\n<6>*ZUL*RegAmount=2\n"), std::string::npos) << zul.output;
    EXPECT_NE(zul.output.find("\n<3>*ZUL*no driver (missing: " + root.path + "/drv/Serial/drv_2.so)"), std::string::npos)
        << zul.output;
    EXPECT_NE(zul.output.find("\n<6>*ZUL*stopped\n"), std::string::npos) << zul.output;
}

// A datagram socket standing for systemd's NOTIFY_SOCKET.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The path must fit sun_path with its terminating zero; a longer one would be cut and the
        // socket bound under a shorter name than the one given to zul.
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        // Kept in a member because a constructor cannot use ASSERT; the test checks it before it
        // starts zul.
        bound = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~NotifySocket() { ::close(fd_); }
    // The next datagram within `limit` (a guard against a hung program), or nullopt.
    std::optional<std::string> Next(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        pollfd p{fd_, POLLIN, 0};
        // Anything but 1 means that the time ran out or poll failed; both count as no message.
        if (::poll(&p, 1, int(limit.count())) != 1) return std::nullopt;
        char buf[512];
        // A datagram socket delivers one message per call, so two notifications never run
        // together; one longer than the buffer would be cut to 512 bytes.
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        return n < 0 ? std::nullopt : std::optional<std::string>(std::string(buf, std::size_t(n)));
    }
    bool bound = false;

private:
    int fd_ = -1;
};

TEST_F(ZulProgramTest, TellsSystemdReadyWatchdogAndStopping) {
    const std::string path = root.path + "/notify";
    // Bound before zul starts, since the first message, the one that reports readiness, would
    // otherwise have no receiver.
    NotifySocket socket(path);
    ASSERT_TRUE(socket.bound);
    auto env = Env();
    env.push_back("NOTIFY_SOCKET=" + path);
    env.push_back("WATCHDOG_USEC=200000");
    Program zul(Args(), env);
    const auto ready = socket.Next();
    ASSERT_TRUE(ready) << zul.output;
    // Ready only once clients can reach it.
    struct stat st{};
    EXPECT_EQ(::stat((V + "/com_2/guififo").c_str(), &st), 0);
    EXPECT_EQ(::stat((V + "/com_2/lnkfifo").c_str(), &st), 0);
    // State and status arrive in one datagram. A missing driver does not hold back readiness, it
    // only shows in the status.
    EXPECT_EQ(*ready, "READY=1\nSTATUS=no driver (missing: " + root.path + "/drv/Serial/drv_2.so)");
    // The main loop keeps the watchdog fed (every 100 ms for a 200 ms watchdog).
    for (int i = 0; i < 3; ++i) EXPECT_EQ(socket.Next(), std::optional<std::string>("WATCHDOG=1"));
    ::kill(zul.pid(), SIGTERM);
    std::optional<std::string> last;
    // Watchdog messages sent before the signal took effect may still be queued, so they are read
    // past until the stopping message comes. If 10 s pass without a message, the loop ends and
    // `last` holds whatever came last, which the comparison then reports.
    while (auto m = socket.Next(std::chrono::seconds(10))) {
        last = m;
        if (m->rfind("STOPPING=1", 0) == 0) break;
    }
    EXPECT_EQ(last, std::optional<std::string>("STOPPING=1\nSTATUS=stopping on signal 15"));
    EXPECT_EQ(zul.Wait(), 0);
}

}  // namespace
}  // namespace zul
