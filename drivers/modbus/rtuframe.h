// Frames Modbus RTU requests from the bytes a slave reads off the line.
//
// libmodbus's own receive on a slave waits for a whole frame and, when the
// request is for another unit, goes on to wait for that unit's reply, then
// takes the next request for us as part of it. So a slave reads the line
// without blocking and cuts frames here: a frame ends after a silent interval
// (3.5 characters, or the configured gap), or at once when the bytes so far
// form a complete request of a known function with a good CRC.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zulmodbus {

// CRC-16/MODBUS of `data` (sent low byte first).
uint16_t Crc16(std::span<const uint8_t> data);

// Length of a complete request whose first bytes are `head` (unit, function,
// ...), or 0 when not yet known (too few bytes, or a function whose length
// cannot be told from the header).
std::size_t RequestLength(std::span<const uint8_t> head);

class RtuFrameAssembler {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kMaxFrame = 256;
    static constexpr std::size_t kMaxPending = 4;

    explicit RtuFrameAssembler(std::chrono::microseconds gap) : gap_(gap) {}

    // Bytes read at `now`.
    void Push(std::span<const uint8_t> bytes, Clock::time_point now);
    // A frame with a good CRC that is complete at `now`, unit id first and
    // CRC last; nullopt when none. Bad frames (CRC, too short, overlong) are
    // dropped and counted.
    std::optional<std::vector<uint8_t>> Take(Clock::time_point now);
    // When the frame in progress ends by silence; nullopt without one.
    std::optional<Clock::time_point> Deadline() const;

    uint64_t dropped() const { return dropped_; }

private:
    std::optional<std::vector<uint8_t>> Finish();
    static bool Good(const std::vector<uint8_t>& frame);

    std::chrono::microseconds gap_;
    std::array<uint8_t, kMaxFrame> buf_{};
    std::size_t len_ = 0;
    bool overflow_ = false;
    Clock::time_point last_{};
    std::vector<std::vector<uint8_t>> pending_;  // frames ended by silence, not yet taken
    uint64_t dropped_ = 0;
};

// The silent interval that ends an RTU frame at a baud rate: 3.5 characters
// of 11 bits, at least 1750 us (the fixed value above 19200 baud).
std::chrono::microseconds FrameGap(uint32_t baudRate);

}  // namespace zulmodbus
