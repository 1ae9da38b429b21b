// A port folder removed while zul runs (by hand, by a clean-up script) is made
// again with its FIFOs and list files, the project's registers and the
// fast list's registers entered again, so clients find zul where it was.
#pragma once

#include "zul_state.h"

namespace zul {

// Called by the main loop now and then: true when the folder was missing and
// was made again (one log line). Main thread only.
bool EnsurePortFolder(Zul& z);

// True when `fd` is no longer the FIFO at `path` (it was removed or replaced),
// so a reader should open the path again.
bool FifoReplaced(int fd, const std::string& path);

}  // namespace zul
