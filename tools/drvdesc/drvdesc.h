// A PLC driver's description, read by the generic tools (zulproj, zulctl)
// so that they know no driver by name: its settings (name, type, default,
// range, help, and for some their bytes in ComInfo), its own result codes
// with their texts, and the name of its counters file in the port folder.
// Each driver installs one, <datadir>/zul/drivers/NAME.toml; the format is
// documented in <zul/plcdrv.h> ("Settings and description").
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zuldrv {

enum class SettingType { uint, sint, boolean, text, ipv4 };

struct SettingDesc {
    std::string name;
    SettingType type = SettingType::uint;
    int64_t min = 0, max = 0;     // uint and sint: the allowed range
    std::string defaultText;      // as a TOML value: 0, true, "text"
    std::string help;
    // Kept in ComInfo at `offset` (little-endian, `size` bytes) instead of
    // being handed over by name.
    bool inComInfo = false;
    std::size_t offset = 0, size = 0;
};

struct DriverDesc {
    std::string name;
    std::string counters;                 // counters file in the port folder; empty: none
    std::vector<SettingDesc> settings;
    std::map<int, std::string> results;   // 0x80..0xff

    const SettingDesc* Find(std::string_view setting) const;
};

// Parses a description; false with a message naming `source` and the line.
bool ParseDriverDesc(std::string_view text, const std::string& source, DriverDesc& out, std::string& error);

// Where descriptions are: $ZUL_DRIVER_DESCRIPTIONS, else the installed folder.
std::string DriverDescDir();
// Reads the description of driver `name` from DriverDescDir().
bool LoadDriverDesc(const std::string& name, DriverDesc& out, std::string& error);

// "a.b.c.d", each part 0..255, into `out`, first octet first.
bool ParseDotted(const std::string& text, uint8_t (&out)[4]);

// A setting's value as the project description gives it.
using SettingValue = std::variant<int64_t, bool, std::string>;

// Checks `value` against `s`: the text the driver is handed (by name) in
// `text`, and for settings in ComInfo the number to store in `number`.
bool CheckSetting(const SettingDesc& s, const SettingValue& value, std::string& text, uint64_t& number,
                  std::string& error);
// `text` as a TOML basic string, quoted ("a \"b\"").
std::string TomlString(const std::string& text);

// The setting's value in `comInfo` (60 bytes), as a TOML value.
std::string SettingFromComInfo(const SettingDesc& s, const uint8_t* comInfo);

}  // namespace zuldrv
