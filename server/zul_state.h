// The data server's process-wide state, gathered in one object.
//
// main() owns one `Zul`; every module's functions take it by reference, so a
// test builds a fresh instance in a temporary folder. Each module owns one
// section below and is the only one that writes it (unless its comment says
// otherwise). Names follow the panel's established names for these values.
//
// Names that must not change: the file names (<zul/portfiles.h>, Paths
// below, the fixed panel paths in zulpaths.h), the record fields (<zul/records.h>,
// <zul/fifomsg.h>), the plug-in's C names (<zul/plcdrv.h>), the project file's
// layout, the TOML keys of zulproj and every "*ZUL*" log line: stored files,
// clients, plug-ins and the panel's log readers rely on them. Function names
// (PlcOper, AddItem2OrgList, ...) are merely inherited and may be renamed.
//
// Lock order (the one statement of it; other files refer here): fast_rwlock or
// rt_rwlock (rtAddMutex before rt_rwlock), then Lists::fileMutex, then the
// files' record locks. Driver::callMutex (around each plug-in command and a
// reload) comes before Driver::localRegMutex (taken by the plug-in's
// local-register callbacks).
#pragma once

#include "arch.h"
#include "keptrequest.h"
#include "portlock.h"
#include "safefile.h"
#include "storage.h"
#include <zul/records.h>

#include <sys/eventfd.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace zul {

// Source of the time of day; tests replace it to drive time rules.
class Clock {
public:
    virtual ~Clock() = default;
    virtual TimeVal Now() const;
};

// ---- settings and file names (fileinit) -------------------------------------
struct Paths {
    std::string root = "/";     // ZUL_ROOT: prefix of every fixed panel path
    std::string projectPath;    // argument 1
    std::string volatileDir;    // argument 4 (V)
    std::string PlcDrvDir;      // argument 3
    std::string RcpDataDir;     // argument 5 (W)
    std::string DataDir, downloadDir;
    std::string OrgFileName, DataFileName, IndexFileName;
    std::string LBName, LWName, SRWName, SRBName, RWName, vSRWName, vSRBName;
    std::string TimeoutName, ComErrorName, GuiFifo, LnkFifo, SlaveNoName;
};

struct Settings {
    ComInfo comInfo{};                      // changed only under Driver::callMutex once threads run
    uint16_t sysByteOder = 0;
    uint16_t segIndex = 0;                  // command-line argument 2, low 16 bits
    std::array<uint16_t, 16> StationDisable{};
};

// ---- register lists (list) ----------------------------------------------------

// How long a kept descriptor (a list file's KeptFd, a local register file's
// KeptRegFile) is used without looking whether its file is still the one at
// its name: a file replaced from outside is taken up no later than that.
inline constexpr std::chrono::milliseconds kKeptFileCheckSpacing{100};

// A list file's descriptor that the polling passes keep open across walks
// (lists/keptfile.h), with the identity of the file it was opened on.
struct KeptFd {
    int fd = -1;
    // What the passes have read of the file, by page, as it was at their last
    // look at it: its identity and length, and `outsideWrites` then. Kept
    // only while the file is the same, as long and written by nobody else.
    static constexpr std::size_t kPageBytes = 4096;
    std::map<uint64_t, std::array<uint8_t, kPageBytes>> pages;
    uint64_t ino = 0, length = 0, writesSeen = 0;
    std::chrono::steady_clock::time_point checkedAt{};   // of identity and length
    // Counts zul's writes to the file other than through this descriptor
    // (NoteListFileWrite); mutable: code that only reads zul's state may
    // still copy a file over it.
    mutable std::atomic<uint64_t> outsideWrites{0};
    // The refresh walks' writes held back for WriteHeldRefreshes
    // (lists/keptfile.h): ranges [first, second) whose bytes are in `pages`,
    // and writes past the file's end, which no read sees. `heldLost` is set
    // when held writes went with the cache (the file was closed or found
    // replaced) before they were written.
    std::map<uint64_t, uint64_t> held;
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> heldPastEnd;
    bool heldLost = false;
    KeptFd() = default;
    KeptFd(const KeptFd&) = delete;
    KeptFd& operator=(const KeptFd&) = delete;
    ~KeptFd() { CloseKeptFd(*this); }
    static void CloseKeptFd(KeptFd& k);
};

// Structure files (org, index, maps) written but not yet forced to storage:
// one descriptor of each, by identity, until the next group sync
// (SyncListFiles). Used under Lists::fileMutex.
struct UnsyncedFiles {
    std::map<std::pair<uint64_t, uint64_t>, int> fds;   // (device, inode) -> descriptor
    UnsyncedFiles() = default;
    UnsyncedFiles(const UnsyncedFiles&) = delete;
    UnsyncedFiles& operator=(const UnsyncedFiles&) = delete;
    ~UnsyncedFiles() { CloseAll(); }
    void CloseAll();
};

struct Zul;
// Writes what the refresh walks hold back (lists/keptfile.h); nothing when
// nothing is held.
void WriteHeldRefreshes(Zul& z);

// The list files' mutex, recursive. A thread's outermost lock first writes
// what the refresh walks hold back, so that every list-file operation finds
// the files as the passes left them and writes after them. The passes, which
// see the held writes through the kept files' caches, take it with
// LockKeepingHeld.
class ListFilesMutex {
public:
    explicit ListFilesMutex(Zul& owner) : owner_(owner) {}
    ListFilesMutex(const ListFilesMutex&) = delete;
    ListFilesMutex& operator=(const ListFilesMutex&) = delete;
    void lock();
    void unlock() {
        --depth_;
        m_.unlock();
    }
    void LockKeepingHeld() {
        m_.lock();
        ++depth_;
    }

private:
    Zul& owner_;
    std::recursive_mutex m_;
    int depth_ = 0;   // locks held by the owning thread; used under m_
};

struct Lists {
    explicit Lists(Zul& owner) : fileMutex(owner) {}
    // Serialises every operation on the list files (org, index, map, data)
    // among zul's own threads; record locks order zul against other processes.
    // Lock order: see the top of this file.
    ListFilesMutex fileMutex;
    std::atomic<int32_t> ZulFileOpenCount{0};
    // The org, data and index files as the passes keep them open (the
    // refresh walk, the passes' node reads, the index look-up of a write);
    // used under fileMutex only.
    KeptFd keptOrg, keptData, keptIndex;
    // When the refresh walks' held writes were last written (keptfile.h).
    std::chrono::steady_clock::time_point heldWrittenAt{};
    // Set when a walk left writes held, so that the watchdog thread writes
    // them if the main loop is kept away (a device slow to answer) for longer
    // than the spacing; cleared by the watchdog thread.
    std::atomic<bool> heldWaiting{false};
    UnsyncedFiles unsynced;

    std::shared_mutex fast_rwlock;
    ListHead OrgFastListHead{0, 1, 0, 0};
    std::array<FastEntry, 2048> OrgFastList{};
    // The FILENOs holding each fast-list entry, one per log-on (LOGTIMES of
    // them): a log-off counts down the entry its own FILENO holds. Valid for
    // entries in use; set afresh when an entry is taken.
    std::array<std::vector<uint16_t>, 2048> fastHolders{};
    uint16_t CurrentFastList = 0;
    // Counts changes of the fast list, so the main loop stores it only then
    // (logonfile); fastListSaved is the count stored last (main thread only).
    std::atomic<uint32_t> fastListChanges{0};
    uint32_t fastListSaved = 0;
    // Log-ons restored at start-up that no client has taken over yet (fast_rwlock).
    std::vector<FastEntry> restoredLogOns;

    std::shared_mutex rt_rwlock;
    // Makes admission, request file and queueing one step for the two FIFO threads.
    std::mutex rtAddMutex;
    ListHead GuiListHead{0, 1, 0, 0};
    std::array<RtEntry, 1024> GuiRtList{};
    std::atomic<int32_t> rtDataFileCount{0};
    // The queued entries' request files kept open, by slot (keptrequest.h).
    KeptRequests keptRequests;
};

// ---- driver host (comm) -------------------------------------------------------
// The local register files, one kept descriptor each (device/localreg.cpp);
// the system words and bytes have a volatile and a retentive file.
enum class LocalRegFile { rw, lb, lw, srw, srwRetentive, srb, srbRetentive, count };

// A local register file kept open across accesses, with the identity it had
// when last looked up by its name. Used under
// Driver::localRegMutex; no record lock is held between accesses.
struct KeptRegFile {
    int fd = -1;
    bool writable = false;   // opened for update, not for reading only
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    uid_t uid = 0;
    std::chrono::steady_clock::time_point checkedAt{};
    KeptRegFile() = default;
    KeptRegFile(const KeptRegFile&) = delete;
    KeptRegFile& operator=(const KeptRegFile&) = delete;
    ~KeptRegFile() { Close(); }
    void Close();
};

struct Driver {
    void* dllHandle = nullptr;
    PlcDrvCmdFn _cmd = nullptr;
    void* _thiz = nullptr;
    // The plug-in's interface version (1 without a PlcDrvVersion symbol) and
    // what it declared in "Caps" (cleared for version 1), set when it is
    // loaded. `name` holds caps.name's text.
    uint32_t version = 1;
    PlcDrvCaps caps{};
    std::string name;
    // The port's named settings and the host context handed to "Init"
    // (device/drvedge.h); the context points into them and into Zul.
    std::vector<std::pair<std::string, std::string>> settingText;
    std::vector<PlcDrvSetting> settings;
    PlcDrvHost host{};
    // Why the port has no plug-in (set once at start-up, before any thread
    // starts); empty while one is loaded.
    std::string noDriverReason;
    // Held for every plug-in command and for the reload's destroy and re-create,
    // so commands never overlap and always see a whole instance.
    std::recursive_mutex callMutex;
    // Serialises zul's own threads on the local register files (lb, lw, rw,
    // srw, srb): record locks belong to the process, so one thread closing the
    // file would drop another thread's lock on it.
    std::mutex localRegMutex;
    std::array<KeptRegFile, std::size_t(LocalRegFile::count)> keptRegFiles;
    std::atomic<int32_t> GlobeTimeout{0};
    std::atomic<int32_t> GlobeComError{0};
};

// ---- main loop and polling (zul, oper) ----------------------------------------
struct Loop {
    uint32_t CurrentNode = 0;
    int32_t comIntervals = 0;
    int32_t DivRt = 3;
    int32_t MaxRtList = 3;
    // Each part of the real-time pass (writes, then reads) serves MaxRtList + 1
    // entries, and more while it has run for less than this.
    std::chrono::microseconds rtPartBudget{5000};
    std::atomic<int32_t> LogOnAmount{0};
    std::atomic<uint16_t> LoopReStart{0};
    int32_t GlobeWatchDogAddr = 0;
    uint16_t isHmi = 1;
    uint32_t orgNodeCount = 0;             // nodeCount of the org header, read once at start-up
    // While registers are logged on, the organisation pass waits until this
    // time of day (microseconds) after each run: see kOrgPassWaitPerBusy in zul.h.
    int64_t orgPassNotBeforeUs = 0;
    // When the port folder's entries were last looked at (portfolder.h).
    std::chrono::steady_clock::time_point entriesCheckedAt{};
    // When the main loop last looked for room during a storage failure.
    std::chrono::steady_clock::time_point roomCheckedAt{};
    // Slave mode: the slave-number file is looked for at most every
    // kSlaveNoCheckEvery (zul.h), not on every cycle.
    std::chrono::steady_clock::time_point slaveNoCheckedAt{};
    TimeVal ZulStartTime{};
    std::array<int32_t, 5> PackPriStartTime{};
    // Set by each fast pass: 0 when it read, otherwise how long until its
    // first member is due (none was); the loop pauses for it when it has
    // nothing else to do, instead of running empty cycles.
    int32_t fastPassIdleMs = 0;
    // Raised when a service thread admitted a request: the loop's pause ends
    // early and its next cycle runs the real-time pass (passes/wakeup.h).
    std::mutex wakeMutex;
    std::condition_variable wakeCv;
    bool wakeRequested = false;
};

// ---- client FIFOs and watchdog (service, oper) -------------------------------
// Readable once a stop was asked for: polled beside a FIFO, so that a thread
// waiting for a client's bytes sees the stop at once (-1 when none could be
// made: the thread then sees it within its poll's time).
struct StopEvent {
    StopEvent() : fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~StopEvent() {
        if (fd >= 0) ::close(fd);
    }
    StopEvent(const StopEvent&) = delete;
    StopEvent& operator=(const StopEvent&) = delete;
    const int fd;
};

struct Fifos {
    std::atomic<int> GuiFifo_fd{-1};
    std::atomic<int> LnkFifo_fd{-1};
    // Asks the service and watchdog threads to end. Set it through
    // RequestServiceStop, which also wakes the watchdog and the FIFO threads.
    std::atomic<bool> stop{false};
    std::mutex stopMutex;
    std::condition_variable stopCv;
    StopEvent stopEvent;
};

// ---- counters for monitoring (zul.cpp writes them into the port folder's
// stats file; read by zulctl status --json) ----------------------------------
struct Counters {
    std::atomic<uint64_t> cycles{0};
    std::atomic<uint64_t> rtPasses{0}, fastPasses{0}, orgPasses{0};
    // Device commands ("RdOne"/"WrOne") by their folded result.
    std::atomic<uint64_t> deviceDone{0}, deviceTimeouts{0}, deviceFailures{0};
    std::chrono::steady_clock::time_point savedAt{};
};

struct Zul {
    Paths paths;
    TrustedFolders folders;     // safefile.h: filled at start-up by OpenTrustedFolders
    PortLock portLock;          // portlock.h: taken at start-up, held for the process's life
    StorageEpisode storage;     // storage.h: the running storage failure episode
    Settings settings;
    Lists lists{*this};
    Driver drv;
    Loop loop;
    Fifos fifos;
    Counters counters;
    const Clock* clock = &systemClock;

    TimeVal Now() const { return clock->Now(); }

private:
    static const Clock systemClock;
};

// The one instance that driver callbacks reach (set by main and by tests that
// load a plug-in); nothing else reads it.
extern Zul* g_zul;

}  // namespace zul
