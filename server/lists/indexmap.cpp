/*
 * Keeps the index file and the map files in step with the chain of nodes in the organisation file.
 * An index record gives the offset where its group starts; a map is made by walking the chain from
 * there until a node of another group turns up. The functions that add or update index records
 * leave the maps alone, so a map has to be refreshed after its group changes. Locks are taken
 * again in nested calls, which works because the list mutex counts its depth.
 */
#include "indexmap.h"

#include "crashpoint.h"
#include "keptfile.h"

#include <vector>

namespace zul {

// ---- map files and index keys -------------------------------------------------------

std::string MapFilePath(const Zul& z, const IndexRecord& rec) { return z.paths.DataDir + MapFileName(rec); }

// Only the group key is compared. Address, width and subNo do not matter, so different registers
// of one group find the same record.
bool IndexMatches(const IndexRecord& rec, const RegRequest& req) {
    const IndexRecord key = IndexKeyOf(req);
    return rec.plcno == key.plcno && rec.regid == key.regid && rec.areaNo == key.areaNo &&
           rec.widthCode == key.widthCode && rec.noRead == key.noRead;
}

// ---- index file ------------------------------------------------------------------------

std::vector<IndexRecord> ReadIndexRecords(const OrgSource& index) {
    // The division drops a partial record at the end: a file of two and a half records gives 2.
    const uint64_t count = index.Length() / sizeof(IndexRecord);
    std::vector<IndexRecord> records(count);
    // A failed read gives an empty vector, which callers cannot tell from a file without records.
    if (count && !index.ReadAt(0, records.data(), count * sizeof(IndexRecord))) records.clear();
    return records;
}

bool NoIndexRecords(const Zul& z, const OrgSource& index) {
    const uint64_t len = index.Length();
    if (len >= sizeof(IndexRecord)) return false;
    ZulLog("*ZUL*No index, creat %s file, file_len=%d\r\n", z.paths.IndexFileName.c_str(), int(len));
    return true;
}

std::optional<int64_t> FindIndex(Zul& z, const RegRequest& req) {
    auto lock = LockListFiles(z);
    // Looked up for every device write and log-on: kept open and cached.
    KeptListFile index(z, z.lists.keptIndex, z.paths.IndexFileName, KeptUse::read);
    if (!index) {
        ZulLog("open index error");
        return std::nullopt;
    }
    // Zero cannot be mistaken for a node offset, since the first node lies behind the file's
    // opening bytes.
    if (NoIndexRecords(z, index)) return 0;
    for (const IndexRecord& rec : ReadIndexRecords(index))
        if (IndexMatches(rec, req)) return int64_t(rec.groupFirst);
    return -1;
}

int AddIndexItem(Zul& z, const RegRequest& req, uint32_t nodeOffset) {
    auto lock = LockListFiles(z);
    ListFile index;
    if (FsOpenFileRW(z, z.paths.IndexFileName, index) != 0) return -1;
    IndexRecord rec = IndexKeyOf(req);
    rec.groupFirst = nodeOffset;
    // One record per group: a group that has one already keeps it.
    for (const IndexRecord& r : ReadIndexRecords(index))
        if (IndexMatches(r, req)) return 0;
    CrashPoint("index.add");
    // Records are whole: a torn tail left by a crash is overwritten, not appended to.
    const uint64_t at = index.Length() / sizeof(IndexRecord) * sizeof(IndexRecord);
    if (!index.Write(at, rec)) {
        ZulLog("*ZUL*write file %s error\r\n", z.paths.IndexFileName.c_str());
        return -1;
    }
    return 0;
}

// Needed when a new node goes in ahead of the group's former first one. The whole record is
// written back, so mapPcs keeps the value just read, and the search can stop at the first match
// because AddIndexItem keeps one record per group.
int UpdateIndex(Zul& z, const RegRequest& req, uint32_t nodeOffset) {
    auto lock = LockListFiles(z);
    ListFile index;
    if (FsOpenFileRW(z, z.paths.IndexFileName, index) != 0) {
        ZulLog("open index error");
        return -1;
    }
    std::vector<IndexRecord> records = ReadIndexRecords(index);
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (!IndexMatches(records[i], req)) continue;
        records[i].groupFirst = nodeOffset;
        return index.Write(i * sizeof(IndexRecord), records[i]) ? 0 : -1;
    }
    return -1;
}

// ---- map files --------------------------------------------------------------------------

bool StoreGroupMap(Zul& z, const OrgSource& org, IndexRecord& rec) {
    auto lock = LockListFiles(z);
    ListFile map;
    // Replaced in place: a stop part way never leaves the map emptied.
    if (FsOpenFileKeep(z, MapFilePath(z, rec), map) != 0) return false;
    std::vector<MapRecord> records;
    // Relies on the nodes of a group standing together, with groupFirst at the first of them:
    // nodes ahead of it would be left out of the map, and a start in another group gives an empty
    // one.
    WalkOrgChain(org, rec.groupFirst, [&](uint32_t at, OrgNode& node) {
        if (!IndexMatches(rec, node.request)) return WalkStep::Stop;
        records.push_back(MapRecord{node.request.addr, node.request.width, node.request.subNo, at});
        return WalkStep::Continue;
    });
    const uint64_t bytes = records.size() * sizeof(MapRecord);
    // The new records are written before the file is cut to size. When a group shrinks from 3
    // nodes to 2, the first 24 bytes are overwritten and only then are the old 36 cut to 24. An
    // empty group skips the write but is still cut to 0.
    if ((!records.empty() && !map.WriteAt(0, records.data(), bytes)) || !(CrashPoint("map.write"), map.Truncate(bytes)))
        return false;
    rec.mapPcs = static_cast<uint32_t>(records.size());
    return true;
}

// The record is passed by value, so the caller's mapPcs does not change; the caller must store the
// returned count itself.
int RefrashIndexMap(Zul& z, IndexRecord rec) {
    auto lock = LockListFiles(z);
    ListFile org;
    if (FsOpenFileRO(z, z.paths.OrgFileName, org) != 0) {
        ZulLog("*ZUL*open file %s error!!!\r\n", z.paths.OrgFileName.c_str());
        return 0;
    }
    if (!StoreGroupMap(z, org, rec)) {
        ZulLog("*ZUL*write file %s error\r\n", MapFilePath(z, rec).c_str());
        return 0;
    }
    return static_cast<int>(rec.mapPcs);
}

int FindIndexAndRefresh(Zul& z, const RegRequest& req) {
    auto lock = LockListFiles(z);
    ListFile index;
    if (FsOpenFileRW(z, z.paths.IndexFileName, index) != 0) {
        ZulLog("open index error");
        return 0;
    }
    if (NoIndexRecords(z, index)) return 0;
    std::vector<IndexRecord> records = ReadIndexRecords(index);
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (!IndexMatches(records[i], req)) continue;
        ListFile org;
        if (FsOpenFileRO(z, z.paths.OrgFileName, org) != 0) {
            ZulLog("*ZUL*open file %s error!!!\r\n", z.paths.OrgFileName.c_str());
            return 0;
        }
        // A map that could not be written leaves the record as it was (not
        // announcing 0 records); the repair after the failure writes both.
        if (!StoreGroupMap(z, org, records[i])) return 0;
        org.Close();
        // The map is complete before its count goes into the index, so the count does not run
        // ahead of the file. Success is 1 here, unlike the 0 of UpdateIndex.
        return index.Write(i * sizeof(IndexRecord), records[i]) ? 1 : 0;
    }
    return 0;
}

int InitIndexMap(Zul& z) {
    auto lock = LockListFiles(z);
    ListFile index;
    if (FsOpenFileRW(z, z.paths.IndexFileName, index) != 0) {
        ZulLog("*ZUL*InitindexMap: open index error\n\r");
        return -1;
    }
    if (NoIndexRecords(z, index)) return 0;
    std::vector<IndexRecord> records = ReadIndexRecords(index);
    for (std::size_t i = 0; i < records.size(); ++i) {
        // A group whose map could not be rebuilt gets a count of 0, and the loop goes on with the
        // next group.
        records[i].mapPcs = static_cast<uint32_t>(RefrashIndexMap(z, records[i]));
        ZulLog("*ZUL*############i=%d,mapPcs=%d\r\n", int(i), int(records[i].mapPcs));
        index.Write(i * sizeof(IndexRecord), records[i]);
    }
    return 0;   // the index reaches storage once, when it closes
}

}  // namespace zul
