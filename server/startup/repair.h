// Start-up repair of the port's list files after a crash, a power cut or a
// failed write, before anything is served.
//
// The org file's nodes are the truth: nodes are only ever appended, so every
// whole node in the file was meant to be in the chain, except those a repair
// dropped, which it marks by linking them to themselves (no chain can hold
// such a link). The repair cuts a torn tail, links every node into one chain
// in the order the list keeps (groups in order of first appearance, each
// sorted by address, then width), drops duplicates of one register (keeping
// the node its group's map names), sets the header, cuts or fills the data
// file to the slots, and writes the index records and every map file again
// from the chain where they differ. Each kind of repair logs one line.
#pragma once

#include "zul_state.h"

#include <set>
#include <tuple>

namespace zul {

// Register key as the list keeps it unique: group key, address, width.
using RegisterKey = std::tuple<uint16_t, uint16_t, uint8_t, uint16_t, bool, uint32_t, uint16_t>;
RegisterKey KeyOf(const RegRequest& r);

struct RepairResult {
    bool ok = false;              // the org file could be opened and read
    int repairs = 0;              // log lines written
    std::set<RegisterKey> keys;   // registers in the chain afterwards
};

// Repairs the list files as described above. With `markUnread` every node's
// status is set to 0, so the organisation pass reads every value again.
RepairResult RepairListFiles(Zul& z, bool markUnread);

// Enters the project's registers of this port that `present` lacks, through
// the normal registration (never a second node for one register), then makes
// the maps again. Returns how many were entered, -1 on a failure.
int CompleteProjectRegisters(Zul& z, const std::set<RegisterKey>& present);

}  // namespace zul
