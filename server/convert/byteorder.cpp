/*
 * Reorders the bytes of register values in place. operByteOrder turns the value type and element
 * width into one 2-bit field of the order code, then hands each element that fits the buffer to
 * one of three converters. The converters know nothing of ports or codes; they see one element and
 * one field value.
 */
#include "byteorder.h"

#include <algorithm>
#include <utility>

namespace zul {

// Bit 0 alone decides, so field 2 leaves the pair as it is.
void Convert2(std::span<uint8_t> elem, unsigned field) {
    if (elem.size() == 2 && (field & 1)) std::swap(elem[0], elem[1]);
}

void Convert4(std::span<uint8_t> elem, unsigned field) {
    if (elem.size() != 4) return;
    switch (field & 3) {
        case 1:  // ABCD -> BADC
            std::swap(elem[0], elem[1]);
            std::swap(elem[2], elem[3]);
            break;
        case 2:  // ABCD -> CDAB
            std::swap(elem[0], elem[2]);
            std::swap(elem[1], elem[3]);
            break;
        case 3:  // ABCD -> DCBA
            std::reverse(elem.begin(), elem.end());
            break;
        default:
            break;
    }
}

void ConvertWords(std::span<uint8_t> elem, unsigned field) {
    // Whole 16-bit words only: the odd last byte of an odd width stays put.
    const size_t words = elem.size() / 2;
    switch (field & 3) {
        case 1:
            for (size_t w = 0; w < words; ++w) std::swap(elem[2 * w], elem[2 * w + 1]);
            break;
        case 2:
            // hi is one past the last word not yet swapped. With 3 words, words 0 and 2 trade
            // places and the loop stops at lo = 1, hi = 2, leaving the middle word alone.
            for (size_t lo = 0, hi = words; lo + 1 < hi; ++lo, --hi) {
                std::swap(elem[2 * lo], elem[2 * (hi - 1)]);
                std::swap(elem[2 * lo + 1], elem[2 * (hi - 1) + 1]);
            }
            break;
        case 3:
            std::reverse(elem.begin(), elem.end());
            break;
        default:
            break;
    }
}

void operByteOrder(std::span<uint8_t> buf, int length, int valueType, int elemWidth, const RegRequest& req,
                   ByteOrderCodes codes) {
    if (valueType == kTypeNone || elemWidth <= 0 || length <= 0) return;
    const uint16_t code = OrderCodeFor(req, codes);
    const size_t len = static_cast<size_t>(length);
    const size_t width = static_cast<size_t>(elemWidth);

    // Tested before the width, so this type uses bits 8-9 even for 2- and 4-byte elements.
    if (valueType == kTypeFloat32) {
        const unsigned field = (code >> kOrderFloatShift) & 3u;
        if (field == 0) return;
        for (size_t start = 0; start < len && start + width <= buf.size(); start += width)
            ConvertWords(buf.subspan(start, width), field);
        return;
    }

    unsigned field = 0;
    void (*convert)(std::span<uint8_t>, unsigned) = nullptr;
    if (width == 4) {
        field = (code >> kOrder4Shift) & 3u;
        convert = Convert4;
    } else if (width == 2) {
        field = (code >> kOrder2Shift) & 3u;
        convert = Convert2;
    } else {
        return;  // other widths (8-byte values among them) keep their layout
    }
    if (field == 0) return;
    // Rounds up to count an element that only starts inside the length: 3 bytes of width 2 give (3
    // + 1) / 2 = 2.
    const size_t count = (len + width - 1) / width;
    for (size_t i = 0; i < count && (i + 1) * width <= buf.size(); ++i) convert(buf.subspan(i * width, width), field);
}

}  // namespace zul
