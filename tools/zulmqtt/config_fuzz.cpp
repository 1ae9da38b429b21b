// Any text: the configuration parser answers with a configuration or a reason,
// and what it accepts keeps its own limits.
#include "config.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string error;
    auto c = zulmqtt::ParseConfig({reinterpret_cast<const char*>(data), size}, "fuzz", error);
    if (!c) {
        if (error.empty()) std::abort();
        return 0;
    }
    if (c->tags.empty() || c->prefix.empty() || c->qos < 0 || c->qos > 1 || c->maxLogOns > zulmqtt::kMaxLogOns) std::abort();
    for (const auto& t : c->tags) {
        std::string why;
        if (!zulmqtt::ValidTagName(t.name, why) || t.scale == 0) std::abort();
    }
    return 0;
}
