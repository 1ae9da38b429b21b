/*
 * Builds one FIFO request, header first and data behind it, in the caller's buffer.
 */
#include <zul/fifomsg.h>

#include <cstring>

namespace zul {

size_t EncodeFifoRequest(FifoRequest header, std::span<const uint8_t> data, std::span<uint8_t> out) {
    const size_t total = kFifoHeaderBytes + data.size();
    // The header's length field has 16 bits; 0 means nothing was written to `out`.
    if (total > 0xFFFF || total > out.size()) return 0;
    header.marker = kRequestMarker;
    header.length = static_cast<uint16_t>(total);
    std::memcpy(out.data(), &header, kFifoHeaderBytes);
    if (!data.empty()) std::memcpy(out.data() + kFifoHeaderBytes, data.data(), data.size());
    return total;
}

}  // namespace zul
