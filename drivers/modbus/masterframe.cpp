/*
 * Builds Modbus request PDUs, wraps them in TCP or RTU frames and judges received bytes against
 * the request that went out. The request PDU serves twice: it is sent inside a frame, and later
 * the scanners take the expected reply length from it and MatchPdu compares the reply with it.
 * Nothing is kept between calls, so the caller owns the receive buffer, drops `used` bytes after a
 * stray and scans again from the new front. The copy functions look at neither function code nor
 * byte count and so belong after a scan that reported an answer.
 */
#include "masterframe.h"

#include "rtuframe.h"

#include <algorithm>

namespace zulmodbus {

namespace {

uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

void PutBe16(std::vector<uint8_t>& v, uint32_t x) {
    v.push_back(uint8_t(x >> 8));
    v.push_back(uint8_t(x));
}

// All requests share these five bytes, which is why ReplyPduLength finds the count at offset 3 and
// MatchPdu can compare an echo from the front. `second` is a count, or the value itself for FC5
// and FC6.
std::vector<uint8_t> Head(uint8_t function, uint16_t addr, uint32_t second) {
    std::vector<uint8_t> pdu{function};
    PutBe16(pdu, addr);
    PutBe16(pdu, second);
    return pdu;
}

}  // namespace

std::vector<uint8_t> ReadPdu(Area area, uint16_t addr, uint16_t count) {
    // The Area values are not function codes: holdingRegisters is 4 but is read with FC3,
    // inputRegisters is 3 but is read with FC4.
    const uint8_t fc = area == Area::coils ? 1 : area == Area::discreteInputs ? 2 : area == Area::holdingRegisters ? 3 : 4;
    return Head(fc, addr, count);
}

std::vector<uint8_t> WriteRegistersPdu(uint16_t addr, std::span<const uint16_t> words, bool single) {
    if (single) return Head(6, addr, words.empty() ? 0 : words[0]);
    std::vector<uint8_t> pdu = Head(16, addr, uint32_t(words.size()));
    // The byte count is a single byte and would wrap from 128 registers on; SplitPlan's limit of
    // 123 gives at most 246.
    pdu.push_back(uint8_t(2 * words.size()));
    for (uint16_t w : words) PutBe16(pdu, w);
    return pdu;
}

std::vector<uint8_t> WriteBitsPdu(uint16_t addr, std::span<const uint8_t> bits, bool single) {
    if (single) return Head(5, addr, !bits.empty() && bits[0] ? 0xFF00 : 0);
    std::vector<uint8_t> pdu = Head(15, addr, uint32_t(bits.size()));
    // Starts zeroed, so the unused high bits of the last byte go out as 0. Bits 1, 0, 1 pack into
    // one byte of value 5; nine bits take two bytes.
    std::vector<uint8_t> packed((bits.size() + 7) / 8);
    for (std::size_t i = 0; i < bits.size(); ++i)
        if (bits[i]) packed[i / 8] |= uint8_t(1u << (i % 8));
    pdu.push_back(uint8_t(packed.size()));
    pdu.insert(pdu.end(), packed.begin(), packed.end());
    return pdu;
}

std::vector<uint8_t> TcpFrame(uint16_t transaction, uint8_t unit, std::span<const uint8_t> pdu) {
    std::vector<uint8_t> adu;
    PutBe16(adu, transaction);
    PutBe16(adu, 0);
    // The length field counts the unit byte as well as the PDU: a five-byte read request gives 6.
    PutBe16(adu, uint32_t(pdu.size() + 1));
    adu.push_back(unit);
    adu.insert(adu.end(), pdu.begin(), pdu.end());
    return adu;
}

std::vector<uint8_t> RtuFrame(uint8_t unit, std::span<const uint8_t> pdu) {
    std::vector<uint8_t> adu{unit};
    adu.insert(adu.end(), pdu.begin(), pdu.end());
    // Taken before the CRC bytes are appended, since it covers only unit and PDU.
    const uint16_t crc = Crc16(adu);
    adu.push_back(uint8_t(crc));  // low byte first
    adu.push_back(uint8_t(crc >> 8));
    return adu;
}

std::size_t ReplyPduLength(std::span<const uint8_t> request) {
    if (request.size() < 5) return 0;
    // For FC5 and FC6 this is the written value, not a count; their case below does not use it.
    // Nine coils give 2 + 2 = 4 bytes, two registers 2 + 4 = 6.
    const uint32_t count = Be16(&request[3]);
    switch (request[0]) {
    case 1: case 2: return 2 + (count + 7) / 8;
    case 3: case 4: return 2 + 2 * count;
    case 5: case 6: case 15: case 16: return 5;
    default: return 0;
    }
}

PduMatch MatchPdu(std::span<const uint8_t> request, std::span<const uint8_t> reply) {
    if (request.empty() || reply.empty()) return PduMatch::wrong;
    const uint8_t fc = request[0];
    if (reply[0] == (fc | 0x80)) return reply.size() == 2 ? PduMatch::exception : PduMatch::wrong;
    const std::size_t length = ReplyPduLength(request);
    if (reply[0] != fc || length == 0 || reply.size() != length) return PduMatch::wrong;
    switch (fc) {
    case 1: case 2: case 3: case 4:
        // The size already fits, but the byte count inside must agree too: for two registers, 3,
        // 6, 0, 20, 0, 21 has the right six bytes yet claims 6 instead of 4.
        return reply[1] == length - 2 ? PduMatch::answer : PduMatch::wrong;
    default:  // a write: FC5/FC6 echo the whole request, FC15/FC16 its address and count
        // The comparison ends with the five reply bytes, so the data behind the head of an FC15 or
        // FC16 request plays no part.
        return std::equal(reply.begin(), reply.end(), request.begin()) ? PduMatch::answer : PduMatch::wrong;
    }
}

ReplyScan ScanTcpReply(std::span<const uint8_t> in, uint16_t transaction, uint8_t unit,
                       std::span<const uint8_t> request) {
    // Protocol id and length are judged as soon as they are in: a frame that
    // claims 65535 bytes is never waited for.
    if (in.size() >= 4 && (in[2] != 0 || in[3] != 0)) return {ReplyScan::lost};
    if (in.size() < 6) return {};
    const std::size_t length = Be16(&in[4]);
    // Below 2 there is no room for unit id and function code, and the function code is read from
    // in[7] further down.
    if (length < 2 || length > kMaxMbapLength) return {ReplyScan::lost};
    if (in.size() < 8) return {};
    const bool ours = Be16(&in[0]) == transaction && in[6] == unit && !request.empty();
    if (ours) {
        // Our own reply must be as long as its function says, or the next
        // frame cannot be found.
        const uint8_t fc = in[7];
        // The leading 1 is the unit byte; 3 is unit, function and exception code. A read of two
        // registers must announce 7, so a claim of 17 is lost at once instead of being waited for.
        // Another function gives 0 and is later skipped as a stray by its own length.
        const std::size_t own = fc == request[0] ? 1 + ReplyPduLength(request) : fc == (request[0] | 0x80) ? 3 : 0;
        if (own != 0 && length != own) return {ReplyScan::lost};
    }
    // The length counts from byte 6, so 7 makes a frame of 13 bytes.
    const std::size_t total = 6 + length;
    if (in.size() < total) return {};
    if (!ours) return {ReplyScan::stray, total};
    switch (MatchPdu(request, in.subspan(kMbapLength, length - 1))) {
    case PduMatch::answer: return {ReplyScan::answer, total, kMbapLength};
    case PduMatch::exception: return {ReplyScan::exception, total, kMbapLength};
    default: return {ReplyScan::stray, total};
    }
}

ReplyScan ScanRtuReply(std::span<const uint8_t> in, uint8_t unit, std::span<const uint8_t> request) {
    if (in.empty()) return {};
    if (in[0] != unit || request.empty()) return {ReplyScan::stray, 1};
    if (in.size() < 2) return {};
    const uint8_t fc = in[1];
    // The expected length comes from the request, as nothing in the frame delimits it. A stray
    // byte pair that happens to look like unit and function therefore yields `more` until enough
    // bytes are in for the CRC to decide.
    const std::size_t pduLength = fc == request[0] ? ReplyPduLength(request) : fc == (request[0] | 0x80) ? 2 : 0;
    if (pduLength == 0) return {ReplyScan::stray, 1};
    const std::size_t total = 1 + pduLength + 2;
    if (in.size() < total) return {};
    const uint16_t crc = Crc16(in.first(total - 2));
    if (in[total - 2] != uint8_t(crc) || in[total - 1] != uint8_t(crc >> 8)) return {ReplyScan::stray, 1};
    switch (MatchPdu(request, in.subspan(1, pduLength))) {
    case PduMatch::answer: return {ReplyScan::answer, total, 1};
    case PduMatch::exception: return {ReplyScan::exception, total, 1};
    default: return {ReplyScan::stray, 1};
    }
}

void CopyRegisters(std::span<const uint8_t> reply, uint16_t* words, std::size_t count) {
    // Needs both bytes of a register, at 2 + 2i and 3 + 2i; with a short reply the remaining words
    // keep their old contents.
    for (std::size_t i = 0; i < count && 3 + 2 * i < reply.size(); ++i) words[i] = Be16(&reply[2 + 2 * i]);
}

void CopyBits(std::span<const uint8_t> reply, uint8_t* bits, std::size_t count) {
    for (std::size_t i = 0; i < count && 2 + i / 8 < reply.size(); ++i) bits[i] = (reply[2 + i / 8] >> (i % 8)) & 1;
}

}  // namespace zulmodbus
