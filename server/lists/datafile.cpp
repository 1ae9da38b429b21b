/*
 * Opens list files under a whole-file lock, moves raw records in and out of them, appends and
 * fills value slots, and follows a node chain with a bound on its length. A successful open hands
 * back a locked ListFile whose writes mark it dirty. Closing a dirty structure file parks a
 * duplicate descriptor in the shared unsynced set, and SyncListFiles later forces and empties that
 * set. A new node gets its slot position from AddDataToFile, and DataFileWriter later stores
 * device values at that position. The shared set and the open count live in z.lists, so this work
 * runs under fileMutex.
 */
#include "datafile.h"

#include "keptfile.h"
#include "storage.h"
#include "safefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <limits>
#include <vector>

namespace zul {

// ---- ListFile ----------------------------------------------------------------------

ListFile::ListFile(Zul& z, std::FILE* f, std::string name) : file_(f), zul_(&z), name_(std::move(name)) {
    // Counted for a real stream only, matching Close, which lowers the count only while a stream
    // is held.
    if (file_) ++z.lists.ZulFileOpenCount;
}

ListFile::ListFile(ListFile&& other) noexcept
    : file_(std::move(other.file_)), zul_(other.zul_), name_(std::move(other.name_)), dirty_(other.dirty_),
      failed_(other.failed_), writes_(other.writes_) {
    // The open count is left alone because the stream moved with its share of it. The source now
    // holds no stream, so its own Close does nothing.
    other.dirty_ = false;
}

ListFile& ListFile::operator=(ListFile&& other) noexcept {
    if (this != &other) {
        // The file held so far is closed first, with its sync noted and its count given back,
        // before its members are overwritten.
        Close();
        file_ = std::move(other.file_);
        zul_ = other.zul_;
        name_ = std::move(other.name_);
        dirty_ = other.dirty_;
        failed_ = other.failed_;
        writes_ = other.writes_;
        other.dirty_ = false;
    }
    return *this;
}

void ListFile::Close() {
    if (!file_) return;
    // Must come before the reset, since DeferSync needs the live descriptor to identify and
    // duplicate the file.
    if (dirty_) DeferSync();
    file_.reset();
    --zul_->lists.ZulFileOpenCount;
}

void ListFile::DeferSync() {
    dirty_ = false;
    // The data file holds values only: never forced.
    if (!zul_ || name_ == zul_->paths.DataFileName) return;
    auto lock = LockListFiles(*zul_);
    UnsyncedFiles& u = zul_->lists.unsynced;
    struct stat st{};
    const int fd = fileno(file_.get());
    if (::fstat(fd, &st) != 0) return;
    // Device and inode name the file itself, so a second open or a rename adds no second entry.
    // One descriptor per file is enough, because fsync forces the file's data whichever descriptor
    // wrote it.
    const std::pair<uint64_t, uint64_t> id{uint64_t(st.st_dev), uint64_t(st.st_ino)};
    if (u.fds.count(id)) return;
    // A descriptor of its own: the file may be closed, renamed or removed
    // before the group sync. Closed under fileMutex only (record locks).
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    // Without a spare descriptor nothing can be left for the group sync, so the file is forced
    // here while its stream is still open.
    if (own < 0) {
        if (::fsync(fd) != 0) Failed(errno);
        return;
    }
    u.fds.emplace(id, own);
    // With the limit at 32, the 33rd distinct file triggers the sync. fileMutex is already held
    // here and is taken again inside, which works because it is recursive.
    if (u.fds.size() > kMaxUnsyncedFiles) SyncListFiles(*zul_);
}

// Closes the waiting descriptors without forcing them. The map is cleared too, so that no closed
// descriptor number is used again.
void UnsyncedFiles::CloseAll() {
    for (auto& [id, fd] : fds) ::close(fd);
    fds.clear();
}

int SyncListFiles(Zul& z) {
    // Forces structure files only: what the refresh walks hold back may stay held.
    auto lock = LockListFilesKeepingHeld(z);
    UnsyncedFiles& u = z.lists.unsynced;
    int forced = 0;
    for (auto& [id, fd] : u.fds) {
        // A failure is reported and the loop goes on, so one bad file does not keep the others
        // from being forced. Its descriptor is closed like the rest and not tried again.
        if (::fsync(fd) != 0) StorageFailed(z.storage, "a list file", errno);
        ++forced;
        ::close(fd);
    }
    u.fds.clear();
    return forced;
}

// Returns false in every case so that callers can return its result directly. The mark it sets
// outlasts later successful writes.
bool ListFile::Failed(int err) {
    failed_ = true;
    StorageFailed(zul_->storage, name_.empty() ? std::string("a list file") : name_, err);
    return false;
}

bool ListFile::Sync() {
    if (!file_) return false;
    dirty_ = false;
    // The flush comes first because fsync forces only what has left the stdio buffer for the
    // kernel.
    if (std::fflush(file_.get()) != 0 || ::fsync(fileno(file_.get())) != 0) return Failed(errno);
    // An earlier failure still yields false here, even when this flush and fsync succeed.
    return !failed_;
}

void ListFile::NoteWrite() {
    if (zul_) NoteListFileWrite(*zul_, name_);
}

bool ListFile::Truncate(uint64_t len) {
    // Flushed before the cut, so that buffered bytes cannot be written afterwards and lengthen the
    // file again.
    if (!file_ || std::fflush(file_.get()) != 0) return false;
    NoteWrite();
    if (::ftruncate(fileno(file_.get()), off_t(len)) != 0) return Failed(errno);
    dirty_ = true;
    ++writes_;
    lastWrite_ = {len, len};
    return true;
}

// Moves the stream position to the end, which is harmless because each read and write here seeks
// for itself first.
uint64_t ListFile::Length() const {
    if (!file_ || std::fseek(file_.get(), 0, SEEK_END) != 0) return 0;
    long len = std::ftell(file_.get());
    return len < 0 ? 0 : static_cast<uint64_t>(len);
}

bool ListFile::ReadAt(uint64_t pos, void* buf, std::size_t len) const {
    // fseek takes a long, which has 32 bits on some targets. A larger position is refused rather
    // than turned into a wrong one.
    if (!file_ || pos > uint64_t(std::numeric_limits<long>::max())) return false;
    if (std::fseek(file_.get(), static_cast<long>(pos), SEEK_SET) != 0) return false;
    // On a short read the buffer may be partly filled, so its contents count only when this
    // returns true.
    return std::fread(buf, 1, len, file_.get()) == len;
}

std::size_t ListFile::ReadSome(uint64_t pos, void* buf, std::size_t len) const {
    if (!file_ || pos > uint64_t(std::numeric_limits<long>::max())) return 0;
    if (std::fseek(file_.get(), static_cast<long>(pos), SEEK_SET) != 0) return 0;
    return std::fread(buf, 1, len, file_.get());
}

bool ListFile::WriteAt(uint64_t pos, const void* buf, std::size_t len) {
    if (!file_ || pos > uint64_t(std::numeric_limits<long>::max())) return false;
    struct stat st{};
    // The size before the write serves twice: to tell whether the write made the file grow, and to
    // know where to cut if it fails.
    if (::fstat(fileno(file_.get()), &st) != 0) return Failed(errno);
    if (std::fseek(file_.get(), static_cast<long>(pos), SEEK_SET) != 0) return false;
    // The note, the dirty mark and the counters come before the write, because even a failed write
    // may have changed bytes that a reader holds as copies.
    NoteWrite();
    dirty_ = true;
    ++writes_;
    lastWrite_ = {pos, pos + len};
    // Cleared so that an old error is not reported for this write. If the write fails without
    // setting errno, EIO stands in.
    errno = 0;
    const bool written = std::fwrite(buf, 1, len, file_.get()) == len;
    if (written && std::fflush(file_.get()) == 0) {
        // Only a write that took new room shows that the disk has room again.
        if (pos + len > uint64_t(st.st_size)) (void)RoomForGrowth(zul_->folders, zul_->paths.DataDir, zul_->storage);
        return true;
    }
    const int err = errno ? errno : EIO;
    // A write that failed part way must not leave a torn record past the old end.
    std::clearerr(file_.get());
    // For example, a 56-byte record at the end of a 1000-byte file that fails after 20 bytes is
    // cut back to 1000. A failed overwrite inside the old size has nothing to cut.
    if (pos + len > uint64_t(st.st_size) &&
        ::ftruncate(fileno(file_.get()), std::max<off_t>(st.st_size, off_t(0))) != 0) {
        // Left to the start-up repair, which cuts a torn tail.
    }
    return Failed(err);
}

bool ListFile::Append(const void* buf, std::size_t len, uint64_t& pos) {
    if (!file_ || std::fseek(file_.get(), 0, SEEK_END) != 0) return false;
    long at = std::ftell(file_.get());
    if (at < 0) return false;
    // Set before the write, so it holds a position even when the write fails. Callers must go by
    // the returned value.
    pos = static_cast<uint64_t>(at);
    return WriteAt(pos, buf, len);
}

// ---- open functions -------------------------------------------------------------------

namespace {
int OpenLocked(Zul& z, const std::string& path, const char* mode, bool write, const char* failFormat,
               ListFile& out) {
    // Closed before the new lock is taken. Closing a descriptor drops all fcntl locks the process
    // has on that file, so if `out` held the same file, a later close would lose the new lock.
    out.Close();
    std::FILE* f = StreamOf(OpenOwnFile(z.folders, path, write ? O_RDWR : O_RDONLY), mode);
    if (!f) {
        ZulLog(failFormat, path.c_str());
        ZulPerror("fopen:");
        return -1;
    }
    LockWholeFile(f, write);
    out = ListFile(z, f, path);
    return 0;
}
}  // namespace

namespace {
int OpenCreated(Zul& z, const std::string& path, ListFile& out, bool empty) {
    // Like "wb+", but the file is emptied only once the lock is held: a client
    // reading it under its own lock must never see it cut short.
    out.Close();
    const int fd = CreateOwnFile(z.folders, path, O_RDWR);
    std::FILE* f = StreamOf(fd, "r+");
    if (!f) {
        ZulLog("*ZUL*RW creat file %s error\n\r\n", path.c_str());
        ZulPerror("fopen:");
        return -1;
    }
    LockWholeFile(f, true);
    out = ListFile(z, f, path);
    if (empty) NoteListFileWrite(z, path);
    // The descriptor is still valid here, since the stream that owns it now lives in `out`.
    if (empty && ::ftruncate(fd, 0) != 0) {
        ZulLog("*ZUL*RW creat file %s error\n\r\n", path.c_str());
        ZulPerror("ftruncate:");
        out.Close();
        return -1;
    }
    return 0;
}
}  // namespace

int FsOpenFileCreat(Zul& z, const std::string& path, ListFile& out) { return OpenCreated(z, path, out, true); }
int FsOpenFileKeep(Zul& z, const std::string& path, ListFile& out) { return OpenCreated(z, path, out, false); }

int FsOpenFileRW(Zul& z, const std::string& path, ListFile& out) {
    return OpenLocked(z, path, "r+", true, "*ZUL*RW open file %s error\n\r\n", out);
}

int FsOpenFileRO(Zul& z, const std::string& path, ListFile& out) {
    return OpenLocked(z, path, "r", false, "*ZUL*RO open file %s error\r\n", out);
}

// ---- data file --------------------------------------------------------------------------

bool ValueLengthFits(const RegRequest& req) {
    int len = GetRegBuffLen(req);
    if (len <= kMaxValueBytes) return true;
    ZulLog("*ZUL*value too long,len=%d,max=%d\r\n", len, kMaxValueBytes);
    return false;
}

int64_t AddDataToFile(Zul& z, const uint8_t* data, int length) {
    // Also keeps the append inside the zero array below, which has exactly kMaxValueBytes bytes. A
    // length of 0 is accepted and yields the current end of the file.
    if (length < 0 || length > kMaxValueBytes) {
        ZulLog("*ZUL*value too long,len=%d,max=%d\r\n", length, kMaxValueBytes);
        return -1;
    }
    static const std::array<uint8_t, kMaxValueBytes> zeros{};
    auto lock = LockListFiles(z);
    ListFile f;
    if (FsOpenFileRW(z, z.paths.DataFileName, f) != 0) return -1;
    uint64_t pos = 0;
    // A node stores its slot position in 32 bits, so a slot starting past 4294967295 is refused.
    // The 64-bit result leaves room for -1 beside every valid position.
    if (!f.Append(data ? data : zeros.data(), static_cast<std::size_t>(length), pos) ||
        pos > std::numeric_limits<uint32_t>::max()) {
        ZulLog("*ZUL*write file %s error\r\n", z.paths.DataFileName.c_str());
        return -1;
    }
    return static_cast<int64_t>(pos);
}

std::optional<std::span<const uint8_t>> NodeValueIn(const OrgNode& node, const RegRequest& req,
                                                    std::span<const uint8_t> data) {
    const RegRequest& nreq = node.request;
    const uint64_t len = uint64_t(GetRegBuffLen(nreq));
    // With req.addr 1000, a node at 1002 and units of 2 bytes, the part starts at byte 4. A node
    // below req.addr would make the unsigned difference wrap, so it gets the largest value as a
    // marker.
    const uint64_t from = node.request.addr >= req.addr
                              ? uint64_t(nreq.addr - req.addr) * uint64_t(UnitBytes(req))
                              : std::numeric_limits<uint64_t>::max();
    // The marker is tested before the sum, because adding a length to it would wrap to a small
    // number and pass the size check.
    if (from == std::numeric_limits<uint64_t>::max() || from + len > data.size()) {
        ZulLog("*ZUL*node outside buffer,addr=%u,width=%u,req addr=%u,len=%zu\r\n", unsigned(nreq.addr),
               unsigned(nreq.width), unsigned(req.addr), data.size());
        return std::nullopt;
    }
    return data.subspan(std::size_t(from), std::size_t(len));
}

bool DataFileWriter::Copy(const OrgNode& node, const RegRequest& req, std::span<const uint8_t> data) {
    // Checked before the file is opened, so a refused node neither opens nor locks the data file.
    const auto value = NodeValueIn(node, req, data);
    if (!value) return false;
    if (!file_) {
        if (openFailed_) return false;
        if (FsOpenFileRW(z_, z_.paths.DataFileName, file_) != 0) {
            openFailed_ = true;
            return false;
        }
    }
    if (!file_.WriteAt(node.dataOffset, value->data(), value->size())) {
        ZulLog("*ZUL*write file %s error\r\n", z_.paths.DataFileName.c_str());
        return false;
    }
    return true;
}

bool Copy2DataFile(Zul& z, const OrgNode& node, const RegRequest& req, std::span<const uint8_t> data) {
    DataFileWriter writer(z);
    return writer.Copy(node, req, data);
}

void Copy2DataFile(Zul& z, const OrgNode& node, const RegRequest& req, const uint8_t* data) {
    // Null data leaves the slot as it was.
    if (!data) return;
    (void)Copy2DataFile(z, node, req, std::span<const uint8_t>(data, std::size_t(GetRegBuffLen(req))));
}

// ---- organisation file records ------------------------------------------------------

bool ReadOrgHeader(const OrgSource& org, OrgHeader& header) { return org.ReadAt(0, &header, sizeof header); }

bool WriteOrgHeader(ListFile& org, const OrgHeader& header) { return org.Write(0, header); }

bool ReadOrgNode(const OrgSource& org, uint32_t offset, OrgNode& node) {
    // The lower limit keeps offset 0, which ends a chain, and the header's bytes from being taken
    // as a node.
    return offset >= kFirstNodeOffset && org.ReadAt(offset, &node, sizeof node);
}

bool WriteOrgNode(ListFile& org, uint32_t offset, const OrgNode& node) {
    return offset >= kFirstNodeOffset && org.Write(offset, node);
}

void StampOrgNode(const Zul& z, OrgNode& node) {
    TimeVal now = z.Now();
    node.stampSec = static_cast<uint32_t>(now.sec);
    node.stampUsec = static_cast<uint32_t>(now.usec);
}

bool PrepareOrgNode(Zul& z, const RegRequest& req, uint16_t logCount, OrgNode& node) {
    // The checks come before the slot is appended, so a value that is too long or a lack of room
    // leaves the data file unchanged. On false, `node` may already be overwritten and must not be
    // linked.
    if (!ValueLengthFits(req)) return false;
    if (!RoomForGrowth(z.folders, z.paths.DataDir, z.storage)) return false;
    node = OrgNode{};
    node.request = req;
    StampOrgNode(z, node);
    node.logCount = logCount;
    int64_t slot = AddDataToFile(z, nullptr, GetRegBuffLen(req));
    if (slot < 0) return false;
    node.dataOffset = static_cast<uint32_t>(slot);
    return true;
}

// ---- chain walker ------------------------------------------------------------------------

namespace {

// Copies of the file's bytes around the nodes being walked; read again after
// any write through the file.
class NodeWindow {
public:
    explicit NodeWindow(const OrgSource& org) : org_(org) {}
    bool Read(uint32_t at, OrgNode& node) {
        // Exactly one unseen write can be patched into the window. Two or more force a full
        // reload, because only the latest range is known.
        if (org_.WriteCount() == writesSeen_ + 1) RereadLastWrite();  // the usual visitor: one node rewritten
        // The first call loads as well, since an empty window cannot contain a node.
        if (org_.WriteCount() != writesSeen_ || at < start_ || uint64_t(at) + kOrgNodeBytes > start_ + bytes_.size()) {
            // Short walks (a refresh) read little; long ones read more at a time.
            bytes_.resize(windowBytes_);
            // Successive loads ask for 4096, 8192, 16384 bytes and so on, up to 65536.
            windowBytes_ = std::min(2 * windowBytes_, kWindowBytes);
            // Shrunk to what was really read, so near the end of the file the range test above
            // never counts bytes that do not exist.
            bytes_.resize(org_.ReadSome(at, bytes_.data(), bytes_.size()));
            start_ = at;
            writesSeen_ = org_.WriteCount();
            if (bytes_.size() < kOrgNodeBytes) return false;
        }
        std::memcpy(&node, bytes_.data() + (at - start_), sizeof node);
        return true;
    }

private:
    // Brings the window up to date after one write that lies inside it.
    void RereadLastWrite() {
        const auto [from, to] = org_.LastWrite();
        // writesSeen_ stays behind when the range is not wholly inside the window, which makes
        // Read load afresh.
        if (from < start_ || to > start_ + bytes_.size()) return;
        if (org_.ReadAt(from, bytes_.data() + (from - start_), to - from)) writesSeen_ = org_.WriteCount();
    }

    static constexpr std::size_t kWindowBytes = 64 * 1024;
    std::size_t windowBytes_ = 4 * 1024;
    const OrgSource& org_;
    std::vector<uint8_t> bytes_;
    uint64_t start_ = 0;
    uint64_t writesSeen_ = 0;
};

}  // namespace

WalkEnd WalkOrgChain(const OrgSource& org, uint32_t start, const OrgVisitor& visit) {
    if (start == 0) return WalkEnd::End;
    OrgHeader header{};
    const uint64_t fileLen = org.Length();
    if (!ReadOrgHeader(org, header)) {
        ZulLog("*ZUL*org list damaged: no header, file_len=%" PRIu64 "\r\n", fileLen);
        return WalkEnd::Damaged;
    }
    // Nodes never overlap, so no sound chain is longer than the file can hold.
    const uint64_t fits = fileLen > kOrgHeaderBytes ? (fileLen - kOrgHeaderBytes) / kOrgNodeBytes : 0;
    // A file with room for 10 nodes and a nodeCount of 12 gives a bound of 10, so a wrong header
    // cannot stretch the walk.
    const uint64_t bound = std::min<uint64_t>(fits, header.nodeCount);
    const bool fromFirst = start == header.firstNode;
    NodeWindow window(org);
    uint64_t steps = 0;
    for (uint32_t at = start; at != 0;) {
        // Tested before the node is read: with a bound of 3 the visitor sees three nodes, and a
        // fourth nonzero link is reported as damage.
        if (steps >= bound) {
            ZulLog("*ZUL*org list damaged: chain longer than nodeCount=%u, offset=%u\r\n",
                   unsigned(header.nodeCount), unsigned(at));
            return WalkEnd::Damaged;
        }
        OrgNode node{};
        // The sum is made in 64 bits, because a link near 4294967295 plus 56 would wrap in 32 bits
        // and seem to lie inside the file.
        if (at < kFirstNodeOffset || uint64_t(at) + kOrgNodeBytes > fileLen || !window.Read(at, node)) {
            ZulLog("*ZUL*org list damaged: link %u outside file, file_len=%" PRIu64 "\r\n", unsigned(at), fileLen);
            return WalkEnd::Damaged;
        }
        ++steps;
        if (visit(at, node) == WalkStep::Stop) return WalkEnd::Stopped;
        // Taken from the node after the visit, so a visitor that altered nextNode would redirect
        // the walk.
        at = node.nextNode;
    }
    // A chain entered part way is rightly shorter than nodeCount, so the count is compared only
    // from the first node. Too many nodes are caught by the bound, so a mismatch here means too
    // few.
    if (fromFirst && steps != header.nodeCount) {
        ZulLog("*ZUL*org list damaged: nodeCount=%u, chain=%" PRIu64 "\r\n", unsigned(header.nodeCount), steps);
        return WalkEnd::Damaged;
    }
    return WalkEnd::End;
}

}  // namespace zul
