// The fast list: the logged-on registers that the fast pass polls round robin.
// (The index and map files: indexmap.h; a client's log-on through both lists:
// logon.h.)
//
// OrgFastList, OrgFastListHead and CurrentFastList are guarded by
// z.lists.fast_rwlock: AddFastIndex and DelFastIndex take it for writing; the
// fast pass reads under it shared. Lock order: fast_rwlock before fileMutex.
#pragma once

#include "datafile.h"
#include "indexmap.h"
#include <zul/portfiles.h>
#include <zul/records.h>
#include "zul_state.h"

#include <cstdint>
#include <string>

namespace zul {

inline constexpr uint16_t kFastListSlots = 2048;  // index 0 never used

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

}  // namespace zul
