#include "keptfile.h"

#include "safefile.h"
#include "storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zul {

void KeptFd::CloseKeptFd(KeptFd& k) {
    if (k.fd >= 0) ::close(k.fd);
    k.fd = -1;
}

namespace {

constexpr long kTmpfsMagic = 0x01021994;

bool Open(const Zul& z, KeptFd& kept, const std::string& path) {
    KeptFd::CloseKeptFd(kept);
    // Kept open across walks: the same checks as every other open of a list file.
    kept.fd = OpenOwnFile(z.folders, path, O_RDWR);
    if (kept.fd < 0) {
        ZulLog("*ZUL*RW open file %s error\n\r\n", path.c_str());
        ZulPerror("fopen:");
        return false;
    }
    struct statfs fs{};
    kept.onRamDisk = ::fstatfs(kept.fd, &fs) == 0 && long(fs.f_type) == kTmpfsMagic;
    return true;
}

bool SetLock(int fd, short type) {
    struct flock l{};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    while (::fcntl(fd, F_SETLKW, &l) != 0)
        if (errno != EINTR) return false;
    return true;
}

}  // namespace

KeptListFile::KeptListFile(Zul& z, KeptFd& kept, const std::string& path, bool write)
    : z_(z), kept_(kept), path_(path) {
    // A file renamed over or removed since it was opened has no links left:
    // the name now leads to another file, which is opened in its place.
    for (int tries = 0; tries < 2; ++tries) {
        if (kept_.fd < 0 && !Open(z_, kept_, path_)) return;
        if (!SetLock(kept_.fd, write ? F_WRLCK : F_RDLCK)) {
            ZulLog("*ZUL*lock file %s error\r\n", path_.c_str());
            return;
        }
        struct stat st{};
        if (::fstat(kept_.fd, &st) == 0 && st.st_nlink > 0) {
            length_ = uint64_t(st.st_size);
            locked_ = true;
            ++z_.lists.ZulFileOpenCount;
            return;
        }
        KeptFd::CloseKeptFd(kept_);   // releases the lock with it
    }
}

uint64_t KeptListFile::Length() const { return locked_ ? length_ : 0; }

std::size_t KeptListFile::ReadSome(uint64_t pos, void* buf, std::size_t len) const {
    if (!locked_) return 0;
    if (pos >= cacheAt_ && pos + len <= cacheAt_ + cached_) {
        std::memcpy(buf, cache_.data() + (pos - cacheAt_), len);
        return len;
    }
    if (len >= cache_.size()) {
        const ssize_t n = ::pread(kept_.fd, buf, len, off_t(pos));
        return n > 0 ? std::size_t(n) : 0;
    }
    const ssize_t n = ::pread(kept_.fd, cache_.data(), cache_.size(), off_t(pos));
    cached_ = n > 0 ? std::size_t(n) : 0;
    cacheAt_ = pos;
    const std::size_t got = std::min(len, cached_);
    std::memcpy(buf, cache_.data(), got);
    return got;
}

bool KeptListFile::ReadAt(uint64_t pos, void* buf, std::size_t len) const { return ReadSome(pos, buf, len) == len; }

void KeptListFile::Stage(uint64_t pos, const void* buf, std::size_t len) {
    const auto* bytes = static_cast<const uint8_t*>(buf);
    if (!runs_.empty() && runs_.back().pos + runs_.back().len == pos)
        runs_.back().len += len;   // nodes and slots of a group usually follow each other
    else
        runs_.push_back(Run{pos, staged_.size(), len});
    staged_.insert(staged_.end(), bytes, bytes + len);
}

bool KeptListFile::Close() {
    if (!locked_) return true;
    bool ok = true;
    // Runs overwrite records that exist: they never take new room, so they
    // report failures but never the end of a failure episode.
    for (const Run& r : runs_) {
        errno = 0;
        if (::pwrite(kept_.fd, staged_.data() + r.from, r.len, off_t(r.pos)) != ssize_t(r.len)) {
            ZulLog("*ZUL*write file %s error\r\n", path_.c_str());
            StorageFailed(z_.storage, path_, errno ? errno : EIO);
            ok = false;
        }
    }
    if (!runs_.empty() && !kept_.onRamDisk && ::fsync(kept_.fd) != 0) {
        StorageFailed(z_.storage, path_, errno);
        ok = false;
    }
    runs_.clear();
    staged_.clear();
    cached_ = 0;
    SetLock(kept_.fd, F_UNLCK);
    locked_ = false;
    --z_.lists.ZulFileOpenCount;
    return ok;
}

void StoreValuesInNodes(Zul& z, uint32_t start, const RegRequest& req, uint64_t end, std::span<const uint8_t> data,
                        const std::function<bool(const RegRequest&)>& inside) {
    auto files = LockListFiles(z);
    KeptListFile org(z, z.lists.keptOrg, z.paths.OrgFileName, true);
    if (!org) return;
    struct Slot { uint32_t at; std::span<const uint8_t> value; };
    std::vector<Slot> slots;
    std::vector<std::pair<uint32_t, OrgNode>> nodes;
    WalkOrgChain(org, start, [&](uint32_t at, OrgNode& node) {
        const RegRequest& n = node.request;
        if (!SameGroup(n, req) || n.addr >= end) return WalkStep::Stop;
        if (!inside(n)) return WalkStep::Continue;
        if (auto value = NodeValueIn(node, req, data)) {
            slots.push_back({node.dataOffset, *value});
            node.nodeStatus = 1;
            StampOrgNode(z, node);
            nodes.emplace_back(at, node);
        }
        return WalkStep::Continue;
    });
    if (slots.empty()) return;
    {
        KeptListFile values(z, z.lists.keptData, z.paths.DataFileName, true);
        if (!values) return;
        for (const Slot& s : slots) values.Stage(s.at, s.value.data(), s.value.size());
        if (!values.Close()) return;
    }
    for (const auto& [at, node] : nodes) org.Stage(at, &node, sizeof node);
}

}  // namespace zul
