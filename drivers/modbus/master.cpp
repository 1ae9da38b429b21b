/*
 * Carries out zul's register and bit requests as a Modbus master over TCP or a serial line.
 * Transfer plans and checks a request, brings the link up through EnsureLink, and sends each chunk
 * through RunChunk, which builds the request PDU and hands it to Exchange for framing, sending and
 * the wait for an answer. The Outcome that comes back decides whether the unit's state, the link
 * or both are touched. libmodbus opens, closes and flushes the link, while the traffic itself goes
 * through the raw descriptor. The counters gathered on the way become text in Report and leave
 * through MaybeWriteStats.
 */
#include "master.h"

#include "masterframe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

namespace zulmodbus {

namespace {

constexpr milliseconds kStatsEvery{500};

}  // namespace

// With ctx_ left null, by the missing address here or by settings libmodbus refuses, EnsureLink
// keeps returning false and each valid request ends as PLCDRV_TIMEOUT.
Master::Master(const Settings& s, const HostLink& host) : settings_(s), host_(host) {
    // 0.0.0.0 would reach this host: an address left out is no address.
    if (settings_.tcp && settings_.host == "0.0.0.0")
        lastLinkError_ = "no PLC address (bytes 16..19 are 0)";
    else
        ctx_ = NewContext(settings_, settings_.host.c_str());
    MaybeWriteStats(Clock::now(), true);
}

// Opens the link on demand; there is no background reconnect. Between failed tries reconnect_ sets
// the pace, so a request that arrives during the back-off returns at once without touching the
// network or device.
bool Master::EnsureLink(Clock::time_point now) {
    if (connected_) return true;
    if (!ctx_ || !reconnect_.Ready(now)) return false;
    // Counts tries, not successes: a failed connect raises both connects_ and linkFailures_.
    ++connects_;
    statsDirty_ = true;
    if (modbus_connect(ctx_.get()) != 0) {
        // A serial device that cannot be opened is named: which one is wrong is the question.
        const std::string error =
            (settings_.tcp ? std::string() : "cannot open " + settings_.device + ": ") + modbus_strerror(errno);
        if (error != lastLinkError_)   // once per kind of failure, not per retry
            host_.Log(PLCDRV_LOG_WARNING, "modbus: cannot connect: %s", error.c_str());
        lastLinkError_ = error;
        ++linkFailures_;
        modbus_close(ctx_.get());
        reconnect_.Failed(now);
        MaybeWriteStats(now, true);
        return false;
    }
    // A refused RS-485 mode does not stop the link from coming up; it is only kept as the last
    // error for Report.
    if (!settings_.tcp && (settings_.flags & kFlagRs485) &&
        modbus_rtu_set_serial_mode(ctx_.get(), MODBUS_RTU_RS485) != 0)
        lastLinkError_ = std::string("RS-485 mode: ") + modbus_strerror(errno);
    // Every read and write waits with poll against the request's deadline.
    const int fd = modbus_get_socket(ctx_.get());
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Set only once the descriptor is non-blocking, because the plain read and write calls used on
    // a serial line take no MSG_DONTWAIT flag and could otherwise block past the deadline.
    connected_ = true;
    reconnect_.Succeeded();
    MaybeWriteStats(now, true);
    return true;
}

// Keeps ctx_ itself, so EnsureLink can connect the same context again. reconnect_ is not told of a
// failure, so dropping a link adds no back-off of its own.
void Master::DropLink() {
    if (ctx_) modbus_close(ctx_.get());
    connected_ = false;
}

void Master::ClearLine() {
    // A late reply must never answer the next request: a TCP link starts
    // afresh (the reply is lost with the old connection), a serial line is
    // emptied.
    if (settings_.tcp)
        DropLink();
    else
        modbus_flush(ctx_.get());
}

// Offsets count elements, not bytes: a bit takes one byte of buf, a register two. With p.start 100
// and a register chunk at offset 125 with count 10, the request addresses 225 and uses bytes 250
// to 269 of buf.
Master::Outcome Master::RunChunk(const Plan& p, uint8_t unit, const Chunk& c, uint8_t* buf, bool write, int& code) {
    const auto addr = uint16_t(p.start + c.offset);
    const bool single = c.count == 1 && (settings_.flags & kFlagSingleWrites);
    std::vector<uint8_t> pdu;
    if (p.bits) {
        pdu = write ? WriteBitsPdu(addr, std::span<const uint8_t>(buf + c.offset, c.count), single)
                    : ReadPdu(p.area, addr, uint16_t(c.count));
    } else if (write) {
        // buf is a plain byte pointer with no promise of 16-bit alignment, so registers pass
        // through a word vector with memcpy instead of a cast.
        std::vector<uint16_t> words(c.count);
        std::memcpy(words.data(), buf + 2 * c.offset, 2 * c.count);
        pdu = WriteRegistersPdu(addr, words, single);
    } else {
        pdu = ReadPdu(p.area, addr, uint16_t(c.count));
    }
    std::vector<uint8_t> reply;
    const Outcome o = Exchange(unit, pdu, reply, code);
    // buf changes only after a complete answer to a read; a failed chunk leaves its part as it
    // was.
    if (o != Outcome::done || write) return o;
    if (p.bits) {
        CopyBits(reply, buf + c.offset, c.count);
    } else {
        std::vector<uint16_t> words(c.count);
        CopyRegisters(reply, words.data(), words.size());
        std::memcpy(buf + 2 * c.offset, words.data(), 2 * c.count);
    }
    return o;
}

// Empties what arrived before the request goes out, so that old bytes are not taken for its
// answer. False means the link is unusable, with the reason in code. However many bytes are
// dropped, one call raises discarded_ by one.
bool Master::FlushStale(int fd, int& code) {
    uint8_t junk[512];
    bool any = false;
    // A peer that sends without end is not waited out: past this much the
    // link is given up (and opened afresh on the next request).
    constexpr std::size_t kMostStale = 64 * 1024;
    // Each pass counts as a full buffer even if it read less, so the limit is 65536 / 512 = 128
    // passes, whatever their size.
    for (std::size_t flushed = 0;; flushed += sizeof junk) {
        if (flushed >= kMostStale) {
            ++discarded_;
            code = EMSGSIZE;
            return false;
        }
        const ssize_t n = ::recv(fd, junk, sizeof junk, MSG_DONTWAIT);
        if (n > 0) {
            any = true;
            continue;
        }
        if (n < 0 && errno == ENOTSOCK) {  // a serial line
            if (::read(fd, junk, sizeof junk) > 0) {
                any = true;
                continue;
            }
            break;
        }
        // Zero from a stream socket means the peer has closed. Noticing it here reports a lost
        // link before a request is sent into it.
        if (n == 0) {
            code = ECONNRESET;
            return false;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            code = errno;
            return false;
        }
        break;
    }
    if (any) ++discarded_;
    return true;
}

namespace {

// Milliseconds left until `deadline`, rounded up; 0 when it is over.
int MsLeft(Clock::time_point deadline) {
    // Rounding up matters: with 300 microseconds left, rounding down would give 0 and end the wait
    // early. 1 to 1000 microseconds give 1, and 1001 give 2.
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : int((left + 999) / 1000);
}

// Writes all of `bytes` before `deadline`; false with `code` set otherwise.
bool SendAll(int fd, std::span<const uint8_t> bytes, Clock::time_point deadline, int& code) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        // Without MSG_NOSIGNAL, sending to a closed peer would raise SIGPIPE, which by default
        // ends the whole process.
        ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == ENOTSOCK) n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n > 0) {
            at += std::size_t(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            code = errno;
            return false;
        }
        const int left = MsLeft(deadline);
        pollfd p{fd, POLLOUT, 0};
        if (left == 0 || ::poll(&p, 1, left) < 0) {
            code = ETIMEDOUT;
            return false;
        }
    }
    return true;
}

}  // namespace

// One request and its answer. On done or exception, reply holds the bare PDU without framing; on a
// broadcast it stays empty. One deadline covers flush, sending and waiting, so stray frames cannot
// prolong the wait.
Master::Outcome Master::Exchange(uint8_t unit, std::span<const uint8_t> pdu, std::vector<uint8_t>& reply, int& code) {
    const auto deadline = Clock::now() + settings_.responseTimeout;
    const int fd = modbus_get_socket(ctx_.get());
    if (!FlushStale(fd, code)) return Outcome::linkLost;
    const uint16_t transaction = ++transaction_;
    const std::vector<uint8_t> adu = settings_.tcp ? TcpFrame(transaction, unit, pdu) : RtuFrame(unit, pdu);
    if (!SendAll(fd, adu, deadline, code)) return code == ETIMEDOUT ? Outcome::timeout : Outcome::linkLost;
    if (unit == 0) return Outcome::done;  // nobody answers a broadcast

    std::vector<uint8_t> in;
    std::size_t at = 0;     // first byte not judged yet
    bool inStray = false;   // RTU: dropping the bytes of a frame that is not ours
    for (;;) {
        while (at < in.size()) {
            const std::span<const uint8_t> rest(in.data() + at, in.size() - at);
            const ReplyScan s = settings_.tcp ? ScanTcpReply(rest, transaction, unit, pdu) : ScanRtuReply(rest, unit, pdu);
            if (s.kind == ReplyScan::more) break;
            if (s.kind == ReplyScan::lost) {
                // No frame can be found in what follows: the link starts afresh.
                ++discarded_;
                code = ETIMEDOUT;
                return Outcome::timeout;
            }
            if (s.kind == ReplyScan::stray) {
                // Over TCP each stray frame is counted. On a serial line inStray stays set until
                // the exchange ends, so strays count once per exchange however many pieces they
                // are dropped in.
                if (settings_.tcp || !inStray) ++discarded_;
                inStray = true;
                at += s.used;
                continue;
            }
            // An RTU frame ends in a two-byte CRC, which s.used includes but the PDU must not.
            const std::size_t trailer = settings_.tcp ? 0 : 2;
            reply.assign(rest.begin() + std::ptrdiff_t(s.pdu), rest.begin() + std::ptrdiff_t(s.used - trailer));
            if (at + s.used < in.size()) ++discarded_;  // an unasked frame behind the answer
            if (s.kind == ReplyScan::exception) {
                // An exception PDU is the function code with its top bit set, followed by the
                // exception code.
                code = reply[1];
                return Outcome::exception;
            }
            return Outcome::done;
        }
        // Judged bytes go, while the start of an unfinished frame stays to be scanned again with
        // what arrives next.
        if (at > 0) {
            in.erase(in.begin(), in.begin() + std::ptrdiff_t(at));
            at = 0;
        }
        const int left = MsLeft(deadline);
        pollfd p{fd, POLLIN, 0};
        // A poll broken by a signal falls through: the read then finds nothing and the loop comes
        // back with the time left.
        if (left == 0 || ::poll(&p, 1, left) == 0) {
            code = ETIMEDOUT;
            return Outcome::timeout;
        }
        uint8_t bytes[512];
        ssize_t n = ::recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
        if (n < 0 && errno == ENOTSOCK) n = ::read(fd, bytes, sizeof bytes);
        if (n > 0) {
            in.insert(in.end(), bytes, bytes + n);
            inStray = inStray && !settings_.tcp;
        } else if (n == 0 && settings_.tcp) {
            code = ECONNRESET;  // the peer closed mid-reply
            return Outcome::linkLost;
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            code = errno;
            return Outcome::linkLost;
        }
    }
}

// No unit answers, so done means only that the bytes were handed over. Any failure drops the link,
// on a serial line too, and the remaining chunks are not sent.
int32_t Master::Broadcast(const Plan& p, uint8_t* buf) {
    ++broadcasts_;
    statsDirty_ = true;
    for (const Chunk& c : SplitPlan(p, true)) {
        int code = 0;
        if (RunChunk(p, 0, c, buf, true, code) != Outcome::done) {
            DropLink();
            return PLCDRV_TIMEOUT;
        }
    }
    return PLCDRV_OK;
}

int32_t Master::Transfer(const RegRequest& r, uint8_t* buf, int32_t byteCount, bool write) {
    const auto now = Clock::now();
    std::optional<Plan> plan = PlanRequest(r, byteCount, write);
    const UnitKind kind = ClassifyUnit(r.plcno, settings_.tcp);
    // Checked before the link is touched, so a malformed request opens no connection. A broadcast
    // read is refused because no reply could ever come.
    if (!plan || !buf || kind == UnitKind::invalid || (kind == UnitKind::broadcast && !write)) return PLCDRV_DEVFAIL;

    // Values go out in the device's word order: a copy, never zul's buffer.
    std::vector<uint8_t> swapped;
    if (write && !plan->bits && plan->wordsPerElement > 1 && (settings_.flags & kFlagSwapWords)) {
        swapped.assign(buf, buf + byteCount);
        std::vector<uint16_t> words(plan->count);
        std::memcpy(words.data(), swapped.data(), swapped.size());
        SwapElementWords(words.data(), words.size(), plan->wordsPerElement);
        std::memcpy(swapped.data(), words.data(), swapped.size());
        buf = swapped.data();
    }

    if (!EnsureLink(now)) {
        MaybeWriteStats(now, false);
        return PLCDRV_TIMEOUT;
    }
    if (kind == UnitKind::broadcast) {
        const int32_t rc = Broadcast(*plan, buf);
        MaybeWriteStats(now, false);
        return rc;
    }

    UnitState& unit = units_[r.plcno];
    // Counted before the hold-off check, so requests includes those answered without any traffic.
    ++unit.requests;
    statsDirty_ = true;
    if (!unit.MaySend(now)) {
        ++unit.heldOffAnswers;
        MaybeWriteStats(now, false);
        return PLCDRV_TIMEOUT;
    }
    int32_t result = PLCDRV_OK;
    // The first failing chunk ends the request. Earlier chunks have by then reached the device or
    // buf, so a failed result does not mean that nothing was transferred.
    for (const Chunk& c : SplitPlan(*plan, write)) {
        int code = 0;
        const Outcome o = RunChunk(*plan, r.plcno, c, buf, write, code);
        if (o == Outcome::done) continue;
        switch (o) {
        case Outcome::timeout:
            // Takes the time afresh, since the exchange may have used up the whole response
            // time-out since now was read.
            unit.TimedOut(Clock::now());
            ClearLine();
            result = PLCDRV_TIMEOUT;
            break;
        case Outcome::exception:
            // The unit did answer, so the link stays open and the line is not cleared.
            unit.Exception(code);
            result = ExceptionResult(code);
            break;
        default:  // the TCP peer went away or the line failed
            ++linkFailures_;
            lastLinkError_ = modbus_strerror(code);
            DropLink();
            result = PLCDRV_TIMEOUT;
            break;
        }
        MaybeWriteStats(Clock::now(), true);
        return result;
    }
    // Swapped once, after the last chunk is in; a failed read returns before this, so buf is in
    // zul's order only with PLCDRV_OK.
    if (!write && !plan->bits && plan->wordsPerElement > 1 && (settings_.flags & kFlagSwapWords)) {
        std::vector<uint16_t> words(plan->count);
        std::memcpy(words.data(), buf, 2 * words.size());
        SwapElementWords(words.data(), words.size(), plan->wordsPerElement);
        std::memcpy(buf, words.data(), 2 * words.size());
    }
    // Read before Answered() updates the unit, so that the end of a hold-off is written out at
    // once.
    const bool wasHeld = unit.HeldOff();
    unit.Answered();
    MaybeWriteStats(Clock::now(), wasHeld);
    return result;
}

std::string Master::Report() const {
    // "closed": no link just now (none needed yet, or dropped after a time-out);
    // "down": connecting failed, the next try waits for the back-off.
    const char* state = connected_ ? "up" : reconnect_.Waiting() ? "down" : "closed";
    std::ostringstream out;
    out << "link " << state << " connects=" << connects_ << " failures=" << linkFailures_
        << " broadcasts=" << broadcasts_ << " discarded=" << discarded_;
    if (reconnect_.Waiting()) out << " backoff_ms=" << reconnect_.Delay().count();
    if (!lastLinkError_.empty()) out << " error=\"" << lastLinkError_ << "\"";
    out << "\n";
    for (std::size_t i = 0; i < units_.size(); ++i) {
        const UnitState& u = units_[i];
        // Broadcasts never reach units_, so they show only in the link line.
        if (u.requests == 0) continue;
        out << "unit " << i << " requests=" << u.requests << " timeouts=" << u.timeouts
            << " exceptions=" << u.exceptions << " last_exception=" << u.lastException
            << " held_off=" << (u.HeldOff() ? 1 : 0) << " held_off_answers=" << u.heldOffAnswers << "\n";
    }
    return out.str();
}

// No timer stands behind this: a change held back waits for a later call. After a write at 1000
// ms, an unforced call at 1200 ms leaves the counters dirty and one at 1500 ms writes them. Even
// force writes nothing when nothing has changed.
void Master::MaybeWriteStats(Clock::time_point now, bool force) {
    if (!statsDirty_) return;
    if (!force && now - statsWritten_ < kStatsEvery) return;
    host_.WriteCounters(Report());
    statsWritten_ = now;
    statsDirty_ = false;
}

}  // namespace zulmodbus
