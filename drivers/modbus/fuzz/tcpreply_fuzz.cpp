// The TCP reply path as the master reads it: bytes off the link, split into
// frames and judged against a request. The first input byte picks the
// request; every step must consume what it reports and stay inside the input.
#include "masterframe.h"

#include <cstdlib>

using namespace zulmodbus;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint16_t words[] = {1, 2, 3};
    const uint8_t bits[] = {1, 0, 1};
    std::vector<uint8_t> request;
    switch (data[0] % 6) {
    case 0: request = ReadPdu(Area::holdingRegisters, 20, uint16_t(data[0] / 6 + 1)); break;
    case 1: request = ReadPdu(Area::coils, 0, uint16_t(data[0] / 6 + 1)); break;
    case 2: request = WriteRegistersPdu(5, words, false); break;
    case 3: request = WriteRegistersPdu(5, words, true); break;
    case 4: request = WriteBitsPdu(5, bits, false); break;
    default: request = WriteBitsPdu(5, bits, true); break;
    }
    const std::span<const uint8_t> in(data + 1, size - 1);
    std::size_t at = 0;
    while (at < in.size()) {
        const ReplyScan s = ScanTcpReply(in.subspan(at), 0x0102, 1, request);
        if (s.kind == ReplyScan::more || s.kind == ReplyScan::lost) break;
        if (s.used == 0 || s.used > in.size() - at) std::abort();
        if (s.kind == ReplyScan::answer || s.kind == ReplyScan::exception) {
            const auto pdu = in.subspan(at + s.pdu, s.used - s.pdu);
            const PduMatch m = MatchPdu(request, pdu);
            if (m != (s.kind == ReplyScan::answer ? PduMatch::answer : PduMatch::exception)) std::abort();
            if (s.kind == ReplyScan::answer && request[0] <= 4) {
                uint16_t values[256];
                uint8_t flags[2048];
                if (request[0] >= 3) CopyRegisters(pdu, values, 125);
                else CopyBits(pdu, flags, 2000);
            }
            break;
        }
        at += s.used;
    }
    return 0;
}
