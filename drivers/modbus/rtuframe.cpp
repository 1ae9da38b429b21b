#include "rtuframe.h"

#include <algorithm>

namespace zulmodbus {

uint16_t Crc16(std::span<const uint8_t> data) {
    uint16_t crc = 0xFFFF;
    for (uint8_t b : data) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
    }
    return crc;
}

std::size_t RequestLength(std::span<const uint8_t> head) {
    if (head.size() < 2) return 0;
    switch (head[1]) {
    case 1: case 2: case 3: case 4: case 5: case 6:
        return 8;  // unit, function, address, count or value, CRC
    case 15: case 16:
        // unit, function, address, count, byte count, data, CRC
        return head.size() < 7 ? 0 : 9 + std::size_t(head[6]);
    default:
        return 0;
    }
}

std::chrono::microseconds FrameGap(uint32_t baudRate) {
    if (baudRate == 0 || baudRate > 19200) return std::chrono::microseconds{1750};
    return std::chrono::microseconds{(38500000ull + baudRate - 1) / baudRate};  // 3.5 x 11 bits
}

void RtuFrameAssembler::Push(std::span<const uint8_t> bytes, Clock::time_point now) {
    if (bytes.empty()) return;
    // Silence since the last byte ends the frame before these bytes.
    if (len_ > 0 && now - last_ >= gap_ && !overflow_) {
        // Kept for Take(): the old frame is judged on its own.
        if (pending_.size() < kMaxPending)
            pending_.emplace_back(buf_.begin(), buf_.begin() + std::ptrdiff_t(len_));
        else
            ++dropped_;
        len_ = 0;
    } else if (len_ > 0 && now - last_ >= gap_) {
        ++dropped_;
        len_ = 0;
        overflow_ = false;
    }
    for (uint8_t b : bytes) {
        if (len_ < buf_.size())
            buf_[len_++] = b;
        else
            overflow_ = true;
    }
    last_ = now;
}

std::optional<std::vector<uint8_t>> RtuFrameAssembler::Finish() {
    std::vector<uint8_t> frame(buf_.begin(), buf_.begin() + std::ptrdiff_t(len_));
    const bool overflow = overflow_;
    len_ = 0;
    overflow_ = false;
    if (overflow || !Good(frame)) {
        ++dropped_;
        return std::nullopt;
    }
    return frame;
}

bool RtuFrameAssembler::Good(const std::vector<uint8_t>& frame) {
    if (frame.size() < 4) return false;
    const uint16_t crc = Crc16(std::span(frame).first(frame.size() - 2));
    return frame[frame.size() - 2] == (crc & 0xFF) && frame[frame.size() - 1] == (crc >> 8);
}

std::optional<std::vector<uint8_t>> RtuFrameAssembler::Take(Clock::time_point now) {
    while (!pending_.empty()) {
        std::vector<uint8_t> frame = std::move(pending_.front());
        pending_.erase(pending_.begin());
        if (Good(frame)) return frame;
        ++dropped_;
    }
    if (len_ == 0) return std::nullopt;
    // A complete request of a known length need not wait for the silence;
    // when the line was read late, the next request may already follow it
    // in the same read, and is kept for the next call.
    const std::size_t want = RequestLength(std::span(buf_).first(len_));
    if (!overflow_ && want != 0 && want <= len_) {
        std::vector<uint8_t> frame(buf_.begin(), buf_.begin() + std::ptrdiff_t(want));
        if (Good(frame)) {
            std::copy(buf_.begin() + std::ptrdiff_t(want), buf_.begin() + std::ptrdiff_t(len_), buf_.begin());
            len_ -= want;
            return frame;
        }
    }
    if (now - last_ >= gap_) return Finish();
    return std::nullopt;
}

std::optional<RtuFrameAssembler::Clock::time_point> RtuFrameAssembler::Deadline() const {
    if (!pending_.empty()) return last_;
    if (len_ == 0) return std::nullopt;
    return last_ + gap_;
}

}  // namespace zulmodbus
