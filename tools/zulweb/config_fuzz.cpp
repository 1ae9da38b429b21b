// zulweb's configuration file: any text gives a configuration or an error.
#include "webconfig.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string error;
    auto c = zulweb::ParseWebConfig(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz.toml", error);
    if (!c && error.empty()) __builtin_trap();
    return 0;
}
