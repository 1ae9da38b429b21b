// Fuzzes the S7 spellings of registers: any text, no crash, and what is taken
// stays within S7's address range.
#include "s7address.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const auto a = zuls7::ParseS7Address(std::string_view(reinterpret_cast<const char*>(data), size));
    if (a && a->widthCode != 0x00 && a->widthCode != 0x22 && a->addr >= (1u << 21)) __builtin_trap();
    return 0;
}
