// Messages of the two client FIFOs ("guififo", "lnkfifo"): the request
// header every client writes, its command codes and the reload message.
// Clients build messages with EncodeFifoRequest; zul frames what it reads
// with its FifoReceiver.
#pragma once

#include <zul/records.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace zul {

inline constexpr uint8_t kRequestMarker = 0xFE;
inline constexpr uint8_t kReloadMarker = 0xFD;   // gui FIFO only
inline constexpr size_t kReloadBytes = 63;       // marker, 2 unused bytes, ComInfo image
inline constexpr size_t kReloadImageOffset = 3;

enum FifoCmd : uint8_t {
    kCmdLogOn = 1,
    kCmdLogOff = 2,
    kCmdRead = 3,
    kCmdReadChangeWrite = 6,
    kCmdWrite = 7,
};

#pragma pack(push, 1)
// Header of one client message; `length` counts header and data.
struct FifoRequest {
    uint8_t marker;
    uint16_t length;
    RegRequest request;
    uint8_t cmd;
    uint8_t cmdArg;
    uint16_t FILENO;
    uint32_t OFFSET;
};
#pragma pack(pop)
static_assert(sizeof(FifoRequest) == 35);
inline constexpr size_t kFifoHeaderBytes = sizeof(FifoRequest);

// Serialises a request message: header (marker and length filled in) + data.
// Returns the message's length, 0 when it does not fit `out` or 65,535 bytes.
size_t EncodeFifoRequest(FifoRequest header, std::span<const uint8_t> data, std::span<uint8_t> out);

}  // namespace zul
