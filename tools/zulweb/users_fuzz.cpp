// The users file: any text gives users or an error.
#include "auth.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string error;
    auto u = zulweb::ParseUsers(std::string_view(reinterpret_cast<const char*>(data), size), "users", error);
    if (!u && error.empty()) __builtin_trap();
    if (u && !zulweb::ParseUsers(zulweb::FormatUsers(*u), "users", error)) __builtin_trap();
    return 0;
}
