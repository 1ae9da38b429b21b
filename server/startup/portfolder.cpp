#include "portfolder.h"

#include "datafile.h"
#include "fastlist.h"
#include "fileinit.h"
#include "logonfile.h"
#include "orglist.h"
#include "repair.h"
#include "rtlist.h"
#include "safefile.h"
#include "zulpaths.h"

#include <zul/portfiles.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace zul {

namespace {

void MakeEmptyListFiles(Zul& z) {
    const OrgHeader empty{};
    for (const std::string* p : {&z.paths.OrgFileName, &z.paths.DataFileName, &z.paths.IndexFileName}) {
        ListFile f;
        if (FsOpenFileCreat(z, *p, f) != 0) continue;
        if (p == &z.paths.OrgFileName) WriteOrgHeader(f, empty);
    }
}

// Every fast-list member gets its node again (entered as a register when the
// project does not have it) and the node's new offset.
void ReenterFastList(Zul& z) {
    std::vector<std::pair<uint16_t, RegRequest>> members;
    {
        std::shared_lock lock(z.lists.fast_rwlock);
        FindFastMember(z.lists, [&](uint16_t at, const FastEntry& e) {
            members.emplace_back(at, e.request);
            return false;
        });
    }
    for (auto& [at, req] : members) {
        int32_t offset = GetOrgOffset(z, req);
        if (offset <= 0 && CheckOrgList(z, req) == 0) {
            FindIndexAndRefresh(z, req);
            offset = GetOrgOffset(z, req);
        }
        std::unique_lock lock(z.lists.fast_rwlock);
        z.lists.OrgFastList[at].orgOffset = offset;
    }
}

// Queued writes lost their request files with the folder: they are answered
// with an error instead of waiting for ever.
void AnswerLostRequests(Zul& z) {
    std::vector<uint16_t> lost;
    {
        std::shared_lock lock(z.lists.rt_rwlock);
        const ListHead& h = z.lists.GuiListHead;
        uint16_t steps = 0;
        for (uint16_t at = h.count ? h.first : 0; at != 0 && at < kRtListSlots && steps++ < kRtListSlots;
             at = z.lists.GuiRtList[at].next) {
            const RtEntry& e = z.lists.GuiRtList[at];
            const int kind = e.kind & 0x0F;
            if (IsPending(e.result) && (kind == kRtKindWrite || kind == kRtKindRdChgWr) &&
                !FileExists(RtRequestFilePath(z, e.FILENO)))
                lost.push_back(at);
        }
    }
    for (uint16_t at : lost) {
        const RtEntry e = z.lists.GuiRtList[at];
        DelRtList(z, at);
        WriteBackRtDataWhenError(z, e.FILENO, 3, e.request, e.kind);
    }
}

}  // namespace

bool FifoReplaced(int fd, const std::string& path) {
    struct stat opened{}, named{};
    if (::fstat(fd, &opened) != 0) return true;
    if (::stat(path.c_str(), &named) != 0) return errno == ENOENT;
    return opened.st_ino != named.st_ino || opened.st_dev != named.st_dev;
}

bool EnsurePortFolder(Zul& z) {
    const Paths& p = z.paths;
    struct stat st{};
    if (p.DataDir.empty() || ::stat(p.DataDir.c_str(), &st) == 0 || errno != ENOENT) return false;
    ZulLog("*ZUL*port folder %s was removed, it is made again\r\n", p.DataDir.c_str());
    {
        // The folder handles of the list files are made anew with the folder,
        // under the list files' mutex, so no list operation uses them meanwhile.
        auto files = LockListFiles(z);
        if (OpenTrustedFolders(z.folders, p.DataDir, p.volatileDir, p.RcpDataDir) != 0) return false;
        // The lock went with the old folder: a zul started meanwhile holds
        // the new one, and this one must not serve the folder beside it.
        if (z.portLock.Take(z.folders, p.DataDir + kPortLockFile) != PortLock::Outcome::taken) {
            ZulLog("*ZUL*cannot lock %s again (pid %ld holds it)\r\n", p.DataDir.c_str(), long(z.portLock.holder()));
            return false;
        }
        if (!z.drv.noDriverReason.empty()) SetNoDriverFlag(z);
        if (z.settings.comInfo.masterSlaveMode != 1) {
            MakeOwnFifo(z.folders, p.GuiFifo);
            MakeOwnFifo(z.folders, p.LnkFifo);
        }
        MakeEmptyListFiles(z);
        InitOrgFromFile(z, p.projectPath);
        InitIndexMap(z);
    }
    ReenterFastList(z);
    AnswerLostRequests(z);
    z.lists.fastListSaved = z.lists.fastListChanges - 1;   // store the log-ons again
    RestartSweep(z);
    return true;
}

namespace {

// What stands at `path` in the port folder: 0 nothing, else its type bits
// (S_IFREG, S_IFIFO, ...); a symlink is not followed.
mode_t EntryKind(const Zul& z, const std::string& path) {
    const std::string name = path.substr(path.rfind('/') + 1);
    struct stat st{};
    const int at = z.folders.port >= 0 ? ::fstatat(z.folders.port, name.c_str(), &st, AT_SYMLINK_NOFOLLOW)
                                       : ::lstat(path.c_str(), &st);
    if (at != 0) return errno == ENOENT ? 0 : S_IFREG;   // not known: taken as there
    return st.st_mode & S_IFMT;
}

bool Missing(const Zul& z, const std::string& path, mode_t kind) {
    const mode_t found = EntryKind(z, path);
    return found == 0 || (found != kind && found != S_IFDIR);   // a folder is left alone
}


// The org file is the list: without it the list is made again from the
// project and the fast list, as for a new folder.
void RebuildRegisterList(Zul& z) {
    {
        auto files = LockListFiles(z);
        MakeEmptyListFiles(z);
        InitOrgFromFile(z, z.paths.projectPath);
        InitIndexMap(z);
    }
    ReenterFastList(z);
    RestartSweep(z);
}

// The data file holds only values: made again with a slot per node, and
// every node read again.
void RebuildDataFile(Zul& z) {
    {
        auto files = LockListFiles(z);
        ListFile data;
        FsOpenFileCreat(z, z.paths.DataFileName, data);
    }
    RepairListFiles(z, true);
    RestartSweep(z);
}

// The index and maps are made again from the org file's chain.
void RebuildIndex(Zul& z) {
    {
        auto files = LockListFiles(z);
        ListFile index;
        FsOpenFileCreat(z, z.paths.IndexFileName, index);
    }
    RepairListFiles(z, false);
}

}  // namespace

void RestartSweep(Zul& z) {
    OrgHeader h{};
    {
        auto files = LockListFiles(z);
        ListFile org;
        if (FsOpenFileRO(z, z.paths.OrgFileName, org) == 0) ReadOrgHeader(org, h);
    }
    z.loop.CurrentNode = h.firstNode;
    z.loop.orgNodeCount = h.nodeCount;
    z.loop.LoopReStart = 0;
}

// Each kind of entry made again logs its own format, so that the log's rate
// limit (per format) never counts one kind's line for another's.
bool EnsurePortEntries(Zul& z) {
    const auto now = std::chrono::steady_clock::now();
    if (now - z.loop.entriesCheckedAt < kPortEntryCheckSpacing) return false;
    z.loop.entriesCheckedAt = now;
    const Paths& p = z.paths;
    if (p.DataDir.empty()) return false;
    if (EnsurePortFolder(z)) return true;
    bool rebuilt = false;
    if (z.settings.comInfo.masterSlaveMode != 1) {
        for (const std::string* fifo : {&p.GuiFifo, &p.LnkFifo}) {
            if (!Missing(z, *fifo, S_IFIFO)) continue;
            ZulLog("*ZUL*%s was removed, it is made again\r\n", fifo->c_str());
            {
                auto files = LockListFiles(z);   // the folder handle stays the same meanwhile
                MakeOwnFifo(z.folders, *fifo);
            }
            rebuilt = true;
        }
    }
    if (Missing(z, p.OrgFileName, S_IFREG)) {
        ZulLog("*ZUL*%s was removed, the register list is made again\r\n", p.OrgFileName.c_str());
        RebuildRegisterList(z);
        rebuilt = true;
    } else if (Missing(z, p.DataFileName, S_IFREG)) {
        ZulLog("*ZUL*%s was removed, it is made again and every value read again\r\n", p.DataFileName.c_str());
        RebuildDataFile(z);
        rebuilt = true;
    }
    if (!p.IndexFileName.empty() && Missing(z, p.IndexFileName, S_IFREG)) {
        ZulLog("*ZUL*%s was removed, it and the maps are made again from the org file\r\n", p.IndexFileName.c_str());
        RebuildIndex(z);
        rebuilt = true;
    }
    // Only a file that was stored and is gone: one that could not be stored
    // yet (a full disk) is tried again at every cycle anyway.
    const uint32_t saved = z.lists.fastListSaved;
    if (saved != 0 && saved == z.lists.fastListChanges && Missing(z, LogOnFilePath(z), S_IFREG)) {
        ZulLog("*ZUL*%s was removed, the log-ons are stored again\r\n", LogOnFilePath(z).c_str());
        z.lists.fastListSaved = z.lists.fastListChanges - 1;   // stored at the end of the cycle
        rebuilt = true;
    }
    return rebuilt;
}

}  // namespace zul
