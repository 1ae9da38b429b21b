// Start-up registration of a project's registers into fresh list files in one
// go: the organisation list and index are built in memory by the same rules as
// CheckOrgList applies register by register, then the org, data and index files
// are written whole under temporary names, each forced to storage once, and
// renamed into place (data, index, org last). The files are byte for byte those
// that CheckOrgList would have left; a crash leaves either the old files or the
// complete new ones, never a list with half the project.
#pragma once

#include <zul/records.h>
#include "zul_state.h"

#include <vector>

namespace zul {

// True when the list files hold nothing yet: an org file of exactly an empty
// header, and empty data and index files.
bool ListFilesFresh(Zul& z);

// Registers `regs` in order into fresh list files (ListFilesFresh) with the
// messages of CheckOrgList. 0; -1 at the first register that cannot be entered
// (the ones before it are stored, as CheckOrgList leaves them) or when the files
// cannot be written. Map files are left to InitIndexMap. Takes fileMutex.
int RegisterIntoFreshList(Zul& z, const std::vector<RegRequest>& regs);

}  // namespace zul
