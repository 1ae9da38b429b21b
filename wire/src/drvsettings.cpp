/*
 * Converts a project's driver settings between text and a list. Parsing cuts the text into lines,
 * checks each with the same name and value tests that callers can use on their own, and stops at
 * the first bad one. Formatting checks nothing, so invalid settings can give text that does not
 * parse back.
 */
#include <zul/drvsettings.h>

#include <charconv>

namespace zul {

std::string DriverSettingsPath(const std::string& projectPath) { return projectPath + ".driver"; }

namespace {

bool IsNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// One "SEGMENT NAME=VALUE" line; an empty string when it is good.
std::string ParseLine(std::string_view line, DriverSetting& out) {
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return "expected \"SEGMENT NAME=VALUE\"";
    const std::string_view seg = line.substr(0, blank);
    unsigned segment = 0;
    const auto [end, ec] = std::from_chars(seg.data(), seg.data() + seg.size(), segment);
    // Comparing `end` refuses trailing characters, as in "12x". Without the upper bound, 70000
    // would be cut to 4464 by the 16-bit cast below.
    if (seg.empty() || ec != std::errc() || end != seg.data() + seg.size() || segment > 0xFFFF)
        return "the segment must be a number from 0 to 65535";
    const std::string_view rest = line.substr(blank + 1);
    // The first '=' splits, so "3 MODE=a=b" gives the value "a=b"; an extra blank before the name
    // stays in it and fails the name check.
    const std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return "expected \"SEGMENT NAME=VALUE\"";
    const std::string_view name = rest.substr(0, eq), value = rest.substr(eq + 1);
    if (!ValidDriverSettingName(name)) return "a setting's name is letters, digits and '_' (at most 64)";
    if (!ValidDriverSettingValue(value)) return "a setting's value is at most 1024 bytes without control characters";
    out = {uint16_t(segment), std::string(name), std::string(value)};
    return {};
}

}  // namespace

bool ValidDriverSettingName(std::string_view name) {
    if (name.empty() || name.size() > kDriverSettingNameMax || (name[0] >= '0' && name[0] <= '9')) return false;
    for (char c : name)
        if (!IsNameChar(c)) return false;
    return true;
}

bool ValidDriverSettingValue(std::string_view value) {
    if (value.size() > kDriverSettingValueMax) return false;
    // The cast keeps bytes from 0x80 up, such as UTF-8 text, from comparing as negative where char
    // is signed. Tab and carriage return are refused, an empty value passes.
    for (char c : value)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    return true;
}

bool ParseDriverSettings(std::string_view text, std::vector<DriverSetting>& out, std::string& error) {
    if (text.size() > kDriverSettingsFileMax) {
        error = "larger than a settings file can be";
        return false;
    }
    std::vector<DriverSetting> settings;
    std::size_t lineNo = 0;
    while (!text.empty()) {
        ++lineNo;
        const std::size_t nl = text.find('\n');
        // Without a final newline `nl` is npos, and substr takes all that is left.
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (line.empty() || line[0] == '#') continue;
        DriverSetting s;
        const std::string why = ParseLine(line, s);
        if (!why.empty()) {
            error = "line " + std::to_string(lineNo) + ": " + why;
            return false;
        }
        settings.push_back(std::move(s));
    }
    // Assigned only here, so a failed parse leaves the caller's list untouched. Duplicates are
    // kept, in file order.
    out = std::move(settings);
    return true;
}

std::string FormatDriverSettings(const std::vector<DriverSetting>& settings) {
    std::string text = "# named driver settings of the project, by segment (written by zulproj)\n";
    for (const DriverSetting& s : settings)
        text += std::to_string(s.segment) + " " + s.name + "=" + s.value + "\n";
    return text;
}

}  // namespace zul
