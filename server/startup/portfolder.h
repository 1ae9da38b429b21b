// A port folder removed while zul runs (by hand, by a clean-up script) is made
// again with its FIFOs and list files, the project's registers and the
// fast list's registers entered again, so clients find zul where it was.
#pragma once

#include "zul_state.h"

#include <chrono>

namespace zul {

// Called by the main loop now and then: true when the folder was missing and
// was made again (one log line). Main thread only.
bool EnsurePortFolder(Zul& z);

// Looks, at most every kPortEntryCheckSpacing, at the entries zul owns in the
// port folder (the folder itself, both FIFOs, org, data, index, logons) and
// makes again what was removed (or replaced by another kind of entry), with
// one log line each: a FIFO is made again (its service thread opens it within
// a second); without org the register list is made again from the project
// and the fast list; without data the data file is made with a slot per node
// and every node is read again; without index the index and maps are made
// again from the org file; without logons the log-ons are stored again at the
// end of the cycle. A temp-folder cleaner removes such entries from a running
// port folder. True when anything was made again. Main thread only.
inline constexpr std::chrono::milliseconds kPortEntryCheckSpacing{100};
bool EnsurePortEntries(Zul& z);

// The organisation sweep starts again at the first node of the org file as
// it is now (after the list was made again).
void RestartSweep(Zul& z);

// True when `fd` is no longer the FIFO at `path` (it was removed or replaced),
// so a reader should open the path again.
bool FifoReplaced(int fd, const std::string& path);

}  // namespace zul
