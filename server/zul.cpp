#include "zul.h"

#include "arch.h"
#include "datafile.h"
#include "drvedge.h"
#include "fileinit.h"
#include "keptrequest.h"
#include "loglimit.h"
#include "logon.h"
#include "logonfile.h"
#include "portfolder.h"
#include "repair.h"
#include "storage.h"
#include "safefile.h"
#include "wakeup.h"
#include "zulpaths.h"
#include "zultime.h"

#include <zul/portfiles.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <vector>

namespace zul {

Zul* g_zul = nullptr;

namespace {


// A header that is still incomplete after this many reads is taken as damaged.
constexpr int kOrgHeaderReads = 10;
// Words of a new SRW register file.
constexpr std::size_t kSrwWords = 10000;

// Every argument is held in a fixed-size buffer by the panel's tools.
bool ArgumentsFit(const char* const* argv) {
    struct Limit { int arg; std::size_t bytes; };
    static constexpr Limit limits[] = {{1, 256}, {3, kNameBytes}, {4, 256}, {5, kNameBytes}};
    for (const Limit& l : limits) {
        const std::size_t len = std::strlen(argv[l.arg]);
        if (len >= l.bytes) {
            ZulLog("zul: argument %d too long (%zu bytes, at most %zu): %s\n", l.arg, len, l.bytes - 1, argv[l.arg]);
            return false;
        }
    }
    return true;
}

// The organisation pass starts at the first node of the org file and runs only
// if the file held nodes at start-up. An org file that cannot be opened or has
// no whole header leaves the process without the organisation pass.
void ReadOrgStart(Zul& z) {
    OrgHeader header{};
    {
        ListFileLock files = LockListFiles(z);
        ListFile org;
        if (FsOpenFileRO(z, z.paths.OrgFileName, org) != 0) {
            ZulLog("*ZUL*ORG file %s not readable, running without the organisation list\r\n",
                   z.paths.OrgFileName.c_str());
        } else {
            for (int reads = 1; !ReadOrgHeader(org, header); ++reads) {
                ZulLog("*ZUL*Start Read ORG file ret=0\r");
                if (reads == kOrgHeaderReads) {
                    ZulLog("*ZUL*ORG file %s has no whole header, running without the organisation list\r\n",
                           z.paths.OrgFileName.c_str());
                    header = OrgHeader{};
                    break;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(10));
            }
        }
    }
    {
        std::shared_lock lock(z.lists.fast_rwlock);
        z.lists.CurrentFastList = z.lists.OrgFastListHead.first;
    }
    z.loop.CurrentNode = header.firstNode;
    z.loop.orgNodeCount = header.nodeCount;
}

void StartThread(ServiceThreads& threads, const std::function<void(Zul&)>& body, Zul& z, const char* failure) {
    if (!body) return;
    try {
        threads.emplace_back(body, std::ref(z));
    } catch (const std::system_error&) {
        ZulLog("%s", failure);
    }
}

// Creates the SRW register file with all words 0 unless it exists. Made
// exclusively, so a file that another program creates meanwhile is kept.
void EnsureSrwFile(Zul& z) {
    const std::string& path = z.paths.SRWName;
    if (EntryExists(z.folders, path)) {
        // Kept when it is zul's own file; anything else there is made anew.
        const int own = OpenOwnFile(z.folders, path, O_RDONLY);
        if (own >= 0) {
            ::close(own);
            return;
        }
    }
    ZulLog("*ZUL*%s not find,build one \r\n", path.c_str());
    bool created = false;
    const int fd = CreateOwnFile(z.folders, path, O_RDWR, &created);
    if (fd >= 0 && !created) {
        ::close(fd);
        return;
    }
    std::unique_ptr<std::FILE, FileCloser> f(StreamOf(fd, "wb+"));
    if (!f) {
        ZulLog("*ZUL*RW creat file %s error\n\r\n", path.c_str());
        ZulPerror("fopen:");
        return;
    }
    LockWholeFile(f.get(), true);
    const std::vector<uint16_t> zeros(kSrwWords, 0);
    errno = 0;
    if (std::fwrite(zeros.data(), sizeof(uint16_t), zeros.size(), f.get()) != zeros.size() ||
        std::fflush(f.get()) != 0 || ::fsync(fileno(f.get())) != 0) {
        const int err = errno ? errno : EIO;
        ZulLog("*ZUL*write %s error\r\n", path.c_str());
        ZulPerror("fwrite:");
        StorageFailed(z.storage, path, err);
    }
}

// A pause of the loop; a request admitted meanwhile ends it early. What the
// refresh walks held back is written first, not left for the pause.
void Sleep(Zul& z, const Services& s, int32_t ms) {
    WriteHeldRefreshes(z);
    if (s.sleep)
        s.sleep(ms);
    else
        PauseUnlessWoken(z, ms);
}

void Call(const std::function<void(Zul&)>& pass, Zul& z) {
    if (pass) pass(z);
}

}  // namespace

int ExitStatusOf(int rd) {
    switch (rd) {
    case kRdNoSettings: return kExitNoSettings;
    case kRdNameTooLong:
    case kRdUnsafeFolder: return kExitTooLong;
    case kRdNoFolder: return kExitNoFolder;
    case kRdPortInUse: return kExitPortInUse;
    default: return 0;
    }
}

std::string ServiceStatus(const Zul& z) {
    if (!z.drv.noDriverReason.empty()) return "no driver (" + z.drv.noDriverReason + ")";
    return "serving " + z.paths.DataDir + ", " + std::to_string(z.loop.orgNodeCount) + " registers";
}

StartOutcome StartUp(Zul& z, int argc, const char* const* argv, const Services& services, ServiceThreads& threads) {
    z.lists.rtDataFileCount = 0;
    std::signal(SIGPIPE, SIG_IGN);
    // Queued requests keep their request files open (keptrequest.h).
    RaiseOpenFileLimit();
    z.lists.keptRequests.SetBudget(KeptRequestBudget());
    if (argc != 6) {
        ZulLog("zul command line error!\n");
        ZulLog("usage: %s\n", kZulUsage);
        return {false, kExitCommandLine};
    }
    if (!ArgumentsFit(argv)) return {false, kExitTooLong};
    // Base 10, cut to the low 16 bits.
    const auto segIndex = static_cast<uint16_t>(std::strtol(argv[2], nullptr, 10));
    z.settings.segIndex = segIndex;
    z.paths.PlcDrvDir = argv[3];
    z.paths.RcpDataDir = argv[5];
    ZulLog("input arg=%d:%s %d %s %s\n", argc, argv[1], segIndex, argv[3], argv[4]);

    const int rd = RdUserFile(z, argv[1], argv[4], segIndex);
    if (const int status = ExitStatusOf(rd); status != 0) return {false, status};
    if (!z.drv.noDriverReason.empty()) SetNoDriverFlag(z);

    ReadOrgStart(z);
    RestoreLogOns(z);
    SyncListFiles(z);   // what the start-up repaired and built
    KeepReserve(z.folders, z.paths.DataDir, z.storage);
    Call(services.initPriorities, z);

    const ComInfo& ci = z.settings.comInfo;
    z.loop.comIntervals = ci.comIntervals;
    ZulLog("*ZUL*comIntervals=%d\r\n", z.loop.comIntervals);
    z.loop.DivRt = 3;
    z.loop.MaxRtList = 3;
    ZulLog("*ZUL*masterSlaveMode=%d\r\n", ci.masterSlaveMode);

    // Written before any thread starts, so no thread sees them change.
    z.loop.isHmi = FileExists(RootPath(z, kKelpaDir)) ? 0 : 1;
    z.loop.GlobeWatchDogAddr = int32_t(WatchdogWordAddr(segIndex));
    GetCurrentTime(z, z.loop.ZulStartTime);

    if (ci.masterSlaveMode != 1) {
        StartThread(threads, services.guiThread, z, "zul:Create gui service thread error\r");
        StartThread(threads, services.lnkThread, z, "zul:Create lnk service_thread error\r");
    }
    EnsureSrwFile(z);
    ZulLog("*ZUL*---------------->GlobeWatchDogAddr=%d\r\n", z.loop.GlobeWatchDogAddr);
    StartThread(threads, services.watchdogThread, z, "zul:Create zul watchdog service_thread error\r");
    return {true, 0};
}

namespace {

// While writes fail, the main loop looks for room now and then itself: log-ons
// alone (no write, no reply) must resume being stored. Once writes work, the
// index and maps are written again from the org file where a failed update
// left them short (a failed log-on undoes its node, so normally none is),
// and the log-ons taken meanwhile get their nodes.
void OvercomeStorageFailure(Zul& z) {
    StorageEpisode& s = z.storage;
    if (StorageFailing(s)) {
        const auto now = std::chrono::steady_clock::now();
        if (now - z.loop.roomCheckedAt < kPortEntryCheckSpacing) return;
        z.loop.roomCheckedAt = now;
        if (!RoomForGrowth(z.folders, z.paths.DataDir, s)) return;
    }
    if (s.needsRepair.exchange(false)) {
        RepairListFiles(z, false);
        EnterLogOnsWithoutNode(z);
    }
}

// The stats file (<zul/portfiles.h>), replaced at most every kCountersEvery.
void SaveCountersWhenDue(Zul& z) {
    Counters& c = z.counters;
    const auto now = std::chrono::steady_clock::now();
    // While writes fail, the little room there is goes to the replies.
    if (now - c.savedAt < kCountersEvery || StorageFailing(z.storage)) return;
    c.savedAt = now;
    uint16_t rtQueue = 0, fastList = 0;
    {
        std::shared_lock lock(z.lists.rt_rwlock);
        rtQueue = z.lists.GuiListHead.count;
    }
    {
        std::shared_lock lock(z.lists.fast_rwlock);
        fastList = z.lists.OrgFastListHead.count;
    }
    char line[320];
    const int n = std::snprintf(
        line, sizeof line,
        "cycles=%llu rtPasses=%llu fastPasses=%llu orgPasses=%llu deviceDone=%llu deviceTimeouts=%llu "
        "deviceFailures=%llu rtQueue=%u fastList=%u\n",
        static_cast<unsigned long long>(c.cycles.load()), static_cast<unsigned long long>(c.rtPasses.load()),
        static_cast<unsigned long long>(c.fastPasses.load()), static_cast<unsigned long long>(c.orgPasses.load()),
        static_cast<unsigned long long>(c.deviceDone.load()), static_cast<unsigned long long>(c.deviceTimeouts.load()),
        static_cast<unsigned long long>(c.deviceFailures.load()), unsigned(rtQueue), unsigned(fastList));
    if (n > 0 && size_t(n) < sizeof line) (void)ReplaceInPortFolder(z, kStatsFile, line, size_t(n));
}

int64_t MicrosOf(TimeVal t) { return int64_t(t.sec) * 1000000 + int64_t(t.usec); }

// The organisation pass under its share of the loop's time (kOrgPassWaitPerBusy).
void RunOrgPass(Zul& z, const Services& services, bool shareTime) {
    Loop& loop = z.loop;
    const int64_t start = MicrosOf(z.Now());
    // A clock set back by more than a few seconds would hold the pass back for that long.
    constexpr int64_t kClockStepUs = 5'000'000;
    if (shareTime && start < loop.orgPassNotBeforeUs && loop.orgPassNotBeforeUs - start < kClockStepUs) return;
    Call(services.orgPass, z);
    z.counters.orgPasses.fetch_add(1, std::memory_order_relaxed);
    const int64_t end = MicrosOf(z.Now());
    loop.orgPassNotBeforeUs = end + kOrgPassWaitPerBusy * std::max<int64_t>(0, end - start);
}

}  // namespace

uint32_t RunCycle(Zul& z, uint32_t i, const Services& services) {
    Loop& loop = z.loop;
    if (z.settings.comInfo.masterSlaveMode == 1) {
        const auto now = std::chrono::steady_clock::now();
        if (now - loop.slaveNoCheckedAt >= kSlaveNoCheckEvery) {
            CheckSlaveNo(z);
            loop.slaveNoCheckedAt = now;
        }
        if (services.slaveLoop) services.slaveLoop(z);
    } else {
        // A request admitted since the last cycle is served now, not on the
        // next real-time cycle.
        const bool woken = TakeWakeUp(z);
        if (loop.DivRt > 0 && (i % static_cast<uint32_t>(loop.DivRt) == 0 || woken)) {
            if (loop.isHmi == 0) {
                uint16_t rtEntries = 0;
                {
                    std::shared_lock lock(z.lists.rt_rwlock);
                    rtEntries = z.lists.GuiListHead.count;
                }
                loop.MaxRtList = rtEntries > 20 ? rtEntries / 5 : 3;
            }
            Call(services.rtPass, z);
            z.counters.rtPasses.fetch_add(1, std::memory_order_relaxed);
        }
        uint16_t fastEntries = 0;
        {
            std::shared_lock lock(z.lists.fast_rwlock);
            fastEntries = z.lists.OrgFastListHead.count;
        }
        if (fastEntries != 0) {
            Call(services.fastPass, z);
            z.counters.fastPasses.fetch_add(1, std::memory_order_relaxed);
        }
        // Kept: the start-up node count, and LoopReStart is reset only at start-up, so an ended sweep stays off.
        if (loop.orgNodeCount != 0 && loop.LoopReStart == 0) {
            RunOrgPass(z, services, fastEntries != 0);
        } else if (fastEntries == 0) {
            Sleep(z, services, kIdleSleepMs);
        } else if (loop.fastPassIdleMs > 0) {
            // No member due yet: wait for the first that will be (a request
            // or a new log-on's wake-up ends the pause sooner).
            Sleep(z, services, std::min(loop.fastPassIdleMs, kIdleSleepMs));
        }
    }
    // The cycle's group commit: the log-ons, then every structure file the
    // cycle's requests wrote, each forced to storage once.
    EnsurePortEntries(z);
    OvercomeStorageFailure(z);
    SaveLogOns(z);
    SyncListFiles(z);
    z.counters.cycles.fetch_add(1, std::memory_order_relaxed);
    SaveCountersWhenDue(z);
    ++i;
    if (i % 20 == 0) {
        CheckIfComChg(z, z.settings.segIndex);
        CheckStaionEnable(z);
        KeepReserve(z.folders, z.paths.DataDir, z.storage);
        FlushRepeatedLogLines();
    }
    if (loop.comIntervals != 0) {
        const bool slave = z.settings.comInfo.masterSlaveMode == 1;
        if (!(slave && services.slaveWait && services.slaveWait(z, loop.comIntervals)))
            Sleep(z, services, loop.comIntervals);
    }
    return i;
}

}  // namespace zul
