/*
 * Turns a port's stored bytes and named settings into Settings, and a register request into S7
 * items grouped by PDU size. PlanRequest checks the request and fixes the unit of start and count
 * (bits, bytes or element numbers); PackPlan then cuts that plan into items and fills batches with
 * them. ReadBytes, ExtractBits and SwapWordBytes work from the same plan on the transferred data,
 * so they depend on the limits PlanRequest has enforced. Nothing is kept between calls.
 * ReadSettings has to come before ApplyNamedSetting, which may derive the remote TSAP from the
 * connection type, rack and slot already read.
 */
#include "s7core.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace zuls7 {

namespace {

using zuldrv::Le16;

// S7 addresses bits in 24 bits: byte offsets up to 2 MiB.
constexpr uint32_t kBitAddressEnd = 1u << 24;

// The most data one item may carry so that a request with that item alone,
// and its reply, fit the PDU. Even, so that items never need padding inside.
std::size_t MaxItemData(bool write, uint16_t pduSize) {
    // Data travels in the request of a write but in the reply of a read, so the overhead is taken
    // from that side. A write also carries the item's address there, which leaves it less room.
    const std::size_t overhead =
        write ? kJobHeader + 2 + kItemSpec + kItemHeader : kAckHeader + 2 + kItemHeader;
    // Clearing the lowest bit rounds down to even: an odd PDU size of 241 leaves 223 bytes for a
    // read and gives 222. The fallback of 2 keeps the result above zero, since PackPlan steps by
    // it in its loops.
    return pduSize > overhead + 2 ? (pduSize - overhead) & ~std::size_t{1} : 2;
}

// Both directions are checked because the CPU's reply is bound by the same PDU size as the
// request. Many small reads can fill the request long before the reply is full.
bool Fits(const std::vector<Item>& items, bool write, uint16_t pduSize) {
    if (items.size() > kMaxItemsPerRequest) return false;
    if (write) return WriteRequestSize(items) <= pduSize && WriteReplySize(items.size()) <= pduSize;
    return ReadRequestSize(items.size()) <= pduSize && ReadReplySize(items) <= pduSize;
}

}  // namespace

Settings ReadSettings(const ComInfo& ci) {
    Settings s;
    const uint8_t* r = ci.reserved2;
    s.portNo = ci.portNo;
    s.tcp = ci.linkType == 2;
    s.host = DottedAddress(ci);
    // A stored zero leaves the default from Settings in place, here and for the time-out.
    if (const uint16_t port = Le16(r)) s.tcpPort = port;
    if (const uint16_t t = Le16(r + 2)) s.timeout = milliseconds{t};
    s.rack = r[4];
    s.slot = r[5];
    // Rack 0 with slot 0 is what zeroed bytes look like, so that pair cannot be used to reach a
    // real slot 0; other racks keep their slot 0.
    if (s.rack == 0 && s.slot == 0) s.slot = 1;  // S7-1200/1500 and S7-200 SMART
    s.connectionType = r[6] <= 2 ? uint8_t(r[6] + 1) : 1;
    // Must follow the lines above, as it uses the final type, rack and slot. Rack 1, slot 3 and
    // type byte 2 give 0x0323.
    s.remoteTsap = RemoteTsap(s.connectionType, s.rack, s.slot);
    return s;
}

bool ApplyNamedSetting(Settings& s, std::string_view name, std::string_view value, std::string& error) {
    // Parses the whole value into `out` and checks the range, or fills `error`. The callers below
    // pass the local v and touch `s` only after success, which is what keeps `s` unchanged on a
    // bad value.
    const auto number = [&](uint32_t lo, uint32_t hi, uint32_t& out) {
        std::string_view digits = value;
        int base = 10;
        // A bare "0x" is too short for this branch; it is then read as decimal, stops at the x and
        // is refused by the end check.
        if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
            digits.remove_prefix(2);
            base = 16;
        }
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out, base);
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || out < lo || out > hi) {
            error = std::string(name) + " = \"" + std::string(value) + "\": a number from " + std::to_string(lo) +
                    " to " + std::to_string(hi) + " is needed";
            return false;
        }
        return true;
    };
    uint32_t v = 0;
    if (name == "localTsap") {
        if (!number(0, 0xFFFF, v)) return false;
        s.localTsap = uint16_t(v);
    } else if (name == "remoteTsap") {
        if (!number(0, 0xFFFF, v)) return false;
        // Zero asks for the derived value, so the connection type, rack and slot must already be
        // set in `s`.
        s.remoteTsap = v ? uint16_t(v) : RemoteTsap(s.connectionType, s.rack, s.slot);
    } else if (name == "pduSize") {
        if (!number(240, 960, v)) return false;
        s.pduWish = uint16_t(v);
    } else {
        error = "unknown setting " + std::string(name);
        return false;
    }
    return true;
}

std::optional<Plan> PlanRequest(const RegRequest& r, int32_t byteCount, bool write) {
    const std::optional<Area> area = AreaOf(r.regid);
    if (!area || r.width == 0 || byteCount < 0) return std::nullopt;
    if (write && *area == Area::inputs) return std::nullopt;
    Plan p;
    p.area = *area;
    p.db = *area == Area::dataBlocks ? r.areaNo : 0;
    p.counterOrTimer = *area == Area::counters || *area == Area::timers;
    // The low four bits of the width code are the element size in bytes: 0x12 and 0x22 give 2,
    // 0x14 gives 4, and 0x00 means bits.
    const uint32_t elementBytes = r.widthCode & 0x0F;
    p.bits = elementBytes == 0;
    p.elementBytes = uint8_t(elementBytes);
    if (p.counterOrTimer) {
        // Counters and timers are numbered in 16 bits, so the last element may be 65535 at most.
        // The sum is made in 64 bits so that a large address cannot wrap round and pass.
        if (elementBytes != 2 || r.addr + uint64_t(r.width) > 0x10000) return std::nullopt;
        p.start = r.addr;
        p.count = r.width;
    } else if (p.bits) {
        if (uint64_t(r.addr) + r.width > kBitAddressEnd) return std::nullopt;
        p.start = r.addr;
        p.count = r.width;
    } else {
        if (elementBytes != 1 && elementBytes != 2 && elementBytes != 4 && elementBytes != 8) return std::nullopt;
        p.start = r.addr;
        p.count = uint32_t(r.width) * elementBytes;
        // The limit is in bits, hence the factor 8. Two bytes from offset 2097151 end at 2097153,
        // and 8 times that is above 2^24, so the request is refused.
        if ((uint64_t(p.start) + p.count) * 8 > kBitAddressEnd) return std::nullopt;
    }
    // A bit takes one whole byte in zul's buffer, so for bits the count is also the byte count.
    // Counters and timers are counted in elements of two bytes.
    const uint64_t expected = p.counterOrTimer ? 2ull * p.count : p.count;
    if (uint64_t(byteCount) != expected) return std::nullopt;
    return p;
}

std::size_t ReadBytes(const Plan& p) {
    // Counts the bytes from the first bit to the last. Four bits from bit 30 end at bit 33: 33 / 8
    // - 30 / 8 + 1 = 2 bytes. The count must not be 0, which PlanRequest ensures.
    if (p.bits) return (p.start + p.count - 1) / 8 - p.start / 8 + 1;
    return p.counterOrTimer ? 2 * std::size_t(p.count) : p.count;
}

void SwapWordBytes(const Plan& p, uint8_t* data, std::size_t size) {
    if (p.elementBytes < 2) return;
    for (std::size_t i = 0; i + 1 < size; i += 2) std::swap(data[i], data[i + 1]);
}

void ExtractBits(const Plan& p, const uint8_t* bytes, uint8_t* out) {
    const uint32_t first = p.start / 8;
    for (uint32_t i = 0; i < p.count; ++i) {
        // `bytes` starts at the byte holding the first bit, not at byte 0 of the area, so that
        // byte's number is subtracted. Bit 0 is the lowest bit of its byte.
        const uint32_t bit = p.start + i;
        out[i] = uint8_t((bytes[bit / 8 - first] >> (bit % 8)) & 1);
    }
}

std::vector<Batch> PackPlan(const Plan& p, bool write, uint16_t pduSize) {
    // The items, in address order, each with its place in the data.
    std::vector<Item> items;
    std::vector<std::size_t> offsets;
    const auto add = [&](uint8_t transport, uint32_t start, uint32_t count, std::size_t offset) {
        items.push_back({p.area, p.db, transport, start, uint16_t(count)});
        offsets.push_back(offset);
    };
    const std::size_t most = MaxItemData(write, pduSize);
    if (p.bits && write) {
        // S7 writes bits one at a time: one item each.
        for (uint32_t i = 0; i < p.count; ++i) add(kTsBit, p.start + i, 1, i);
    } else if (p.counterOrTimer) {
        const uint8_t ts = p.area == Area::counters ? kTsCounter : kTsTimer;
        // Step counts elements, not bytes. With a PDU of 240 a read carries 222 bytes, so 300
        // counters become items of 111, 111 and 78, and the offset is twice the element index.
        const uint32_t step = uint32_t(std::max<std::size_t>(1, most / 2));
        for (uint32_t at = 0; at < p.count; at += step) add(ts, p.start + at, std::min(step, p.count - at), 2 * at);
    } else {
        // A bit read is turned into a byte read of the bytes around it; the offsets then refer to
        // the scratch buffer that ExtractBits reads afterwards.
        const uint32_t first = p.bits ? p.start / 8 : p.start;
        const uint32_t total = uint32_t(p.bits ? ReadBytes(p) : p.count);
        // An item's count is 16 bits wide, so the step is capped at the largest even value that
        // fits.
        const uint32_t step = uint32_t(std::min<std::size_t>(most, 0xFFFE));
        for (uint32_t at = 0; at < total; at += step) add(kTsByte, first + at, std::min(step, total - at), at);
    }

    std::vector<Batch> batches;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!batches.empty()) {
            Batch& b = batches.back();
            // The item is added on trial and the whole batch measured again, because the item that
            // was last until now may gain a padding byte. If it does not fit it is taken out and
            // opens a new batch.
            b.items.push_back(items[i]);
            if (Fits(b.items, write, pduSize)) {
                b.offsets.push_back(offsets[i]);
                continue;
            }
            b.items.pop_back();
        }
        batches.push_back({{items[i]}, {offsets[i]}});
    }
    return batches;
}

// Codes from 0x80 up would pass 0xFF after the addition, and 0 names no error, so both get the
// general device failure.
int32_t ItemResult(uint8_t code) { return code > 0 && code < 0x80 ? 0x80 + code : PLCDRV_DEVFAIL; }

const char* ItemCodeText(uint8_t code) {
    switch (code) {
    case 0x01: return "hardware fault";
    case 0x03: return "access denied";
    case 0x05: return "address out of range";
    case 0x06: return "data type not supported";
    case 0x07: return "data type inconsistent";
    case 0x0A: return "object does not exist";
    default: return "refused";
    }
}

}  // namespace zuls7
