// Readings of ComInfo that the PLC plug-ins share. Header only.
#pragma once

#include <zul/plcdrv.h>

#include <cstring>
#include <string>

namespace zuldrv {

// The IPv4 address of bytes 16..19 as text ("a.b.c.d", a from byte 16).
inline std::string DottedAddress(const ComInfo& ci) {
    uint8_t b[4];
    std::memcpy(b, &ci.baudRate, 4);  // the raw bytes 16..19, first octet first
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

// A little-endian 16-bit setting of the reserved bytes.
inline uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

}  // namespace zuldrv
