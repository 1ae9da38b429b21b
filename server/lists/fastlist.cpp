/*
 * Keeps the fast list in memory as a chain of numbered slots and finds a register's node offset in
 * the organisation file. AddFastIndex either adds a hold to the entry that is already there or
 * links a new one, asking GetOrgOffset when the caller has no offset; DelFastIndex takes one hold
 * back and unlinks the entry with the last. LOGTIMES and the entry's fastHolders list change
 * together, and fastListChanges goes up with them.
 */
#include "fastlist.h"

#include "indexmap.h"
#include "logonfile.h"
#include "slotlist.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

namespace zul {

// ---- fast list ---------------------------------------------------------------------------


uint16_t AddFastIndex(Zul& z, RegRequest req, uint16_t FILENO, int32_t orgOffset) {
    if (!ValueLengthFits(req)) return 0;
    Lists& l = z.lists;
    std::unique_lock lock(l.fast_rwlock);
    ListHead& head = l.OrgFastListHead;
    auto& list = l.OrgFastList;

    // Where the new member goes: in front of `before`, or after the last when 0.
    bool inGroup = false;
    bool same = false;
    // One walk finds both a duplicate and the insertion point. With addresses 10, 20 and 30 in the
    // group, 25 stops at 30 and goes in front of it, while 40 stops at the first member of the
    // next group. A group not yet in the list never stops the walk, so the result is 0 and the
    // entry goes last.
    const uint16_t before = FindFastMember(l, [&](uint16_t, const FastEntry& m) {
        if (!SameGroup(m.request, req)) return inGroup;  // the first member after the group
        if (req.addr == m.request.addr && req.width == m.request.width) return same = true;
        inGroup = true;
        return req.addr < m.request.addr || (req.addr == m.request.addr && req.width < m.request.width);
    });
    if (same) {
        FastEntry& m = list[before];
        if (ClaimRestoredLogOn(l, FILENO, req)) return before;
        ++l.fastListChanges;
        ++m.LOGTIMES;
        // One item per hold: a FILENO that logs on twice is listed twice and has to log off twice.
        l.fastHolders[before].push_back(FILENO);
        ZulLog("*ZUL*Same req, LOGTIMES++ =%d\r\n", m.LOGTIMES);
        return before;
    }

    const uint16_t added = TakeFreeSlot(head, list);
    if (added == 0) {
        ZulLog("*ZUL*fast list full,FILENO=%d,count=%d\r\n", FILENO, head.count);
        return 0;
    }
    FastEntry entry{};
    entry.request = req;
    entry.orgOffset = orgOffset != 0 ? orgOffset : GetOrgOffset(z, req);
    entry.FILENO = FILENO;
    entry.inUse = 1;
    entry.LOGTIMES = 1;
    ++l.fastListChanges;
    l.fastHolders[added].assign(1, FILENO);
    // Asked before linking, while the count still shows an empty list; the pass then starts at
    // this entry.
    if (head.count == 0) l.CurrentFastList = added;
    LinkSlot(head, list, added, entry, before);
    return added;
}

void DelFastIndex(Zul& z, uint16_t FILENO, const RegRequest* reg) {
    Lists& l = z.lists;
    std::unique_lock lock(l.fast_rwlock);
    ListHead& head = l.OrgFastListHead;
    auto& list = l.OrgFastList;

    auto held = [&](uint16_t i) {
        const auto& h = l.fastHolders[i];
        return std::find(h.begin(), h.end(), FILENO) != h.end();
    };
    uint16_t at = reg ? FindFastMember(l, [&](uint16_t i, const FastEntry& e) {
        return held(i) && SameRegister(e.request, *reg);
    }) : 0;
    // Without a register, or when FILENO does not hold that one, the first entry in list order
    // that it holds is taken.
    if (at == 0) at = FindFastMember(l, [&](uint16_t i, const FastEntry&) { return held(i); });
    if (at == 0) {
        ZulLog("*ZUL*FILENO not find in list,FILENO=%d\r\n", FILENO);
        ZulLog("*ZUL*del fast fileno=%d error!!!\r\n", FILENO);
        return;
    }
    FastEntry& e = list[at];
    ++l.fastListChanges;
    // Otherwise a hold that has ended could still be claimed by a later log-on.
    std::erase_if(l.restoredLogOns, [&](const FastEntry& r) { return r.FILENO == FILENO && SameRegister(r.request, e.request); });
    auto& holders = l.fastHolders[at];
    holders.erase(std::find(holders.begin(), holders.end(), FILENO));
    if (!holders.empty()) e.FILENO = holders.front();   // the entry names a FILENO that still holds it
    if (--e.LOGTIMES > 0) return;
    // Saved before the slot is unlinked, for the cursor. In a chain 3, 5, 8, removing 5 under the
    // cursor moves it to 8; removing 8 wraps it to 3.
    const uint16_t next = e.next;
    UnlinkSlot(head, list, at);
    // The pass's place moves on to the member that followed.
    if (head.count == 0) l.CurrentFastList = 0;
    else if (l.CurrentFastList == at) l.CurrentFastList = next == kEndOfChain ? head.first : next;
}

// ---- organisation lookups ----------------------------------------------

int32_t GetOrgOffset(Zul& z, RegRequest req) {
    // Held over both the index lookup and the walk, so the offset found still fits the file it is
    // used on.
    auto lock = LockListFiles(z);
    const std::optional<int64_t> found = FindIndex(z, req);
    if (!found) {
        ZulLog("*ZUL*Index FILE OPEN ERROR!\r");
        return -1;
    }
    const int64_t pos = *found;
    if (pos <= 0 || pos > INT32_MAX) {
        ZulLog("*ZUL*Index not find,need logon?\r");
        return 0;
    }
    ListFile org;
    if (FsOpenFileRO(z, z.paths.OrgFileName, org) != 0) {
        ZulLog("*ZUL*open file %s error!!!\r\n", z.paths.OrgFileName.c_str());
        return -1;
    }
    int32_t result = -1;
    bool decided = false;
    WalkOrgChain(org, static_cast<uint32_t>(pos), [&](uint32_t at, OrgNode& node) {
        const RegRequest& n = node.request;
        // The walk starts at the group's first node, so meeting another group means the register
        // is not there.
        if (n.plcno != req.plcno || n.regid != req.regid || n.widthCode != req.widthCode) {
            ZulLog("*ZUL*ORG LIST NOT FIND, plcno=%d, regid=%d, addr=%d,width=%d\r\n", req.plcno, req.regid,
                   int(req.addr), req.width);
            result = 0;
            decided = true;
            return WalkStep::Stop;
        }
        if (n.addr == req.addr && n.width == req.width && n.areaNo == req.areaNo && n.subNo == req.subNo &&
            IsNoRead(n) == IsNoRead(req)) {
            ZulLog("*ZUL*Find list,Offset=%x\r\n", unsigned(at));
            result = static_cast<int32_t>(at);
            decided = true;
            return WalkStep::Stop;
        }
        if (node.nextNode == 0) {
            ZulLog("*ZUL*THE END:ORG LIST NOT FIND,THIS SHOULD NOT HAPPEN:addr=%d regid=%d\r\n", int(req.addr),
                   req.regid);
            decided = true;
        }
        return WalkStep::Continue;
    });
    return decided ? result : -1;
}

}  // namespace zul
