// Failed writes (full disk, I/O errors) as episodes: the first failure logs
// one line, later ones are silent until a write works again, which logs one
// line too. And a small reserve file in the port folder, given up when the
// disk is full so that the error replies to clients can still be written.
#pragma once

#include "safefile.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace zul {

// Whether a storage failure episode is running: one per process (Zul holds it).
struct StorageEpisode {
    std::atomic<bool> failing{false};
    std::atomic<uint64_t> failures{0};       // failed writes of the running episode
    // Set by a failure: a map or index update may have failed part way, so
    // the main loop writes them again from the org file once writes work.
    std::atomic<bool> needsRepair{false};
};

// True for an errno that says the storage failed (full, out of quota or
// inodes, read-only, an I/O error), not that zul refused an entry.
bool IsStorageError(int err);

// `err` is the errno of the failed write, flush or sync of `path`.
void StorageFailed(StorageEpisode& episode, const std::string& path, int err);
void StorageWorked(StorageEpisode& episode);
bool StorageFailing(const StorageEpisode& episode);

// The reserve file of the port folder `portDir`.
inline constexpr long kReserveBytes = 64 * 1024;
std::string ReservePath(const std::string& portDir);
// Makes the reserve file whole unless it is (a full disk leaves it short or
// missing; the next call after room came back fills it again). A storage
// failure episode ends here once the reserve is whole and its worth is free
// besides. The file is reached through `folders`
// (safefile.h): a symlink or another user's entry at its name is never
// followed or grown.
void KeepReserve(const TrustedFolders& folders, const std::string& portDir, StorageEpisode& episode);
// Gives back a part of the reserve file; true when there was any to give.
bool ReleaseReserve(const TrustedFolders& folders, const std::string& portDir);
// While writes fail: true once the port folder's file system has room again
// (the reserve's worth free and the reserve whole, which ends the episode;
// the main loop also asks this now and then, so that an episode ends without
// waiting for a write). New nodes and slots wait for it, so that the
// little room there is goes to the replies.
bool RoomForGrowth(const TrustedFolders& folders, const std::string& portDir, StorageEpisode& episode);

}  // namespace zul
