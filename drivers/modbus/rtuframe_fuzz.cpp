// Fuzzes the RTU request framing: arbitrary bytes in arbitrary pieces and
// pauses never crash it, and every frame it hands out has a good CRC and
// fits the frame limit.
#include "rtuframe.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zulmodbus;
    using namespace std::chrono_literals;
    RtuFrameAssembler a(2ms);
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    // Each piece: a control byte (length in the low 5 bits, pause in the top
    // 3 bits as 0..7 ms), then the bytes.
    while (size > 0) {
        const uint8_t control = data[0];
        ++data, --size;
        const size_t len = std::min<size_t>(control & 0x1F, size);
        now += std::chrono::milliseconds(control >> 5);
        a.Push(std::span<const uint8_t>(data, len), now);
        data += len, size -= len;
        while (auto frame = a.Take(now)) {
            if (frame->size() < 4 || frame->size() > RtuFrameAssembler::kMaxFrame) std::abort();
            const uint16_t crc = Crc16(std::span(*frame).first(frame->size() - 2));
            if ((*frame)[frame->size() - 2] != (crc & 0xFF) || (*frame)[frame->size() - 1] != (crc >> 8)) std::abort();
        }
    }
    now += 10ms;
    while (a.Take(now)) {
    }
    return 0;
}
