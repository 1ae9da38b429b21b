#include "rtlist.h"
#include "slotlist.h"

#include "crashpoint.h"
#include "fastlist.h"
#include "keptfile.h"
#include "storage.h"
#include "safefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <zul/filelock.h>
#include <zul/portfiles.h>
#include <zul/results.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace zul {

std::string RtRequestFilePath(const Zul& z, uint16_t FILENO) {
    return z.paths.DataDir + RequestFileName(FILENO);
}

std::string RtReplyFilePath(const Zul& z, uint16_t FILENO) { return z.paths.DataDir + ReplyFileName(FILENO); }

std::optional<std::size_t> ReadRtRequestFile(Zul& z, const std::string& path, std::span<uint8_t> into) {
    auto lock = LockListFiles(z);   // against a rewrite in place (WriteWholeFile)
    return ReadOwnFile(z.folders, path, into);
}

namespace {

int KindCode(uint16_t kind) { return kind & 0x0F; }
bool IsRdChgWr(uint16_t kind) { return (kind & 0xFF) == kRtKindRdChgWr; }

// Bytes of the request file that a kind needs from the message data; -1 when
// the data cannot hold them. Kind 3 needs none.
int RequestFileBytes(const RegRequest& req, uint16_t kind, std::span<const uint8_t> data) {
    if (KindCode(kind) == kRtKindWrite) {
        int len = GetRegBuffLen(req);
        return data.size() >= std::size_t(len) ? len : -1;
    }
    if (KindCode(kind) == kRtKindRdChgWr) {
        if (data.size() < 2) return -1;
        uint16_t L = 0;
        std::memcpy(&L, data.data(), 2);
        return data.size() >= std::size_t(L) + 4 ? int(L) + 4 : -1;
    }
    return 0;
}

// The parts of a request or reply file, for one vectored write at offset 0.
struct Parts {
    explicit Parts(std::initializer_list<std::span<const uint8_t>> parts) {
        for (auto part : parts) {
            if (part.empty()) continue;
            iov.push_back({const_cast<uint8_t*>(part.data()), part.size()});
            total += part.size();
        }
    }
    bool WriteTo(int fd) const { return total == 0 || ::pwritev(fd, iov.data(), int(iov.size()), 0) == ssize_t(total); }
    std::vector<iovec> iov;
    std::size_t total = 0;
};

// Creates `path` and writes `parts` into it (an old file there under its
// write lock); false with a message when it cannot. A file that could not be
// written whole is removed, so that nothing ever takes a part for the whole. Every one-shot
// request writes up to two such files (request and reply): one descriptor,
// one write of all parts. Neither is forced to storage: the real-time list
// lives in memory only, so no request or reply outlives a restart. A file
// that nobody reads before it is renamed into place needs no record lock
// (`shared` false). With `keep`, a file it made is left open there for the
// caller, and `made` says whether it made the file.
//
// fileMutex is taken only where it is needed, so that the FIFO threads
// making request files and the main thread answering do not take turns: for
// the rewrite of an old file (ReadRtRequestFile reads under it) and for the
// storage-failure bookkeeping.
bool WriteWholeFile(Zul& z, const std::string& path, std::initializer_list<std::span<const uint8_t>> parts,
                    bool shared = true, Fd* keep = nullptr, bool* made = nullptr) {
    bool created = false;
    const int fd = CreateOwnFile(z.folders, path, O_RDWR, &created);
    if (made) *made = fd >= 0 && created;
    if (fd < 0) {
        ZulLog("*ZUL*RW creat file %s error\n\r\n", path.c_str());
        ZulPerror("fopen:");
        return false;
    }
    const Parts all(parts);
    // A file just made has no reader whom a lock could keep from a part: one
    // that opens it now finds it empty or short whatever we lock.
    ListFileLock rewriting = created ? ListFileLock() : LockListFiles(z);
    if (shared && !created) LockWholeFd(fd, F_WRLCK);
    int err = 0;
    bool ok = true;
    // Emptied only under the lock: a reader of the old file under its lock
    // never sees it cut short.
    if (!created && ::ftruncate(fd, 0) != 0) ok = false;
    errno = 0;
    if (ok && !all.WriteTo(fd)) ok = false;
    if (!ok) err = errno ? errno : EIO;
    // Once per storage failure episode, not once per request while the disk is full.
    if (!ok && !StorageFailing(z.storage)) ZulLog("*ZUL*write file %s error\r\n", path.c_str());
    if (keep && created && ok) keep->Reset(fd);
    else ::close(fd);
    if (rewriting) rewriting.unlock();
    if (ok) {
        if (StorageFailing(z.storage)) {
            auto bookkeeping = LockListFiles(z);
            (void)RoomForGrowth(z.folders, z.paths.DataDir, z.storage);   // see SaveLogOns
        }
        return true;
    }
    StorageFailed(z.storage, path, err);
    (void)RemoveOwnEntry(z.folders, path);
    return false;
}

// The reply file is written under a name of its own and renamed into place:
// a client sees no reply, or the whole of it.
bool PublishReply(Zul& z, uint16_t FILENO, std::initializer_list<std::span<const uint8_t>> parts) {
    auto lock = LockListFiles(z);   // one temporary name: one writer at a time
    const std::string path = RtReplyFilePath(z, FILENO), tmp = path + ".tmp";
    if (!WriteWholeFile(z, tmp, parts, false)) return false;
    if (RenameOwnEntry(z.folders, tmp, path) == 0) return true;
    const int err = errno;
    ZulLog("*ZUL*write file %s error\r\n", path.c_str());
    StorageFailed(z.storage, path, err);
    (void)RemoveOwnEntry(z.folders, tmp);
    return false;
}

// Whether a kind keeps its data in a request file.
bool HasRequestFile(uint16_t kind) {
    return KindCode(kind) == kRtKindWrite || KindCode(kind) == kRtKindRdChgWr;
}

// Every queued request under FILENO goes by its file's name from now on
// (rt_rwlock held exclusively). Seldom: a client sent a request again
// under a FILENO still waiting for its answer.
void KeepNoneOf(Zul& z, uint16_t FILENO) {
    Lists& l = z.lists;
    for (uint16_t at = 1; at < kRtListSlots; ++at) {
        KeptRequest* k = l.keptRequests.At(at);
        if (k && l.GuiRtList[at].inUse && l.GuiRtList[at].FILENO == FILENO) k->byName = true;
    }
}

// Whether the kept request file is the entry at `path` (identified by the
// descriptor when serving it did not do so already).
bool StillAtItsName(Zul& z, const std::string& path, KeptRequest& kept) {
    struct stat st{};
    if (!kept.identified) {
        if (::fstat(kept.fd.get(), &st) != 0) return false;
        kept.dev = st.st_dev;
        kept.ino = st.st_ino;
        kept.identified = true;
    }
    return StatEntry(z.folders, path, st) && S_ISREG(st.st_mode) && st.st_dev == kept.dev && st.st_ino == kept.ino;
}

// The reply of an entry with a request file takes that file's place: the
// file, rewritten with the reply, is renamed to the reply's name. The request
// is gone the moment its reply appears, and the port folder (every file made,
// renamed or removed there takes the folder's lock in the kernel, which the
// clients take too) sees one rename instead of a removal, a new file and a
// rename. The file kept open since it was made (`kept`) is written through
// its descriptor, and only while it is still the file at its name (nothing
// else put there meanwhile is renamed into the reply's place); without one
// the file is taken at its name. False, with nothing changed that a
// client sees, when the request file cannot be taken, written or renamed
// (its name no longer there): the caller removes it and writes the reply anew.
bool ReplyInPlaceOfRequest(Zul& z, const RtEntry& r, KeptRequest& kept,
                           std::initializer_list<std::span<const uint8_t>> parts) {
    if (!HasRequestFile(r.kind)) return false;
    auto lock = LockListFiles(z);   // against a rewrite of the request file in place (WriteWholeFile)
    const std::string request = RtRequestFilePath(z, r.FILENO);
    off_t had = 0;
    Fd fd;
    if (kept) {
        if (!StillAtItsName(z, request, kept)) return false;
        fd = std::move(kept.fd);
        had = off_t(kept.size);
    } else {
        fd.Reset(OpenOwnFileChecked(z.folders, request, O_RDWR, &had));
        if (!fd) return false;
    }
    const Parts all(parts);
    // A write's values are mostly shorter than a reply: then nothing is cut.
    const bool ok = all.WriteTo(fd.get()) && (had <= off_t(all.total) || ::ftruncate(fd.get(), off_t(all.total)) == 0);
    fd.Reset();   // closed before it appears, as a reply written anew is
    return ok && RenameOwnEntry(z.folders, request, RtReplyFilePath(z, r.FILENO)) == 0;
}

// A reply must reach its client: on a full disk the reserve is given up for
// it, a step at a time, until it fits (another thread's file may have taken
// the blocks of the step before) or the reserve is gone.
bool WriteReplyFile(Zul& z, uint16_t FILENO, std::initializer_list<std::span<const uint8_t>> parts) {
    while (!PublishReply(z, FILENO, parts))
        if (!ReleaseReserve(z.folders, z.paths.DataDir)) return false;
    return true;
}

std::span<const uint8_t> BytesOf(const RtEntry& e) { return {reinterpret_cast<const uint8_t*>(&e), sizeof e}; }

// Entry fields are copied under the list's read lock: a FIFO thread may be
// linking a new entry behind this one at the same moment.
RtEntry CopyRtEntry(Zul& z, uint16_t index) {
    std::shared_lock lock(z.lists.rt_rwlock);
    return z.lists.GuiRtList[index];
}

uint16_t RtNext(Zul& z, uint16_t index) {
    std::shared_lock lock(z.lists.rt_rwlock);
    return z.lists.GuiRtList[index].next;
}

bool ValidRtIndex(uint16_t index) { return index != 0 && index < kRtListSlots; }

bool SameWriteTarget(const RegRequest& a, const RegRequest& b) {
    return SameRegister(a, b) && a.subNo == b.subNo;
}

// The org offset of the first fast member with R's identity (width not compared), or 0.
int32_t FastOrgOffsetOf(Zul& z, const RegRequest& r) {
    std::shared_lock lock(z.lists.fast_rwlock);
    const uint16_t at = FindFastMember(z.lists, [&r](uint16_t, const FastEntry& e) {
        const RegRequest& m = e.request;
        return m.plcno == r.plcno && m.regid == r.regid && m.widthCode == r.widthCode && m.addr == r.addr &&
               m.areaNo == r.areaNo && m.subNo == r.subNo && IsNoRead(m) == IsNoRead(r);
    });
    return at ? z.lists.OrgFastList[at].orgOffset : 0;
}

// Copies a finished read's or write's values into the org nodes R covers.
void CopyRtValuesToOrg(Zul& z, const RegRequest& r, std::span<const uint8_t> data) {
    const int32_t start = FastOrgOffsetOf(z, r);
    if (start <= 0) return;
    const uint64_t h = uint64_t(ElemBytes(r) / UnitBytes(r));
    const uint64_t rEnd = uint64_t(r.addr) + h * r.width;
    StoreValuesInNodes(z, static_cast<uint32_t>(start), r, rEnd, data,
                       [&](const RegRequest& n) { return n.addr >= r.addr && n.addr + h * n.width <= rEnd; });
}

// After a walk of the write-back has looked at an entry (answering it took it
// off the list): false when the walk should stop (a gateway box looks no
// further than ten entries per match, so one answer cannot hold up the loop
// for long).
bool LookedAt(Zul& z, int scanned, int matched) {
    return z.loop.isHmi != 0 || scanned <= 10 * (matched + 1);
}

}  // namespace

void WriteBackRtDataWhenError(Zul& z, uint16_t FILENO, uint8_t code, const RegRequest& req, uint16_t kind) {
    RtEntry reply{};
    reply.request = req;
    reply.kind = kind;
    reply.result = code;
    reply.inUse = 1;
    reply.FILENO = FILENO;
    WriteReplyFile(z, FILENO, {BytesOf(reply)});
}

uint16_t AddRtList(Zul& z, const RegRequest& req, uint16_t kind, uint16_t FILENO, std::span<const uint8_t> data) {
    Lists& l = z.lists;
    std::lock_guard adding(l.rtAddMutex);
    const int32_t queued = l.rtDataFileCount;
    const int32_t timeout = z.drv.GlobeTimeout;
    if (timeout > 0 && queued > 2) {
        WriteBackRtDataWhenError(z, FILENO, kResTimeout, req, kind);
        return 0;
    }
    if (z.drv.GlobeComError > 0 && queued > 2) {
        WriteBackRtDataWhenError(z, FILENO, timeout < 0 ? kResTimeout : kResDevFail, req, kind);
        return 0;
    }
    if (queued > 1000) {
        ZulLog("*ZUL*rtDatafile too much,=%d\r\n", queued);
        WriteBackRtDataWhenError(z, FILENO, kResDevFail, req, kind);
        return 0;
    }
    if (!ValueLengthFits(req)) {
        WriteBackRtDataWhenError(z, FILENO, kResDevFail, req, kind);
        return 0;
    }
    const int fileBytes = RequestFileBytes(req, kind, data);
    if (fileBytes < 0) {
        ZulLog("*ZUL*rt data too short,kind=%d,len=%zu,FILENO=%d\r\n", kind, data.size(), FILENO);
        WriteBackRtDataWhenError(z, FILENO, kResDevFail, req, kind);
        return 0;
    }
    // A write without its request file could never be served: refuse it now.
    KeptRequest kept;
    if (fileBytes > 0) {
        const std::span<const uint8_t> values = data.first(std::size_t(fileBytes));
        if (!WriteWholeFile(z, RtRequestFilePath(z, FILENO), {values}, true,
                            l.keptRequests.Room() ? &kept.fd : nullptr)) {
            WriteBackRtDataWhenError(z, FILENO, kResDevFail, req, kind);
            return 0;
        }
        kept.size = values.size();
        if (kept.fd && values.size() <= kKeptValueBytes) kept.values.assign(values.begin(), values.end());
    }

    KeptRequest dropped;   // closed after the lock is given back
    std::unique_lock lock(l.rt_rwlock);
    ListHead& head = l.GuiListHead;
    auto& list = l.GuiRtList;
    const uint16_t added = TakeFreeSlot(head, list);
    if (added == 0) {  // cannot happen while admission holds the count at 1,001
        lock.unlock();
        ::unlink(RtRequestFilePath(z, FILENO).c_str());
        WriteBackRtDataWhenError(z, FILENO, kResDevFail, req, kind);
        return 0;
    }
    ++l.rtDataFileCount;
    // Two queued requests under one FILENO may share the file at its name
    // (the second rewrote the first's, or made its own where the first's was
    // removed): all of them go by the name, as before.
    if (HasRequestFile(kind) && l.keptRequests.CountQueued(FILENO)) {
        dropped = std::move(kept);
        KeepNoneOf(z, FILENO);
    }
    l.keptRequests.Put(added, std::move(kept));
    RtEntry entry{};
    entry.request = req;
    entry.kind = kind;
    entry.inUse = 1;
    entry.FILENO = FILENO;
    LinkSlot(head, list, added, entry);
    return added;
}

namespace {

void RemoveRequestFile(Zul& z, const RtEntry& e) {
    if (!HasRequestFile(e.kind)) return;
    (void)RemoveOwnEntry(z.folders, RtRequestFilePath(z, e.FILENO));
}

// Takes the queued entry `index` off the list (its files are left alone)
// and gives back its kept request file, if it has one.
[[nodiscard]] KeptRequest UnlinkRtEntry(Zul& z, uint16_t index) {
    Lists& l = z.lists;
    std::unique_lock lock(l.rt_rwlock);
    ListHead& head = l.GuiListHead;
    auto& list = l.GuiRtList;
    --l.rtDataFileCount;
    if (HasRequestFile(list[index].kind)) l.keptRequests.CountGone(list[index].FILENO);
    UnlinkSlot(head, list, index);
    return l.keptRequests.Take(index);
}

// The queued entry at `index`, or nothing (with a message) for an index that is not one.
std::optional<RtEntry> QueuedEntry(Zul& z, uint16_t index) {
    if (!ValidRtIndex(index)) {
        ZulLog("*ZUL*del rt index=%d error\r\n", index);
        return std::nullopt;
    }
    const RtEntry e = CopyRtEntry(z, index);
    if (!e.inUse) {
        ZulLog("*ZUL*del rt index=%d not in use\r\n", index);
        return std::nullopt;
    }
    return e;
}

}  // namespace

void DelRtList(Zul& z, uint16_t index) {
    const std::optional<RtEntry> e = QueuedEntry(z, index);
    if (!e) return;
    RemoveRequestFile(z, *e);
    (void)UnlinkRtEntry(z, index);   // a kept request file is closed
}

std::optional<std::size_t> ReadQueuedRequest(Zul& z, uint16_t index, std::span<uint8_t> into) {
    KeptRequest* kept = nullptr;
    uint16_t FILENO = 0;
    {
        std::shared_lock lock(z.lists.rt_rwlock);
        FILENO = z.lists.GuiRtList[index].FILENO;
        if (KeptRequest* k = z.lists.keptRequests.At(index); k && *k) kept = k;
    }
    // Only the main thread changes or drops a queued entry's kept file.
    if (!kept) return ReadRtRequestFile(z, RtRequestFilePath(z, FILENO), into);
    const int fd = kept->fd.get();
    const std::span<const uint8_t> values = kept->values;
    // Its name removed (or the folder with it): the request is not served,
    // as one whose file cannot be opened.
    struct stat st{};
    if (::fstat(fd, &st) != 0 || st.st_nlink == 0) {
        errno = ENOENT;
        return std::nullopt;
    }
    kept->dev = st.st_dev;   // for the reply's look at its name
    kept->ino = st.st_ino;
    kept->identified = true;
    if (!values.empty()) {
        const std::size_t n = std::min(values.size(), into.size());
        std::copy_n(values.begin(), n, into.begin());
        return n;
    }
    auto lock = LockListFiles(z);   // against a rewrite in place (WriteWholeFile)
    return ReadFromStart(fd, into);
}

void AnswerRtEntry(Zul& z, uint16_t index, std::span<const uint8_t> data) {
    const std::optional<RtEntry> queued = QueuedEntry(z, index);
    if (!queued) return;
    const RtEntry& r = *queued;
    std::span<const uint8_t> values;
    if (r.result == kResDone && KindCode(r.kind) == kRtKindRead && !IsRdChgWr(r.kind)) {
        const std::size_t len = std::size_t(GetRegBuffLen(r.request));
        if (data.size() >= len)
            values = data.first(len);
        else
            ZulLog("*ZUL*rt reply data short,len=%zu,need=%zu\r\n", data.size(), len);
    } else if (r.result == kResDone && IsRdChgWr(r.kind)) {
        if (data.size() >= 2) values = data.first(2);
    }
    // Values first, then the answer: a client that has its answer finds the
    // values in the data file, whenever zul stops.
    if (r.result == kResDone && (r.kind == kRtKindRead || r.kind == kRtKindWrite)) CopyRtValuesToOrg(z, r.request, data);
    // Everything done with the request's files is finished before its reply
    // becomes visible: a client may send its next request under the same
    // FILENO the moment it has read this reply, and that request's file must
    // not be the one removed here.
    KeptRequest kept = UnlinkRtEntry(z, index);
    CrashPoint("reply");
    if (ReplyInPlaceOfRequest(z, r, kept, {BytesOf(r), values})) {
        PausePoint("reply.visible");
        return;
    }
    kept = {};
    RemoveRequestFile(z, r);
    if (!WriteReplyFile(z, r.FILENO, {BytesOf(r), values})) {
        // The values could not be stored with it: the client learns of the failure.
        RtEntry failed = r;
        failed.result = kResDevFail;
        WriteReplyFile(z, r.FILENO, {BytesOf(failed)});
    }
    PausePoint("reply.visible");
}

void AnswerQueuedWithError(Zul& z, uint8_t code) {
    for (;;) {
        uint16_t first = 0;
        {
            std::unique_lock lock(z.lists.rt_rwlock);
            first = z.lists.GuiListHead.count ? z.lists.GuiListHead.first : 0;
            if (ValidRtIndex(first)) z.lists.GuiRtList[first].result = code;
        }
        if (!ValidRtIndex(first)) return;
        AnswerRtEntry(z, first, {});
    }
}

void WriteBackRtData_Wr(Zul& z, uint16_t index, std::span<const uint8_t> data) {
    if (!ValidRtIndex(index)) return;
    const RtEntry r = CopyRtEntry(z, index);
    auto& list = z.lists.GuiRtList;
    const std::size_t len = std::size_t(GetRegBuffLen(r.request));
    if (r.result == kResDone && r.next != kEndOfChain && data.size() >= len) {
        int matched = 0;
        int scanned = 0;
        std::vector<uint8_t> values(len);
        for (uint16_t at = r.next; ValidRtIndex(at);) {
            const uint16_t next = RtNext(z, at);
            const RtEntry q = CopyRtEntry(z, at);
            if (IsPending(q.result) && KindCode(q.kind) == kRtKindWrite && SameWriteTarget(q.request, r.request)) {
                const std::optional<std::size_t> got = ReadQueuedRequest(z, at, values);
                if (!got) {
                    ZulLog("*ZUL*Rt write fileopen error\r");
                } else if (*got != values.size()) {
                    ZulLog("*ZUL*infunc wr read %s ret=0\r\n", RtRequestFilePath(z, q.FILENO).c_str());
                    break;
                } else if (!std::equal(values.begin(), values.end(), data.begin())) {
                    ZulLog("*ZUL*write diffrent,break\r");
                    break;
                } else {
                    list[at].result = kResDone;
                    AnswerRtEntry(z, at, values);
                    ++matched;
                }
            }
            if (!LookedAt(z, ++scanned, matched)) break;
            at = next;
        }
    }
    AnswerRtEntry(z, index, data);
}

void WriteBackRtData_Rd(Zul& z, uint16_t index, const RegRequest& readReq, std::span<const uint8_t> data) {
    if (!ValidRtIndex(index)) return;
    auto& list = z.lists.GuiRtList;
    if (list[index].result != kResDone) {
        AnswerRtEntry(z, index, data);
        return;
    }
    const uint64_t h = uint64_t(ElemBytes(readReq) / UnitBytes(readReq));
    const uint64_t readEnd = uint64_t(readReq.addr) + h * readReq.width;
    // The part of the read buffer that answers q, if the read covered q.
    auto covered = [&](const RegRequest& q, std::span<const uint8_t>& part) {
        if (!SameGroup(q, readReq) || q.addr < readReq.addr || q.addr + h * q.width > readEnd) return false;
        const std::size_t from = std::size_t(q.addr - readReq.addr) * std::size_t(UnitBytes(q));
        if (from > data.size()) return false;
        part = data.subspan(from);
        return true;
    };
    int matched = 0;
    int scanned = 0;
    for (uint16_t at = index; ValidRtIndex(at);) {
        const uint16_t next = RtNext(z, at);
        const RtEntry q = CopyRtEntry(z, at);
        std::span<const uint8_t> part;
        if (at == index) {
            AnswerRtEntry(z, at, covered(q.request, part) ? part : data);
            ++matched;
        } else if (IsPending(q.result) && KindCode(q.kind) == kRtKindRead && !IsRdChgWr(q.kind) &&
                   covered(q.request, part)) {
            list[at].result = kResDone;
            AnswerRtEntry(z, at, part);
            ++matched;
        }
        if (!LookedAt(z, ++scanned, matched)) break;
        at = next;
    }
}

}  // namespace zul
