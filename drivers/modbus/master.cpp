#include "master.h"

#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

namespace zulmodbus {

namespace {

constexpr milliseconds kStatsEvery{500};

void PutBe16(std::vector<uint8_t>& v, uint32_t x) {
    v.push_back(uint8_t(x >> 8));
    v.push_back(uint8_t(x));
}

}  // namespace

Master::Master(const Settings& s) : settings_(s), statsPath_(StatsPath(s)) {
    // 0.0.0.0 would reach this host: an address left out is no address.
    if (settings_.tcp && settings_.host == "0.0.0.0")
        lastLinkError_ = "no PLC address (bytes 16..19 are 0)";
    else
        ctx_ = NewContext(settings_, settings_.host.c_str());
    MaybeWriteStats(Clock::now(), true);
}

bool Master::EnsureLink(Clock::time_point now) {
    if (connected_) return true;
    if (!ctx_ || !reconnect_.Ready(now)) return false;
    ++connects_;
    statsDirty_ = true;
    if (modbus_connect(ctx_.get()) != 0) {
        lastLinkError_ = modbus_strerror(errno);
        ++linkFailures_;
        modbus_close(ctx_.get());
        reconnect_.Failed(now);
        MaybeWriteStats(now, true);
        return false;
    }
    if (!settings_.tcp && (settings_.flags & kFlagRs485) &&
        modbus_rtu_set_serial_mode(ctx_.get(), MODBUS_RTU_RS485) != 0)
        lastLinkError_ = std::string("RS-485 mode: ") + modbus_strerror(errno);
    connected_ = true;
    reconnect_.Succeeded();
    MaybeWriteStats(now, true);
    return true;
}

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

Master::Outcome Master::Classify(int err, int& code) {
    code = err;
    if (err == ETIMEDOUT) return Outcome::timeout;
    if (err > MODBUS_ENOBASE && err <= EMBXGTAR) {
        code = err - MODBUS_ENOBASE;
        return Outcome::exception;
    }
    if (err >= EMBBADCRC && err <= EMBBADSLAVE) return Outcome::badAnswer;
    return Outcome::linkLost;
}

Master::Outcome Master::RunChunk(const Plan& p, const Chunk& c, uint8_t* buf, bool write, int& code) {
    modbus_t* ctx = ctx_.get();
    const int addr = p.start + int(c.offset);
    const int n = int(c.count);
    int rc = -1;
    if (p.bits) {
        uint8_t* bits = buf + c.offset;
        if (!write) {
            rc = p.area == Area::coils ? modbus_read_bits(ctx, addr, n, bits)
                                       : modbus_read_input_bits(ctx, addr, n, bits);
        } else {
            std::vector<uint8_t> values(bits, bits + n);
            for (auto& v : values) v = v ? 1 : 0;
            rc = (n == 1 && (settings_.flags & kFlagSingleWrites)) ? modbus_write_bit(ctx, addr, values[0])
                                                                   : modbus_write_bits(ctx, addr, n, values.data());
        }
    } else {
        std::vector<uint16_t> words(c.count);
        uint8_t* bytes = buf + 2 * c.offset;
        if (!write) {
            rc = p.area == Area::holdingRegisters ? modbus_read_registers(ctx, addr, n, words.data())
                                                  : modbus_read_input_registers(ctx, addr, n, words.data());
            if (rc == n) std::memcpy(bytes, words.data(), 2 * c.count);
        } else {
            std::memcpy(words.data(), bytes, 2 * c.count);
            rc = (n == 1 && (settings_.flags & kFlagSingleWrites)) ? modbus_write_register(ctx, addr, words[0])
                                                                   : modbus_write_registers(ctx, addr, n, words.data());
        }
    }
    if (rc >= 0) return Outcome::done;
    return Classify(errno, code);
}

int32_t Master::Broadcast(const Plan& p, const uint8_t* buf) {
    ++broadcasts_;
    statsDirty_ = true;
    for (const Chunk& c : SplitPlan(p, true)) {
        // libmodbus waits for a reply to every request, also to unit 0; a
        // broadcast is sent as a raw request and never waits.
        std::vector<uint8_t> req{0, uint8_t(p.bits ? 15 : 16)};
        PutBe16(req, p.start + c.offset);
        PutBe16(req, c.count);
        if (p.bits) {
            std::vector<uint8_t> packed((c.count + 7) / 8);
            for (uint32_t i = 0; i < c.count; ++i)
                if (buf[c.offset + i]) packed[i / 8] |= uint8_t(1u << (i % 8));
            req.push_back(uint8_t(packed.size()));
            req.insert(req.end(), packed.begin(), packed.end());
        } else {
            req.push_back(uint8_t(2 * c.count));
            for (uint32_t i = 0; i < c.count; ++i) {
                uint16_t w;
                std::memcpy(&w, buf + 2 * (c.offset + i), 2);
                PutBe16(req, w);
            }
        }
        if (modbus_send_raw_request(ctx_.get(), req.data(), int(req.size())) < 0) {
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
    ++unit.requests;
    statsDirty_ = true;
    if (!unit.MaySend(now)) {
        ++unit.heldOffAnswers;
        MaybeWriteStats(now, false);
        return PLCDRV_TIMEOUT;
    }
    modbus_set_slave(ctx_.get(), r.plcno);
    int32_t result = PLCDRV_OK;
    for (const Chunk& c : SplitPlan(*plan, write)) {
        int code = 0;
        const Outcome o = RunChunk(*plan, c, buf, write, code);
        if (o == Outcome::done) continue;
        switch (o) {
        case Outcome::timeout:
            unit.TimedOut(Clock::now());
            ClearLine();
            result = PLCDRV_TIMEOUT;
            break;
        case Outcome::exception:
            unit.Exception(code);
            result = ExceptionResult(code);
            break;
        case Outcome::badAnswer:
            ClearLine();
            result = PLCDRV_DEVFAIL;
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
    if (!write && !plan->bits && plan->wordsPerElement > 1 && (settings_.flags & kFlagSwapWords)) {
        std::vector<uint16_t> words(plan->count);
        std::memcpy(words.data(), buf, 2 * words.size());
        SwapElementWords(words.data(), words.size(), plan->wordsPerElement);
        std::memcpy(buf, words.data(), 2 * words.size());
    }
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
        << " broadcasts=" << broadcasts_;
    if (reconnect_.Waiting()) out << " backoff_ms=" << reconnect_.Delay().count();
    if (!lastLinkError_.empty()) out << " error=\"" << lastLinkError_ << "\"";
    out << "\n";
    for (std::size_t i = 0; i < units_.size(); ++i) {
        const UnitState& u = units_[i];
        if (u.requests == 0) continue;
        out << "unit " << i << " requests=" << u.requests << " timeouts=" << u.timeouts
            << " exceptions=" << u.exceptions << " last_exception=" << u.lastException
            << " held_off=" << (u.HeldOff() ? 1 : 0) << " held_off_answers=" << u.heldOffAnswers << "\n";
    }
    return out.str();
}

void Master::MaybeWriteStats(Clock::time_point now, bool force) {
    if (statsPath_.empty() || !statsDirty_) return;
    if (!force && now - statsWritten_ < kStatsEvery) return;
    WriteTextFile(statsPath_, Report());
    statsWritten_ = now;
    statsDirty_ = false;
}

}  // namespace zulmodbus
