/*
 * Turns a node's priority code and age into a wait in milliseconds, and stretches one device read
 * over neighbouring requests. InitPriRange has to run first, because MsUntilDue takes its
 * intervals from the shared loop state. PackLimitsFor gives the element limits for both ways of
 * packing: ReadPack grows upwards from a fixed anchor address, while GetRtRdPack follows the
 * real-time chain and may also move the start address down.
 */
#include "priority.h"

#include "arch.h"
#include "zultime.h"

#include <zul/results.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>

namespace zul {

void InitPriRange(Zul& z) { z.loop.PackPriStartTime = {60000, 100, 10, 2000, 5000}; }

bool StationDisabled(const Zul& z, uint8_t plcno) {
    // The high four bits of plcno choose a word and the low four a bit in it, so station 0x23 is
    // bit 3 of word 2.
    return (z.settings.StationDisable[plcno >> 4] >> (plcno & 15)) & 1;
}

int32_t MsUntilDue(Zul& z, const OrgNode& node) {
    if (StationDisabled(z, node.request.plcno)) return kNeverDue;
    const int32_t t = NodeTimePassed(z, node.stampSec, node.stampUsec);
    const auto& start = z.loop.PackPriStartTime;
    const uint8_t code = PriCode(node.request);
    const auto* hit = std::find(PriCheckTable.begin(), PriCheckTable.end(), code);
    // A negative age, from a stamp ahead of the clock, counts as due. With an interval of 2000, an
    // age of 1500 leaves 500.
    const auto after = [t](int32_t interval) { return t < 0 || t >= interval ? 0 : interval - t; };
    switch (hit - PriCheckTable.begin()) {
    // Code 0 has no interval: it is due once the age differs from 0, and until then waits 1 ms.
    case 0: return t != 0 ? 0 : 1;
    case 1: return 0;
    case 2: return after(start[2]);
    case 3: return after(start[3]);
    default:  // kept: an unknown priority code is logged and counted as due on every pass
        ZulLog("GEt reg pri error!!!!!");
        return 0;
    }
}

int PackOrNot(Zul& z, const OrgNode& node) { return MsUntilDue(z, node) == 0; }

PackLimits PackLimitsFor(const Zul& z, const RegRequest& r) {
    const ComInfo& ci = z.settings.comInfo;
    PackLimits l = WidthCodeOf(r) != 0 ? PackLimits{ci.maxWordPack, ci.wordPackGap}
                                        : PackLimits{ci.maxBitPack, ci.bitPackGap};
    l.most = std::min<uint32_t>(l.most, kMaxValueBytes / ElemBytes(r));
    return l;
}

ReadPack::ReadPack(const RegRequest& anchor, PackLimits limits)
    : anchor_(anchor), limits_(limits), width_(anchor.width), elem_(ElemBytes(anchor)), unit_(UnitBytes(anchor)) {}

bool ReadPack::Offer(const RegRequest& c) {
    const uint64_t a = anchor_.addr;
    const uint64_t limitEnd = a + Units(limits_.most);
    const uint64_t currentEnd = a + Units(width_);
    const uint64_t gapEnd = currentEnd + Units(limits_.gap);
    const uint64_t candidateEnd = c.addr + Units(c.width);
    // Ends are exclusive and the gap test uses >=, so with a gap of 0 even a directly adjacent
    // register is refused.
    if (c.addr >= limitEnd || c.addr >= gapEnd || c.width >= limits_.most || candidateEnd > limitEnd) return false;
    const uint64_t span = std::max(currentEnd, candidateEnd) - a;
    // Rounds up, so a partly covered last element is still read whole.
    width_ = static_cast<uint32_t>((span * unit_ + elem_ - 1) / elem_);
    return true;
}

RegRequest ReadPack::Request() const {
    RegRequest r = anchor_;
    r.width = static_cast<uint16_t>(width_);
    return r;
}

namespace {

bool SameReadArea(const RegRequest& a, const RegRequest& b) {
    return a.plcno == b.plcno && a.regid == b.regid && a.areaNo == b.areaNo && a.widthCode == b.widthCode;
}

}  // namespace

void GetRtRdPack(Zul& z, RegRequest& q, uint16_t index) {
    const uint64_t e = ElemBytes(q), u = UnitBytes(q);
    const uint32_t most = PackLimitsFor(z, q).most;
    const uint64_t m = most * e / u;
    auto& lists = z.lists;
    auto nextOf = [&](uint16_t i) {
        std::shared_lock lock(lists.rt_rwlock);
        return lists.GuiRtList[i].next;
    };
    if (index == 0 || index >= lists.GuiRtList.size()) return;
    for (uint16_t i = nextOf(index); i != kEndOfChain && i != 0 && i < lists.GuiRtList.size(); i = nextOf(i)) {
        const RtEntry& s = lists.GuiRtList[i];
        if (!s.inUse || !IsPending(s.result) || s.kind != 3 || !SameReadArea(s.request, q)) continue;
        const uint64_t qStart = q.addr, qEnd = qStart + uint64_t(q.width) * e / u;
        const uint64_t sStart = s.request.addr, sEnd = sStart + uint64_t(s.request.width) * e / u;
        const uint64_t start = std::min(qStart, sStart);
        const uint64_t span = std::max(qEnd, sEnd) - start;
        // A read lying inside the current range changes nothing; any other
        // joins only while the whole read stays within the limit.
        const bool inside = sStart >= qStart && sEnd <= qEnd;
        // A read that does not fit is skipped instead of ending the walk, since a later one in the
        // chain may still join.
        if (inside || span > m) continue;
        q.addr = static_cast<uint32_t>(start);
        q.width = static_cast<uint16_t>((span * u + e - 1) / e);
        if (q.width >= most) break;
    }
}

}  // namespace zul
