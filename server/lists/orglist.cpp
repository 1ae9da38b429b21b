#include "orglist.h"

#include "crashpoint.h"
#include "indexmap.h"
#include "keptfile.h"
#include "safefile.h"

#include <algorithm>
#include <vector>

namespace zul {

namespace {

uint16_t InitialLogCount(int type) {
    switch (type) {
        case kOrgLogOn: return 1;
        case kOrgLogOff: return 0xFFFF;
        default: return 0;
    }
}

void CountLogOnOff(OrgNode& node, int type) {
    if (type == kOrgLogOn) node.logCount = static_cast<uint16_t>(node.logCount + 1);
    if (type == kOrgLogOff) node.logCount = static_cast<uint16_t>(node.logCount - 1);
}

uint64_t EndOf(const RegRequest& r) { return uint64_t(r.addr) + r.width; }

}  // namespace

// ---- organisation list -------------------------------------------------------------

uint64_t WholeOrgLength(uint64_t length) {
    if (length <= kOrgHeaderBytes) return kOrgHeaderBytes;
    return kOrgHeaderBytes + (length - kOrgHeaderBytes) / kOrgNodeBytes * kOrgNodeBytes;
}

bool CutTornOrgTail(Zul& z, ListFile& org) {
    const uint64_t length = org.Length();
    const uint64_t whole = WholeOrgLength(length);
    if (length <= whole) return true;
    ZulLog("*ZUL*org file %s: torn tail of %u bytes cut\r\n", z.paths.OrgFileName.c_str(),
           unsigned(length - whole));
    return org.Truncate(whole);
}

int64_t InsertOrgBeforeNode(Zul& z, ListFile& org, uint32_t before, OrgNode node) {
    auto lock = LockListFiles(z);
    OrgHeader header{};
    if (!ReadOrgHeader(org, header)) return -1;
    // Every record is read before the first write, so a read failure leaves the file as it was.
    OrgNode neighbour{};  // the node at `before`, or the old last node when appending
    OrgNode previous{};
    uint32_t neighbourAt = before ? before : header.lastNode;
    if (neighbourAt && !ReadOrgNode(org, neighbourAt, neighbour)) return -1;
    if (before) {
        node.nextNode = before;
        node.prevNode = neighbour.prevNode;
        if (node.prevNode && !ReadOrgNode(org, node.prevNode, previous)) return -1;
    } else {
        node.prevNode = header.lastNode;
        node.nextNode = 0;
    }
    // Nodes stand at whole-node places: a torn tail left by a failed write is
    // cut first, so that no node ever lands at an offset clients cannot use.
    const uint64_t pos = WholeOrgLength(org.Length());
    if (pos + kOrgNodeBytes > UINT32_MAX) return -1;
    if (org.Length() > pos && !CutTornOrgTail(z, org)) return -1;
    const uint32_t at = static_cast<uint32_t>(pos);
    // Order of the writes: the new node, the link to it from behind, the link
    // from before (from here on the chain holds it), the header. A stop
    // between any two leaves a state that the start-up repair completes.
    if (!WriteOrgNode(org, at, node)) return -1;
    CrashPoint("org.node");
    if (before) {
        neighbour.prevNode = at;
        if (!WriteOrgNode(org, before, neighbour)) return -1;
        CrashPoint("org.backlink");
        if (node.prevNode == 0) {
            header.firstNode = at;
        } else {
            previous.nextNode = at;
            if (!WriteOrgNode(org, node.prevNode, previous)) return -1;
        }
    } else {
        if (neighbourAt) {
            neighbour.nextNode = at;
            if (!WriteOrgNode(org, neighbourAt, neighbour)) return -1;
        } else {
            header.firstNode = at;  // the list was empty
        }
        header.lastNode = at;
    }
    CrashPoint("org.link");
    ++header.nodeCount;
    if (!WriteOrgHeader(org, header)) return -1;
    CrashPoint("org.header");
    return at;
}

bool UnlinkAppendedNode(ListFile& org, uint32_t at) {
    OrgHeader header{};
    OrgNode node{}, other{};
    if (!ReadOrgHeader(org, header) || !ReadOrgNode(org, at, node) || header.nodeCount == 0) return false;
    // The reverse of the link's order: from the front the chain passes the
    // node by first. Every write is in place and needs no new room.
    if (node.prevNode) {
        if (!ReadOrgNode(org, node.prevNode, other)) return false;
        other.nextNode = node.nextNode;
        if (!WriteOrgNode(org, node.prevNode, other)) return false;
    } else {
        header.firstNode = node.nextNode;
    }
    if (node.nextNode) {
        if (!ReadOrgNode(org, node.nextNode, other)) return false;
        other.prevNode = node.prevNode;
        if (!WriteOrgNode(org, node.nextNode, other)) return false;
    } else {
        header.lastNode = node.prevNode;
    }
    --header.nodeCount;
    if (!WriteOrgHeader(org, header)) return false;
    return org.Length() != uint64_t(at) + kOrgNodeBytes || org.Truncate(at);
}

namespace {

// Enters the node just linked at `at` in its group's map (for a log-on;
// registration leaves maps to InitIndexMap) and index record: the map first,
// then the record in one write, so the record never announces more map
// records than the map holds. A failed write undoes the link and writes the
// map back as it was: no reader ever finds the chain, the index and a map
// disagreeing, also while the disk is full. -1 then.
int64_t EnterNewNode(Zul& z, ListFile& org, const RegRequest& req, uint32_t at, bool firstOfGroup, int type) {
    ListFile index;
    if (FsOpenFileRW(z, z.paths.IndexFileName, index) == 0) {
        const std::vector<IndexRecord> records = ReadIndexRecords(index);
        const auto found = std::find_if(records.begin(), records.end(),
                                        [&](const IndexRecord& r) { return IndexMatches(r, req); });
        const bool newGroup = found == records.end();
        IndexRecord rec = newGroup ? IndexKeyOf(req) : *found;
        if (newGroup || firstOfGroup) rec.groupFirst = at;
        // Records are whole: a torn tail left by a crash is overwritten, not appended to.
        const uint64_t pos = newGroup ? index.Length() / sizeof(IndexRecord) * sizeof(IndexRecord)
                                      : uint64_t(found - records.begin()) * sizeof(IndexRecord);
        const bool refreshMap = type == kOrgLogOn;
        bool stored = !refreshMap || StoreGroupMap(z, org, rec);
        if (stored && (newGroup || firstOfGroup || refreshMap)) {
            if (newGroup) CrashPoint("index.add");
            stored = index.Write(pos, rec);
        }
        if (stored) return at;
        if (!UnlinkAppendedNode(org, at)) return -1;   // left to the repair after the failure
        if (newGroup) {
            (void)RemoveOwnEntry(z.folders, MapFilePath(z, rec));
        } else if (refreshMap) {
            IndexRecord before = *found;
            (void)StoreGroupMap(z, org, before);   // as long as before: it fits in place
        }
        return -1;
    }
    (void)UnlinkAppendedNode(org, at);
    return -1;
}

// Start 0: a fresh list of one node at offset 12.
int64_t StartFreshList(Zul& z, ListFile& org, const RegRequest& req, int type) {
    OrgNode node{};
    if (!PrepareOrgNode(z, req, InitialLogCount(type), node)) return -1;
    if (!WriteOrgNode(org, kFirstNodeOffset, node)) return -1;
    CrashPoint("org.node");
    if (!WriteOrgHeader(org, OrgHeader{1, kFirstNodeOffset, kFirstNodeOffset})) return -1;
    return EnterNewNode(z, org, req, kFirstNodeOffset, true, type);
}

bool ListIsEmpty(const ListFile& org) {
    OrgHeader header{};
    if (org.Length() < kOrgHeaderBytes) return true;
    return ReadOrgHeader(org, header) && header.nodeCount == 0 && header.firstNode == 0 && header.lastNode == 0;
}

// First node of the request's group in chain order; 0 when the chain holds
// none (or is damaged before one).
uint32_t FindGroupInChain(const ListFile& org, const RegRequest& req) {
    OrgHeader header{};
    if (!ReadOrgHeader(org, header)) return 0;
    uint32_t first = 0;
    WalkOrgChain(org, header.firstNode, [&](uint32_t at, OrgNode& node) {
        if (!SameGroup(node.request, req)) return WalkStep::Continue;
        first = at;
        return WalkStep::Stop;
    });
    return first;
}

struct GroupPlace {
    uint32_t before = 0;       // insert in front of this node; 0 = append at the end of the list
    bool newGroupFirst = false;
    bool exists = false;
    uint32_t existingAt = 0;
};

}  // namespace

int64_t AddItem2OrgList(Zul& z, const RegRequest& req, int64_t start, int type) {
    if (!ValueLengthFits(req)) return -1;
    int64_t created = -1;
    {
        auto lock = LockListFiles(z);
        ListFile org;
        if (FsOpenFileRW(z, z.paths.OrgFileName, org) != 0) return -1;
        if (start <= 0) {
            // A log-off counts down a node that exists: one without a node
            // (its log-on was lost, or never came) changes no file.
            if (type == kOrgLogOff) return -1;
            // A fresh list only when the file holds no node: it would overwrite
            // the node at 12.
            if (ListIsEmpty(org)) return StartFreshList(z, org, req, type);
            // The group may be in the chain without its index record (a stop or
            // a failed write after its first node was linked): use it, never a
            // second group, and give the index its record again.
            if (const uint32_t first = FindGroupInChain(org, req)) {
                org.Close();
                if (AddIndexItem(z, req, first) != 0) return -1;
                // The record announces the group's map records, not 0.
                FindIndexAndRefresh(z, req);
                return AddItem2OrgList(z, req, first, type);
            }
            OrgNode node{};
            if (!PrepareOrgNode(z, req, InitialLogCount(type), node)) return -1;
            const int64_t at = InsertOrgBeforeNode(z, org, 0, node);
            return at > 0 ? EnterNewNode(z, org, req, uint32_t(at), true, type) : -1;
        }
        if (start > UINT32_MAX) return -1;
        GroupPlace place;
        const uint32_t first = static_cast<uint32_t>(start);
        WalkEnd end = WalkOrgChain(org, first, [&](uint32_t at, OrgNode& e) {
            if (!SameGroup(e.request, req)) {
                place.before = at;
                return WalkStep::Stop;
            }
            if (req.addr < e.request.addr || (req.addr == e.request.addr && req.width < e.request.width)) {
                place.before = at;
                place.newGroupFirst = at == first;
                return WalkStep::Stop;
            }
            if (req.addr == e.request.addr && req.width == e.request.width) {
                place.exists = true;
                place.existingAt = at;
                if (type != kOrgRegister) {
                    CountLogOnOff(e, type);
                    if (!WriteOrgNode(org, at, e)) place.existingAt = 0;
                }
                return WalkStep::Stop;
            }
            return WalkStep::Continue;
        });
        if (place.exists) return place.existingAt ? int64_t(place.existingAt) : -1;
        if (end == WalkEnd::Damaged || type == kOrgLogOff) return -1;
        OrgNode node{};
        if (!PrepareOrgNode(z, req, InitialLogCount(type), node)) return -1;
        created = InsertOrgBeforeNode(z, org, place.before, node);
        if (created > 0) created = EnterNewNode(z, org, req, uint32_t(created), place.newGroupFirst, type);
    }
    return created;
}

int CheckOrgList(Zul& z, const RegRequest& req) {
    auto lock = LockListFiles(z);
    const std::optional<int64_t> found = FindIndex(z, req);
    if (!found) {
        ZulLog("lnk: Checkorglist:ret=%d", -1);
        return -1;
    }
    const int64_t pos = *found;
    int64_t node = AddItem2OrgList(z, req, pos, kOrgRegister);
    if (node < 0) {
        ZulLog("*ZUL*Checkorglist: register not entered,plcno=%d,regid=%d,addr=%u,width=%d\r\n", req.plcno,
               req.regid, unsigned(req.addr), req.width);
        return -1;
    }
    // The index record is written only once its node exists.
    if (pos <= 0 && AddIndexItem(z, req, static_cast<uint32_t>(node)) != 0) return -1;
    return 0;
}

void UpdateOrgAfterWrite(Zul& z, const RegRequest& req, int byteCount, const uint8_t* data) {
    if (!data || byteCount < 0) return;
    auto lock = LockListFiles(z);
    const int64_t pos = FindIndex(z, req).value_or(-1);
    if (pos <= 0 || pos > UINT32_MAX) return;
    StoreValuesInNodes(z, static_cast<uint32_t>(pos), req, EndOf(req),
                       {data, static_cast<std::size_t>(byteCount)},
                       [&req](const RegRequest& n) { return n.addr >= req.addr && EndOf(n) <= EndOf(req); });
}

}  // namespace zul
