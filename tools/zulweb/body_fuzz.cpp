// The body of a write: any bytes give numbers or an error, and the numbers
// encode into a tag or give an error.
#include "body.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string error;
    auto v = zulweb::ParseWriteBody(std::string_view(reinterpret_cast<const char*>(data), size), error);
    if (!v) {
        if (error.empty()) __builtin_trap();
        return 0;
    }
    zulmqtt::TagConfig t;
    t.reg = *zulctl::ParseRegister("1:2:word:0:2", error);
    t.scale = 0.1;
    zulmqtt::EncodeTag(t, *v, error);
    return 0;
}
