// Fuzzes the checks of S7 replies: any bytes as the reply to a fixed read of
// three items and to a write of two; nothing may crash or read past the end.
#include "s7proto.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using namespace zuls7;
    static const Item items[] = {{Area::dataBlocks, 1, kTsByte, 0, 3}, {Area::merkers, 0, kTsBit, 0, 1},
                                 {Area::counters, 0, kTsCounter, 0, 2}};
    const std::span<const uint8_t> frame(data, size);
    const std::span<const uint8_t> pdu = TpktLength(frame) == size ? PduOf(frame) : frame;
    Reply r;
    if (ParseReadReply(pdu, 1, items, r) == ReplyFault::none && r.headerError == 0) {
        for (std::size_t i = 0; i < r.codes.size(); ++i)
            if (r.codes[i] == kItemOk && r.data[i].size() != items[i].DataBytes()) __builtin_trap();
    }
    ParseWriteReply(pdu, 1, 2, r);
    ParseSetupReply(pdu, 1);
    IsConnectConfirm(frame);
    return 0;
}
