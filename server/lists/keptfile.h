// The organisation, data and index files as the passes use them: kept open
// across uses (one descriptor each, in z.lists), locked with the same
// whole-file record lock for each write, read through a cache of pages kept
// across uses and written in coalesced runs once the walk is done. Their
// writes are values, node status and stamps only, never structure: a restart
// marks every node not read and reads it again, so they are not forced to
// storage (datafile.h, SyncListFiles).
//
// zul is the only writer of its port's list files and every one of its list
// file operations holds fileMutex, so what zul read of a file stays true until
// zul writes it: the kept files update their cache with their own writes, and
// every other write of zul to the file counts in its KeptFd::outsideWrites
// (NoteListFileWrite), which drops the cache. A file renamed over, removed or
// resized from outside is noticed by its identity and length (see KeptUse).
//
// The descriptors are used under fileMutex only. Record locks belong to the
// process and closing any descriptor of a file drops them all, so while a
// KeptListFile holds its lock no other descriptor of that file may be closed:
// fileMutex, held by every list-file operation of zul, keeps that so.
//
// The refresh walks hold their writes back: a walk puts its values and nodes
// into the cache (Hold), where the passes see them at once, and they reach
// the files together, one lock per file and one vectored write per run of
// neighbouring records, at most kRefreshWriteSpacing after the last time they
// did (WriteHeldRefreshesWhenDue), before the main loop pauses, and before
// any other list-file operation of zul (the outermost lock of fileMutex): a
// fast device is read many times for one write of its files. When the main
// loop is kept away longer (the device's next answer is slow), the watchdog
// thread writes them (WakeHeldRefreshWriter). Clients so see values a few
// milliseconds later at most, never torn and never a node marked read
// before its value: the values are written, under the data file's lock, while
// the org file's lock is held and before the nodes are.
#pragma once

#include "datafile.h"
#include "zul_state.h"

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace zul {

// How a kept file is used. Reads take no record lock: only zul writes the
// file, fileMutex keeps zul's own writers out, and clients' read locks never
// conflict with a read.
//  - `cached`: the passes' searches and the refresh's look at the stored
//    values; no system call at all while zul wrote nothing to the file
//    another way since its last look;
//  - `read`: the file's identity and length are checked first;
//  - `write`: the exclusive record lock that clients' reads wait for, then
//    the same check.
//  - `hold`: `read` for a refresh walk that holds its writes back.
// The check is made at most every kKeptFileCheckSpacing while zul wrote
// nothing to the file another way: a file replaced from outside is written
// no later than that after its replacement. For a fast device the check
// would be a fair part of each read's cost.
enum class KeptUse { cached, read, hold, write };
// How long the refresh walks' writes may be held back (see above): a write of
// the two files costs a few system calls, about as much as a fast device's
// answer; one per millisecond is a small share of it.
inline constexpr std::chrono::milliseconds kRefreshWriteSpacing{1};

class KeptListFile : public OrgSource {
public:
    // Opens the file kept in `kept` if needed, or anew when `path` now names
    // another file, and with KeptUse::write takes the whole-file lock.
    // Without the file: false, with FsOpenFileRW's message. The caller holds
    // fileMutex.
    KeptListFile(Zul& z, KeptFd& kept, const std::string& path, KeptUse use);
    ~KeptListFile() override { Close(); }
    KeptListFile(const KeptListFile&) = delete;
    KeptListFile& operator=(const KeptListFile&) = delete;

    explicit operator bool() const { return open_; }

    uint64_t Length() const override;
    bool ReadAt(uint64_t pos, void* buf, std::size_t len) const override;
    std::size_t ReadSome(uint64_t pos, void* buf, std::size_t len) const override;
    // Held writes are seen by the reads at once, staged ones at Close.
    uint64_t WriteCount() const override { return holds_; }
    std::pair<uint64_t, uint64_t> LastWrite() const override { return lastHold_; }

    // Stages `len` bytes for `pos`; written at Close.
    void Stage(uint64_t pos, const void* buf, std::size_t len);
    // Puts `len` bytes for `pos` into the cache, held back for
    // WriteHeldRefreshes; a write past the file's end is held as it is and
    // seen by no read.
    void Hold(uint64_t pos, const void* buf, std::size_t len);
    // Writes what is held for this file (KeptUse::write); false when a write
    // failed (message printed; the cache is dropped).
    bool WriteHeld();
    // Writes the staged runs and releases the lock; false when a write failed
    // (message printed).
    bool Close();

private:
    struct Run { uint64_t pos; std::size_t from, len; };
    bool Take(KeptUse use);
    void KeepCacheIfCurrent(const struct stat& st);
    uint8_t* Page(uint64_t index) const;
    void CacheWrite(const Run& r);

    Zul& z_;
    KeptFd& kept_;
    const std::string& path_;
    bool open_ = false;
    bool locked_ = false;
    std::vector<uint8_t> staged_;
    std::vector<Run> runs_;
    uint64_t holds_ = 0;
    std::pair<uint64_t, uint64_t> lastHold_{0, 0};
};

// Writes the held refreshes once kRefreshWriteSpacing has passed since they
// were last written (or at once when a held write lies past a file's end).
// The caller holds fileMutex (LockListFilesKeepingHeld).
void WriteHeldRefreshesWhenDue(Zul& z);

// Whether refresh writes are held. The caller holds fileMutex.
bool HeldRefreshesPending(const Zul& z);

// Tells the kept descriptor of the list file `path` (org, data or index), if
// it is one, that zul wrote it another way: what it cached is read anew.
void NoteListFileWrite(const Zul& z, const std::string& path);

// Stores the values of `req` (`data` as the device gave them) into the nodes
// of its group from the node at `start`: each node for which `inside` holds
// gets its value slot, status 1 and a new stamp. The walk ends at a node of
// another group or one at or past `end`. Through the kept files, as the
// refresh walk: the values first, then the nodes, each file written once;
// nothing of the nodes when the values cannot be written. Takes fileMutex.
void StoreValuesInNodes(Zul& z, uint32_t start, const RegRequest& req, uint64_t end, std::span<const uint8_t> data,
                        const std::function<bool(const RegRequest&)>& inside);

}  // namespace zul
