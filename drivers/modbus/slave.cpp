#include "slave.h"

#include "masterframe.h"

#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

namespace zulmodbus {

namespace {

// More connections than this: the one silent the longest is closed.
constexpr std::size_t kMaxClients = 16;
constexpr int kListenBacklog = 256;
// A request that has started must be complete within this.
constexpr milliseconds kFrameDeadline{500};
constexpr std::size_t kMaxBuffered = 2 * (6 + kMaxMbapLength);
constexpr milliseconds kStatsEvery{500};
// One Loop serves what keeps arriving for at most this long, so that zul's
// own work (slave number, record files, a stop) still gets its turn, at least
// 50 times a second. Each return to zul's cycle costs the master's next
// requests dearly (on a busy 2-core machine a 2 ms budget ran at 0.7 of a 50 ms
// one, with 1.5 times the CPU per request), so the budget is not small.
constexpr std::chrono::microseconds kServeBudget{20000};

uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// What one request asks of the panel's registers.
struct Access {
    bool bits = false;
    bool write = false;
    bool inputs = false;  // FC2 / FC4: the read-only tables of the mapping
    uint32_t addr = 0, count = 0;
    const uint8_t* data = nullptr;  // write values as on the wire
    bool single = false;           // FC5 / FC6
};

// The access of a request PDU, or the exception code to answer.
int DecodeRequest(std::span<const uint8_t> pdu, Access& a) {
    if (pdu.empty()) return MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
    const uint8_t fc = pdu[0];
    if (fc == 0 || (fc > 6 && fc != 15 && fc != 16)) return MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
    if (pdu.size() < 5) return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    a.bits = fc == 1 || fc == 2 || fc == 5 || fc == 15;
    a.write = fc == 5 || fc == 6 || fc == 15 || fc == 16;
    a.inputs = fc == 2 || fc == 4;
    a.single = fc == 5 || fc == 6;
    a.addr = Be16(&pdu[1]);
    if (a.single) {
        a.count = 1;
        a.data = &pdu[3];
        if (fc == 5 && Be16(&pdu[3]) != 0xFF00 && Be16(&pdu[3]) != 0) return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    } else {
        a.count = Be16(&pdu[3]);
        const uint32_t limit = a.bits ? (a.write ? kMaxWriteBits : kMaxReadBits)
                                      : (a.write ? kMaxWriteRegisters : kMaxReadRegisters);
        if (a.count < 1 || a.count > limit) return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
        if (a.write) {
            const std::size_t bytes = a.bits ? (a.count + 7) / 8 : 2 * a.count;
            if (pdu.size() < 6 || pdu[5] != bytes || pdu.size() < 6 + bytes) return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
            a.data = &pdu[6];
        }
    }
    if (a.addr + a.count > 65536) return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
    return 0;
}

int LocalException(int32_t rc) {
    if (rc == ZUL_LOCAL_DONE) return 0;
    return rc == ZUL_LOCAL_RANGE ? MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS : MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
}

// Carries out the access on the panel's registers; the values read go into
// the matching table of `m`. 0 or an exception code.
int Execute(const Access& a, uint32_t offset, const UserOper& ops, modbus_mapping_t* m) {
    ZulLocalOperFn read = ops.LocalOperRead, write = ops.LocalOperWrite;
    if (!read || !write) return MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
    // An offset that runs the range past 32 bits is out of range, not wrapped.
    if (uint64_t(a.addr) + offset + a.count > UINT32_MAX) return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
    const uint32_t at = a.addr + offset;
    const char* name = a.bits ? "LB" : "LW";
    if (a.write) {
        if (a.bits) {
            std::vector<uint8_t> v(a.count);
            for (uint32_t i = 0; i < a.count; ++i)
                v[i] = a.single ? (a.data[0] == 0xFF) : ((a.data[i / 8] >> (i % 8)) & 1);
            return LocalException(write(name, at, a.count, v.data(), 0));
        }
        std::vector<uint16_t> v(a.count);
        for (uint32_t i = 0; i < a.count; ++i) v[i] = Be16(a.data + 2 * i);
        return LocalException(write(name, at, a.count, v.data(), 0));
    }
    void* dest = a.bits ? static_cast<void*>(a.inputs ? m->tab_input_bits : m->tab_bits)
                        : static_cast<void*>(a.inputs ? m->tab_input_registers : m->tab_registers);
    return LocalException(read(name, at, a.count, dest, 0));
}

// A mapping that covers exactly the request's range in its table.
MappingPtr RequestMapping(const Access& a) {
    const int start = int(a.addr), n = int(a.count);
    if (a.bits)
        return MappingPtr(a.inputs ? modbus_mapping_new_start_address(0, 0, start, n, 0, 0, 0, 0)
                                   : modbus_mapping_new_start_address(start, n, 0, 0, 0, 0, 0, 0));
    return MappingPtr(a.inputs ? modbus_mapping_new_start_address(0, 0, 0, 0, 0, 0, start, n)
                               : modbus_mapping_new_start_address(0, 0, 0, 0, start, n, 0, 0));
}

// TCP keep-alive: a master that vanished without a word (power cut, cable
// pulled) is found within about 25 s even before the idle time-out.
void KeepAlive(int fd) {
    const int on = 1, idle = 10, interval = 5, count = 3;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

}  // namespace

Served ServeRequest(modbus_t* ctx, std::span<const uint8_t> adu, int headerLength, int trailerLength,
                    uint16_t ownUnit, uint32_t addressOffset, const UserOper& ops) {
    if (headerLength < 1 || adu.size() < std::size_t(headerLength + trailerLength) + 1) return Served::ignored;
    const uint8_t unit = adu[std::size_t(headerLength) - 1];
    const bool broadcast = unit == 0;
    if (!broadcast && unit != ownUnit) return Served::ignored;
    const auto pdu = adu.subspan(std::size_t(headerLength), adu.size() - std::size_t(headerLength + trailerLength));
    Access a;
    int code = DecodeRequest(pdu, a);
    if (broadcast && (code != 0 || !a.write)) return Served::ignored;  // nothing to do, nobody to tell
    MappingPtr m;
    if (code == 0) {
        m = RequestMapping(a);
        code = m ? Execute(a, addressOffset, ops, m.get()) : MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
    }
    if (broadcast) return Served::ignored;
    const int rc = code ? modbus_reply_exception(ctx, adu.data(), unsigned(code))
                        : modbus_reply(ctx, adu.data(), int(adu.size()), m.get());
    return rc > 0 ? Served::answered : Served::replyFailed;
}

Slave::Slave(const Settings& s, const HostLink& host)
    : settings_(s),
      frames_(s.frameGap.count() > 0 ? std::chrono::duration_cast<std::chrono::microseconds>(s.frameGap)
                                     : FrameGap(s.baudRate)),
      host_(host) {}

Slave::~Slave() {
    for (const Connection& c : clients_) ::close(c.fd);
    if (listenFd_ >= 0) ::close(listenFd_);
    if (epollFd_ >= 0) ::close(epollFd_);
    if (ctx_) modbus_set_socket(ctx_.get(), -1);
}

bool Slave::Open(Clock::time_point now) {
    if (open_) return true;
    if (!reopen_.Ready(now)) return false;
    const bool anyHost = settings_.host == "0.0.0.0";
    ctx_ = NewContext(settings_, anyHost ? nullptr : settings_.host.c_str());
    bool ok = bool(ctx_);
    if (ok && settings_.tcp) {
        listenFd_ = modbus_tcp_listen(ctx_.get(), kListenBacklog);
        ok = listenFd_ >= 0;
        if (ok) ::fcntl(listenFd_, F_SETFL, ::fcntl(listenFd_, F_GETFL) | O_NONBLOCK);
        if (ok && epollFd_ < 0) epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event e{EPOLLIN, {.fd = listenFd_}};
        ok = ok && epollFd_ >= 0 && ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &e) == 0;
        if (!ok && listenFd_ >= 0) {
            ::close(listenFd_);
            listenFd_ = -1;
        }
    } else if (ok) {
        ok = modbus_connect(ctx_.get()) == 0;
        if (ok && (settings_.flags & kFlagRs485) && modbus_rtu_set_serial_mode(ctx_.get(), MODBUS_RTU_RS485) != 0)
            lastError_ = std::string("RS-485 mode: ") + modbus_strerror(errno);
    }
    if (!ok) {
        const std::string error =
            (settings_.tcp ? std::string() : "cannot open " + settings_.device + ": ") + modbus_strerror(errno);
        if (error != lastError_) host_.Log(PLCDRV_LOG_WARNING, "modbus: cannot open the slave's line: %s", error.c_str());
        lastError_ = error;
        ctx_.reset();
        reopen_.Failed(now);
        WriteStats(now, true);
        return false;
    }
    open_ = true;
    reopen_.Succeeded();
    WriteStats(now, true);
    return true;
}

int32_t Slave::Loop(const ComInfo& ci, const UserOper& ops) {
    if (!Open(Clock::now())) {
        // Nothing to serve: the wait still paces zul's loop.
        ::poll(nullptr, 0, int(settings_.slaveWait.count()));
        return PLCDRV_TIMEOUT;
    }
    const int32_t rc = settings_.tcp ? LoopTcp(ci, ops) : LoopRtu(ci, ops);
    WriteStats(Clock::now(), false);
    return rc;
}

int Slave::PollFd() const {
    if (!open_ || !ctx_) return -1;
    return settings_.tcp ? epollFd_ : modbus_get_socket(ctx_.get());
}

int32_t Slave::LoopTcp(const ComInfo& ci, const UserOper& ops) {
    DropExpired(Clock::now());
    epoll_event events[kMaxClients + 1];
    // Deadlines are looked at again on the next Loop, at most slaveWait (or
    // the serve budget) away.
    int n = ::epoll_wait(epollFd_, events, int(std::size(events)), int(settings_.slaveWait.count()));
    if (n <= 0) return PLCDRV_OK;
    // Every request already waiting is served now, not one per zul cycle, and
    // so is what comes within the budget: a master's next request is then
    // one wait here instead of zul's cycle and its wait on PollFd.
    const auto until = Clock::now() + kServeBudget;
    for (;;) {
        ServeReady(events, n, ci, ops);
        const auto left = until - Clock::now();
        if (left <= Clock::duration::zero()) break;
        const int waitMs = int(std::chrono::ceil<milliseconds>(left).count());
        n = ::epoll_wait(epollFd_, events, int(std::size(events)), waitMs);
        if (n <= 0) break;
    }
    return PLCDRV_OK;
}

void Slave::ServeReady(const epoll_event* events, int n, const ComInfo& ci, const UserOper& ops) {
    const auto now = Clock::now();
    bool accept = false;
    std::vector<int> gone;
    for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == listenFd_) {
            accept = true;
            continue;
        }
        const auto c = std::find_if(clients_.begin(), clients_.end(), [fd](const Connection& x) { return x.fd == fd; });
        if (c != clients_.end() && !ServeConnection(*c, ci, ops, now)) gone.push_back(fd);
    }
    for (int fd : gone) {
        const auto c = std::find_if(clients_.begin(), clients_.end(), [fd](const Connection& x) { return x.fd == fd; });
        if (c != clients_.end()) Close(std::size_t(c - clients_.begin()));
    }
    if (accept) AcceptAll(now);
}

bool Slave::ServeConnection(Connection& c, const ComInfo& ci, const UserOper& ops, Clock::time_point now) {
    // At most two requests' worth is held here; more waits in the kernel.
    uint8_t bytes[kMaxBuffered];
    while (c.in.size() < kMaxBuffered) {
        const std::size_t asked = kMaxBuffered - c.in.size();
        const ssize_t n = ::recv(c.fd, bytes, asked, MSG_DONTWAIT);
        if (n == 0) return false;
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return false;
        }
        if (c.in.empty()) c.frameStart = now;
        c.in.insert(c.in.end(), bytes, bytes + n);
        c.lastActive = now;
        // A short read emptied the socket; more later wakes epoll again.
        if (std::size_t(n) < asked) break;
    }
    std::size_t at = 0;
    while (c.in.size() - at >= kMbapLength) {
        const uint8_t* head = c.in.data() + at;
        const std::size_t length = Be16(head + 4);
        // Not Modbus TCP: nothing after it can be framed.
        if (Be16(head + 2) != 0 || length < 2 || length > kMaxMbapLength) {
            ++dropped_;
            return false;
        }
        if (c.in.size() - at < 6 + length) break;
        modbus_set_socket(ctx_.get(), c.fd);
        // slaveNo is read on every request: zul may change it at any time.
        const Served s = ServeRequest(ctx_.get(), std::span<const uint8_t>(head, 6 + length),
                                      modbus_get_header_length(ctx_.get()), 0, ci.slaveNo, settings_.slaveOffset, ops);
        modbus_set_socket(ctx_.get(), -1);
        if (s == Served::replyFailed) return false;  // the master does not take its replies
        ++(s == Served::answered ? served_ : ignored_);
        at += 6 + length;
    }
    if (at > 0) {
        c.in.erase(c.in.begin(), c.in.begin() + std::ptrdiff_t(at));
        c.frameStart = now;
        c.lastActive = now;
    }
    return true;
}

void Slave::AcceptAll(Clock::time_point now) {
    for (int i = 0; i < kListenBacklog; ++i) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        KeepAlive(fd);
        epoll_event e{EPOLLIN, {.fd = fd}};
        if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &e) != 0) {
            ::close(fd);
            continue;
        }
        if (clients_.size() >= kMaxClients) {
            // Full: the newcomer wins over the connection silent the longest
            // (a crashed HMI, a cut cable), never the other way round.
            const auto oldest = std::min_element(clients_.begin(), clients_.end(), [](const auto& a, const auto& b) {
                return std::pair(!a.in.empty(), a.lastActive) < std::pair(!b.in.empty(), b.lastActive);
            });
            ++dropped_;
            Close(std::size_t(oldest - clients_.begin()));
        }
        clients_.push_back({fd, {}, now, now});
    }
}

void Slave::DropExpired(Clock::time_point now) {
    for (std::size_t i = clients_.size(); i-- > 0;) {
        const Connection& c = clients_[i];
        const bool slowFrame = !c.in.empty() && now - c.frameStart > kFrameDeadline;
        const bool idle = c.in.empty() && now - c.lastActive > settings_.idleTimeout;
        if (slowFrame || idle) {
            ++dropped_;
            Close(i);
        }
    }
}

void Slave::Close(std::size_t index) {
    ::close(clients_[index].fd);
    clients_.erase(clients_.begin() + std::ptrdiff_t(index));
}

int32_t Slave::LoopRtu(const ComInfo& ci, const UserOper& ops) {
    const int fd = modbus_get_socket(ctx_.get());
    const auto start = Clock::now();
    const auto deadline = start + settings_.slaveWait;
    // A frame under way when the wait is over is finished first, within reason.
    const auto hardDeadline = deadline + milliseconds{50};
    for (;;) {
        auto now = Clock::now();
        while (auto frame = frames_.Take(now)) {
            if (ServeRequest(ctx_.get(), *frame, 1, 2, ci.slaveNo, settings_.slaveOffset, ops) == Served::answered)
                ++served_;
            else
                ++ignored_;
            now = Clock::now();
        }
        const auto pending = frames_.Deadline();
        if (now >= hardDeadline || (now >= deadline && !pending)) break;
        const auto until = pending ? std::min(*pending, hardDeadline) : deadline;
        const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(until - now);
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, int((wait.count() + 999) / 1000));
        if (ready <= 0) continue;
        uint8_t bytes[256];
        const ssize_t n = ::read(fd, bytes, sizeof bytes);
        if (n > 0) {
            frames_.Push(std::span<const uint8_t>(bytes, std::size_t(n)), Clock::now());
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            // The line is gone (a pty whose other end closed): open it again later.
            lastError_ = std::strerror(errno);
            ctx_.reset();
            open_ = false;
            reopen_.Failed(Clock::now());
            return PLCDRV_TIMEOUT;
        }
    }
    return PLCDRV_OK;
}

void Slave::WriteStats(Clock::time_point now, bool force) {
    if (!force && now - statsWritten_ < kStatsEvery) return;
    std::ostringstream out;
    out << "slave " << (open_ ? "open" : "closed") << " served=" << served_ << " ignored=" << ignored_
        << " bad_frames=" << frames_.dropped() << " clients=" << clients_.size() << " dropped=" << dropped_;
    if (!lastError_.empty()) out << " error=\"" << lastError_ << "\"";
    out << "\n";
    host_.WriteCounters(out.str());
    statsWritten_ = now;
}

}  // namespace zulmodbus
