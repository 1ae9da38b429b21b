// S7 spellings of a register as the PLC's documentation writes them, for
// zulctl's register names and zulproj's `s7` key: DB10.DBW4, DB1.DBX2.3,
// MB0, MW10, MD4, M3.1, IB0 / EB0, I0.3 / E0.3, QW2 / AW2, Q1.0 / A1.0, C5 /
// Z5, T2. Kept apart from the plug-in: the tools link only this.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zuls7 {

// The fields of zul's register request an S7 spelling gives.
struct S7Address {
    uint16_t regid = 0;     // S7 area code
    uint16_t areaNo = 0;    // DB number
    uint32_t addr = 0;      // byte offset; bits: byte * 8 + bit; C/T: number
    uint8_t widthCode = 0;  // 0x00 bit, 0x11 byte, 0x12 word, 0x14 double word, 0x22 C/T
};

// nullopt for anything that is not an S7 spelling (case matters, no blanks).
std::optional<S7Address> ParseS7Address(std::string_view text);

}  // namespace zuls7
