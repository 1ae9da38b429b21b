// Shared list files of one port: open helpers that take the whole-file record
// lock, raw record I/O, the data file of value slots, and the one bounded walker
// over the organisation file's node chain.
//
// Locking: every list-file operation of zul runs under z.lists.fileMutex (a
// recursive mutex, so a nested operation may take it again), and the file itself
// under a blocking fcntl lock, shared for reading and exclusive for writing.
// Lock order: fast_rwlock / rt_rwlock -> fileMutex -> file record lock.
#pragma once

#include "arch.h"
#include <zul/records.h>
#include "zul_state.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace zul {

// A new slot is cut from a zero source of this size, and the passes read into
// buffers not much larger: longer values are refused everywhere.
inline constexpr int kMaxValueBytes = 65792;

inline constexpr uint32_t kOrgHeaderBytes = sizeof(OrgHeader);
inline constexpr uint32_t kOrgNodeBytes = sizeof(OrgNode);
inline constexpr uint32_t kFirstNodeOffset = kOrgHeaderBytes;

// Holds z.lists.fileMutex for one list-file operation.
using ListFileLock = std::unique_lock<ListFilesMutex>;
inline ListFileLock LockListFiles(Zul& z) { return ListFileLock(z.lists.fileMutex); }
// The same for the polling passes' reads through the kept files and their
// refresh walks: what the walks hold back stays held (keptfile.h).
inline ListFileLock LockListFilesKeepingHeld(Zul& z) {
    z.lists.fileMutex.LockKeepingHeld();
    return ListFileLock(z.lists.fileMutex, std::adopt_lock);
}

// What the organisation file's readers (the chain walker, the node and header
// reads) need of an open, locked file: ListFile, or the file that the polling
// passes keep open (keptfile.h).
class OrgSource {
public:
    virtual ~OrgSource() = default;
    virtual uint64_t Length() const = 0;
    virtual bool ReadAt(uint64_t pos, void* buf, std::size_t len) const = 0;
    virtual std::size_t ReadSome(uint64_t pos, void* buf, std::size_t len) const = 0;
    // Changes with every write the reads see, so that a reader holding copies knows when to read again.
    virtual uint64_t WriteCount() const = 0;
    // File range [first, second) of the latest such write.
    virtual std::pair<uint64_t, uint64_t> LastWrite() const = 0;
};

// An open, record-locked list file. Counts itself in ZulFileOpenCount while
// open; every write is flushed at once, and closing releases the record lock.
//
// What is forced to storage: only what a restart cannot read again from the
// PLC or repair, the structure (org nodes and links, index, maps; the log-ons
// file, logonfile.h). A structure file written is noted at its close and
// forced once by the next group sync (SyncListFiles: once per cycle of the
// main loop, for every request of the cycle). Value slots (the data file),
// node status and stamps, request and reply files are never forced: a restart
// marks every node not read and reads it again, and the real-time list lives
// in memory only.
class ListFile : public OrgSource {
public:
    ListFile() = default;
    ListFile(Zul& z, std::FILE* f, std::string name = {});
    ListFile(ListFile&& other) noexcept;
    ListFile& operator=(ListFile&& other) noexcept;
    ListFile(const ListFile&) = delete;
    ListFile& operator=(const ListFile&) = delete;
    ~ListFile() override { Close(); }

    std::FILE* get() const { return file_.get(); }
    explicit operator bool() const { return file_ != nullptr; }
    void Close();

    // Length of the file in bytes (0 when closed or on error).
    uint64_t Length() const override;
    // Whole-record reads and writes at a file position; false on a short
    // transfer or a position that does not fit.
    bool ReadAt(uint64_t pos, void* buf, std::size_t len) const override;
    // Reads up to `len` bytes; returns how many were read.
    std::size_t ReadSome(uint64_t pos, void* buf, std::size_t len) const override;
    // Every write is flushed at once and checked. A failed write (full disk,
    // I/O error) leaves nothing of itself past the old end of the file, and is
    // reported as a storage failure (see storage.h).
    bool WriteAt(uint64_t pos, const void* buf, std::size_t len);
    // Appends at the end; stores the position written at.
    bool Append(const void* buf, std::size_t len, uint64_t& pos);
    // Cuts the file to `len` bytes (a torn tail); false when it cannot.
    bool Truncate(uint64_t len);
    template <class T> bool Read(uint64_t pos, T& rec) const { return ReadAt(pos, &rec, sizeof rec); }
    template <class T> bool Write(uint64_t pos, const T& rec) { return WriteAt(pos, &rec, sizeof rec); }
    // fflush + fsync now; false, reported as a storage failure, when either
    // fails.
    bool Sync();
    // False once any write, flush or sync of this file failed.
    bool Healthy() const { return !failed_; }
    // Changes with every write, so that a reader holding copies knows when to read again.
    uint64_t WriteCount() const override { return writes_; }
    // File range [first, second) of the latest write.
    std::pair<uint64_t, uint64_t> LastWrite() const override { return lastWrite_; }

private:
    bool Failed(int err);
    // Notes the file for the next group sync (SyncListFiles).
    void DeferSync();
    // Tells a kept descriptor of the same file (keptfile.h) to read it anew.
    void NoteWrite();

    std::unique_ptr<std::FILE, FileCloser> file_;
    Zul* zul_ = nullptr;
    std::string name_;
    bool dirty_ = false;
    bool failed_ = false;
    uint64_t writes_ = 0;
    std::pair<uint64_t, uint64_t> lastWrite_{0, 0};
};

// The three open functions: 0 and an open, locked file in `out`; -1 with
// `out` closed and the message of each ("*ZUL*RW creat file %s error",
// "*ZUL*RW open file %s error", "*ZUL*RO open file %s error") plus the system
// error. Creat: created or emptied ("wb+"), exclusive, emptied only after the
// lock is held. RW: "r+", exclusive. RO: "r", shared.
// They block while another process holds a conflicting lock. Keep is Creat
// without emptying, for a writer that replaces the content in place (the new
// records over the old, then the file cut to their length).
int FsOpenFileCreat(Zul& z, const std::string& path, ListFile& out);
int FsOpenFileKeep(Zul& z, const std::string& path, ListFile& out);
int FsOpenFileRW(Zul& z, const std::string& path, ListFile& out);
int FsOpenFileRO(Zul& z, const std::string& path, ListFile& out);

// Group sync: forces every structure file written since the last call to
// storage, one fsync per file; a failure is reported as a storage failure.
// Takes fileMutex. Returns the number of files forced.
int SyncListFiles(Zul& z);
// Files waiting for it past this count are forced at once.
inline constexpr std::size_t kMaxUnsyncedFiles = 32;

// True when the request's value fits a slot and a device buffer; otherwise
// prints "*ZUL*value too long,len=%d,max=%d\r\n" and returns false.
bool ValueLengthFits(const RegRequest& req);

// Appends `length` bytes of `data` (zeros when `data` is null) to the data
// file; returns the position written at, which becomes a node's dataOffset.
// -1 when the data file cannot be opened or written, or the length is outside
// 0..kMaxValueBytes: the caller must then create no node.
// Takes fileMutex and an exclusive record lock on the data file.
int64_t AddDataToFile(Zul& z, const uint8_t* data, int length);

// Stores the node's part of a device buffer into its value slot. `req` is the
// request that filled `data`: data[0] belongs to req.addr. Writes the node's
// width x elemBytes bytes from byte (node.addr - req.addr) x unitBytes. The
// buffer is taken to hold GetRegBuffLen(req) bytes; a node that would need
// bytes before or past that is refused with a message, nothing written.
// Takes fileMutex and an exclusive record lock on the data file.
void Copy2DataFile(Zul& z, const OrgNode& node, const RegRequest& req, const uint8_t* data);
// The same with the buffer's real length; returns true when the slot was written.
bool Copy2DataFile(Zul& z, const OrgNode& node, const RegRequest& req, std::span<const uint8_t> data);

// The bytes of `data` that belong to `node`, as Copy2DataFile takes them;
// nothing (and the message) for a node that would need bytes before or past `data`.
std::optional<std::span<const uint8_t>> NodeValueIn(const OrgNode& node, const RegRequest& req,
                                                    std::span<const uint8_t> data);

// Copy2DataFile for many nodes of one device read: the data file is opened and
// locked exclusively at the first slot written and held until Close (or
// destruction), which flushes and forces it to storage once. A client reading
// under its shared lock so sees all slots of one read together. Holds fileMutex
// for its whole life, so make it after any list rwlock; a caller holding the
// organisation file's record lock must already hold fileMutex (the data file's
// record lock then follows the org file's, as everywhere). When the data file
// cannot be opened the failure is reported once and no later Copy tries again.
class DataFileWriter {
public:
    explicit DataFileWriter(Zul& z) : z_(z), lock_(LockListFiles(z)) {}
    DataFileWriter(const DataFileWriter&) = delete;
    DataFileWriter& operator=(const DataFileWriter&) = delete;
    ~DataFileWriter() { Close(); }

    // As Copy2DataFile, including the refusal of a node outside `data`.
    bool Copy(const OrgNode& node, const RegRequest& req, std::span<const uint8_t> data);
    // Syncs the slots written and releases the data file's record lock.
    void Close() { file_.Close(); }

private:
    Zul& z_;
    ListFileLock lock_;
    ListFile file_;
    bool openFailed_ = false;
};

// ---- organisation file records -------------------------------------------------

bool ReadOrgHeader(const OrgSource& org, OrgHeader& header);
bool WriteOrgHeader(ListFile& org, const OrgHeader& header);
// A node read must lie wholly inside the file and after the header.
bool ReadOrgNode(const OrgSource& org, uint32_t offset, OrgNode& node);
bool WriteOrgNode(ListFile& org, uint32_t offset, const OrgNode& node);

// New node: the request, stamp now, the log count, status 0, a zero-filled
// slot (AddDataToFile). False (nothing created) when the slot cannot be made.
bool PrepareOrgNode(Zul& z, const RegRequest& req, uint16_t logCount, OrgNode& node);
void StampOrgNode(const Zul& z, OrgNode& node);

// ---- the bounded chain walker ----------------------------------------------------

enum class WalkStep { Continue, Stop };
enum class WalkEnd {
    End,      // reached a nextNode of 0
    Stopped,  // the visitor asked to stop
    Damaged,  // a link outside the file, a cycle, or more nodes than the header counts
};

// Walks the open organisation file's chain from `start` along nextNode, calling
// `visit(offset, node)` for each node. The visitor may change `node` and write
// it back through `org` (any write makes the walk read afresh); it must not
// change links. Nodes are read through a window of the file, so a long walk
// costs a few reads rather than one per node. The walk is bounded: a link
// into the header or past the end of the file, or more steps than the header's
// nodeCount or the file can hold (a cycle), ends it with
// "*ZUL*org list damaged: ...\r\n" and WalkEnd::Damaged. When a walk from the
// header's firstNode reaches the end with fewer nodes than nodeCount it prints
// the count mismatch too and reports Damaged (all nodes were visited).
// `start` 0 visits nothing. The caller holds fileMutex and the file's lock.
using OrgVisitor = std::function<WalkStep(uint32_t offset, OrgNode& node)>;
WalkEnd WalkOrgChain(const OrgSource& org, uint32_t start, const OrgVisitor& visit);

}  // namespace zul
