// The organisation list: the persistent catalogue of every register zul keeps
// a value for. One OrgNode per register key in the organisation file, linked
// into one chain in which each group's nodes stand together sorted by addr,
// then width; one IndexRecord per group in the index file points at the
// group's first node. Nodes are only appended to the file, never moved.
//
// Every function here takes z.lists.fileMutex for its whole operation (so no
// other thread of zul sees a half-linked chain) and whole-file record locks
// for the files it opens (so other processes do not either). They may block
// on a client's record lock. A caller may hold fast_rwlock or rt_rwlock, or
// fileMutex itself (it is recursive), but must not take a list rwlock while
// holding fileMutex: the order is rwlock -> fileMutex -> record lock.
#pragma once

#include "datafile.h"
#include "indexmap.h"
#include <zul/records.h>
#include "zul_state.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zul {

// Kinds of change for AddItem2OrgList.
enum OrgChangeType : int { kOrgRegister = 0, kOrgLogOn = 1, kOrgLogOff = 2 };

// Registers (type 0), logs on (+1) or logs off (-1) one register key.
// `start` is FindIndex's group position. Returns the new node's offset when
// start is -1 or 0 and the node was created; -1 when nothing could be
// created (file not openable, no slot, value too long, damaged chain). For
// other starts returns the offset of the node created or counted, or -1.
// A created node is entered in its group's index record (and, for a log-on,
// its map) before this returns; when a write of that fails, the node is
// taken out again and -1 returned: no reader finds the chain, the index and a
// map disagreeing. A log-off
// only counts down a node that exists: for a register without one it changes
// no file and returns -1.
// A start of 0 or -1 on an organisation file that already holds nodes looks
// for the group in the chain first (its index record may have been lost), and
// appends the node as a new group only when the chain has none.
int64_t AddItem2OrgList(Zul& z, const RegRequest& req, int64_t start, int type);

// Length of the whole records of an org file `length` bytes long: the header
// and whole nodes (at least the header).
uint64_t WholeOrgLength(uint64_t length);
// Cuts a torn tail (bytes past the last whole node) off the open, exclusively
// locked org file, with a log line; false when it cannot.
bool CutTornOrgTail(Zul& z, ListFile& org);

// Links the prepared `node` (its slot already made) in front of the node at
// `before`, or at the end when `before` is 0 (the index and maps are the
// caller's). `org` is open and exclusively locked by the caller, who holds
// fileMutex. Returns the new node's offset, or -1 when a record could not be
// read or written (the file is left as it was when the failure was on a read
// or on the new node's own write).
int64_t InsertOrgBeforeNode(Zul& z, ListFile& org, uint32_t before, OrgNode node);

// Takes the node that InsertOrgBeforeNode appended at `at` out of the chain
// again and cuts it off the file (its writes are in place: they need no new
// room). Same locking as InsertOrgBeforeNode; false when a record could not
// be read or written.
bool UnlinkAppendedNode(ListFile& org, uint32_t at);

// Start-up registration of one project register. 0 on success; -1 when the
// index cannot be read or the register could not be entered (message printed).
// Map files are left to InitIndexMap.
int CheckOrgList(Zul& z, const RegRequest& req);

// After a successful device write of `req` with the values in `data`
// (`byteCount` bytes), copies the written values into the slots of all nodes of
// the group whose addr..addr+width (in elements) lies inside req's, sets their
// status 1 and stamps them. Values past `byteCount` are never read: such a node
// is passed over with a message.
void UpdateOrgAfterWrite(Zul& z, const RegRequest& req, int byteCount, const uint8_t* data);

// Enters every register of the project's register table that belongs to this
// port (see ReadProjectRegisters) through CheckOrgList. 0, or -1 when the table
// cannot be read or a register cannot be entered.
int InitOrgFromFile(Zul& z, const std::string& projectPath);

}  // namespace zul
