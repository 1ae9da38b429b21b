// The index file (one IndexRecord per group of the organisation list, pointing
// at the group's first node) and the map files (one per group: its nodes'
// addresses and org offsets, so a client finds a node without walking the
// organisation file). Shared by the organisation list and the fast list.
//
// Every function that opens a file takes z.lists.fileMutex for its whole
// operation and record locks for the files it opens; the lock order is the
// one zul_state.h states (rwlock -> fileMutex -> record lock).
#pragma once

#include "datafile.h"
#include <zul/portfiles.h>
#include <zul/records.h>
#include "zul_state.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zul {

// MapFileName and IndexKeyOf: <zul/portfiles.h>.
std::string MapFilePath(const Zul& z, const IndexRecord& rec);
bool IndexMatches(const IndexRecord& rec, const RegRequest& req);

// Every whole record of an open index file, in file order (a torn tail is ignored).
std::vector<IndexRecord> ReadIndexRecords(const OrgSource& index);

// True (after printing "*ZUL*No index, creat ...") when the open index file
// holds no whole record.
bool NoIndexRecords(const Zul& z, const OrgSource& index);

// Group position in the index file: the group's first node offset, 0 when the
// index holds no record at all, -1 when no record matches the group key
// (AddItem2OrgList's `start`). Nothing (with a message) when the index could
// not be opened. Shared record lock on the index file.
std::optional<int64_t> FindIndex(Zul& z, const RegRequest& req);

// Appends the group's IndexRecord {key, groupFirst = nodeOffset, mapPcs 0},
// unless the group has a record already. Returns 0, or -1 when the index file
// cannot be opened or written.
int AddIndexItem(Zul& z, const RegRequest& req, uint32_t nodeOffset);

// Sets groupFirst of the group's record. 0 when done, -1 when no record
// matches or the file cannot be opened.
int UpdateIndex(Zul& z, const RegRequest& req, uint32_t nodeOffset);

// Rewrites the map file of `rec`'s group from the open organisation file and
// sets rec.mapPcs; false (rec unchanged, no message: a failed write counts in
// the storage episode) when the map cannot be opened or written.
bool StoreGroupMap(Zul& z, const OrgSource& org, IndexRecord& rec);

// Rewrites one group's map file from its index record; returns the number of
// map records written (0 when the org file or map file cannot be opened).
int RefrashIndexMap(Zul& z, IndexRecord rec);

// Refreshes the map of the request's group and stores mapPcs in its index
// record: 1 when done, else 0 (the record unchanged when the map failed).
int FindIndexAndRefresh(Zul& z, const RegRequest& req);

// Rebuilds every group's map file and mapPcs. 0, or -1 when the index file
// cannot be opened.
int InitIndexMap(Zul& z);

}  // namespace zul
