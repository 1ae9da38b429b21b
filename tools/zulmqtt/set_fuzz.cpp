// Any payload against tags of every format: parsing and encoding never crash,
// and an encoded set always fills its register exactly.
#include "values.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string error;
    auto values = zulmqtt::ParseSetPayload({reinterpret_cast<const char*>(data), size}, error);
    // A refusal has to say why: nullopt with an empty error aborts, which the fuzzer records as a
    // crash.
    if (!values) {
        if (error.empty()) std::abort();
        return 0;
    }
    static const struct { const char* reg; zulmqtt::TagFormat f; double scale; } kTags[] = {
        {"1:2:word:0", zulmqtt::TagFormat::signedInt, 1},   {"1:2:word:0:2", zulmqtt::TagFormat::unsignedInt, 0.1},
        {"1:2:word:0:2", zulmqtt::TagFormat::floating, 1},  {"1:2:qword:0", zulmqtt::TagFormat::hex, 1},
        {"1:1:bit:0:3", zulmqtt::TagFormat::bits, 1},       {"1:2:byte:0", zulmqtt::TagFormat::bits, 1},
        {"1:2:qword:0", zulmqtt::TagFormat::floating, 1e-3},
    };
    for (const auto& k : kTags) {
        zulmqtt::TagConfig t;
        // Dereferenced unchecked, so each register text in kTags must be one that ParseRegister
        // accepts.
        t.reg = *zulctl::ParseRegister(k.reg, error);
        t.format = k.f;
        t.scale = k.scale;
        auto bytes = zulmqtt::EncodeTag(t, *values, error);
        // A nullopt is a normal outcome here, since one payload cannot suit every tag: "5" holds
        // one value, while the three-bit tag takes three.
        if (bytes && bytes->size() != size_t(zul::GetRegBuffLen(t.reg))) std::abort();
        // The decoded result is dropped; the call only has to survive the bytes.
        if (bytes) zulmqtt::DecodeTag(t, *bytes);
    }
    return 0;
}
