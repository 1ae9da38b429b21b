// Feeds arbitrary bytes, cut into reads at arbitrary points, through the FIFO
// receive buffer and checks every message it hands out.
#include "fifo.h"

#include <cstdlib>

namespace {

struct Checker : zul::FifoHandler {
    void OnRequest(const zul::FifoRequest& h, std::span<const uint8_t> data) override {
        if (h.marker != zul::kRequestMarker || h.length < zul::kFifoHeaderBytes ||
            data.size() != h.length - zul::kFifoHeaderBytes)
            std::abort();
        volatile uint8_t sink = 0;
        for (uint8_t b : data) sink = sink ^ b;   // every byte must be readable
    }
    void OnReload(std::span<const uint8_t, sizeof(ComInfo)> image) override {
        volatile uint8_t sink = image[0] ^ image[sizeof(ComInfo) - 1];
        (void)sink;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    zul::FifoReceiver rx(data[0] & 1 ? zul::FifoReceiver::Kind::gui : zul::FifoReceiver::Kind::lnk);
    Checker checker;
    // The second byte picks the read size, so the fuzzer also explores splits.
    const size_t chunk = size > 1 ? size_t(data[1]) * 7 + 1 : 1;
    for (size_t at = 2; at < size; at += chunk) {
        rx.Receive({data + at, std::min(chunk, size - at)}, checker);
        if (data[0] & 2) rx.GiveUpIncomplete(checker);   // as after a second without bytes
    }
    if (rx.Fill() > zul::kFifoBufferBytes) std::abort();
    return 0;
}
