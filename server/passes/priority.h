// When a logged-on register is due for another device read, and how far one
// device read is stretched over neighbouring registers of the same group.
#pragma once

#include "datafile.h"
#include "zul_state.h"

#include <array>
#include <climits>
#include <cstdint>

namespace zul {

// Priority codes in the order a request's code is matched against them.
inline constexpr std::array<uint8_t, 4> PriCheckTable{0, 1, 3, 10};

// Bytes of the device buffer each pass reads into; a packed read never
// needs more than the largest value slot (kMaxValueBytes).
inline constexpr uint32_t kDeviceBufferBytes = 65796;

// Sets the minimum refresh intervals of the priority codes.
void InitPriRange(Zul& z);

bool StationDisabled(const Zul& z, uint8_t plcno);

// Milliseconds until the node is due for a read by its priority code and
// stamp: 0 when it is due now, kNeverDue while its station is disabled.
inline constexpr int32_t kNeverDue = INT32_MAX;
int32_t MsUntilDue(Zul& z, const OrgNode& node);

// 0 when the node is not due for a read, non-zero when it is.
int PackOrNot(Zul& z, const OrgNode& node);

// Most elements per read (P) and the hole allowed between packed registers
// (G, in elements) for the request's kind (word or bit register). P is also
// cut so that a packed read always fits the device buffer.
struct PackLimits {
    uint32_t most = 0;
    uint32_t gap = 0;
};
PackLimits PackLimitsFor(const Zul& z, const RegRequest& r);

// Grows one read from its anchor over later nodes of the same group.
class ReadPack {
public:
    ReadPack(const RegRequest& anchor, PackLimits limits);

    // The anchor is already as wide as a read may be: it is read alone.
    bool Alone() const { return anchor_.width >= limits_.most; }

    // Offers the next candidate; true when it joined, false when it ends
    // the pack (the pack is then left as it was).
    bool Offer(const RegRequest& candidate);

    // The anchor's request with the packed width.
    RegRequest Request() const;

private:
    uint64_t Units(uint64_t elements) const { return elements * elem_ / unit_; }

    RegRequest anchor_;
    PackLimits limits_;
    uint32_t width_;
    uint32_t elem_;
    uint32_t unit_;
};

// Widens a one-shot read (copied from real-time entry `index`) over the
// queued reads behind it that one device read can also answer.
void GetRtRdPack(Zul& z, RegRequest& q, uint16_t index);

}  // namespace zul
