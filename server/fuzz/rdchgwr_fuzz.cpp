// Feeds arbitrary change operand records, requests, write flags and register
// contents through the read-change-write, set and pulse operations. Every
// buffer is exactly as long as its contents, so a read or write past any of
// them trips the sanitizers.
#include "rdchgwr.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Input layout: 16-byte preamble, then the operand record.
//   0 widthCode, 1 width (0..15), 2-3 write flags, 4-5 byteOrder, 6-7 sysByteOder,
//   8 port (odd: 255), 9 BCD mark, 10 read result, 11 write result, 12-15 time in ms
constexpr size_t kPreamble = 16;

uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kPreamble) return 0;
    RegRequest req{};
    req.widthCode = data[0];
    req.width = data[1] & 0x0F;
    req.portNo = (data[8] & 1) ? 255 : 1;
    req.reqFlags = (data[9] & 1) ? ZUL_REQ_BCD : 0;
    const uint16_t flags = Le16(data + 2);
    const zul::ByteOrderCodes orders{Le16(data + 4), Le16(data + 6)};
    const int32_t readResult = (data[10] & 3) == 0 ? 3 : 1;
    const int32_t writeResult = data[11] & 0x1F;
    uint32_t nowMs = 0;
    std::memcpy(&nowMs, data + 12, sizeof nowMs);

    const std::vector<uint8_t> record(data + kPreamble, data + size);
    const size_t regLen = size_t(zul::GetRegBuffLen(req));
    std::vector<uint8_t> reg(regLen, 0xA5);

    zul::DeviceOps ops{
        [&](const RegRequest& r, uint8_t* buf) {
            if (size_t(zul::GetRegBuffLen(r)) != regLen) std::abort();
            if (readResult == 1) std::copy(reg.begin(), reg.end(), buf);
            return readResult;
        },
        [&](const RegRequest& r, uint8_t* buf) {
            if (size_t(zul::GetRegBuffLen(r)) != regLen) std::abort();
            std::vector<uint8_t> written(buf, buf + regLen);
            if (writeResult == 1) reg = written;
            return writeResult;
        }};

    uint32_t state = 0;
    for (int offer = 0; offer < 3; ++offer) {
        const int32_t r = zul::DoRdChgWr(req, flags, record, state, nowMs + uint32_t(offer) * 1000u, orders, ops);
        // A finished operation never reads as "pending".
        if (r != zul::kResInProgress && zul::IsPending(r)) std::abort();
    }

    // Chg directly on a value buffer of exactly its length.
    std::vector<uint8_t> value(std::min<size_t>(regLen, 12), 0x3C);
    (void)zul::Chg(value, record, int(value.size()), flags, req, orders);
    return 0;
}
