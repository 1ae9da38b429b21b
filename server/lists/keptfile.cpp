#include "keptfile.h"

#include "safefile.h"
#include "storage.h"

#include <zul/results.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <zul/filelock.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>
#include <optional>

namespace zul {

namespace {

// Forgets the cached pages, and with them any writes held in them.
void DropPages(KeptFd& k) {
    if (!k.held.empty() || !k.heldPastEnd.empty()) k.heldLost = true;
    k.held.clear();
    k.heldPastEnd.clear();
    k.pages.clear();
}

}  // namespace

void KeptFd::CloseKeptFd(KeptFd& k) {
    if (k.fd >= 0) ::close(k.fd);
    k.fd = -1;
    DropPages(k);
    k.ino = 0;
}

namespace {

bool Open(const Zul& z, KeptFd& kept, const std::string& path, KeptUse use) {
    KeptFd::CloseKeptFd(kept);
    // Kept open across walks: the same checks as every other open of a list file.
    kept.fd = OpenOwnFile(z.folders, path, O_RDWR);
    if (kept.fd < 0) {
        // The messages of the list files' open functions for the same use.
        if (use == KeptUse::write || use == KeptUse::hold)
            ZulLog("*ZUL*RW open file %s error\n\r\n", path.c_str());
        else
            ZulLog("*ZUL*RO open file %s error\r\n", path.c_str());
        ZulPerror("fopen:");
        return false;
    }
    return true;
}

}  // namespace

KeptListFile::KeptListFile(Zul& z, KeptFd& kept, const std::string& path, KeptUse use)
    : z_(z), kept_(kept), path_(path) {
    if (!Take(use)) return;
    open_ = true;
    ++z_.lists.ZulFileOpenCount;
}

bool KeptListFile::Take(KeptUse use) {
    // Nothing written another way since zul last looked: what it knows of the file holds.
    const bool unchanged = kept_.fd >= 0 && kept_.ino != 0 && kept_.writesSeen == kept_.outsideWrites.load();
    if (use == KeptUse::cached && unchanged) return true;
    const auto now = std::chrono::steady_clock::now();
    const bool checkedLately = unchanged && now - kept_.checkedAt < kKeptFileCheckSpacing;
    // A file renamed over or removed since it was opened has no links left:
    // the name now leads to another file, which is opened in its place.
    for (int tries = 0; tries < 2; ++tries) {
        if (kept_.fd < 0 && !Open(z_, kept_, path_, use)) return false;
        if (use == KeptUse::write) {
            if (!LockWholeFd(kept_.fd, F_WRLCK)) {
                ZulLog("*ZUL*lock file %s error\r\n", path_.c_str());
                return false;
            }
            locked_ = true;
        }
        if (checkedLately && tries == 0) return true;
        struct stat st{};
        if (::fstat(kept_.fd, &st) == 0 && st.st_nlink > 0) {
            KeepCacheIfCurrent(st);
            kept_.checkedAt = now;
            return true;
        }
        locked_ = false;
        KeptFd::CloseKeptFd(kept_);   // releases the lock with it
    }
    return false;
}

void KeptListFile::KeepCacheIfCurrent(const struct stat& st) {
    const uint64_t writes = kept_.outsideWrites.load();
    if (uint64_t(st.st_ino) != kept_.ino || uint64_t(st.st_size) != kept_.length || writes != kept_.writesSeen)
        DropPages(kept_);
    kept_.ino = uint64_t(st.st_ino);
    kept_.length = uint64_t(st.st_size);
    kept_.writesSeen = writes;
}

uint64_t KeptListFile::Length() const { return open_ ? kept_.length : 0; }

// The cached page `index`, read first when it is not; null when the file
// cannot give it whole.
uint8_t* KeptListFile::Page(uint64_t index) const {
    auto it = kept_.pages.find(index);
    if (it != kept_.pages.end()) return it->second.data();
    const uint64_t at = index * KeptFd::kPageBytes;
    const std::size_t want = std::size_t(std::min<uint64_t>(KeptFd::kPageBytes, kept_.length - at));
    std::array<uint8_t, KeptFd::kPageBytes> page{};
    if (::pread(kept_.fd, page.data(), want, off_t(at)) != ssize_t(want)) return nullptr;
    return kept_.pages.emplace(index, page).first->second.data();
}

std::size_t KeptListFile::ReadSome(uint64_t pos, void* buf, std::size_t len) const {
    if (!open_ || pos >= kept_.length) return 0;
    len = std::size_t(std::min<uint64_t>(len, kept_.length - pos));
    auto* out = static_cast<uint8_t*>(buf);
    std::size_t got = 0;
    while (got < len) {
        const uint64_t at = pos + got;
        const uint8_t* page = Page(at / KeptFd::kPageBytes);
        if (!page) break;
        const std::size_t within = std::size_t(at % KeptFd::kPageBytes);
        const std::size_t n = std::min(len - got, KeptFd::kPageBytes - within);
        std::memcpy(out + got, page + within, n);
        got += n;
    }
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

// Brings the cached pages in line with a run just written.
void KeptListFile::CacheWrite(const Run& r) {
    if (r.pos + r.len > kept_.length) {
        DropPages(kept_);   // runs never grow the file; if one did, read it all again
        return;
    }
    for (std::size_t done = 0; done < r.len;) {
        const uint64_t at = r.pos + done;
        const std::size_t within = std::size_t(at % KeptFd::kPageBytes);
        const std::size_t n = std::min(r.len - done, KeptFd::kPageBytes - within);
        auto it = kept_.pages.find(at / KeptFd::kPageBytes);
        if (it != kept_.pages.end()) std::memcpy(it->second.data() + within, staged_.data() + r.from + done, n);
        done += n;
    }
}

namespace {

// Adds [pos, end) to the held ranges, merged with those it overlaps or touches.
void AddHeldRange(std::map<uint64_t, uint64_t>& held, uint64_t pos, uint64_t end) {
    auto it = held.upper_bound(pos);
    if (it != held.begin() && std::prev(it)->second >= pos) {
        --it;
        pos = it->first;
        end = std::max(end, it->second);
        it = held.erase(it);
    }
    while (it != held.end() && it->first <= end) {
        end = std::max(end, it->second);
        it = held.erase(it);
    }
    held.emplace(pos, end);
}

}  // namespace

void KeptListFile::Hold(uint64_t pos, const void* buf, std::size_t len) {
    if (!open_ || len == 0) return;
    const auto* bytes = static_cast<const uint8_t*>(buf);
    const uint64_t first = pos / KeptFd::kPageBytes, last = (pos + len - 1) / KeptFd::kPageBytes;
    bool cached = pos + len <= kept_.length;
    for (uint64_t i = first; cached && i <= last; ++i) cached = Page(i) != nullptr;
    if (!cached) {
        kept_.heldPastEnd.emplace_back(pos, std::vector<uint8_t>(bytes, bytes + len));
        return;
    }
    for (std::size_t done = 0; done < len;) {
        const uint64_t at = pos + done;
        const std::size_t within = std::size_t(at % KeptFd::kPageBytes);
        const std::size_t n = std::min(len - done, KeptFd::kPageBytes - within);
        std::memcpy(Page(at / KeptFd::kPageBytes) + within, bytes + done, n);
        done += n;
    }
    AddHeldRange(kept_.held, pos, pos + len);
    ++holds_;
    lastHold_ = {pos, pos + len};
}

namespace {

// Held ranges closer than this whose gap is cached are written as one run:
// the gap's bytes are known to be the file's, and one larger write is cheaper
// than two calls.
constexpr uint64_t kMostBridgedGap = 4 * KeptFd::kPageBytes;

bool GapCached(const KeptFd& k, uint64_t from, uint64_t to) {
    if (to <= from) return true;
    if (to - from > kMostBridgedGap) return false;
    for (uint64_t i = from / KeptFd::kPageBytes; i <= (to - 1) / KeptFd::kPageBytes; ++i)
        if (!k.pages.count(i)) return false;
    return true;
}

// Writes [pos, end) from the cached pages, IOV_MAX pages per call at most.
bool WriteFromPages(const KeptFd& k, uint64_t pos, uint64_t end) {
    std::vector<iovec> iov;
    uint64_t from = pos;
    for (uint64_t at = pos; at < end;) {
        const std::size_t within = std::size_t(at % KeptFd::kPageBytes);
        const std::size_t n = std::size_t(std::min<uint64_t>(end - at, KeptFd::kPageBytes - within));
        auto page = k.pages.find(at / KeptFd::kPageBytes);
        if (page == k.pages.end()) return false;
        iov.push_back({const_cast<uint8_t*>(page->second.data()) + within, n});
        at += n;
        if (iov.size() == IOV_MAX || at == end) {
            errno = 0;
            if (::pwritev(k.fd, iov.data(), int(iov.size()), off_t(from)) != ssize_t(at - from)) return false;
            iov.clear();
            from = at;
        }
    }
    return true;
}

}  // namespace

bool KeptListFile::WriteHeld() {
    if (!locked_) return false;
    bool ok = true;
    std::optional<std::pair<uint64_t, uint64_t>> run;
    auto flush = [&] {
        if (run && ok) ok = WriteFromPages(kept_, run->first, run->second);
    };
    for (auto [pos, end] : kept_.held) {
        if (run && GapCached(kept_, run->second, pos)) {
            run->second = std::max(run->second, end);
            continue;
        }
        flush();
        run = {pos, end};
    }
    flush();
    bool grown = false;
    for (const auto& [pos, bytes] : kept_.heldPastEnd) {
        errno = 0;
        if (ok && ::pwrite(kept_.fd, bytes.data(), bytes.size(), off_t(pos)) != ssize_t(bytes.size())) ok = false;
        grown = true;
    }
    kept_.held.clear();
    kept_.heldPastEnd.clear();
    if (!ok) {
        ZulLog("*ZUL*write file %s error\r\n", path_.c_str());
        StorageFailed(z_.storage, path_, errno ? errno : EIO);
    }
    // A write past the end grew the file: its length and pages are read anew.
    if (!ok || grown) {
        kept_.pages.clear();
        kept_.ino = 0;
    }
    return ok;
}

bool KeptListFile::Close() {
    if (!open_) return true;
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
    if (ok) {
        for (const Run& r : runs_) CacheWrite(r);
    } else {
        DropPages(kept_);   // what the file holds now is not known
    }
    // Not forced to storage: the kept files' writes are values, node status
    // and stamps, which every restart marks not read and reads again.
    runs_.clear();
    staged_.clear();
    if (locked_) LockWholeFd(kept_.fd, F_UNLCK);
    locked_ = false;
    open_ = false;
    --z_.lists.ZulFileOpenCount;
    return ok;
}

void NoteListFileWrite(const Zul& z, const std::string& path) {
    const Lists& l = z.lists;
    for (auto [name, kept] : {std::pair{&z.paths.OrgFileName, &l.keptOrg},
                              {&z.paths.DataFileName, &l.keptData},
                              {&z.paths.IndexFileName, &l.keptIndex}})
        if (path == *name) ++kept->outsideWrites;
}

void StoreValuesInNodes(Zul& z, uint32_t start, const RegRequest& req, uint64_t end, std::span<const uint8_t> data,
                        const std::function<bool(const RegRequest&)>& inside) {
    auto files = LockListFiles(z);
    KeptListFile org(z, z.lists.keptOrg, z.paths.OrgFileName, KeptUse::write);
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
            node.nodeStatus = kResDone;
            StampOrgNode(z, node);
            nodes.emplace_back(at, node);
        }
        return WalkStep::Continue;
    });
    if (slots.empty()) return;
    {
        KeptListFile values(z, z.lists.keptData, z.paths.DataFileName, KeptUse::write);
        if (!values) return;
        for (const Slot& s : slots) values.Stage(s.at, s.value.data(), s.value.size());
        if (!values.Close()) return;
    }
    for (const auto& [at, node] : nodes) org.Stage(at, &node, sizeof node);
}

}  // namespace zul

namespace zul {

namespace {

bool Holds(const KeptFd& k) { return !k.held.empty() || !k.heldPastEnd.empty() || k.heldLost; }

// Forgets what is held for both files: the cache, which holds it, is read again.
void DropHeld(Lists& l) {
    for (KeptFd* k : {&l.keptData, &l.keptOrg}) {
        DropPages(*k);
        k->heldLost = false;
    }
}

}  // namespace

void WriteHeldRefreshes(Zul& z) {
    Lists& l = z.lists;
    auto files = LockListFilesKeepingHeld(z);
    if (!Holds(l.keptData) && !Holds(l.keptOrg)) return;
    if (l.keptOrg.heldLost || l.keptData.heldLost) {
        DropHeld(l);
        return;
    }
    l.heldWrittenAt = std::chrono::steady_clock::now();
    // The org file's lock first, as everywhere; the values are written and
    // released before the nodes that say they were read.
    KeptListFile org(z, l.keptOrg, z.paths.OrgFileName, KeptUse::write);
    std::optional<KeptListFile> values;
    if (Holds(l.keptData)) values.emplace(z, l.keptData, z.paths.DataFileName, KeptUse::write);
    // A file found replaced, or not to be had, loses what was held for it:
    // nodes marked read without their values are not written either.
    if (!org || (values && !*values) || l.keptOrg.heldLost || l.keptData.heldLost) {
        DropHeld(l);
        return;
    }
    if (values && !values->WriteHeld()) {
        DropHeld(l);
        return;
    }
    values.reset();
    org.WriteHeld();
}

bool HeldRefreshesPending(const Zul& z) { return Holds(z.lists.keptData) || Holds(z.lists.keptOrg); }

void WriteHeldRefreshesWhenDue(Zul& z) {
    const Lists& l = z.lists;
    const bool pastEnd = !l.keptOrg.heldPastEnd.empty() || !l.keptData.heldPastEnd.empty();
    if (pastEnd || std::chrono::steady_clock::now() - l.heldWrittenAt >= kRefreshWriteSpacing) WriteHeldRefreshes(z);
}

void ListFilesMutex::lock() {
    m_.lock();
    if (depth_++ != 0) return;
    try {
        WriteHeldRefreshes(owner_);
    } catch (...) {
        unlock();
        throw;
    }
}

}  // namespace zul
