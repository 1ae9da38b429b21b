/*
 * Turns an S7 spelling into the area code, DB number, address and width of a register request.
 * ParseS7Address settles the area from the front of the text and leaves byte and bit addresses to
 * SizedOrBit. The helpers cut what they recognise off the front of the view, so the order of calls
 * is the grammar, and text left over at the end makes the spelling invalid.
 */
#include "s7address.h"

#include <charconv>

namespace zuls7 {

namespace {

// A decimal number at the front of `text`, taken off it; at most `max`.
bool TakeNumber(std::string_view& text, uint32_t max, uint32_t& out) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // Overflow of 32 bits arrives as an error in ec. On failure the text is left uncut, though out
    // may already be changed.
    if (ec != std::errc() || out > max) return false;
    text.remove_prefix(std::size_t(end - text.data()));
    return true;
}

bool TakePrefix(std::string_view& text, std::string_view prefix) {
    if (text.substr(0, prefix.size()) != prefix) return false;
    text.remove_prefix(prefix.size());
    return true;
}

// Byte offsets: S7 addresses bits in 24 bits.
constexpr uint32_t kMaxByte = (1u << 21) - 1;

// The rest of a byte-addressed spelling after the area letter(s): "B4",
// "W4", "D4" or "4.3" (a bit).
std::optional<S7Address> SizedOrBit(std::string_view rest, char bitLetter, S7Address a) {
    uint8_t width = 0;
    if (!rest.empty() && (rest[0] == 'B' || rest[0] == 'W' || rest[0] == 'D' || rest[0] == bitLetter)) {
        width = rest[0] == 'B' ? 0x11 : rest[0] == 'W' ? 0x12 : rest[0] == 'D' ? 0x14 : 0x00;
        rest.remove_prefix(1);
        // Without a bit letter, a NUL character in the text would match '\0' above; it is refused
        // here.
        if (width == 0 && bitLetter == '\0') return std::nullopt;
    }
    uint32_t byte = 0, bit = 0;
    if (!TakeNumber(rest, kMaxByte, byte)) return std::nullopt;
    if (width == 0) {
        if (!TakePrefix(rest, ".") || !TakeNumber(rest, 7, bit)) return std::nullopt;
        // DB1.DBX2.3 gives 2 * 8 + 3 = 19. The largest byte and bit give 2^24 - 1, so this cannot
        // overflow.
        a.addr = byte * 8 + bit;
    } else {
        a.addr = byte;
    }
    if (!rest.empty()) return std::nullopt;
    a.widthCode = width;
    return a;
}

}  // namespace

std::optional<S7Address> ParseS7Address(std::string_view text) {
    S7Address a;
    if (TakePrefix(text, "DB")) {
        uint32_t db = 0;
        if (!TakeNumber(text, 0xFFFF, db) || !TakePrefix(text, ".DB")) return std::nullopt;
        a.regid = 0x84;
        a.areaNo = uint16_t(db);
        // For DB10.DBW4 the text left is W4, giving address 4 and width 0x12.
        return SizedOrBit(text, 'X', a);
    }
    if (text.empty()) return std::nullopt;
    const char area = text[0];
    text.remove_prefix(1);
    switch (area) {
    case 'M': a.regid = 0x83; break;
    case 'I': case 'E': a.regid = 0x81; break;
    case 'Q': case 'A': a.regid = 0x82; break;
    case 'C': case 'Z': case 'T': {
        uint32_t n = 0;
        if (!TakeNumber(text, 0xFFFF, n) || !text.empty()) return std::nullopt;
        a.regid = area == 'T' ? 0x1D : 0x1C;
        a.addr = n;
        a.widthCode = 0x22;
        return a;
    }
    default: return std::nullopt;
    }
    return SizedOrBit(text, '\0', a);
}

}  // namespace zuls7
