// TOML helpers shared by the readers of descriptions: the drivers' own
// (their defaults) and zulproj's (its [port.driver] tables).
#pragma once

#include "drvdesc.h"

#include <toml++/toml.h>

namespace zuldrv {

// Parses `text` as TOML into `root`; false with "SOURCE:LINE: why".
inline bool ParseToml(std::string_view text, const std::string& source, toml::table& root, std::string& error) {
    try {
        root = toml::parse(text, source);
    } catch (const toml::parse_error& e) {
        error = source + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description());
        return false;
    }
    return true;
}

inline SettingValue ValueOf(const toml::node& node) {
    if (auto i = node.value_exact<int64_t>()) return *i;
    if (auto b = node.value_exact<bool>()) return *b;
    if (auto t = node.value_exact<std::string>()) return *t;
    return std::string("\x01");   // no value of any setting: CheckSetting refuses it
}

}  // namespace zuldrv
