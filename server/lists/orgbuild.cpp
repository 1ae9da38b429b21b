#include "orgbuild.h"

#include "crashpoint.h"
#include "datafile.h"
#include "fastlist.h"
#include "keptfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <unordered_map>

namespace zul {

namespace {

uint64_t GroupKey(const RegRequest& r) {
    const IndexRecord k = IndexKeyOf(r);
    return uint64_t(k.plcno) << 41 | uint64_t(k.regid) << 25 | uint64_t(k.areaNo) << 9 | uint64_t(k.widthCode) << 1 |
           k.noRead;
}

// Order inside a group: addr, then width.
uint64_t RegisterKey(const RegRequest& r) { return uint64_t(r.addr) << 16 | r.width; }

// The list files as CheckOrgList would leave them, in memory.
class FreshList {
public:
    explicit FreshList(Zul& z) : z_(z) {}

    // One register, as CheckOrgList enters it; false (with its messages) when it cannot.
    bool Add(const RegRequest& req) {
        if (index_.empty())
            ZulLog("*ZUL*No index, creat %s file, file_len=%d\r\n", z_.paths.IndexFileName.c_str(), 0);
        if (!Enter(req)) {
            ZulLog("*ZUL*Checkorglist: register not entered,plcno=%d,regid=%d,addr=%u,width=%d\r\n", req.plcno,
                   req.regid, unsigned(req.addr), req.width);
            return false;
        }
        return true;
    }

    // Writes the three files under temporary names and renames them into place.
    bool Store() {
        const std::vector<uint8_t> org = OrgImage();
        return Write(z_.paths.DataFileName, nullptr, dataBytes_) &&
               Write(z_.paths.IndexFileName, index_.data(), index_.size() * sizeof(IndexRecord)) &&
               Write(z_.paths.OrgFileName, org.data(), org.size()) && SyncFolder();
    }

private:
    struct Group {
        std::size_t record;                  // position in the index
        std::map<uint64_t, uint32_t> nodes;  // register key -> node offset, in list order
    };

    bool Enter(const RegRequest& req) {
        if (!ValueLengthFits(req)) return false;
        auto found = groups_.find(GroupKey(req));
        if (found == groups_.end()) {
            // A new group goes to the end of the list and of the index.
            const int64_t at = Insert(req, 0);
            if (at < 0) return false;
            IndexRecord rec = IndexKeyOf(req);
            rec.groupFirst = uint32_t(at);
            index_.push_back(rec);
            groups_.emplace(GroupKey(req), Group{index_.size() - 1, {{RegisterKey(req), uint32_t(at)}}});
            return true;
        }
        Group& g = found->second;
        const auto next = g.nodes.lower_bound(RegisterKey(req));
        if (next != g.nodes.end() && next->first == RegisterKey(req)) return true;  // known: unchanged
        // In front of the first larger node of the group, else of whatever follows the group.
        const uint32_t before = next != g.nodes.end() ? next->second : Node(std::prev(g.nodes.end())->second).nextNode;
        const int64_t at = Insert(req, before);
        if (at < 0) return false;
        if (next == g.nodes.begin()) index_[g.record].groupFirst = uint32_t(at);
        g.nodes.emplace_hint(next, RegisterKey(req), uint32_t(at));
        return true;
    }

    OrgNode& Node(uint32_t offset) { return nodes_[(offset - kFirstNodeOffset) / kOrgNodeBytes]; }

    // A new node with a zero slot, linked in front of `before` (0: at the end
    // of the list), as InsertOrgBeforeNode links it; its offset or -1.
    int64_t Insert(const RegRequest& req, uint32_t before) {
        const uint64_t at = kFirstNodeOffset + uint64_t(kOrgNodeBytes) * nodes_.size();
        const int len = GetRegBuffLen(req);
        if (at + kOrgNodeBytes > std::numeric_limits<uint32_t>::max()) return -1;
        if (dataBytes_ > std::numeric_limits<uint32_t>::max()) {
            ZulLog("*ZUL*write file %s error\r\n", z_.paths.DataFileName.c_str());
            return -1;
        }
        OrgNode node{};
        node.request = req;
        StampOrgNode(z_, node);
        node.dataOffset = uint32_t(dataBytes_);
        dataBytes_ += uint64_t(len);
        if (before) {
            OrgNode& after = Node(before);
            node.nextNode = before;
            node.prevNode = after.prevNode;
            after.prevNode = uint32_t(at);
            if (node.prevNode)
                Node(node.prevNode).nextNode = uint32_t(at);
            else
                header_.firstNode = uint32_t(at);
        } else {
            node.prevNode = header_.lastNode;
            if (header_.lastNode)
                Node(header_.lastNode).nextNode = uint32_t(at);
            else
                header_.firstNode = uint32_t(at);
            header_.lastNode = uint32_t(at);
        }
        ++header_.nodeCount;
        nodes_.push_back(node);
        return int64_t(at);
    }

    std::vector<uint8_t> OrgImage() const {
        std::vector<uint8_t> image(kOrgHeaderBytes + nodes_.size() * kOrgNodeBytes);
        std::memcpy(image.data(), &header_, sizeof header_);
        if (!nodes_.empty()) std::memcpy(image.data() + kOrgHeaderBytes, nodes_.data(), nodes_.size() * kOrgNodeBytes);
        return image;
    }

    // `path` made anew under a temporary name with `bytes` of `content`
    // (zeros when null), forced to storage, then renamed over `path`.
    bool Write(const std::string& path, const void* content, uint64_t bytes) {
        static const std::array<uint8_t, 64 * 1024> zeros{};
        const std::string temp = path + ".tmp";
        {
            ListFile f;
            if (FsOpenFileCreat(z_, temp, f) != 0) return false;
            for (uint64_t done = 0; done < bytes;) {
                const std::size_t n = std::size_t(std::min<uint64_t>(bytes - done, content ? bytes - done : zeros.size()));
                const void* from = content ? static_cast<const uint8_t*>(content) + done : zeros.data();
                if (!f.WriteAt(done, from, n)) {
                    ZulLog("*ZUL*write file %s error\r\n", temp.c_str());
                    return false;
                }
                done += n;
            }
            f.Sync();
        }
        CrashPoint("register");
        if (std::rename(temp.c_str(), path.c_str()) != 0) {
            ZulLog("*ZUL*rename %s error\r\n", temp.c_str());
            ZulPerror("rename:");
            return false;
        }
        NoteListFileWrite(z_, path);
        return true;
    }

    // The renames themselves reach storage.
    bool SyncFolder() {
        const int fd = ::open(z_.paths.DataDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool ok = ::fsync(fd) == 0;
        ::close(fd);
        return ok;
    }

    Zul& z_;
    OrgHeader header_{};
    std::vector<OrgNode> nodes_;
    uint64_t dataBytes_ = 0;
    std::vector<IndexRecord> index_;
    std::unordered_map<uint64_t, Group> groups_;
};

}  // namespace

bool ListFilesFresh(Zul& z) {
    auto lock = LockListFiles(z);
    ListFile org, data, index;
    OrgHeader h{};
    if (FsOpenFileRO(z, z.paths.OrgFileName, org) != 0 || org.Length() != kOrgHeaderBytes || !ReadOrgHeader(org, h))
        return false;
    if (h.nodeCount != 0 || h.firstNode != 0 || h.lastNode != 0) return false;
    if (FsOpenFileRO(z, z.paths.DataFileName, data) != 0 || data.Length() != 0) return false;
    return FsOpenFileRO(z, z.paths.IndexFileName, index) == 0 && index.Length() == 0;
}

int RegisterIntoFreshList(Zul& z, const std::vector<RegRequest>& regs) {
    auto lock = LockListFiles(z);
    FreshList list(z);
    bool entered = true;
    for (const RegRequest& req : regs)
        if (!(entered = list.Add(req))) break;
    if (!list.Store()) {
        ZulLog("*ZUL*list files of %s not written\r\n", z.paths.DataDir.c_str());
        return -1;
    }
    return entered ? 0 : -1;
}

}  // namespace zul
