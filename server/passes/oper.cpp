#include "oper.h"

#include "arch.h"
#include "byteorder.h"
#include "comm.h"
#include "datafile.h"
#include "keptfile.h"
#include "orglist.h"
#include "priority.h"
#include "rdchgwr.h"
#include "rtlist.h"
#include "wakeup.h"
#include "zultime.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

namespace zul {

namespace {

// Every pass reads into a device buffer of its own; the main thread's stack
// holds it, so the passes allocate nothing.
using DeviceBuffer = std::array<uint8_t, kDeviceBufferBytes>;

uint64_t EndOf(const RegRequest& r) { return uint64_t(r.addr) + AddrSpan(r); }

// Clears the part a read will fill, so that a read that delivers nothing
// (no plug-in) never copies stale bytes into the data file.
std::span<uint8_t> ReadArea(DeviceBuffer& buf, const RegRequest& r) {
    const size_t len = size_t(GetRegBuffLen(r));
    std::memset(buf.data(), 0, len);
    return {buf.data(), len};
}

}  // namespace

bool IsNodeOffset(int64_t offset) {
    return offset >= int64_t(kFirstNodeOffset) && (offset - kFirstNodeOffset) % kOrgNodeBytes == 0;
}

// ---- refresh walk ----------------------------------------------------------------

namespace {

struct Slot {
    uint32_t at;
    std::span<const uint8_t> value;
};

// Holds the slots whose value changed: most of a device's registers read the
// same from one refresh to the next, and a walk whose values all stayed
// writes nothing to the data file. What the data file holds (or is held to
// hold) is known from the kept file's cache (keptfile.h).
void HoldChangedSlots(Zul& z, const std::vector<Slot>& slots) {
    if (slots.empty()) return;
    KeptListFile values(z, z.lists.keptData, z.paths.DataFileName, KeptUse::hold);
    if (!values) return;
    std::vector<uint8_t> stored;
    for (const Slot& s : slots) {
        stored.resize(s.value.size());
        if (!values.ReadAt(s.at, stored.data(), stored.size()) || !std::ranges::equal(stored, s.value))
            values.Hold(s.at, s.value.data(), s.value.size());
    }
}

}  // namespace

// The org and data files stay open across walks, and what a walk writes is
// held in their caches and written with the walks of the next millisecond
// (keptfile.h): the values that changed first, then the nodes.
void RefreshPackedNodes(Zul& z, uint32_t anchorOffset, const RegRequest& packed, int result,
                        std::span<const uint8_t> data, const TimeVal* stamp) {
    auto files = LockListFilesKeepingHeld(z);
    KeptListFile org(z, z.lists.keptOrg, z.paths.OrgFileName, KeptUse::hold);
    if (!org) return;
    std::vector<Slot> slots;
    std::vector<std::pair<uint32_t, OrgNode>> nodes;
    const uint64_t start = packed.addr, packEnd = EndOf(packed);
    WalkOrgChain(org, anchorOffset, [&](uint32_t at, OrgNode& node) {
        const RegRequest& r = node.request;
        if (!SameGroup(r, packed)) return WalkStep::Stop;
        if (r.addr < start) return WalkStep::Continue;
        if (r.addr >= packEnd) return WalkStep::Stop;
        if (EndOf(r) > packEnd) return WalkStep::Continue;
        if (result == kResDone)
            if (auto value = NodeValueIn(node, packed, data)) slots.push_back({node.dataOffset, *value});
        node.nodeStatus = static_cast<uint8_t>(result);
        if (stamp) {
            node.stampSec = uint32_t(stamp->sec);
            node.stampUsec = uint32_t(stamp->usec);
        } else {
            StampOrgNode(z, node);
        }
        nodes.emplace_back(at, node);
        return WalkStep::Continue;
    });
    HoldChangedSlots(z, slots);
    for (const auto& [at, node] : nodes) org.Hold(at, &node, sizeof node);
    org.Close();
    WriteHeldRefreshesWhenDue(z);
    const bool held = HeldRefreshesPending(z);
    files.unlock();
    if (held) WakeHeldRefreshWriter(z);
}

// ---- organisation pass ---------------------------------------------------------

namespace {

bool SkippedByOrgPass(const Zul& z, const OrgNode& n) {
    return StationDisabled(z, n.request.plcno) || n.nodeStatus != kResPending || z.drv.GlobeTimeout.load() != 0;
}

void RestartSweep(Zul& z, const OrgSource& org) {
    OrgHeader h{};
    if (ReadOrgHeader(org, h)) z.loop.CurrentNode = h.firstNode;
}

}  // namespace

void OperOrgList(Zul& z) {
    std::optional<ReadPack> pack;
    uint32_t anchorAt = 0;
    {
        auto files = LockListFilesKeepingHeld(z);
        KeptListFile org(z, z.lists.keptOrg, z.paths.OrgFileName, KeptUse::cached);
        if (!org) return;
        if (z.loop.CurrentNode == 0) {
            RestartSweep(z, org);
            return;
        }
        OrgNode anchor{};
        WalkOrgChain(org, z.loop.CurrentNode, [&](uint32_t at, OrgNode& node) {
            if (SkippedByOrgPass(z, node)) return WalkStep::Continue;
            anchorAt = at;
            anchor = node;
            return WalkStep::Stop;
        });
        if (anchorAt == 0) {
            RestartSweep(z, org);
            return;
        }
        pack.emplace(anchor.request, PackLimitsFor(z, anchor.request));
        bool reachedEnd = false;
        if (pack->Alone()) {
            z.loop.CurrentNode = anchor.nextNode;
            reachedEnd = anchor.nextNode == 0;
        } else {
            uint32_t stopAt = 0;
            const WalkEnd end = WalkOrgChain(org, anchor.nextNode, [&](uint32_t at, OrgNode& node) {
                if (!SameGroup(node.request, anchor.request)) { stopAt = at; return WalkStep::Stop; }
                if (SkippedByOrgPass(z, node)) return WalkStep::Continue;
                if (!pack->Offer(node.request)) { stopAt = at; return WalkStep::Stop; }
                return WalkStep::Continue;
            });
            if (end == WalkEnd::Stopped) z.loop.CurrentNode = stopAt;
            else reachedEnd = true;
        }
        if (reachedEnd) {
            // The pack that reaches the end of the list finishes the sweep for
            // good, whether the anchor was packed or read alone.
            RestartSweep(z, org);
            z.loop.LoopReStart = 1;
        }
    }
    DeviceBuffer buf;
    const RegRequest packed = pack->Request();
    if (!ValueLengthFits(packed)) {
        RefreshPackedNodes(z, anchorAt, packed, kResDevFail, {}, nullptr);
        return;
    }
    auto area = ReadArea(buf, packed);
    const int result = PlcOper(z, packed, buf.data(), kOperRead);
    RefreshPackedNodes(z, anchorAt, packed, result, area, nullptr);
}

// ---- fast pass -------------------------------------------------------------------

namespace {

// The organisation node of a fast-list member, or nothing for a member whose
// register was not found when it was logged on (offset 0 or -1) or whose
// offset does not lead to a node.
std::optional<OrgNode> MemberNode(const OrgSource& org, const FastEntry& e) {
    OrgNode n;
    if (!IsNodeOffset(e.orgOffset) || !ReadOrgNode(org, uint32_t(e.orgOffset), n)) return std::nullopt;
    return n;
}

bool IsMember(const Lists& l, uint16_t i) {
    return i != 0 && i < l.OrgFastList.size() && l.OrgFastList[i].inUse;
}

}  // namespace

void OperFastList(Zul& z) {
    Lists& l = z.lists;
    std::optional<ReadPack> pack;
    uint32_t anchorAt = 0;
    z.loop.fastPassIdleMs = 0;
    {
        std::shared_lock fastLock(l.fast_rwlock);
        if (l.OrgFastListHead.count == 0) return;
        const uint16_t first = l.OrgFastListHead.first;
        if (!IsMember(l, l.CurrentFastList)) l.CurrentFastList = first;
        auto files = LockListFilesKeepingHeld(z);
        KeptListFile org(z, z.lists.keptOrg, z.paths.OrgFileName, KeptUse::cached);
        if (!org) return;

        // Bounded by the list's size, whatever its links say.
        size_t steps = 0;
        auto next = [&](uint16_t i) { return ++steps > l.OrgFastList.size() ? kEndOfChain : l.OrgFastList[i].next; };
        const bool wholeList = l.CurrentFastList == first;
        int32_t soonest = kNeverDue;
        uint16_t i = l.CurrentFastList;
        OrgNode anchor{};
        for (; IsMember(l, i); i = next(i)) {
            auto n = MemberNode(org, l.OrgFastList[i]);
            if (!n) continue;
            const int32_t wait = MsUntilDue(z, *n);
            if (wait == 0) {
                anchor = *n;
                anchorAt = uint32_t(l.OrgFastList[i].orgOffset);
                break;
            }
            soonest = std::min(soonest, wait);
        }
        if (anchorAt == 0) {
            // Searched from the first member: nothing is due before `soonest`.
            if (wholeList) z.loop.fastPassIdleMs = soonest;
            l.CurrentFastList = first;
            return;
        }
        pack.emplace(anchor.request, PackLimitsFor(z, anchor.request));
        if (pack->Alone()) {
            l.CurrentFastList = l.OrgFastList[i].next;
        } else {
            l.CurrentFastList = first;
            for (uint16_t j = next(i); IsMember(l, j); j = next(j)) {
                auto n = MemberNode(org, l.OrgFastList[j]);
                if (!n) continue;
                if (!SameGroup(n->request, anchor.request)) { l.CurrentFastList = j; break; }
                if (!PackOrNot(z, *n)) continue;
                if (!pack->Offer(n->request)) { l.CurrentFastList = j; break; }
            }
        }
    }
    DeviceBuffer buf;
    const RegRequest packed = pack->Request();
    if (!ValueLengthFits(packed)) {
        const TimeVal now = z.Now();
        RefreshPackedNodes(z, anchorAt, packed, kResDevFail, {}, &now);
        return;
    }
    auto area = ReadArea(buf, packed);
    const int result = PlcOper(z, packed, buf.data(), kOperRead);
    const TimeVal stamp = z.Now();
    RefreshPackedNodes(z, anchorAt, packed, result, area, &stamp);
}

// ---- real-time pass --------------------------------------------------------------

namespace {

uint16_t FirstRt(Lists& l) {
    std::shared_lock lock(l.rt_rwlock);
    return l.GuiListHead.count == 0 ? kEndOfChain : l.GuiListHead.first;
}

uint16_t NextRt(Lists& l, uint16_t i) {
    std::shared_lock lock(l.rt_rwlock);
    return l.GuiRtList[i].next;
}

uint16_t RtCount(Lists& l) {
    std::shared_lock lock(l.rt_rwlock);
    return l.GuiListHead.count;
}

bool IsRtIndex(uint16_t i) { return i != 0 && i < kRtListSlots; }

int KindOf(const RtEntry& e) { return e.kind & 0x0F; }

// The organisation data follows every write the device took (or, without a
// plug-in, was taken as done). A queued write is sent in chunks, each
// chunk's values stored before the next is sent; a read-change-write's write
// is one command.
int WriteAndFollow(Zul& z, const RegRequest& req, uint8_t* buf) {
    const int result = PlcDrvWrite(z, req, buf);
    if (result == kResDone) UpdateOrgAfterWrite(z, req, DrvByteCount(req, req.width), buf);
    return result;
}

// A queued write: true when it was sent and answered (and removed).
bool ServeWrite(Zul& z, uint16_t idx, int handled, DeviceBuffer& buf) {
    RtEntry& r = z.lists.GuiRtList[idx];
    const bool fits = ValueLengthFits(r.request);
    const std::size_t len = fits ? std::size_t(GetRegBuffLen(r.request)) : 0;
    const std::optional<std::size_t> got = ReadQueuedRequest(z, idx, {buf.data(), len});
    if (!got) {
        ZulLog("*ZUL*Rt write fileopen error\r");
        return false;
    }
    if (!fits || *got != len) {
        ZulLog("*ZUL*wr read %s ret=0,rtcount=%d\r\n", RtRequestFilePath(z, r.FILENO).c_str(), handled);
        return false;
    }
    const int result = PlcOper(z, r.request, buf.data(), kOperWrite,
                               [&z](const RegRequest& chunk, int32_t byteCount, const uint8_t* data) {
                                   UpdateOrgAfterWrite(z, chunk, byteCount, data);
                               });
    r.result = static_cast<uint8_t>(result);
    WriteBackRtData_Wr(z, idx, {buf.data(), size_t(len)});
    return true;
}

enum class RmwOutcome { skipped, pending, answered };

RmwOutcome ServeReadChangeWrite(Zul& z, uint16_t idx, DeviceBuffer& buf) {
    RtEntry& r = z.lists.GuiRtList[idx];
    const std::string path = RtRequestFilePath(z, r.FILENO);
    const std::optional<std::size_t> got = ReadQueuedRequest(z, idx, buf);
    if (!got) {
        ZulLog("*ZUL*Rt ReadWrite fileopen error\r");
        return RmwOutcome::skipped;
    }
    uint16_t L = 0;
    if (*got < sizeof L) {
        ZulLog("*ZUL*rdwr read %s ret=0\r\n", path.c_str());
        return RmwOutcome::skipped;
    }
    std::memcpy(&L, buf.data(), sizeof L);
    if (*got < std::size_t(L) + 4) {   // the change record: L, then L + 2 more bytes
        ZulLog("*ZUL*wdwr read %s 2 ret=0\r\n", path.c_str());
        return RmwOutcome::skipped;
    }
    DeviceOps ops{[&z](const RegRequest& q, uint8_t* b) { return PlcDrvRead(z, q, b); },
                  [&z](const RegRequest& q, uint8_t* b) { return WriteAndFollow(z, q, b); }};
    const ByteOrderCodes orders{z.settings.comInfo.byteOrder, z.settings.sysByteOder};
    const int32_t result = DoRdChgWr(r.request, uint16_t(r.kind & 0xFF00), {buf.data() + 4, L}, r.operState,
                                     uint32_t(GetMsFormStart(z)), orders, ops);
    if (IsPending(result)) return RmwOutcome::pending;
    r.result = static_cast<uint8_t>(result);
    const uint16_t answer = static_cast<uint16_t>(result);
    std::memcpy(buf.data(), &answer, sizeof answer);
    AnswerRtEntry(z, idx, {buf.data(), sizeof answer});
    return RmwOutcome::answered;
}

// Whether a part of the real-time pass may serve one more entry: bounded by
// time (rtPartBudget) once MaxRtList + 1 are served, so that a burst is served
// in a pass or two while the fast and organisation passes keep their turns.
class RtPartBudget {
public:
    explicit RtPartBudget(const Zul& z) : most_(z.loop.MaxRtList), budget_(z.loop.rtPartBudget) {}
    bool Allows(int served) {
        if (served <= most_ || std::chrono::steady_clock::now() - start_ < budget_) return true;
        spent_ = true;
        return false;
    }
    // True when the part stopped for time, not for want of entries.
    bool Spent() const { return spent_; }

private:
    const int most_;
    const std::chrono::microseconds budget_;
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    bool spent_ = false;
};

bool ServeWriteKinds(Zul& z, DeviceBuffer& buf) {
    Lists& l = z.lists;
    RtPartBudget budget(z);
    int handled = 0;
    size_t steps = 0;
    for (uint16_t i = FirstRt(l); IsRtIndex(i) && budget.Allows(handled) && ++steps <= 4 * kRtListSlots;) {
        RtEntry& r = l.GuiRtList[i];
        if (!IsPending(r.result)) { i = NextRt(l, i); continue; }
        if (KindOf(r) == kRtKindWrite) {
            if (!ServeWrite(z, i, handled, buf)) { i = NextRt(l, i); continue; }
            ++handled;
            i = FirstRt(l);
        } else if (KindOf(r) == kRtKindRdChgWr) {
            const uint16_t after = NextRt(l, i);
            switch (ServeReadChangeWrite(z, i, buf)) {
            case RmwOutcome::skipped: i = after; break;
            // One still running (a pulse) stays where it is and takes no
            // place of the pass's limit: the entries behind it are served.
            case RmwOutcome::pending: i = after; break;
            case RmwOutcome::answered: ++handled; i = FirstRt(l); break;
            }
        } else {
            i = NextRt(l, i);
        }
    }
    return budget.Spent();
}

bool ServeReads(Zul& z, DeviceBuffer& buf) {
    Lists& l = z.lists;
    RtPartBudget budget(z);
    int done = 0;
    size_t steps = 0;
    for (uint16_t i = FirstRt(l); IsRtIndex(i) && budget.Allows(done) && ++steps <= 4 * kRtListSlots;) {
        RtEntry& r = l.GuiRtList[i];
        if (!IsPending(r.result) || KindOf(r) != kRtKindRead) { i = NextRt(l, i); continue; }
        ++done;
        RegRequest read = r.request;
        GetRtRdPack(z, read, i);
        if (!ValueLengthFits(read)) {
            r.result = kResDevFail;
            WriteBackRtData_Rd(z, i, r.request, {});
        } else {
            auto area = ReadArea(buf, read);
            r.result = static_cast<uint8_t>(PlcOper(z, read, buf.data(), kOperReadRetry));
            WriteBackRtData_Rd(z, i, read, area);
        }
        if (RtCount(l) == 0) return false;
        i = FirstRt(l);
    }
    return budget.Spent();
}

}  // namespace

void OperRtList(Zul& z) {
    if (RtCount(z.lists) == 0) return;
    DeviceBuffer buf;
    const bool writesLeft = ServeWriteKinds(z, buf);
    const bool readsLeft = ServeReads(z, buf);
    // Entries left for want of time are served on the next cycle, without a pause.
    if ((writesLeft || readsLeft) && RtCount(z.lists) != 0) WakeMainLoop(z);
}

// ---- watchdog ----------------------------------------------------------------------

bool WriteWatchdog(Zul& z, const std::string& srwFile, uint32_t counter) {
    // The driver's callbacks write the same file from the main thread.
    std::lock_guard serial(z.drv.localRegMutex);
    ListFile f;
    if (FsOpenFileRW(z, srwFile, f) != 0) return false;
    // Two 16-bit register words, low word first: the host's little-endian layout.
    return f.Write(uint64_t(uint32_t(z.loop.GlobeWatchDogAddr)) * 2, counter);
}

void WakeHeldRefreshWriter(Zul& z) {
    if (z.lists.heldWaiting.exchange(true)) return;
    // Under the mutex the thread waits with, so the wake cannot fall between
    // its look at the flag and its wait.
    std::lock_guard lock(z.fifos.stopMutex);
    z.fifos.stopCv.notify_all();
}

// Counts in the SRW file every 10 s. Between counts it also writes what the
// refresh walks hold back when the main loop has not done so within a few
// milliseconds (it waits on a device that is slow to answer).
void watchdog_thread(Zul& z) {
    using Clock = std::chrono::steady_clock;
    constexpr std::chrono::seconds kTick{10};
    constexpr std::chrono::milliseconds kHeldGrace{3};
    const std::string srw = z.paths.SRWName;
    uint32_t counter = 0;
    auto nextTick = Clock::now() + kTick;
    for (;;) {
        {
            std::unique_lock lock(z.fifos.stopMutex);
            z.fifos.stopCv.wait_until(lock, nextTick, [&] { return z.fifos.stop.load() || z.lists.heldWaiting.load(); });
            if (z.fifos.stop.load()) return;
            if (z.lists.heldWaiting.exchange(false)) {
                // The main loop's own chance first.
                if (z.fifos.stopCv.wait_for(lock, kHeldGrace, [&] { return z.fifos.stop.load(); })) return;
                lock.unlock();
                auto files = LockListFiles(z);   // the outermost lock writes what is held
            }
        }
        if (Clock::now() < nextTick) continue;
        nextTick = Clock::now() + kTick;
        ++counter;
        WriteWatchdog(z, srw, counter);
    }
}

void RequestServiceStop(Zul& z) {
    {
        std::lock_guard lock(z.fifos.stopMutex);
        z.fifos.stop = true;
    }
    z.fifos.stopCv.notify_all();
    const uint64_t one = 1;
    if (z.fifos.stopEvent.fd >= 0) (void)!::write(z.fifos.stopEvent.fd, &one, sizeof one);
}

}  // namespace zul
