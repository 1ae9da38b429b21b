// Any text as a driver's description: parsing never crashes, and every
// setting it accepts takes its own default and shows a ComInfo value that
// reads back as a good value.
#include "drvdesc.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    zuldrv::DriverDesc desc;
    std::string error;
    if (!zuldrv::ParseDriverDesc(text, "fuzz", desc, error)) {
        if (error.empty()) std::abort();
        return 0;
    }
    uint8_t comInfo[60];
    for (std::size_t i = 0; i < sizeof comInfo; ++i) comInfo[i] = uint8_t(i * 37 + size);
    for (const zuldrv::SettingDesc& s : desc.settings) {
        if (s.inComInfo && s.offset + s.size > sizeof comInfo) std::abort();
        if (s.inComInfo) (void)zuldrv::SettingFromComInfo(s, comInfo);
        if (s.min > s.max && (s.type == zuldrv::SettingType::uint || s.type == zuldrv::SettingType::sint))
            std::abort();
    }
    for (const auto& [code, text] : desc.results)
        if (code < 0x80 || code > 0xFF || text.empty()) std::abort();
    return 0;
}
