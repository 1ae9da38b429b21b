// The fast list (the logged-on registers that the fast pass polls round robin)
// and the map files (one per group: its nodes' addresses and org offsets, so a
// client finds a node without walking the organisation file).
//
// OrgFastList, OrgFastListHead and CurrentFastList are guarded by
// z.lists.fast_rwlock: AddFastIndex and DelFastIndex take it for writing; the
// fast pass reads under it shared. Lock order: fast_rwlock before fileMutex.
#pragma once

#include "datafile.h"
#include <zul/portfiles.h>
#include <zul/records.h>
#include "zul_state.h"

#include <cstdint>
#include <string>

namespace zul {

inline constexpr uint16_t kFastListSlots = 2048;  // index 0 never used

// MapFileName and IndexKeyOf: <zul/portfiles.h>.
std::string MapFilePath(const Zul& z, const IndexRecord& rec);
bool IndexMatches(const IndexRecord& rec, const RegRequest& req);

// First member, in list order, for which `pred(index, entry)` is true; 0 when
// none (or the list is empty). The caller holds fast_rwlock.
template <class Pred> uint16_t FindFastMember(Lists& l, Pred pred) {
    if (l.OrgFastListHead.count == 0) return 0;
    uint16_t steps = 0;
    for (uint16_t at = l.OrgFastListHead.first; at != 0 && at != kEndOfChain && steps < kFastListSlots;
         at = l.OrgFastList[at].next, ++steps)
        if (pred(at, l.OrgFastList[at])) return at;
    return 0;
}

// Logs a register on in the fast list, keeping the organisation list's order.
// Returns the entry's index; a second log-on of the same register raises its
// LOGTIMES and returns the existing index. With orgOffset 0 the offset is
// looked up with GetOrgOffset while the write lock is held (files read).
// Returns 0 (and prints a message) when all 2,047 entries are in use or the
// value is too long. Takes fast_rwlock exclusively; may block on file locks.
uint16_t AddFastIndex(Zul& z, RegRequest req, uint16_t FILENO, int32_t orgOffset);

// Logs off one hold of FILENO: LOGTIMES - 1 on the entry it holds (the one
// of `reg`'s register when FILENO holds several), and the entry leaves the
// list at 0 (the cursor moves on). Every FILENO that logged an entry on can log
// it off, so the last log-off ends it whoever logged on first. Unknown
// FILENO: two messages, no change. Takes fast_rwlock exclusively; no file access.
void DelFastIndex(Zul& z, uint16_t FILENO, const RegRequest* reg = nullptr);

// File offset of the request's organisation node (full identity incl. subNo);
// 0 when the group is not indexed or has no such node; -1 on file errors or a
// damaged chain. Takes fileMutex and shared record locks.
int32_t GetOrgOffset(Zul& z, RegRequest req);

// Log-on (type 1) or log-off (type 2) through the organisation list, then the
// fast list. 0, or -1 when the index cannot be read. Takes fileMutex for the
// file part and releases it before taking fast_rwlock.
int LogOnOff2OrgList(Zul& z, const RegRequest& req, int type, uint16_t FILENO);

// Rewrites one group's map file from its index record; returns the number of
// map records written (0 when the org file or map file cannot be opened).
int RefrashIndexMap(Zul& z, IndexRecord rec);

// Refreshes the map of the request's group and stores mapPcs in its index
// record: 1 when done, else 0.
int FindIndexAndRefresh(Zul& z, const RegRequest& req);

// Rebuilds every group's map file and mapPcs. 0, or -1 when the index file
// cannot be opened.
int InitIndexMap(Zul& z);

}  // namespace zul
