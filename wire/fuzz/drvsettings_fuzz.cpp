// Any bytes as a named driver settings file: parsing never reads outside the
// input, and what it accepts is written back to a file that reads the same.
#include <zul/drvsettings.h>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<zul::DriverSetting> settings;
    std::string error;
    if (!zul::ParseDriverSettings(text, settings, error)) {
        if (error.empty()) std::abort();
        return 0;
    }
    std::vector<zul::DriverSetting> again;
    if (!zul::ParseDriverSettings(zul::FormatDriverSettings(settings), again, error) || again != settings)
        std::abort();
    return 0;
}
