#include "logonfile.h"

#include "datafile.h"
#include "fastlist.h"
#include "storage.h"

#include <zul/portfiles.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace zul {

std::string LogOnFilePath(const Zul& z) { return z.paths.DataDir + kLogOnsFile; }

namespace {

std::vector<FastEntry> Members(Lists& l) {
    std::shared_lock lock(l.fast_rwlock);
    std::vector<FastEntry> out;
    FindFastMember(l, [&](uint16_t, const FastEntry& e) {
        out.push_back(e);
        return false;
    });
    return out;
}

bool SameEntry(const FastEntry& e, uint16_t FILENO, const RegRequest& req) {
    return e.FILENO == FILENO && SameRegister(e.request, req) && e.request.subNo == req.subNo;
}

}  // namespace

bool SaveLogOns(Zul& z) {
    Lists& l = z.lists;
    const uint32_t changes = l.fastListChanges.load();
    if (changes == l.fastListSaved || z.paths.DataDir.empty()) return true;
    // While writes fail, what the reserve gives back is for replies: the
    // log-ons wait until the main loop finds room again (OvercomeStorageFailure),
    // instead of taking those blocks on the next cycle.
    if (StorageFailing(z.storage)) return false;
    const std::vector<FastEntry> members = Members(l);
    const std::string path = LogOnFilePath(z), tmp = path + ".tmp";
    // The port folder is the clients' group's too: whatever stands at the
    // temporary name is removed, never followed, and the file made afresh.
    (void)RemoveOwnEntry(z.folders, tmp);
    const int fd = CreateOwnFile(z.folders, tmp, O_WRONLY);
    bool ok = fd >= 0;
    int err = errno;
    if (ok) {
        ok = ::ftruncate(fd, 0) == 0 && WriteAll(fd, members.data(), members.size() * sizeof(FastEntry)) &&
             ::fsync(fd) == 0;
        err = errno;
        ::close(fd);
        ok = ok && RenameOwnEntry(z.folders, tmp, path) == 0;
        if (!ok) {
            err = errno;
            (void)RemoveOwnEntry(z.folders, tmp);
        }
    }
    if (!ok) {
        StorageFailed(z.storage, path, err);   // tried again at the next cycle
        return false;
    }
    // A new file took new room; the episode ends once the disk really has
    // room again, not on the few blocks the reserve gave back.
    (void)RoomForGrowth(z.folders, z.paths.DataDir, z.storage);
    l.fastListSaved = changes;
    return true;
}

int RestoreLogOns(Zul& z) {
    std::vector<FastEntry> saved;
    {
        auto files = LockListFiles(z);
        if (!FileExists(LogOnFilePath(z))) return 0;
        ListFile f;
        if (FsOpenFileRO(z, LogOnFilePath(z), f) != 0) return 0;
        saved.resize(f.Length() / sizeof(FastEntry));
        if (!saved.empty() && !f.ReadAt(0, saved.data(), saved.size() * sizeof(FastEntry))) saved.clear();
    }
    int restored = 0, lost = 0;
    for (const FastEntry& e : saved) {
        if (!e.inUse || e.LOGTIMES == 0) continue;
        // Offsets are looked up again: the repair may have dropped a node.
        const int32_t offset = GetOrgOffset(z, e.request);
        if (offset <= 0) {
            ++lost;
            continue;
        }
        const uint16_t at = AddFastIndex(z, e.request, e.FILENO, offset);
        if (at == 0) {
            ++lost;
            continue;
        }
        // The entry comes back with the FILENO it names; other holders of it
        // log on again.
        std::unique_lock lock(z.lists.fast_rwlock);
        z.lists.restoredLogOns.push_back(z.lists.OrgFastList[at]);
        z.loop.LogOnAmount += 1;
        ++restored;
    }
    if (restored || lost) ZulLog("*ZUL*%d log-ons restored, %d no longer found\r\n", restored, lost);
    return restored;
}

bool ClaimRestoredLogOn(Lists& l, uint16_t FILENO, const RegRequest& req) {
    auto& r = l.restoredLogOns;
    const auto it = std::find_if(r.begin(), r.end(), [&](const FastEntry& e) { return SameEntry(e, FILENO, req); });
    if (it == r.end()) return false;
    r.erase(it);
    return true;
}

}  // namespace zul
