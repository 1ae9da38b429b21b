// The fast list's log-ons kept across a restart of zul: a small file in the
// port folder (kLogOnsFile: the members' 40-byte entries in list order), replaced
// whole (written to a temporary name, forced to storage, renamed) whenever the
// list changed, and read back at start-up once the list files are repaired.
// A client that logs the same register on again with the same FILENO after the
// restart takes over its restored entry instead of counting a second log-on.
#pragma once

#include "zul_state.h"

#include <chrono>
#include <string>

namespace zul {

std::string LogOnFilePath(const Zul& z);

// Stores the fast list when it changed since it was last stored: called at
// the end of every cycle of the main loop and at a stop, so a log-on is lost
// by a kill or a power cut only when it came in the cycle that was running.
// Under a stream of log-ons the file is replaced (and forced to storage) once
// per cycle, whatever their number. False when it could not be stored (tried
// again at the next call).
bool SaveLogOns(Zul& z);

// Start-up: enters the stored log-ons into the empty fast list, each at its
// register's node as the org file has it now. Returns how many.
int RestoreLogOns(Zul& z);

// Called by AddFastIndex (fast_rwlock held exclusively) for a log-on of a
// register that is already a member: true when it is the first log-on of this
// FILENO and register since they were restored, which adds no count.
bool ClaimRestoredLogOn(Lists& l, uint16_t FILENO, const RegRequest& req);

}  // namespace zul
