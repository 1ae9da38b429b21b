#include "zulwatch.h"

#include "fd.h"

#include <zul/filelock.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <thread>

namespace zulctl {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint64_t kReadGap = 4096;          // bytes between two nodes still read in one go
constexpr uint64_t kMaxWindow = 1 << 20;     // bytes of one read
constexpr size_t kFifoHighWater = 32 * 1024; // bytes waiting in the FIFO before we pause
constexpr auto kResolveEvery = 200ms;        // retry of registers whose node is not in the map yet
constexpr auto kEdgeRenewEvery = 2s;         // log-ons renewed on a FIFO wake-up at most this often

uint64_t StampMs(const zul::OrgNode& n) { return uint64_t(n.stampSec) * 1000 + n.stampUsec / 1000; }

struct RegLess {
    bool operator()(const RegRequest& a, const RegRequest& b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
};

// One item of a file to read, and whose it is.
struct Item {
    uint64_t at = 0, length = 0;
    size_t index = 0;
    uint64_t end() const { return at + length; }
    bool operator==(const Item&) const = default;
};

// Items close together, read at once: [start, end) of the file, items [first, last) of the sorted list.
struct Window {
    uint64_t start = 0, end = 0;
    size_t first = 0, last = 0;
};

// The reads of one file, kept from round to round while the items stay put.
struct ReadPlan {
    std::vector<Item> items;     // this round's, in register order
    std::vector<Item> planned;   // the items the windows were made for
    std::vector<Item> sorted;    // those by offset
    std::vector<Window> windows;
    std::vector<uint8_t> buf;    // the longest window
};

}  // namespace

struct Watch::Impl {
    struct Reg {
        WatchedValue value;
        std::optional<FilenoLease> lease;   // held for the Watch's life: log-off repeats the number
        uint32_t logOnOffset = 0;           // the OFFSET it was logged on with; log-off repeats it
        bool waitRefresh = false;           // stale until the node's stamp passes staleStamp
        uint64_t staleStamp = 0;
        // The value's bytes as shown, when they fit here: a round compares
        // against them in the register list itself, not in raw's buffer
        // somewhere on the heap (thousands of registers, many rounds a second).
        std::array<uint8_t, 16> shown{};
    };

    Impl(std::string dir, Options o) : dataDir(std::move(dir)), options(std::move(o)), client(dataDir, options.fifo) {
        if (!options.firstFileno) options.firstFileno = uint16_t(FilenoLease::kFirst + getpid() % 20000);
    }

    std::string dataDir;
    Options options;
    Client client;
    std::vector<Reg> regs;
    size_t leased = 0;        // regs before this one hold their request number (leases are kept for good)
    bool nodesMoved = true;   // a node offset changed since the nodes' read plan was made
    std::map<RegRequest, size_t, RegLess> byRequest;
    Changed changed;
    Stats stats;
    std::string lastError;

    ReadPlan orgPlan, dataPlan;   // the read round's plans and buffers, kept between rounds
    std::vector<zul::OrgNode> nodes;
    std::vector<uint8_t> found, moved;

    Fd sentinel;   // our own write end of zul's FIFO: tells when its reader goes
    Fd epoll{epoll_create1(EPOLL_CLOEXEC)};
    bool zulUp = false;
    bool renewDue = false;
    Clock::time_point lastEdgeRenew{};
    Clock::time_point lastResolve{};

    void Log(const std::string& text) {
        if (options.log) options.log(text);
    }
    void Fail(const std::string& text) {
        lastError = text;
        Log(text);
    }

    const std::string& FifoPath() const {
        return options.fifo == Client::Fifo::gui ? client.files().guiFifo : client.files().lnkFifo;
    }

    // Waits while zul has much of ours still to read, so a batch of log-ons
    // never fills the FIFO.
    void Pace() {
        for (int i = 0; i < 2000 && sentinel; ++i) {
            int queued = 0;
            if (ioctl(sentinel.get(), FIONREAD, &queued) != 0 || size_t(queued) < kFifoHighWater) return;
            std::this_thread::sleep_for(1ms);
        }
    }

    void LogOn(Reg& r) {
        WatchedValue& v = r.value;
        if (!r.lease) return;
        std::string err;
        Pace();
        // Without a node offset zul logs the register on through its organisation list.
        if (!v.node) SetNode(v, client.FindNodeOffset(v.reg));
        r.logOnOffset = v.node;
        v.loggedOn = client.LogOn(v.reg, v.fileno, r.logOnOffset, err);
        if (!v.loggedOn) Fail("log-on " + FormatRegister(v.reg) + ": " + err);
    }

    void LogOff(Reg& r) {
        WatchedValue& v = r.value;
        if (!v.loggedOn) return;
        v.loggedOn = false;
        // A log-off through the organisation list of a register that has no
        // node there (its log-on never reached zul) would make a node that
        // the map file does not show: undo an organisation-list log-on only
        // once its node is there.
        if (r.logOnOffset == 0) {
            if (!v.node) SetNode(v, client.FindNodeOffset(v.reg));
            if (!v.node) return;
        }
        std::string err;
        Pace();
        if (!client.LogOff(v.reg, v.fileno, r.logOnOffset, err)) Fail("log-off " + FormatRegister(v.reg) + ": " + err);
    }

    // Log-off then log-on: right whether zul kept our log-ons or lost them in a restart.
    void Renew() {
        ++stats.renewals;
        for (auto& r : regs) {
            LogOff(r);
            LogOn(r);
        }
    }

    void GoneDown() {
        Log("zul does not read " + FifoPath() + ": values are stale until it is back");
        zulUp = false;
        sentinel.Reset();
        for (auto& r : regs) {
            r.waitRefresh = r.value.have;
            r.staleStamp = r.value.stampMs;
            // An organisation-list log-on is counted in the node: undo it later.
            r.value.loggedOn = r.value.loggedOn && r.logOnOffset == 0;
        }
    }

    // One request number per register, taken once the port folder is there
    // and kept. Each number holds a descriptor.
    bool TakeLeases() {
        const size_t missing = size_t(std::count_if(regs.begin(), regs.end(), [](const Reg& r) { return !r.lease; }));
        if (!missing) return true;
        rlimit lim{};
        const rlim_t need = rlim_t(regs.size()) + 256;
        if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < need) {
            lim.rlim_cur = std::min(need, lim.rlim_max);
            setrlimit(RLIMIT_NOFILE, &lim);
        }
        std::string err;
        std::vector<FilenoLease> leases;
        uint16_t next = options.firstFileno;
        while (leases.size() < missing) {
            auto l = FilenoLease::Take(dataDir, next, false, err);
            if (!l) {
                Fail("cannot take request numbers: " + err);
                return false;
            }
            next = uint16_t(l->number() + 1);
            leases.push_back(std::move(*l));
        }
        auto lease = leases.begin();
        for (auto& r : regs) {
            if (r.lease) continue;
            r.value.fileno = lease->number();
            r.lease = std::move(*lease++);
        }
        leased = regs.size();
        return true;
    }

    bool DrainEvents() {
        epoll_event ev[4];
        bool any = false;
        while (epoll_wait(epoll.get(), ev, 4, 0) > 0) any = true;
        return any;
    }

    bool OpenSentinel() {
        sentinel.Reset(::open(FifoPath().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        if (!sentinel) {
            const int e = errno;
            lastError = FifoPath() + ": " + (e == ENXIO ? std::string("no zul is reading this FIFO") : std::strerror(e));
            return false;
        }
        if (!TakeLeases()) {
            sentinel.Reset();
            return false;
        }
        epoll_event ev{};
        ev.events = EPOLLOUT | EPOLLET;
        epoll_ctl(epoll.get(), EPOLL_CTL_ADD, sentinel.get(), &ev);
        return true;
    }

    // Whether zul reads its FIFO, and whether its reader may have changed.
    void WatchZul() {
        if (!sentinel) {
            if (!OpenSentinel()) {
                if (zulUp) GoneDown();
                return;
            }
            Log(std::string(zulUp ? "zul may have restarted" : "zul is there") + ": logging on " + std::to_string(regs.size()) +
                " registers");
            zulUp = true;
            lastError.clear();
            Renew();
            DrainEvents();
            // A zul still starting may not read its FIFO yet (or may have made
            // it anew): look again on the next poll and renew once more.
            if (std::any_of(regs.begin(), regs.end(), [](const Reg& r) { return !r.value.loggedOn; })) sentinel.Reset();
            return;
        }
        pollfd p{sentinel.get(), 0, 0};
        if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP))) {
            GoneDown();
            return;
        }
        // A wake-up of the FIFO's writers with a reader there: zul may have
        // restarted between two polls. Kernels that wake writers more often
        // than that cost one renewal per kEdgeRenewEvery at most.
        renewDue = DrainEvents() || renewDue;
        // Registers added since the last round.
        if (leased < regs.size()) {
            if (!TakeLeases()) return;
            for (auto& r : regs)
                if (!r.value.loggedOn) LogOn(r);
        }
        if (!renewDue || Clock::now() - lastEdgeRenew < kEdgeRenewEvery) return;
        renewDue = false;
        lastEdgeRenew = Clock::now();
        Log("zul's FIFO reader may have changed: renewing the log-ons");
        Renew();
        DrainEvents();
    }

    // Every node offset is set here: the nodes' read plan is made again only
    // after one moved, not looked over register by register every round.
    void SetNode(WatchedValue& v, uint32_t node) {
        if (v.node == node) return;
        v.node = node;
        nodesMoved = true;
    }

    void Resolve() {
        if (Clock::now() - lastResolve < kResolveEvery) return;
        lastResolve = Clock::now();
        for (auto& r : regs)
            if (r.value.node == 0 && r.value.loggedOn) SetNode(r.value, client.FindNodeOffset(r.value.reg));
    }

    // Reads the items of a file in a few large reads, one locked open per
    // round, and hands each item its bytes. The order and the windows are
    // made again only when the items moved (zul made its files anew).
    template <class Take>
    void ReadItems(const std::string& path, ReadPlan& plan, Take take) {
        if (plan.items != plan.planned) {
            plan.planned = plan.items;
            plan.sorted = plan.items;
            std::sort(plan.sorted.begin(), plan.sorted.end(), [](const Item& a, const Item& b) { return a.at < b.at; });
            plan.windows.clear();
            size_t longest = 0;
            for (size_t i = 0; i < plan.sorted.size();) {
                const uint64_t start = plan.sorted[i].at;
                uint64_t end = plan.sorted[i].end();
                size_t j = i + 1;
                for (; j < plan.sorted.size(); ++j) {
                    const Item& s = plan.sorted[j];
                    if (s.at > end + kReadGap || std::max(end, s.end()) - start > kMaxWindow) break;
                    end = std::max(end, s.end());
                }
                plan.windows.push_back({start, end, i, j});
                longest = std::max<size_t>(longest, size_t(end - start));
                i = j;
            }
            plan.buf.resize(longest);
            plan.buf.shrink_to_fit();
        }
        if (plan.windows.empty()) return;
        Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!f || !zul::LockWholeFd(f.get(), F_RDLCK)) return;
        for (const Window& w : plan.windows) {
            ++stats.lockedReads;
            const size_t len = size_t(w.end - w.start);
            if (w.start > uint64_t(INT64_MAX) || ::pread(f.get(), plan.buf.data(), len, off_t(w.start)) != ssize_t(len)) continue;
            for (size_t k = w.first; k < w.last; ++k)
                take(plan.sorted[k].index, plan.buf.data() + (plan.sorted[k].at - w.start));
        }
    }

    // Stores a reading; true when it changed what the register shows.
    bool Store(Reg& r, const zul::OrgNode& n, const uint8_t* p) {
        WatchedValue& v = r.value;
        const size_t len = size_t(zul::GetRegBuffLen(v.reg));
        const bool stillStale = r.waitRefresh && (!zulUp || StampMs(n) <= r.staleStamp);
        r.waitRefresh = stillStale;
        v.stampMs = StampMs(n);
        const bool inline_ = len <= r.shown.size();
        if (v.have && v.status == n.nodeStatus && v.stale == stillStale &&
            (inline_ ? std::equal(p, p + len, r.shown.begin()) : std::equal(p, p + len, v.raw.begin())))
            return false;
        v.raw.assign(p, p + len);
        if (inline_) std::copy(p, p + len, r.shown.begin());
        v.status = n.nodeStatus;
        v.stale = stillStale;
        v.have = true;
        return true;
    }

    // One read of every known node and one of their values; the registers that changed.
    std::vector<size_t> ReadValues() {
        nodes.resize(regs.size());
        found.assign(regs.size(), 0);
        moved.assign(regs.size(), 0);
        if (nodesMoved) {
            nodesMoved = true;
            orgPlan.items.clear();
            for (size_t i = 0; i < regs.size(); ++i)
                if (regs[i].value.node) orgPlan.items.push_back({regs[i].value.node, sizeof(zul::OrgNode), i});
        }
        ReadItems(client.files().org, orgPlan, [&](size_t i, const uint8_t* p) {
            std::memcpy(&nodes[i], p, sizeof nodes[i]);
            if (zul::SameRegister(nodes[i].request, regs[i].value.reg)) found[i] = 1;
            else SetNode(regs[i].value, 0);   // the files were made anew: look it up again
        });
        dataPlan.items.clear();
        for (size_t i = 0; i < regs.size(); ++i)
            if (found[i]) dataPlan.items.push_back({nodes[i].dataOffset, uint64_t(zul::GetRegBuffLen(regs[i].value.reg)), i});
        ReadItems(client.files().data, dataPlan, [&](size_t i, const uint8_t* p) { moved[i] = Store(regs[i], nodes[i], p); });
        std::vector<size_t> out;
        for (size_t i = 0; i < regs.size(); ++i)
            if (moved[i]) out.push_back(i);
        return out;
    }

    void Close() {
        if (zulUp)
            for (auto& r : regs) LogOff(r);
        zulUp = false;
        sentinel.Reset();
    }
};

Watch::Watch(std::string dataDir) : Watch(std::move(dataDir), Options{}) {}

Watch::Watch(std::string dataDir, Options options) : impl_(std::make_unique<Impl>(std::move(dataDir), std::move(options))) {}

Watch::~Watch() { impl_->Close(); }

size_t Watch::Add(const RegRequest& reg) {
    auto [it, fresh] = impl_->byRequest.emplace(reg, impl_->regs.size());
    if (fresh) {
        Impl::Reg r;
        r.value.reg = reg;
        impl_->regs.push_back(std::move(r));
    }
    return it->second;
}

void Watch::OnChange(Changed callback) { impl_->changed = std::move(callback); }

std::vector<size_t> Watch::Poll() {
    Impl& w = *impl_;
    ++w.stats.polls;
    w.WatchZul();
    w.Resolve();
    std::vector<size_t> out = w.ReadValues();
    if (w.changed)
        for (size_t i : out) w.changed(i, w.regs[i].value);
    return out;
}

void Watch::Close() { impl_->Close(); }

size_t Watch::size() const { return impl_->regs.size(); }
const WatchedValue& Watch::at(size_t index) const { return impl_->regs.at(index).value; }
bool Watch::zulUp() const { return impl_->zulUp; }
const std::string& Watch::lastError() const { return impl_->lastError; }
const Watch::Stats& Watch::stats() const { return impl_->stats; }
const Client& Watch::client() const { return impl_->client; }

}  // namespace zulctl
