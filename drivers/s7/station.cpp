/*
 * Serves register reads and writes as S7 exchanges over one connection that is opened when a
 * request needs it. Transfer plans the request, asks the hold-off and EnsureLink for permission,
 * packs the plan into batches for the negotiated PDU size and runs them one by one through
 * RunBatch, stopping at the first failure. Counters, the last error and the dirty flag are shared
 * by these steps and turned into text by Report. Nothing here takes a lock, so calls on one
 * Station must not overlap.
 */
#include "station.h"

#include <sstream>

namespace zuls7 {

namespace {

// Least time between two publishes that are not forced.
constexpr milliseconds kPublishEvery{500};

}  // namespace

Station::Station(const Settings& s, std::function<void(const std::string&)> publish,
                 std::function<void(bool up, const std::string&)> log)
    : settings_(s), publish_(std::move(publish)), log_(std::move(log)) {
    if (!settings_.tcp) lastError_ = "S7 needs an Ethernet port (linkType 2)";
    // dirty_ starts out true, so this publishes a first report before any request arrives.
    MaybePublish(Clock::now(), true);
}

// Returns false at once while the back-off is running, so requests in an outage do not each wait
// for a connect time-out. connects_ counts attempts, including those that fail.
bool Station::EnsureLink(Clock::time_point now) {
    if (link_.IsOpen()) return true;
    if (!settings_.tcp || !reconnect_.Ready(now)) return false;
    ++connects_;
    dirty_ = true;
    if (link_.Open(settings_, now + settings_.timeout) != Link::Status::ok) {
        ++linkFailures_;
        lastError_ = link_.Error();
        // Once per outage: the back-off retries are not news.
        if (log_ && !loggedDown_) log_(false, settings_.host + ":" + std::to_string(settings_.tcpPort) + ": " + lastError_);
        loggedDown_ = true;
        // Takes the time anew: Open may have used up the whole time-out, and a back-off counted
        // from `now` could be over already.
        reconnect_.Failed(Clock::now());
        MaybePublish(Clock::now(), true);
        return false;
    }
    reconnect_.Succeeded();
    lastError_.clear();
    // A return is logged only if a failed connect came before it. The first connect, and a
    // reopening that succeeds at once after RunBatch or Transfer closed the link, stay silent.
    if (log_ && loggedDown_)
        log_(true, settings_.host + ":" + std::to_string(settings_.tcpPort) + ", PDU " + std::to_string(link_.PduSize()));
    loggedDown_ = false;
    MaybePublish(Clock::now(), true);
    return true;
}

// Runs one request and its reply. `data` is the start of the whole transfer's buffer, and
// b.offsets gives each item's place in it. `itemCode` is set just for Outcome::itemError, from the
// first item that failed. A read copies nothing into `data` unless every item of the batch is
// good.
Station::Outcome Station::RunBatch(const Batch& b, bool write, uint8_t* data, uint8_t& itemCode) {
    const uint16_t ref = link_.NextRef();
    Bytes request;
    if (write) {
        std::vector<std::span<const uint8_t>> parts;
        for (std::size_t i = 0; i < b.items.size(); ++i) parts.emplace_back(data + b.offsets[i], b.items[i].DataBytes());
        request = WriteRequest(ref, b.items, parts);
    } else {
        request = ReadRequest(ref, b.items);
    }
    ++station_.exchanges;
    Bytes reply;
    // One deadline for the whole exchange: a peer that drips its reply byte
    // by byte does not stretch it.
    switch (link_.Exchange(request, reply, Clock::now() + settings_.timeout)) {
    case Link::Status::ok: break;
    case Link::Status::timeout: return Outcome::timeout;
    // Reported as a time-out too, so Transfer closes the link and counts it against the station.
    case Link::Status::failed: lastError_ = link_.Error(); ++linkFailures_; return Outcome::timeout;
    }
    Reply r;
    const ReplyFault f = write ? ParseWriteReply(reply, ref, b.items.size(), r) : ParseReadReply(reply, ref, b.items, r);
    if (f != ReplyFault::none) {
        // A reply that is not the answer to this request: the link can no
        // longer be trusted to pair requests and replies.
        lastError_ = FaultText(f);
        link_.Close();
        return Outcome::badReply;
    }
    if (r.headerError != 0) {
        std::ostringstream why;
        // Splits the combined value again: 0x8500 becomes class 0x85, code 0x0.
        why << "request refused: error class 0x" << std::hex << (r.headerError >> 8) << " code 0x" << (r.headerError & 0xFF);
        lastError_ = why.str();
        return Outcome::refused;
    }
    for (std::size_t i = 0; i < r.codes.size(); ++i) {
        if (r.codes[i] != kItemOk) {
            itemCode = r.codes[i];
            return Outcome::itemError;
        }
    }
    // ParseReadReply has checked each good item's size against the request, so the copies stay
    // within their slots.
    if (!write)
        for (std::size_t i = 0; i < b.items.size(); ++i)
            std::copy(r.data[i].begin(), r.data[i].end(), data + b.offsets[i]);
    return Outcome::done;
}

// The batches are not one atomic step. When a later one fails, earlier writes have already reached
// the CPU, and earlier reads of non-bit values are already in `buf`.
int32_t Station::Transfer(const RegRequest& r, uint8_t* buf, int32_t byteCount, bool write) {
    const auto now = Clock::now();
    const std::optional<Plan> plan = PlanRequest(r, byteCount, write);
    if (!plan || !buf) return PLCDRV_DEVFAIL;
    ++station_.requests;
    dirty_ = true;
    if (!station_.MaySend(now)) {
        ++station_.heldOffAnswers;
        MaybePublish(now, false);
        return PLCDRV_TIMEOUT;
    }
    if (!EnsureLink(now)) {
        MaybePublish(now, false);
        return PLCDRV_TIMEOUT;
    }

    // Bits are read as the bytes that hold them, then picked out; values
    // are written from a copy in S7's order, never from zul's buffer.
    Bytes scratch;
    uint8_t* data = buf;
    if (plan->bits && !write) {
        scratch.assign(ReadBytes(*plan), 0);
        data = scratch.data();
    } else if (write && plan->elementBytes >= 2) {
        scratch.assign(buf, buf + byteCount);
        SwapWordBytes(*plan, scratch.data(), scratch.size());
        data = scratch.data();
    }
    // The size is known only after EnsureLink, and a new connection may negotiate another one, so
    // batches are packed anew for each transfer.
    for (const Batch& b : PackPlan(*plan, write, link_.PduSize())) {
        uint8_t code = 0;
        const Outcome o = RunBatch(b, write, data, code);
        if (o == Outcome::done) continue;
        int32_t result = PLCDRV_DEVFAIL;
        switch (o) {
        case Outcome::timeout:
            station_.TimedOut(Clock::now());
            link_.Close();  // a late reply must never answer the next request
            result = PLCDRV_TIMEOUT;
            break;
        case Outcome::itemError:
            ++station_.itemErrors;
            station_.lastItemCode = code;
            // A refused item still proves that the CPU answers, so it must not count towards the
            // hold-off.
            station_.Answered();
            result = ItemResult(code);
            break;
        case Outcome::refused:
            station_.Answered();
            break;
        default:
            // RunBatch has already closed the link for a bad reply.
            ++station_.badReplies;
            break;
        }
        MaybePublish(Clock::now(), true);
        return result;
    }
    if (plan->bits && !write) ExtractBits(*plan, scratch.data(), buf);
    if (!write) SwapWordBytes(*plan, buf, std::size_t(byteCount));
    const bool wasHeld = station_.HeldOff();
    station_.Answered();
    station_.bytes += uint64_t(byteCount);
    MaybePublish(Clock::now(), wasHeld);
    return PLCDRV_OK;
}

std::string Station::Report() const {
    // "closed": no link just now (none needed yet, or closed after a failure);
    // "down": connecting failed, the next try waits for the back-off.
    const char* state = link_.IsOpen() ? "up" : reconnect_.Waiting() ? "down" : "closed";
    std::ostringstream out;
    out << "link " << state << " connects=" << connects_ << " failures=" << linkFailures_
        << " pdu=" << link_.PduSize();
    if (reconnect_.Waiting()) out << " backoff_ms=" << reconnect_.Delay().count();
    if (!lastError_.empty()) out << " error=\"" << lastError_ << "\"";
    out << "\n";
    const StationState& s = station_;
    out << "station requests=" << s.requests << " exchanges=" << s.exchanges << " bytes=" << s.bytes
        << " timeouts=" << s.timeouts
        << " item_errors=" << s.itemErrors << " last_item_code=" << s.lastItemCode << " bad_replies=" << s.badReplies
        << " held_off=" << (s.HeldOff() ? 1 : 0) << " held_off_answers=" << s.heldOffAnswers << "\n";
    return out.str();
}

// `force` skips the interval but not the dirty_ check. A call that comes too early leaves dirty_
// set, and there is no timer: after a publish at 0 ms, one at 300 ms is skipped and the changes
// wait for the next call, say at 600 ms.
void Station::MaybePublish(Clock::time_point now, bool force) {
    if (!publish_ || !dirty_) return;
    if (!force && now - published_ < kPublishEvery) return;
    publish_(Report());
    published_ = now;
    dirty_ = false;
}

}  // namespace zuls7
