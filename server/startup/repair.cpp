/*
 * Brings the org, data, index and map files back into agreement, taking the org file's nodes as
 * the source for the rest. RepairListFiles holds the list files' lock, reads the nodes, picks one
 * node per register and an order for them, and writes back only the links and header that differ.
 * The data file's length, the index records and the maps then follow from that chain, so the org
 * step has to succeed first. CompleteProjectRegisters enters what the project names beyond a given
 * set of registers.
 */
#include "repair.h"

#include "datafile.h"
#include "fastlist.h"
#include "fileinit.h"
#include "orglist.h"

#include <zul/results.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

namespace zul {

// Two requests are the same register when these seven fields agree. subNo is left out, so nodes
// that differ only in subNo count as duplicates.
RegisterKey KeyOf(const RegRequest& r) {
    return {r.plcno, r.regid, r.widthCode, r.areaNo, IsNoRead(r), r.addr, r.width};
}

namespace {

using GroupKey = std::tuple<uint16_t, uint16_t, uint8_t, uint16_t, bool>;
// The register key without address and width. ChooseOrder keeps nodes of one group side by side,
// which the index build relies on.
GroupKey GroupOf(const RegRequest& r) { return {r.plcno, r.regid, r.widthCode, r.areaNo, IsNoRead(r)}; }

uint32_t OffsetOf(std::size_t i) { return uint32_t(kFirstNodeOffset + i * kOrgNodeBytes); }
// Needs an offset at or past kFirstNodeOffset: a smaller one would wrap to a huge place, so
// ForwardChain tests the offset first.
std::size_t IndexOf(uint32_t offset) { return (offset - kFirstNodeOffset) / kOrgNodeBytes; }
// Both links naming the node itself mark it as dropped. The sole node of a list has 0 in both
// links, so it is not mistaken for one.
bool Dead(const OrgNode& n, uint32_t at) { return n.prevNode == at && n.nextNode == at; }

// A node that a crash could have left half-made or that was never one.
bool Plausible(const OrgNode& n, uint64_t dataBytes) {
    const int len = GetRegBuffLen(n.request);
    // Added in 64 bits so that a damaged offset cannot wrap to a small sum. A slot at offset 100
    // with length 4 needs a data file of at least 104 bytes.
    return n.request.width != 0 && len <= kMaxValueBytes && uint64_t(n.dataOffset) + uint64_t(len) <= dataBytes;
}

// The node offsets that the group's map file names now.
std::set<uint32_t> MappedOffsets(Zul& z, const RegRequest& r) {
    // Stays empty when the map is absent or unreadable; ChooseOrder then keeps the first
    // duplicate.
    std::set<uint32_t> out;
    const std::string path = MapFilePath(z, IndexKeyOf(r));
    if (!FileExists(path)) return out;
    ListFile map;
    if (FsOpenFileRO(z, path, map) != 0) return out;
    std::vector<MapRecord> recs(map.Length() / sizeof(MapRecord));
    if (!recs.empty() && !map.ReadAt(0, recs.data(), recs.size() * sizeof(MapRecord))) return out;
    for (const MapRecord& m : recs) out.insert(m.nodeOffset);
    return out;
}

// Writes `bytes` over the file's content and cuts it to their length, when it
// holds anything else. True when it was rewritten.
bool ReplaceIfDifferent(Zul& z, const std::string& path, const void* bytes, std::size_t len) {
    ListFile f;
    if (FsOpenFileKeep(z, path, f) != 0) return false;
    std::vector<uint8_t> now(f.Length());
    // An empty wanted content matches an empty file without touching the pointer, which may be
    // null for an empty vector.
    if (now.size() == len && (len == 0 || (f.ReadAt(0, now.data(), len) && std::memcmp(now.data(), bytes, len) == 0)))
        return false;
    if (len && !f.WriteAt(0, bytes, len)) return false;
    f.Truncate(len);
    return true;
}

// A node's index in `nodes` is its place in the file, so OffsetOf gives its offset; `order` holds
// such indexes.
struct Chain {
    std::vector<OrgNode> nodes;       // every whole node of the file, by place
    std::vector<std::size_t> order;   // kept nodes in list order
    int offChain = 0, duplicates = 0;
};

// The chain as the header's forward links give it, bounded and without loops.
std::vector<std::size_t> ForwardChain(const std::vector<OrgNode>& nodes, const OrgHeader& h) {
    std::vector<std::size_t> out;
    std::vector<bool> seen(nodes.size());
    // Of the header only firstNode is used, so a wrong count or last link does no harm here.
    for (uint32_t at = h.firstNode; at != 0;) {
        if (at < kFirstNodeOffset || (at - kFirstNodeOffset) % kOrgNodeBytes != 0) break;
        const std::size_t i = IndexOf(at);
        // Links A, B, A stop at the second A with A and B kept. Whole nodes behind a broken link
        // are found by ChooseOrder's scan.
        if (i >= nodes.size() || seen[i] || Dead(nodes[i], at)) break;
        seen[i] = true;
        out.push_back(i);
        at = nodes[i].nextNode;
    }
    return out;
}

// Which nodes stay and in which order (see the header comment).
void ChooseOrder(Zul& z, Chain& c, const OrgHeader& h, uint64_t dataBytes) {
    std::vector<std::size_t> candidates = ForwardChain(c.nodes, h);
    std::vector<bool> inChain(c.nodes.size());
    for (std::size_t i : candidates) inChain[i] = true;
    for (std::size_t i = 0; i < c.nodes.size(); ++i) {
        // Only nodes outside the chain must be plausible. Chain nodes stay even when the data file
        // is empty, as after RebuildDataFile, and RepairData gives them their slots again.
        if (inChain[i] || Dead(c.nodes[i], OffsetOf(i)) || !Plausible(c.nodes[i], dataBytes)) continue;
        candidates.push_back(i);
        ++c.offChain;
    }
    // One node per register: the one the map names, else the first.
    std::map<RegisterKey, std::size_t> keeper;
    std::map<GroupKey, std::set<uint32_t>> mapped;
    for (std::size_t i : candidates) {
        const RegRequest& r = c.nodes[i].request;
        // Chain nodes come before the others among the candidates, so a chain node wins unless the
        // map speaks for a later one.
        auto [it, fresh] = keeper.try_emplace(KeyOf(r), i);
        if (fresh) continue;
        ++c.duplicates;
        auto m = mapped.find(GroupOf(r));
        if (m == mapped.end()) m = mapped.emplace(GroupOf(r), MappedOffsets(z, r)).first;
        // The keeper changes only when the map names this node and not the present keeper; if it
        // names both or neither, the earlier one stays.
        if (!m->second.count(OffsetOf(it->second)) && m->second.count(OffsetOf(i))) it->second = i;
    }
    std::map<GroupKey, std::size_t> groupRank;
    // Ranks follow first appearance: groups met as A, B, A get A = 0 and B = 1.
    for (std::size_t i : candidates) groupRank.try_emplace(GroupOf(c.nodes[i].request), groupRank.size());
    for (std::size_t i : candidates)
        if (keeper[KeyOf(c.nodes[i].request)] == i) c.order.push_back(i);
    // Groups keep their rank order; inside one, address 10 width 1 comes before address 10 width
    // 2, and both before address 11.
    std::stable_sort(c.order.begin(), c.order.end(), [&](std::size_t a, std::size_t b) {
        const RegRequest &ra = c.nodes[a].request, &rb = c.nodes[b].request;
        const std::size_t ga = groupRank[GroupOf(ra)], gb = groupRank[GroupOf(rb)];
        if (ga != gb) return ga < gb;
        return std::tie(ra.addr, ra.width) < std::tie(rb.addr, rb.width);
    });
}

struct Counts {
    int relinked = 0, unread = 0;
};

// Writes the links (and with markUnread the status) of every node that differs.
bool Relink(ListFile& org, Chain& c, bool markUnread, Counts& n) {
    std::vector<bool> kept(c.nodes.size());
    for (std::size_t k = 0; k < c.order.size(); ++k) {
        const std::size_t i = c.order[k];
        kept[i] = true;
        OrgNode want = c.nodes[i];
        // 0 ends the list on both sides: the first node has no previous and the last no next.
        want.prevNode = k ? OffsetOf(c.order[k - 1]) : 0;
        want.nextNode = k + 1 < c.order.size() ? OffsetOf(c.order[k + 1]) : 0;
        if (want.prevNode != c.nodes[i].prevNode || want.nextNode != c.nodes[i].nextNode) ++n.relinked;
        // A node with a pending result keeps its status. The count also includes nodes whose
        // status was already 0.
        if (markUnread && want.nodeStatus != kResPending) {
            want.nodeStatus = 0;
            ++n.unread;
        }
        // Nodes that already match are not written, so a sound chain costs no writes.
        if (std::memcmp(&want, &c.nodes[i], sizeof want) != 0) {
            if (!WriteOrgNode(org, OffsetOf(i), want)) return false;
            c.nodes[i] = want;
        }
    }
    // Nodes left out, duplicates and implausible ones alike, get links to themselves, so that the
    // next repair skips them as dead.
    for (std::size_t i = 0; i < c.nodes.size(); ++i) {
        if (kept[i] || Dead(c.nodes[i], OffsetOf(i))) continue;
        c.nodes[i].prevNode = c.nodes[i].nextNode = OffsetOf(i);
        if (!WriteOrgNode(org, OffsetOf(i), c.nodes[i])) return false;
    }
    return true;
}

// Header, torn tail and chain of the org file; fills `c`.
bool RepairOrg(Zul& z, ListFile& org, uint64_t dataBytes, bool markUnread, Chain& c, int& repairs) {
    const std::string& name = z.paths.OrgFileName;
    OrgHeader h{};
    // Without a header there is no first node to start from, so the nodes go too and the list
    // starts empty.
    if (org.Length() < kOrgHeaderBytes || !ReadOrgHeader(org, h)) {
        ZulLog("*ZUL*repair: %s had no whole header, an empty list is written\r\n", name.c_str());
        ++repairs;
        h = OrgHeader{};
        if (!org.Truncate(0) || !WriteOrgHeader(org, h)) return false;
    }
    if (org.Length() != WholeOrgLength(org.Length())) {
        ++repairs;
        if (!CutTornOrgTail(z, org)) return false;
    }
    // The header check and the tail cut above make this an exact division that cannot go below
    // zero.
    c.nodes.resize((org.Length() - kOrgHeaderBytes) / kOrgNodeBytes);
    if (!c.nodes.empty() && !org.ReadAt(kFirstNodeOffset, c.nodes.data(), c.nodes.size() * kOrgNodeBytes))
        return false;
    ChooseOrder(z, c, h, dataBytes);
    Counts n;
    if (!Relink(org, c, markUnread, n)) return false;
    if (n.relinked || c.offChain || c.duplicates) {
        ZulLog("*ZUL*repair: %s chain relinked: %zu nodes, %d links changed, %d nodes taken in, %d duplicates "
               "dropped\r\n", name.c_str(), c.order.size(), n.relinked, c.offChain, c.duplicates);
        ++repairs;
    }
    // Built from the kept order alone; an empty list has 0 for all three values.
    const OrgHeader want{uint32_t(c.order.size()), c.order.empty() ? 0 : OffsetOf(c.order.front()),
                         c.order.empty() ? 0 : OffsetOf(c.order.back())};
    if (std::memcmp(&want, &h, sizeof h) != 0) {
        ZulLog("*ZUL*repair: %s header was count %u first %u last %u, now %u %u %u\r\n", name.c_str(),
               unsigned(h.nodeCount), unsigned(h.firstNode), unsigned(h.lastNode), unsigned(want.nodeCount),
               unsigned(want.firstNode), unsigned(want.lastNode));
        ++repairs;
        if (!WriteOrgHeader(org, want)) return false;
    }
    if (n.unread) ZulLog("*ZUL*%d nodes marked not read, their values are read again\r\n", n.unread);
    return true;
}

// The data file holds exactly the kept nodes' slots: a torn or unused tail is
// cut, slots that are missing (a lost tail) come back as zeros.
void RepairData(Zul& z, const Chain& c, int& repairs) {
    // The furthest slot end, not a sum: slots at 0 with length 4 and at 10 with length 2 need 12
    // bytes. Gaps between slots stay, since nodes keep their dataOffset.
    uint64_t need = 0;
    for (std::size_t i : c.order)
        need = std::max<uint64_t>(need, uint64_t(c.nodes[i].dataOffset) + uint64_t(GetRegBuffLen(c.nodes[i].request)));
    ListFile data;
    if (FsOpenFileRW(z, z.paths.DataFileName, data) != 0) return;
    const uint64_t have = data.Length();
    if (have == need) return;
    ZulLog("*ZUL*repair: %s was %llu bytes, the slots need %llu\r\n", z.paths.DataFileName.c_str(),
           static_cast<unsigned long long>(have), static_cast<unsigned long long>(need));
    ++repairs;
    data.Truncate(need);
}

// Index records and map files from the chain, where they differ.
void RepairIndexAndMaps(Zul& z, const Chain& c, int& repairs) {
    std::vector<IndexRecord> index;
    std::vector<std::vector<MapRecord>> maps;
    for (std::size_t i : c.order) {
        const OrgNode& n = c.nodes[i];
        // Comparing with the last record is enough because groups are contiguous. Nodes of groups
        // A, A, B give two records with mapPcs 2 and 1.
        if (index.empty() || !IndexMatches(index.back(), n.request)) {
            index.push_back(IndexKeyOf(n.request));
            index.back().groupFirst = OffsetOf(i);
            maps.emplace_back();
        }
        maps.back().push_back(MapRecord{n.request.addr, n.request.width, n.request.subNo, OffsetOf(i)});
        index.back().mapPcs = uint32_t(maps.back().size());
    }
    if (ReplaceIfDifferent(z, z.paths.IndexFileName, index.data(), index.size() * sizeof(IndexRecord))) {
        ZulLog("*ZUL*repair: %s rebuilt, %zu groups\r\n", z.paths.IndexFileName.c_str(), index.size());
        ++repairs;
    }
    for (std::size_t g = 0; g < index.size(); ++g) {
        const std::string path = MapFilePath(z, index[g]);
        if (ReplaceIfDifferent(z, path, maps[g].data(), maps[g].size() * sizeof(MapRecord))) {
            ZulLog("*ZUL*repair: map %s rebuilt, %zu records\r\n", path.c_str(), maps[g].size());
            ++repairs;
        }
    }
}

}  // namespace

// The data length is taken first because it decides which stray nodes are plausible. When the org
// file cannot be opened or repaired, ok is not set, no keys are returned, and data, index and maps
// are left alone.
RepairResult RepairListFiles(Zul& z, bool markUnread) {
    RepairResult result;
    auto lock = LockListFiles(z);
    uint64_t dataBytes = 0;
    {
        ListFile data;
        if (FileExists(z.paths.DataFileName) && FsOpenFileRO(z, z.paths.DataFileName, data) == 0)
            dataBytes = data.Length();
    }
    Chain c;
    {
        ListFile org;
        if (FsOpenFileRW(z, z.paths.OrgFileName, org) != 0) return result;
        if (!RepairOrg(z, org, dataBytes, markUnread, c, result.repairs)) {
            ZulLog("*ZUL*repair: %s could not be repaired\r\n", z.paths.OrgFileName.c_str());
            return result;
        }
    }
    RepairData(z, c, result.repairs);
    RepairIndexAndMaps(z, c, result.repairs);
    for (std::size_t i : c.order) result.keys.insert(KeyOf(c.nodes[i].request));
    result.ok = true;
    return result;
}

int CompleteProjectRegisters(Zul& z, const std::set<RegisterKey>& present) {
    if (IsGatewayBox(z)) return 0;
    auto lock = LockListFiles(z);
    int entered = 0;
    std::set<RegisterKey> have = present;
    const int rc = ReadProjectRegisters(z.paths.projectPath, z.settings.comInfo.portNo, [&](const RegRequest& req) {
        // The set grows with each register entered, so one that the project lists twice is entered
        // once.
        if (!have.insert(KeyOf(req)).second) return 0;
        ++entered;
        return CheckOrgList(z, req);
    });
    // The maps are loaded again even when reading ended with an error, since some registers may
    // have been entered by then; the caller still gets -1.
    if (entered) {
        ZulLog("*ZUL*repair: %d project registers were missing from the list and are entered\r\n", entered);
        InitIndexMap(z);
    }
    return rc == 0 ? entered : -1;
}

}  // namespace zul
