#include "slave.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

namespace zulmodbus {

namespace {

constexpr std::size_t kMaxClients = 8;
constexpr milliseconds kStatsEvery{500};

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

// One request from a client. libmodbus tells the length of a request by its
// function code and reads no further for a function it does not know; the
// rest of such a request (by the length in its MBAP header) is read here, so
// that it cannot be taken for the start of the next one.
int ReceiveTcp(modbus_t* ctx, int fd, uint8_t (&query)[MODBUS_TCP_MAX_ADU_LENGTH]) {
    int n = modbus_receive(ctx, query);
    if (n < 7) return n;
    const int total = 6 + Be16(&query[4]);
    if (total > int(sizeof query)) return -1;  // no Modbus request is that long: drop the client
    while (n < total) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) return -1;
        const ssize_t got = ::recv(fd, query + n, std::size_t(total - n), 0);
        if (got <= 0) return -1;
        n += int(got);
    }
    return n;
}

}  // namespace

bool ServeRequest(modbus_t* ctx, std::span<const uint8_t> adu, int headerLength, int trailerLength,
                  uint16_t ownUnit, uint32_t addressOffset, const UserOper& ops) {
    if (headerLength < 1 || adu.size() < std::size_t(headerLength + trailerLength) + 1) return false;
    const uint8_t unit = adu[std::size_t(headerLength) - 1];
    const bool broadcast = unit == 0;
    if (!broadcast && unit != ownUnit) return false;
    const auto pdu = adu.subspan(std::size_t(headerLength), adu.size() - std::size_t(headerLength + trailerLength));
    Access a;
    int code = DecodeRequest(pdu, a);
    if (broadcast && (code != 0 || !a.write)) return false;  // nothing to do, nobody to tell
    MappingPtr m;
    if (code == 0) {
        m = RequestMapping(a);
        code = m ? Execute(a, addressOffset, ops, m.get()) : MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
    }
    if (broadcast) return false;
    const int rc = code ? modbus_reply_exception(ctx, adu.data(), unsigned(code))
                        : modbus_reply(ctx, adu.data(), int(adu.size()), m.get());
    return rc > 0;
}

Slave::Slave(const Settings& s)
    : settings_(s),
      frames_(s.frameGap.count() > 0 ? std::chrono::duration_cast<std::chrono::microseconds>(s.frameGap)
                                     : FrameGap(s.baudRate)),
      statsPath_(StatsPath(s)) {}

Slave::~Slave() {
    for (int fd : clients_) ::close(fd);
    if (listenFd_ >= 0) ::close(listenFd_);
    if (ctx_) modbus_set_socket(ctx_.get(), -1);
}

bool Slave::Open(Clock::time_point now) {
    if (open_) return true;
    if (!reopen_.Ready(now)) return false;
    const bool anyHost = settings_.host == "0.0.0.0";
    ctx_ = NewContext(settings_, anyHost ? nullptr : settings_.host.c_str());
    bool ok = bool(ctx_);
    if (ok && settings_.tcp) {
        // A frame that started must end soon: the Loop may not block long.
        modbus_set_byte_timeout(ctx_.get(), 0, 100000);
        modbus_set_indication_timeout(ctx_.get(), 0, 100000);
        listenFd_ = modbus_tcp_listen(ctx_.get(), int(kMaxClients));
        ok = listenFd_ >= 0;
    } else if (ok) {
        ok = modbus_connect(ctx_.get()) == 0;
        if (ok && (settings_.flags & kFlagRs485) && modbus_rtu_set_serial_mode(ctx_.get(), MODBUS_RTU_RS485) != 0)
            lastError_ = std::string("RS-485 mode: ") + modbus_strerror(errno);
    }
    if (!ok) {
        lastError_ = modbus_strerror(errno);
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

int32_t Slave::LoopTcp(const ComInfo& ci, const UserOper& ops) {
    std::vector<pollfd> fds{{listenFd_, POLLIN, 0}};
    for (int fd : clients_) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), int(settings_.slaveWait.count())) <= 0) return PLCDRV_OK;
    std::vector<int> gone;
    for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        modbus_set_socket(ctx_.get(), fds[i].fd);
        uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        const int n = ReceiveTcp(ctx_.get(), fds[i].fd, query);
        if (n < 0) {
            gone.push_back(fds[i].fd);
        } else if (n > 0) {
            // slaveNo is read on every request: zul may change it at any time.
            if (ServeRequest(ctx_.get(), std::span<const uint8_t>(query, std::size_t(n)),
                             modbus_get_header_length(ctx_.get()), 0, ci.slaveNo, settings_.slaveOffset, ops))
                ++served_;
            else
                ++ignored_;
        }
        modbus_set_socket(ctx_.get(), -1);
    }
    for (int fd : gone) {
        ::close(fd);
        clients_.erase(std::find(clients_.begin(), clients_.end(), fd));
    }
    if (fds[0].revents & POLLIN) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0 && clients_.size() < kMaxClients)
            clients_.push_back(fd);
        else if (fd >= 0)
            ::close(fd);
    }
    return PLCDRV_OK;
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
            if (ServeRequest(ctx_.get(), *frame, 1, 2, ci.slaveNo, settings_.slaveOffset, ops))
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
    if (statsPath_.empty() || (!force && now - statsWritten_ < kStatsEvery)) return;
    std::ostringstream out;
    out << "slave " << (open_ ? "open" : "closed") << " served=" << served_ << " ignored=" << ignored_
        << " bad_frames=" << frames_.dropped() << " clients=" << clients_.size();
    if (!lastError_.empty()) out << " error=\"" << lastError_ << "\"";
    out << "\n";
    WriteTextFile(statsPath_, out.str());
    statsWritten_ = now;
}

}  // namespace zulmodbus
