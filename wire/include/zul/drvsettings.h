// The named driver settings of a project: a small text file beside the
// project file (PROJECT + ".driver"), written by zulproj from the
// description's [port.driver] tables and read by zul, which hands a port's
// settings to its driver (<zul/plcdrv.h>, PlcDrvHost). A project without the
// file has no named settings. One setting per line, for the port of
// communication segment SEGMENT:
//
//   # comment
//   SEGMENT NAME=VALUE
//
// SEGMENT decimal 0..65535, NAME letters, digits and '_' (at most 64, not
// starting with a digit), VALUE any text of at most 1024 bytes without
// control characters, up to the end of the line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zul {

struct DriverSetting {
    uint16_t segment = 0;
    std::string name;
    std::string value;
    bool operator==(const DriverSetting&) const = default;
};

inline constexpr std::size_t kDriverSettingNameMax = 64;
inline constexpr std::size_t kDriverSettingValueMax = 1024;
// Larger files are no settings file.
inline constexpr std::size_t kDriverSettingsFileMax = 1 << 20;

// "vavov.bin" -> "vavov.bin.driver".
std::string DriverSettingsPath(const std::string& projectPath);

bool ValidDriverSettingName(std::string_view name);
bool ValidDriverSettingValue(std::string_view value);

// Parses the whole file; false with a message naming the line on error.
bool ParseDriverSettings(std::string_view text, std::vector<DriverSetting>& out, std::string& error);
// The file's text for `settings` (which must be valid).
std::string FormatDriverSettings(const std::vector<DriverSetting>& settings);

}  // namespace zul
