/*
 * Converts between binary and BCD, and steps a single decimal digit of a number without touching
 * the others.
 */
#include "bcd.h"

#include <algorithm>

namespace zul {

namespace {
constexpr int kNibblesPerWord = 8;

int NibbleCount(int length) { return std::clamp(2 * length, 0, kNibblesPerWord); }
}  // namespace

uint32_t BcdDecode(uint32_t word, int length) {
    uint32_t sum = 0;
    for (int k = 0; k < NibbleCount(length); ++k) sum += ((word >> (4 * k)) & 0xFu) * Power10[k];
    return sum;
}

uint32_t BcdEncode(uint32_t value, int length) {
    uint32_t rest = value;
    // Starts as value, so nibbles beyond the count keep its binary bits: 150 with length 0 stays
    // 150.
    uint32_t word = value;
    for (int k = 0; k < NibbleCount(length); ++k) {
        const uint32_t digit = rest % 10;
        rest /= 10;
        word = (word & ~(0xFu << (4 * k))) | (digit << (4 * k));
    }
    return word;
}

std::optional<uint32_t> DigitStep(uint32_t value, uint32_t p, uint32_t n, bool up) {
    if (p > kMaxDigitPosition || n > kMaxDigitWidth) return std::nullopt;
    const uint32_t weight = p > 1 ? Power10[p - 1] : 1u;
    const int digit = static_cast<int>((value / weight) % 10);
    // Signed, so that digit - 1 = -1 compares below it.
    const int topMax = static_cast<int>(maxPosVal[n]);
    int next = 0;
    if (p < maxPos[n]) {
        next = up ? (digit + 1) % 10 : (digit == 0 ? 9 : digit - 1);
    } else if (up) {
        next = digit + 1 > topMax ? 0 : digit + 1;
    } else {
        // A digit above the limit drops to 0: 900 at p = 3, n = 1 has 8 > 2 and becomes 0.
        next = digit - 1 > topMax ? 0 : (digit == 0 ? topMax : digit - 1);
    }
    // Unsigned arithmetic: the difference may be negative and wraps modulo 2^32.
    return value + static_cast<uint32_t>(next - digit) * weight;
}

}  // namespace zul
