/*
 * Builds and takes apart the bytes of S7 communication: TPKT and COTP framing outside, S7 jobs and
 * their replies inside. Requests are put together from a job header, item addresses and, for
 * writes, data items; DataFrame wraps the result for sending. Replies go the other way, through
 * PduOf and then a parser that checks lengths, reference, function and item count before it hands
 * out data. The size functions foretell the length of these messages and must change together with
 * the builders and parsers. There is no shared state, and multi-byte numbers are big-endian.
 */
#include "s7proto.h"

namespace zuls7 {

namespace {

constexpr uint8_t kProtocolId = 0x32;
constexpr uint8_t kJob = 0x01, kAckData = 0x03;
// The function code opens the parameters of a request and comes back in the reply, where the
// parsers compare it.
constexpr uint8_t kFnSetup = 0xF0, kFnRead = 0x04, kFnWrite = 0x05;
constexpr uint8_t kCotpCr = 0xE0, kCotpCc = 0xD0, kCotpDt = 0xF0;

// High byte first. Only the low 16 bits of v are written, so larger values are cut without notice.
void Put16(Bytes& b, uint32_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

// Does no bounds check: the caller must know that at + 1 lies inside b.
uint16_t Get16(std::span<const uint8_t> b, std::size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }

// Ten bytes, matching kJobHeader in the size functions. The two lengths must be known beforehand,
// as nothing fills them in later.
Bytes JobHeader(uint16_t pduRef, std::size_t paramLen, std::size_t dataLen) {
    Bytes b{kProtocolId, kJob, 0, 0};
    Put16(b, pduRef);
    Put16(b, uint32_t(paramLen));
    Put16(b, uint32_t(dataLen));
    return b;
}

// Appends twelve bytes per item, the amount kItemSpec stands for in the size functions. The block
// number is sent as 0 for areas other than data blocks.
void PutItemSpec(Bytes& b, const Item& it) {
    b.insert(b.end(), {0x12, 0x0A, 0x10, it.transport});
    Put16(b, it.count);
    Put16(b, it.area == Area::dataBlocks ? it.db : 0);
    b.push_back(uint8_t(it.area));
    // Bytes and bits are addressed in bits, counters and timers by number.
    const uint32_t address = it.transport == kTsByte ? it.start * 8 : it.start;
    // The address goes out in three bytes, so higher bits would be lost; PlanRequest refuses
    // ranges beyond that. Byte offset 4 becomes bit address 32 and is sent as 00 00 20.
    b.push_back(uint8_t(address >> 16));
    b.push_back(uint8_t(address >> 8));
    b.push_back(uint8_t(address));
}

// Data items are padded to an even length, all but the last.
std::size_t Padded(std::size_t n, bool last) { return (!last && n % 2) ? n + 1 : n; }

// The common part of an ack-data reply: header, reference, function, item count.
// On success `params` and `data` are the two parts after the header.
ReplyFault OpenReply(std::span<const uint8_t> pdu, uint16_t pduRef, uint8_t function, Reply& out,
                     std::span<const uint8_t>& params, std::span<const uint8_t>& data) {
    // The size check must come first, as the fields read below reach up to the end of the ack
    // header.
    if (pdu.size() < kAckHeader || pdu[0] != kProtocolId) return ReplyFault::malformed;
    if (pdu[1] != kAckData) return ReplyFault::wrongType;
    const std::size_t paramLen = Get16(pdu, 6), dataLen = Get16(pdu, 8);
    // The two lengths must account for the whole PDU exactly, which also keeps the subspans below
    // within bounds.
    if (kAckHeader + paramLen + dataLen != pdu.size()) return ReplyFault::malformed;
    if (Get16(pdu, 4) != pduRef) return ReplyFault::wrongRef;
    // Set before the parameters are judged: a reply that reports an error may come without the
    // usual parameters. It returns none in that case, so callers must test headerError themselves
    // before they use `params`.
    out.headerError = Get16(pdu, 10);
    params = pdu.subspan(kAckHeader, paramLen);
    data = pdu.subspan(kAckHeader + paramLen, dataLen);
    if (out.headerError != 0) return ReplyFault::none;
    // One byte of function code and one of item count; the parsers read params[1] relying on this.
    if (params.size() != 2) return ReplyFault::malformed;
    if (params[0] != function) return ReplyFault::wrongType;
    return ReplyFault::none;
}

}  // namespace

std::optional<Area> AreaOf(uint16_t regid) {
    switch (regid) {
    case 0x81: return Area::inputs;
    case 0x82: return Area::outputs;
    case 0x83: return Area::merkers;
    case 0x84: return Area::dataBlocks;
    case 0x1C: return Area::counters;
    case 0x1D: return Area::timers;
    default: return std::nullopt;
    }
}

// Counters and timers are counted in elements of two bytes, other items in bytes. A single bit
// takes one byte of data.
std::size_t Item::DataBytes() const {
    return transport == kTsCounter || transport == kTsTimer ? 2 * std::size_t(count) : count;
}

Bytes Tpkt(std::span<const uint8_t> payload) {
    Bytes b{3, 0};
    // The length field includes the TPKT header itself: a payload of 18 bytes is announced as 22.
    Put16(b, uint32_t(payload.size() + kTpktHeader));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

std::size_t TpktLength(std::span<const uint8_t> header) {
    if (header.size() < kTpktHeader || header[0] != 3 || header[1] != 0) return 0;
    const std::size_t n = Get16(header, 2);
    // Zero stands for a refused header. Demanding room for the COTP data header as well lets PduOf
    // read its three bytes without a further check.
    return n >= kTpktHeader + kCotpData ? n : 0;
}

Bytes ConnectRequest(uint16_t localTsap, uint16_t remoteTsap) {
    // The leading length byte does not count itself: the block has 18 bytes in the end, so it says
    // 17. It must be changed along with the parameters that follow.
    Bytes cotp{17, kCotpCr, 0, 0, 0, 1, 0,  // length, CR, destination ref 0, source ref 1, class 0
               0xC0, 1, 0x0A,                // TPDU size 1024
               0xC1, 2};
    Put16(cotp, localTsap);
    cotp.insert(cotp.end(), {0xC2, 2});
    Put16(cotp, remoteTsap);
    return Tpkt(cotp);
}

bool IsConnectConfirm(std::span<const uint8_t> frame) {
    // An empty frame has to be caught first, since TpktLength gives 0 for it and 0 would equal its
    // size.
    if (frame.empty() || TpktLength(frame) != frame.size() || frame.size() < kTpktHeader + 7) return false;
    const auto cotp = frame.subspan(kTpktHeader);
    // The COTP length byte must cover the fixed fields and stay inside the frame. Only the high
    // half of the type byte is compared; references and TSAPs in the confirm are not looked at.
    return cotp[0] >= 6 && std::size_t(cotp[0]) + 1 <= cotp.size() && (cotp[1] & 0xF0) == kCotpCc;
}

Bytes DataFrame(std::span<const uint8_t> pdu) {
    Bytes b{2, kCotpDt, 0x80};  // last data unit
    b.insert(b.end(), pdu.begin(), pdu.end());
    return Tpkt(b);
}

// The result points into `frame`, so it is valid only as long as that buffer is unchanged. An
// empty span means refused.
std::span<const uint8_t> PduOf(std::span<const uint8_t> frame) {
    if (frame.empty() || TpktLength(frame) != frame.size()) return {};
    const auto cotp = frame.subspan(kTpktHeader);
    // A data unit without the last-unit bit is refused, as fragments are not put together here.
    if (cotp[0] != 2 || cotp[1] != kCotpDt || !(cotp[2] & 0x80)) return {};
    return cotp.subspan(kCotpData);
}

Bytes SetupRequest(uint16_t pduRef, uint16_t pduWish) {
    // The 8 is the six bytes on the next line and the two of the PDU size.
    Bytes b = JobHeader(pduRef, 8, 0);
    b.insert(b.end(), {kFnSetup, 0, 0, 1, 0, 1});  // one job at a time each way
    Put16(b, pduWish);
    return b;
}

std::optional<uint16_t> ParseSetupReply(std::span<const uint8_t> pdu, uint16_t pduRef) {
    if (pdu.size() != kAckHeader + 8 || pdu[0] != kProtocolId || pdu[1] != kAckData) return std::nullopt;
    // The parameters must be 8 bytes with no data behind them, and the error field must be 0.
    // Together with the size check above this makes the read at kAckHeader + 6 valid.
    if (Get16(pdu, 4) != pduRef || Get16(pdu, 6) != 8 || Get16(pdu, 8) != 0 || Get16(pdu, 10) != 0) return std::nullopt;
    if (pdu[kAckHeader] != kFnSetup) return std::nullopt;
    const uint16_t size = Get16(pdu, kAckHeader + 6);
    // Too small a PDU carries no item worth the name.
    if (size < kMinUsablePdu) return std::nullopt;
    return size;
}

Bytes ReadRequest(uint16_t pduRef, std::span<const Item> items) {
    Bytes b = JobHeader(pduRef, 2 + kItemSpec * items.size(), 0);
    b.push_back(kFnRead);
    // The count is a single byte, so a list of more than 255 items would be miscounted; PackPlan
    // stops at kMaxItemsPerRequest.
    b.push_back(uint8_t(items.size()));
    for (const Item& it : items) PutItemSpec(b, it);
    return b;
}

// `data` runs parallel to `items` and needs an entry for each of them. Parameters and data are
// built first, because the job header in front of them states their lengths.
Bytes WriteRequest(uint16_t pduRef, std::span<const Item> items, std::span<const std::span<const uint8_t>> data) {
    Bytes params{kFnWrite, uint8_t(items.size())};
    for (const Item& it : items) PutItemSpec(params, it);
    Bytes body;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Item& it = items[i];
        const auto& d = data[i];
        uint8_t ts = kDataByteBits;
        // The unit of the length field depends on the type beside it: 4 plain bytes are announced
        // as 32 bits, while a single bit is announced as 1 and one counter as 2 bytes.
        std::size_t length = d.size() * 8;  // in bits
        if (it.transport == kTsBit) {
            ts = kDataBit;
            length = d.size();
        } else if (it.transport == kTsCounter || it.transport == kTsTimer) {
            ts = kDataOctet;
            length = d.size();
        }
        // The first byte is the place where a read reply carries its return code; in a request it
        // is 0.
        body.insert(body.end(), {0, ts});
        Put16(body, uint32_t(length));
        body.insert(body.end(), d.begin(), d.end());
        // The padding byte is not part of the announced length. The size functions count it by the
        // same Padded call.
        if (Padded(d.size(), i + 1 == items.size()) != d.size()) body.push_back(0);
    }
    Bytes b = JobHeader(pduRef, params.size(), body.size());
    b.insert(b.end(), params.begin(), params.end());
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

std::size_t ReadRequestSize(std::size_t items) { return kJobHeader + 2 + kItemSpec * items; }

// The last item goes unpadded, so adding an item can also lengthen the one before it. Items of 1
// and 1 byte take 2 + 1 bytes of data besides their headers.
std::size_t ReadReplySize(std::span<const Item> items) {
    std::size_t n = kAckHeader + 2;
    for (std::size_t i = 0; i < items.size(); ++i)
        n += kItemHeader + Padded(items[i].DataBytes(), i + 1 == items.size());
    return n;
}

std::size_t WriteRequestSize(std::span<const Item> items) {
    std::size_t n = kJobHeader + 2 + kItemSpec * items.size();
    for (std::size_t i = 0; i < items.size(); ++i)
        n += kItemHeader + Padded(items[i].DataBytes(), i + 1 == items.size());
    return n;
}

// A write reply has one return code per item and no item headers.
std::size_t WriteReplySize(std::size_t items) { return kAckHeader + 2 + items; }

// On success codes and data have one entry per item in request order, with empty data for a
// refused item. After a fault `out` may be partly filled and should not be used.
ReplyFault ParseReadReply(std::span<const uint8_t> pdu, uint16_t pduRef, std::span<const Item> items, Reply& out) {
    out = {};
    std::span<const uint8_t> params, data;
    if (const ReplyFault f = OpenReply(pdu, pduRef, kFnRead, out, params, data); f != ReplyFault::none) return f;
    // The CPU refused the request as a whole, so there are no items to read. The result is still
    // none, and codes and data stay empty.
    if (out.headerError != 0) return ReplyFault::none;
    if (params[1] != items.size()) return ReplyFault::wrongCount;
    std::size_t at = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const bool last = i + 1 == items.size();
        // The data ended before the items did. The check also makes the read of the code byte
        // valid.
        if (at >= data.size()) return ReplyFault::wrongCount;
        const uint8_t code = data[at];
        out.codes.push_back(code);
        if (code != kItemOk) {
            // A refused item carries no data; its header may be cut to the
            // code alone when it is the last.
            out.data.emplace_back();
            // For a last item cut to its code this moves past the end of the data, which the next
            // line permits; the loop ends there and nothing more is read.
            at += kItemHeader;
            if (at > data.size() && !last) return ReplyFault::malformed;
            continue;
        }
        if (at + kItemHeader > data.size()) return ReplyFault::malformed;
        const uint8_t ts = data[at + 1];
        std::size_t length = Get16(data, at + 2);
        // These two types give the length in bits, so 32 means 4 bytes, and a length that is no
        // whole number of bytes is refused. The other accepted types are taken as given.
        if (ts == kDataByteBits || ts == kDataInt) {
            if (length % 8) return ReplyFault::malformed;
            length /= 8;
        } else if (ts != kDataBit && ts != kDataReal && ts != kDataOctet) {
            return ReplyFault::malformed;
        }
        at += kItemHeader;
        if (at + length > data.size()) return ReplyFault::malformed;
        // Guarantees that an accepted item has exactly the size its place in the buffer was
        // planned for.
        if (length != items[i].DataBytes()) return ReplyFault::wrongSize;
        out.data.emplace_back(data.begin() + long(at), data.begin() + long(at + length));
        // Skips the padding byte between items: 3 bytes of data move on by 4, unless the item is
        // the last.
        at += Padded(length, last);
    }
    // Anything after the last item is a reply that is not ours.
    if (at < data.size()) return ReplyFault::wrongCount;
    return ReplyFault::none;
}

ReplyFault ParseWriteReply(std::span<const uint8_t> pdu, uint16_t pduRef, std::size_t items, Reply& out) {
    out = {};
    std::span<const uint8_t> params, data;
    if (const ReplyFault f = OpenReply(pdu, pduRef, kFnWrite, out, params, data); f != ReplyFault::none) return f;
    if (out.headerError != 0) return ReplyFault::none;
    // The announced count and the number of code bytes must both match, so codes[i] belongs to
    // item i.
    if (params[1] != items || data.size() != items) return ReplyFault::wrongCount;
    out.codes.assign(data.begin(), data.end());
    return ReplyFault::none;
}

const char* FaultText(ReplyFault f) {
    switch (f) {
    case ReplyFault::none: return "none";
    case ReplyFault::malformed: return "malformed reply";
    case ReplyFault::wrongType: return "reply of another kind";
    case ReplyFault::wrongRef: return "reply to another request";
    case ReplyFault::wrongCount: return "reply with another number of items";
    case ReplyFault::wrongSize: return "item with another size than asked for";
    }
    // Reached only by a value that is none of the enumerators above.
    return "?";
}

}  // namespace zuls7
