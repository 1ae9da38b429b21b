#include "subscription.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

namespace zulweb {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint64_t kReadGap = 4096;           // bytes between two nodes still read in one go
constexpr uint64_t kMaxWindow = 1 << 20;      // bytes of one read
constexpr int kFifoHighWater = 32 * 1024;     // bytes waiting in the FIFO before log-ons pause
constexpr auto kResolveEvery = 200ms;         // retry of registers whose node is not in the map yet

void Log(const std::string& text) { std::fprintf(stderr, "zulweb: %s\n", text.c_str()); }

bool SameRegister(const RegRequest& a, const RegRequest& b) {
    constexpr uint32_t kNoRead = 1u << 9;
    return a.plcno == b.plcno && a.regid == b.regid && a.widthCode == b.widthCode && a.areaNo == b.areaNo &&
           (a.reqFlags & kNoRead) == (b.reqFlags & kNoRead) && a.addr == b.addr && a.width == b.width;
}

uint64_t StampMs(const zul::OrgNode& n) { return uint64_t(n.stampSec) * 1000 + n.stampUsec / 1000; }

struct Reg {
    RegRequest req{};
    std::optional<zulctl::FilenoLease> lease;   // kept for life: a log-off repeats its log-on's number
    bool loggedOn = false;
    uint32_t logOnOffset = 0;
    uint32_t node = 0;                          // organisation node, 0 while unknown
    RegValue v;
    bool waitRefresh = false;                   // stale until the node's stamp passes staleStamp
    uint64_t staleStamp = 0;
};

// [offset, length) of one item of a file.
struct Span {
    size_t item;
    uint64_t at, len;
};

}  // namespace

struct Subscription::Impl {
    Impl(std::string dir, zulctl::Client::Fifo f) : client(std::move(dir), f), fifo(f) {}

    zulctl::Client client;
    zulctl::Client::Fifo fifo;
    std::vector<Reg> regs;
    bool leased = false;
    int sentinel = -1;   // our own write end of zul's FIFO: POLLERR once its reader is gone
    bool up = false;
    Clock::time_point lastResolve{};

    const std::string& FifoPath() const {
        return fifo == zulctl::Client::Fifo::gui ? client.files().guiFifo : client.files().lnkFifo;
    }

    void CloseSentinel() {
        if (sentinel >= 0) ::close(sentinel);
        sentinel = -1;
    }

    int Backlog() const {
        int queued = 0;
        return sentinel >= 0 && ioctl(sentinel, FIONREAD, &queued) == 0 ? queued : -1;
    }

    // A batch of log-ons must never fill zul's FIFO.
    void Pace() const {
        for (int i = 0; i < 2000 && Backlog() >= kFifoHighWater; ++i) std::this_thread::sleep_for(1ms);
    }

    void LogOn(Reg& r) {
        std::string err;
        Pace();
        if (!r.node) r.node = client.FindNodeOffset(r.req);   // 0: zul logs it on through its organisation list
        r.logOnOffset = r.node;
        r.loggedOn = client.LogOn(r.req, r.lease->number(), r.logOnOffset, err);
        if (!r.loggedOn) Log("log-on " + zulctl::FormatRegister(r.req) + ": " + err);
    }

    void LogOff(Reg& r) {
        if (!r.loggedOn) return;
        r.loggedOn = false;
        // An organisation-list log-off of a register whose node is not there
        // would make a node the map file does not show.
        if (r.logOnOffset == 0 && !(r.node = r.node ? r.node : client.FindNodeOffset(r.req))) return;
        std::string err;
        Pace();
        if (!client.LogOff(r.req, r.lease->number(), r.logOnOffset, err))
            Log("log-off " + zulctl::FormatRegister(r.req) + ": " + err);
    }

    void GoneDown() {
        if (up) Log("zul does not read " + FifoPath() + ": values are stale until it is back");
        up = false;
        CloseSentinel();
        for (auto& r : regs) {
            r.waitRefresh = r.v.have;
            r.staleStamp = r.v.stampMs;
            r.loggedOn = r.loggedOn && r.logOnOffset == 0;   // counted in the node: undone once zul is back
        }
    }

    // One request number per register, held for life (each holds a descriptor).
    bool TakeLeases() {
        if (leased) return true;
        rlimit lim{};
        const rlim_t need = rlim_t(regs.size()) + 1024;
        if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < need) {
            lim.rlim_cur = std::min(need, lim.rlim_max);
            setrlimit(RLIMIT_NOFILE, &lim);
        }
        std::string err;
        auto next = uint16_t(zulctl::FilenoLease::kFirst + (getpid() * 7) % 20000);
        for (auto& r : regs) {
            if (r.lease) continue;
            r.lease = zulctl::FilenoLease::Take(client.files().dataDir, next, false, err);
            if (!r.lease) {
                Log("cannot take request numbers: " + err);
                return false;
            }
            next = uint16_t(r.lease->number() + 1);
        }
        leased = true;
        return true;
    }

    void WatchZul() {
        if (sentinel >= 0) {
            pollfd p{sentinel, 0, 0};
            if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP))) GoneDown();
            return;
        }
        sentinel = ::open(FifoPath().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (sentinel < 0 || !TakeLeases()) {
            CloseSentinel();
            if (up) GoneDown();
            return;
        }
        Log(std::string(up ? "zul may have restarted" : "zul is there") + ": logging on " + std::to_string(regs.size()) +
            " registers");
        up = true;
        // Log-off then log-on: right whether zul kept our log-ons or lost them in a restart.
        for (auto& r : regs) {
            LogOff(r);
            LogOn(r);
        }
        // A zul still starting may not read its FIFO yet: look again next round.
        if (std::any_of(regs.begin(), regs.end(), [](const Reg& r) { return !r.loggedOn; })) CloseSentinel();
    }

    void Resolve() {
        if (Clock::now() - lastResolve < kResolveEvery) return;
        lastResolve = Clock::now();
        for (auto& r : regs)
            if (r.node == 0 && r.loggedOn) r.node = client.FindNodeOffset(r.req);
    }

    // Reads the spans of a file in a few large reads.
    static void ReadSpans(const std::string& path, std::vector<Span> spans,
                          const std::function<void(size_t, const uint8_t*)>& take) {
        std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.at < b.at; });
        std::vector<uint8_t> buf;
        for (size_t i = 0; i < spans.size();) {
            const uint64_t start = spans[i].at;
            uint64_t end = start + spans[i].len;
            size_t j = i + 1;
            for (; j < spans.size() && spans[j].at <= end + kReadGap &&
                   std::max(end, spans[j].at + spans[j].len) - start <= kMaxWindow;
                 ++j)
                end = std::max(end, spans[j].at + spans[j].len);
            buf.resize(end - start);
            if (zulctl::ReadLocked(path, start, buf.data(), buf.size()))
                for (size_t k = i; k < j; ++k) take(spans[k].item, buf.data() + (spans[k].at - start));
            i = j;
        }
    }

    std::vector<size_t> ReadValues() {
        std::vector<Span> nodeSpans;
        for (size_t i = 0; i < regs.size(); ++i)
            if (regs[i].node) nodeSpans.push_back({i, regs[i].node, sizeof(zul::OrgNode)});
        std::vector<std::optional<zul::OrgNode>> nodes(regs.size());
        ReadSpans(client.files().org, nodeSpans, [&](size_t i, const uint8_t* p) {
            zul::OrgNode n;
            std::memcpy(&n, p, sizeof n);
            if (SameRegister(n.request, regs[i].req)) nodes[i] = n;
            else regs[i].node = 0;   // the files were made anew: look it up again
        });
        std::vector<Span> dataSpans;
        for (size_t i = 0; i < regs.size(); ++i)
            if (nodes[i]) dataSpans.push_back({i, nodes[i]->dataOffset, uint64_t(zul::GetRegBuffLen(regs[i].req))});
        std::vector<size_t> changed;
        ReadSpans(client.files().data, dataSpans, [&](size_t i, const uint8_t* p) {
            Reg& r = regs[i];
            const zul::OrgNode& n = *nodes[i];
            const size_t len = size_t(zul::GetRegBuffLen(r.req));
            const bool stale = r.waitRefresh && (!up || StampMs(n) <= r.staleStamp);
            r.waitRefresh = stale;
            r.v.stampMs = StampMs(n);
            if (r.v.have && r.v.status == n.nodeStatus && r.v.stale == stale && std::equal(p, p + len, r.v.raw.begin()))
                return;
            r.v.raw.assign(p, p + len);
            r.v.status = n.nodeStatus;
            r.v.stale = stale;
            r.v.have = true;
            changed.push_back(i);
        });
        // A value not read this round while zul is away is stale at once.
        for (size_t i = 0; i < regs.size(); ++i) {
            Reg& r = regs[i];
            if (!nodes[i] && !up && r.v.have && !r.v.stale) {
                r.v.stale = true;
                changed.push_back(i);
            }
        }
        return changed;
    }
};

Subscription::Subscription(std::string dir, zulctl::Client::Fifo fifo, std::vector<RegRequest> regs)
    : impl_(std::make_unique<Impl>(std::move(dir), fifo)) {
    impl_->regs.resize(regs.size());
    for (size_t i = 0; i < regs.size(); ++i) impl_->regs[i].req = regs[i];
}

Subscription::~Subscription() {
    if (impl_->up)
        for (auto& r : impl_->regs) impl_->LogOff(r);
    impl_->CloseSentinel();
}

std::vector<size_t> Subscription::Poll() {
    const bool wasUp = impl_->up;
    impl_->WatchZul();
    impl_->Resolve();
    auto changed = impl_->ReadValues();
    if (wasUp && !impl_->up) {   // every value held is stale now, read or not
        for (size_t i = 0; i < impl_->regs.size(); ++i) {
            RegValue& v = impl_->regs[i].v;
            if (v.have && !v.stale) {
                v.stale = true;
                changed.push_back(i);
            }
        }
    }
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    return changed;
}

const RegValue& Subscription::value(size_t i) const { return impl_->regs.at(i).v; }
size_t Subscription::size() const { return impl_->regs.size(); }
bool Subscription::zulUp() const { return impl_->up; }
int Subscription::fifoBacklog() const { return impl_->Backlog(); }

}  // namespace zulweb
