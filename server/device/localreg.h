// The panel's own registers, kept in plain files under whole-file locks:
// LB bits, LW words, RW retentive words, SRW system words, SRB system bytes.
// The files are kept open across calls (Driver::keptRegFiles) and created or
// grown on demand.
#pragma once

#include "zul_state.h"

#include <cstdint>

namespace zul {

// Register kinds (regid) of the local registers.
inline constexpr uint16_t kRegRW = 253;
inline constexpr uint16_t kRegLB = 254;
inline constexpr uint16_t kRegLW = 255;
inline constexpr uint16_t kRegSRW = 256;
inline constexpr uint16_t kRegSRB = 257;

// Reads / writes req.width registers from req.addr. 1 done (also for a regid
// that is not a local register: nothing is done), 3 address out of range or
// the register file cannot be created or opened.
int ReadLocal(Zul& z, RegRequest req, uint8_t* buf);
int WriteLocal(Zul& z, RegRequest req, const uint8_t* buf);

}  // namespace zul
