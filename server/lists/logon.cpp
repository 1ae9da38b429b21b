#include "logon.h"

#include "fastlist.h"
#include "orglist.h"
#include "storage.h"

namespace zul {

int LogOnOff2OrgList(Zul& z, const RegRequest& req, int type, uint16_t FILENO) {
    bool entered = false;
    {
        auto lock = LockListFiles(z);
        const std::optional<int64_t> found = FindIndex(z, req);
        if (!found) return -1;
        // A new node comes with its index record and map, or not at all.
        entered = AddItem2OrgList(z, req, *found, type) > 0;
    }  // fileMutex is released before the fast list's lock is taken
    // Without a node (the disk is full) the log-on is kept without one (-1:
    // no lookup, no message for each); it gets its node once room is back.
    if (type == kOrgLogOn)
        AddFastIndex(z, req, FILENO, entered || !StorageFailing(z.storage) ? 0 : -1);
    else
        DelFastIndex(z, FILENO, &req);
    return 0;
}

int EnterLogOnsWithoutNode(Zul& z) {
    Lists& l = z.lists;
    std::unique_lock lock(l.fast_rwlock);   // before fileMutex: the lock order
    int entered = 0;
    FindFastMember(l, [&](uint16_t, FastEntry& e) {
        if (e.orgOffset >= int32_t(kFirstNodeOffset)) return false;
        if (StorageFailing(z.storage)) return true;   // room gone again: at the next end
        const std::optional<int64_t> found = FindIndex(z, e.request);
        const int64_t at = found ? AddItem2OrgList(z, e.request, *found, kOrgLogOn) : -1;
        if (at > 0 && at <= INT32_MAX) {
            // Every log-on the fast list took counts on the node, as when they came.
            for (uint16_t more = 1; more < e.LOGTIMES; ++more) (void)AddItem2OrgList(z, e.request, at, kOrgLogOn);
            e.orgOffset = int32_t(at);
            ++l.fastListChanges;
            ++entered;
        }
        return false;
    });
    return entered;
}

}  // namespace zul
