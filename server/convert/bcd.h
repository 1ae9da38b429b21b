// BCD values (one decimal digit per 4-bit nibble, units in the lowest nibble)
// and the decimal digit steps used to edit a number digit by digit.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace zul {

// 10^k for k = 0..9; the positions 10..15 count as 1.
inline constexpr std::array<uint32_t, 16> Power10 = {
    1u, 10u, 100u, 1000u, 10000u, 100000u, 1000000u, 10000000u, 100000000u, 1000000000u,
    1u, 1u,  1u,   1u,    1u,     1u};

// By operand width n in bytes (0..4): decimal digits of the largest n-byte
// value, and the largest value of its top digit (255, 65535, 16777215, 4294967295).
inline constexpr std::array<uint32_t, 5> maxPos = {1, 3, 5, 8, 10};
inline constexpr std::array<uint32_t, 5> maxPosVal = {1, 2, 6, 1, 4};

inline constexpr uint32_t kMaxDigitPosition = 16;
inline constexpr uint32_t kMaxDigitWidth = 4;

// Binary value of the first 2 x `length` nibbles of `word`. Nibbles above 9
// count with their value; nibbles beyond the 32-bit word do not exist.
uint32_t BcdDecode(uint32_t word, int length);

// `value` with its first 2 x `length` nibbles (at most 8) replaced by its
// decimal digits; higher digits are dropped.
uint32_t BcdEncode(uint32_t value, int length);

// Next (up) or previous decimal digit at position p (1 = units) of the
// unsigned value, for operand width n. The top digit stays within
// maxPosVal[n]; no carry reaches the neighbouring digits. nullopt when p is
// above 16 or n above 4.
std::optional<uint32_t> DigitStep(uint32_t value, uint32_t p, uint32_t n, bool up);

}  // namespace zul
