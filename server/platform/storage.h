// Failed writes (full disk, I/O errors) as episodes: the first failure logs
// one line, later ones are silent until a write works again, which logs one
// line too. And a small reserve file in the port folder, given up when the
// disk is full so that the error replies to clients can still be written.
#pragma once

#include "zul_state.h"

#include <string>

namespace zul {

// `err` is the errno of the failed write, flush or sync of `path`.
void StorageFailed(const std::string& path, int err);
void StorageWorked();
bool StorageFailing();

inline constexpr long kReserveBytes = 64 * 1024;
std::string ReservePath(const Zul& z);
// Makes the reserve file unless it is there (a full disk leaves it missing;
// the next call after room came back makes it again).
void KeepReserve(const Zul& z);
// Removes the reserve file; true when there was one to free.
bool ReleaseReserve(const Zul& z);

}  // namespace zul
