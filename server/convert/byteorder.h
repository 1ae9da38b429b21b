// Byte order of multi-byte register values: the PLC's (or the panel's own)
// layout versus the host's. Every conversion is its own inverse, so one call
// converts from device to host layout and another call back.
#pragma once

#include <zul/records.h>

#include <cstdint>
#include <span>

namespace zul {

// Value types of a change operand record.
enum ValueType : uint8_t {
    kTypeNone = 0,
    kTypeSigned = 1,
    kTypeUnsigned = 2,
    kTypeFloat32 = 3,
    kTypeFloat64 = 4,
};

// Order code: three 2-bit fields.
//   bits 0-1, 2-byte elements: 1 or 3 swap the two bytes.
//   bits 4-5, 4-byte elements: 1 ABCD->BADC, 2 ABCD->CDAB, 3 ABCD->DCBA.
//   bits 8-9, value type 3, elements of n bytes: 1 swap the bytes of each
//             16-bit word, 2 reverse the order of the words, 3 reverse all bytes.
inline constexpr int kOrder2Shift = 0;
inline constexpr int kOrder4Shift = 4;
inline constexpr int kOrderFloatShift = 8;

// The order codes of the port: PLC registers use `byteOrder`, the panel's own
// registers (port 255) use `sysByteOder`.
struct ByteOrderCodes {
    uint16_t byteOrder = 0;
    uint16_t sysByteOder = 0;
};
inline constexpr uint16_t kPanelPort = 255;

inline uint16_t OrderCodeFor(const RegRequest& req, ByteOrderCodes codes) {
    return req.portNo == kPanelPort ? codes.sysByteOder : codes.byteOrder;
}

// Converts the elements that start inside the first `length` bytes of `buf`,
// in place. An element that would reach past the end of `buf` is left as it
// is. Nothing happens for value type 0 or a non-positive length or width.
void operByteOrder(std::span<uint8_t> buf, int length, int valueType, int elemWidth, const RegRequest& req,
                   ByteOrderCodes codes);

// One element conversion by a 2-bit field (0 to 3) of the given kind.
void Convert2(std::span<uint8_t> elem, unsigned field);
void Convert4(std::span<uint8_t> elem, unsigned field);
void ConvertWords(std::span<uint8_t> elem, unsigned field);

}  // namespace zul
