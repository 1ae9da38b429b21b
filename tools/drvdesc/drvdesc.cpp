/*
 * Reads a driver's TOML description into a DriverDesc, and checks and formats the values of the
 * settings it declares. LoadDriverDesc finds and reads the file, ParseDriverDesc walks its
 * top-level keys, and a SettingReader handles each setting; unknown keys are refused at both
 * levels. The first problem ends the reading, with its reason left in the error string.
 * CheckSetting turns a value into text and a number, and SettingFromComInfo goes the other way,
 * from ComInfo bytes to text; both put the lowest byte first.
 */
#include "drvdesc.h"
#include "drvdesc_toml.h"

#include <zul/plcdrv.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#ifndef ZUL_DRIVER_DESC_DIR
// Used when the build sets no folder of its own; the environment variable read in DriverDescDir
// goes before either.
#define ZUL_DRIVER_DESC_DIR "/usr/share/zul/drivers"
#endif

namespace zuldrv {

// The pointer leads into settings, so it must not outlive the DriverDesc or a change to that list.
// An unknown name gives null.
const SettingDesc* DriverDesc::Find(std::string_view setting) const {
    for (const SettingDesc& s : settings)
        if (s.name == setting) return &s;
    return nullptr;
}

namespace {

constexpr std::size_t kMaxDescBytes = 1 << 20;

// A half-open range: end is the first byte past the area.
struct Area {
    std::size_t first, end;
};
// The ComInfo bytes zul leaves to the driver.
constexpr Area kDriverAreas[] = {
    {offsetof(ComInfo, reserved0), offsetof(ComInfo, reserved0) + sizeof(ComInfo::reserved0)},
    {offsetof(ComInfo, reserved1), offsetof(ComInfo, reserved1) + sizeof(ComInfo::reserved1)},
    {offsetof(ComInfo, reserved2), offsetof(ComInfo, reserved2) + sizeof(ComInfo::reserved2)},
    {offsetof(ComInfo, reserved3), offsetof(ComInfo, reserved3) + sizeof(ComInfo::reserved3)},
};

// The range must lie whole within one area; one that runs from an area into its neighbour is
// refused. ReadBytes passes values taken from non-negative int64_t, so their sum cannot wrap a
// 64-bit size_t.
bool InDriverArea(std::size_t offset, std::size_t size) {
    for (const Area& a : kDriverAreas)
        if (offset >= a.first && offset + size <= a.end) return true;
    return false;
}

std::string At(const std::string& source, const toml::node& node) {
    return source + ":" + std::to_string(node.source().begin.line) + ": ";
}

// A driver's or a counters file's name: it becomes part of a file name.
bool FileNamePart(std::string_view name) {
    // A letter first, and no '.' or '/' after it, keeps the name to one file inside the folder:
    // "../x" is refused. The cast is needed because isalpha is undefined for negative char values.
    if (name.empty() || name.size() > 32 || !std::isalpha(static_cast<unsigned char>(name[0]))) return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
    return true;
}

// Unlike FileNamePart this allows a leading '_' but no '-' anywhere.
bool PlainName(std::string_view name, std::size_t most) {
    if (name.empty() || name.size() > most || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    return true;
}

// Serves both directions: Read looks up the type by its text, and TypeName finds the text for
// messages. A new type needs a row here and its own cases in CheckSetting and SettingFromComInfo.
const std::pair<const char*, SettingType> kTypes[] = {{"uint", SettingType::uint},
                                                      {"int", SettingType::sint},
                                                      {"bool", SettingType::boolean},
                                                      {"string", SettingType::text},
                                                      {"ipv4", SettingType::ipv4}};

// The widest range a setting of `size` bytes in ComInfo can hold.
std::pair<int64_t, int64_t> ByteRange(SettingType t, std::size_t size) {
    // Eight bytes are handled apart because a shift by 64 would be undefined. An unsigned setting
    // then stops at the int64_t maximum, the type in which its limits are held.
    if (size >= 8)
        return {t == SettingType::sint ? std::numeric_limits<int64_t>::min() : 0, std::numeric_limits<int64_t>::max()};
    // For one byte the span is 256, which gives -128..127 for int and 0..255 for uint.
    const int64_t span = int64_t(1) << (8 * size);
    if (t == SettingType::sint) return {-span / 2, span / 2 - 1};
    return {0, span - 1};
}

// Reads one setting table. It keeps references only, so the table, the source name and the error
// string must outlive it; ReadSettings uses it as a temporary for one entry.
class SettingReader {
public:
    SettingReader(const toml::table& t, const std::string& source, std::string& error)
        : t_(t), source_(source), error_(error) {}

    bool Read(SettingDesc& s) {
        // Keys are checked first, so a misspelt "defualt" is reported instead of being silently
        // ignored.
        for (const auto& [key, node] : t_) {
            const std::string_view k = key.str();
            if (k != "name" && k != "type" && k != "default" && k != "min" && k != "max" && k != "bytes" &&
                k != "help")
                return Fail(node, "unknown key \"" + std::string(k) + "\" of a setting");
        }
        const auto name = t_["name"].value<std::string>();
        if (!name || !PlainName(*name, 64) || *name == "name")
            return Fail(t_, "a setting needs a name of letters, digits and '_' (not \"name\")");
        s.name = *name;
        const auto type = t_["type"].value<std::string>();
        bool known = false;
        for (const auto& [text, t] : kTypes)
            if (type && *type == text) {
                s.type = t;
                known = true;
            }
        if (!known) return Fail(t_, s.name + ": type must be \"uint\", \"int\", \"bool\", \"string\" or \"ipv4\"");
        s.help = t_["help"].value_or(std::string());
        // The order matters: ReadRange needs the size that ReadBytes finds, and ReadDefault checks
        // against the limits that ReadRange sets. The first failure stops the chain and leaves its
        // message.
        return ReadBytes(s) && ReadRange(s) && ReadDefault(s);
    }

private:
    bool Fail(const toml::node& node, const std::string& why) {
        error_ = At(source_, node) + why;
        return false;
    }

    bool ReadBytes(SettingDesc& s) {
        const toml::node* node = t_.get("bytes");
        // Without "bytes" the setting has no place in ComInfo, and ReadRange starts from the full
        // range of its type.
        if (!node) return true;
        const toml::array* a = node->as_array();
        // value_exact takes only real integers, so 4.0 is refused, not converted. An array of
        // another length leaves both values empty.
        const auto offset = a && a->size() == 2 ? (*a)[0].value_exact<int64_t>() : std::nullopt;
        const auto size = a && a->size() == 2 ? (*a)[1].value_exact<int64_t>() : std::nullopt;
        // The signs are tested before the casts, since a negative offset would become a huge
        // size_t.
        const bool fits = offset && size && *offset >= 0 && *size >= 1 &&
                          InDriverArea(std::size_t(*offset), std::size_t(*size));
        if (!fits) return Fail(*node, s.name + ": bytes = [OFFSET, SIZE] inside one reserved area of ComInfo");
        // A text has no fixed width and so no place in ComInfo; an address needs one byte for each
        // of its four octets.
        const bool sizeOk = s.type == SettingType::ipv4   ? *size == 4
                            : s.type == SettingType::text ? false
                            : s.type == SettingType::boolean ? *size == 1
                                                             : (*size == 1 || *size == 2 || *size == 4 || *size == 8);
        if (!sizeOk) return Fail(*node, s.name + ": a " + TypeName(s.type) + " setting cannot be " +
                                            std::to_string(*size) + " bytes of ComInfo");
        s.inComInfo = true;
        s.offset = std::size_t(*offset);
        s.size = std::size_t(*size);
        return true;
    }

    bool ReadRange(SettingDesc& s) {
        const bool numeric = s.type == SettingType::uint || s.type == SettingType::sint;
        if (!numeric) {
            if (t_.contains("min") || t_.contains("max")) return Fail(t_, s.name + ": only numbers have a range");
            return true;
        }
        // The widest limits the setting can hold; min and max may narrow them but not widen them.
        auto [lo, hi] = s.inComInfo ? ByteRange(s.type, s.size)
                                    : std::pair{s.type == SettingType::uint ? int64_t(0)
                                                                            : std::numeric_limits<int64_t>::min(),
                                                std::numeric_limits<int64_t>::max()};
        const auto min = t_["min"].value_exact<int64_t>(), max = t_["max"].value_exact<int64_t>();
        // value_exact is empty both for a missing key and for a wrong type; contains tells the two
        // apart, so min = "5" is an error and no min is not.
        if ((t_.contains("min") && !min) || (t_.contains("max") && !max))
            return Fail(t_, s.name + ": min and max are whole numbers");
        s.min = min.value_or(lo);
        s.max = max.value_or(hi);
        // A one-byte uint with max = 300 fails here, as hi is 255. A min above the implied max is
        // caught too.
        if (s.min > s.max || s.min < lo || s.max > hi)
            return Fail(t_, s.name + ": the range " + std::to_string(s.min) + ".." + std::to_string(s.max) +
                                " does not fit the setting");
        return true;
    }

    bool ReadDefault(SettingDesc& s) {
        const toml::node* node = t_.get("default");
        if (!node) return true;
        std::string text, why;
        uint64_t number = 0;
        if (!CheckSetting(s, ValueOf(*node), text, number, why)) return Fail(*node, "default of " + why);
        // Kept in the form a TOML file would hold: texts and addresses in quotes, numbers and
        // booleans bare.
        s.defaultText = s.type == SettingType::text || s.type == SettingType::ipv4 ? TomlString(text) : text;
        return true;
    }

    static std::string TypeName(SettingType t) {
        for (const auto& [text, type] : kTypes)
            if (type == t) return text;
        return "?";
    }

    const toml::table& t_;
    const std::string& source_;
    std::string& error_;
};

bool ReadResults(const toml::node& node, const std::string& source, DriverDesc& d, std::string& error) {
    const toml::array* list = node.as_array();
    if (!list || !list->is_array_of_tables()) {
        error = At(source, node) + "results must be written as [[result]] tables";
        return false;
    }
    for (const toml::node& entry : *list) {
        const toml::table& t = *entry.as_table();
        const auto code = t["code"].value_exact<int64_t>();
        const auto text = t["text"].value<std::string>();
        // With both keys present, a size of exactly 2 also rules out any unknown key.
        if (!code || *code < PLCDRV_DRIVER_FIRST || *code > PLCDRV_DRIVER_LAST || !text || text->empty() ||
            t.size() != 2) {
            error = At(source, entry) + "a result is code = 0x80..0xff and text = \"...\"";
            return false;
        }
        // emplace keeps the first entry and returns false for a code already there, so a repeat is
        // an error and not an overwrite.
        if (!d.results.emplace(int(*code), *text).second) {
            error = At(source, entry) + "result " + std::to_string(*code) + " given twice";
            return false;
        }
    }
    return true;
}

bool ReadSettings(const toml::node& node, const std::string& source, DriverDesc& d, std::string& error) {
    const toml::array* list = node.as_array();
    if (!list || !list->is_array_of_tables()) {
        error = At(source, node) + "settings must be written as [[setting]] tables";
        return false;
    }
    for (const toml::node& entry : *list) {
        SettingDesc s;
        if (!SettingReader(*entry.as_table(), source, error).Read(s)) return false;
        for (const SettingDesc& other : d.settings) {
            // Two half-open ranges overlap when each starts before the other ends. Bytes 4..7 and
            // a setting at offset 8 only touch, since 8 < 8 is false; one at offset 6 overlaps.
            const bool overlap = s.inComInfo && other.inComInfo && s.offset < other.offset + other.size &&
                                 other.offset < s.offset + s.size;
            if (other.name == s.name || overlap) {
                error = At(source, entry) + s.name + " and " + other.name +
                        (overlap ? " share bytes of ComInfo" : " have one name");
                return false;
            }
        }
        // Added only after the comparison with the earlier settings, so each pair is checked once
        // and none against itself.
        d.settings.push_back(std::move(s));
    }
    return true;
}

}  // namespace

bool ParseDriverDesc(std::string_view text, const std::string& source, DriverDesc& out, std::string& error) {
    toml::table root;
    if (!zuldrv::ParseToml(text, source, root, error)) return false;
    // Filled here and moved to out at the end, so a description that fails to parse leaves out
    // unchanged.
    DriverDesc d;
    for (const auto& [key, node] : root) {
        const std::string_view k = key.str();
        bool ok = true;
        if (k == "name" || k == "counters") {
            const auto v = node.value<std::string>();
            // Both become file names: one plain name each.
            ok = v && FileNamePart(*v);
            if (!ok) error = At(source, node) + std::string(k) + " must be a plain name (letters, digits, '_', '-')";
            (k == "name" ? d.name : d.counters) = v.value_or("");
        } else if (k == "setting") {
            ok = ReadSettings(node, source, d, error);
        } else if (k == "result") {
            ok = ReadResults(node, source, d, error);
        } else {
            ok = false;
            error = At(source, node) + "unknown key \"" + std::string(k) + "\"";
        }
        if (!ok) return false;
    }
    // Only the name is required; counters, settings and results may be absent.
    if (d.name.empty()) {
        error = source + ": the description names no driver (name = \"...\")";
        return false;
    }
    out = std::move(d);
    return true;
}

std::string DriverDescDir() {
    const char* env = std::getenv("ZUL_DRIVER_DESCRIPTIONS");
    // An empty variable counts as unset. It is read at each call, so a change takes effect at the
    // next load.
    return env && *env ? env : ZUL_DRIVER_DESC_DIR;
}

bool LoadDriverDesc(const std::string& name, DriverDesc& out, std::string& error) {
    // Checked before the name becomes part of a path.
    if (!FileNamePart(name)) {
        error = "driver name \"" + name + "\" is not a plain name";
        return false;
    }
    const std::string path = DriverDescDir() + "/" + name + ".toml";
    // Without O_NONBLOCK, opening a FIFO of this name would wait for a writer; this way the open
    // returns and the check below refuses it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st{};
    // fstat looks at the open descriptor and not at the path again, so the file that was checked
    // is the one read. The size limit comes before the buffer is allocated.
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || std::size_t(st.st_size) > kMaxDescBytes) {
        error = "no description of driver \"" + name + "\" (" + path + ": " +
                (fd < 0 ? std::strerror(errno) : "not a regular file of at most 1 MiB") + ")";
        if (fd >= 0) ::close(fd);
        return false;
    }
    std::string text(std::size_t(st.st_size), '\0');
    const ssize_t n = ::read(fd, text.data(), text.size());
    ::close(fd);
    // A failed read leaves an empty text, and ParseDriverDesc refuses a description without a
    // name.
    text.resize(n > 0 ? std::size_t(n) : 0);
    if (!ParseDriverDesc(text, path, out, error)) return false;
    // A file copied or renamed without changing its name key is refused. By now out is filled, so
    // its content counts only when the result is true.
    if (out.name != name) {
        error = path + ": describes driver \"" + out.name + "\", not \"" + name + "\"";
        return false;
    }
    return true;
}

bool ParseDotted(const std::string& text, uint8_t (&out)[4]) {
    std::size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        std::size_t digits = 0;
        unsigned value = 0;
        // The limit of three digits keeps value small. In "1234.0.0.1" the 4 is left over, is not
        // a dot, and fails the test below. Leading zeros are read as decimal: "010" is 10.
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 3) {
            value = value * 10 + unsigned(text[at++] - '0');
            ++digits;
        }
        if (digits == 0 || value > 255) return false;
        out[i] = uint8_t(value);
        if (i < 3 && (at >= text.size() || text[at++] != '.')) return false;
    }
    // Anything after the fourth octet fails. On failure out may already hold some octets.
    return at == text.size();
}


// Escapes only quotes and backslashes: a"b becomes "a\"b". Other control characters must be kept
// out beforehand, as CheckSetting does for the defaults that ReadDefault passes on.
std::string TomlString(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// On success text and number are set; on a refused value error starts with the setting's name, and
// ReadDefault relies on that when it puts "default of " before it. The value must hold the
// matching type: a quoted "5" is no number.
bool CheckSetting(const SettingDesc& s, const SettingValue& value, std::string& text, uint64_t& number,
                  std::string& error) {
    switch (s.type) {
    case SettingType::uint:
    case SettingType::sint: {
        const int64_t* v = std::get_if<int64_t>(&value);
        if (!v || *v < s.min || *v > s.max) {
            error = s.name + " must be a whole number from " + std::to_string(s.min) + " to " + std::to_string(s.max);
            return false;
        }
        text = std::to_string(*v);
        // A negative value keeps its two's complement bits: the lowest byte of -2 is 0xFE, which
        // SettingFromComInfo reads back as -2 from a one-byte int.
        number = uint64_t(*v);
        return true;
    }
    case SettingType::boolean: {
        const bool* v = std::get_if<bool>(&value);
        if (!v) {
            error = s.name + " must be true or false";
            return false;
        }
        text = *v ? "true" : "false";
        number = *v ? 1 : 0;
        return true;
    }
    case SettingType::ipv4: {
        const std::string* v = std::get_if<std::string>(&value);
        uint8_t octets[4];
        if (!v || !ParseDotted(*v, octets)) {
            error = s.name + " must be a dotted IPv4 address such as \"192.168.1.10\"";
            return false;
        }
        text = *v;
        number = uint64_t(octets[0]) | uint64_t(octets[1]) << 8 | uint64_t(octets[2]) << 16 | uint64_t(octets[3]) << 24;
        return true;
    }
    case SettingType::text: {
        const std::string* v = std::get_if<std::string>(&value);
        // Also false when the value is no string, which keeps the loop below from using a null
        // pointer. Tabs and line ends are refused, while bytes from 0x80 up pass, so UTF-8 text is
        // accepted.
        bool plain = v && v->size() <= 1024;
        for (std::size_t i = 0; plain && i < v->size(); ++i)
            plain = static_cast<unsigned char>((*v)[i]) >= 0x20 && (*v)[i] != 0x7F;
        if (!plain) {
            error = s.name + " must be a text of at most 1024 bytes on one line";
            return false;
        }
        text = *v;
        number = 0;
        return true;
    }
    }
    return false;
}

// Meant for settings with a place in ComInfo; comInfo must be readable up to offset + size.
std::string SettingFromComInfo(const SettingDesc& s, const uint8_t* comInfo) {
    uint64_t raw = 0;
    // Built byte by byte, so the result does not depend on the host's byte order or alignment:
    // bytes 0x2C, 0x01 give 300.
    for (std::size_t i = 0; i < s.size; ++i) raw |= uint64_t(comInfo[s.offset + i]) << (8 * i);
    switch (s.type) {
    case SettingType::boolean: return raw ? "true" : "false";
    case SettingType::ipv4:
        return "\"" + std::to_string(raw & 0xFF) + "." + std::to_string(raw >> 8 & 0xFF) + "." +
               std::to_string(raw >> 16 & 0xFF) + "." + std::to_string(raw >> 24 & 0xFF) + "\"";
    case SettingType::sint: {
        const unsigned bits = unsigned(8 * s.size);
        // Extends the sign by hand: one byte 0xFE has its top bit set, so 254 - 256 gives -2. At
        // 64 bits the cast alone is enough, and the shift by 64 is avoided.
        const int64_t v = bits < 64 && (raw >> (bits - 1) & 1) ? int64_t(raw) - (int64_t(1) << bits) : int64_t(raw);
        return std::to_string(v);
    }
    // This is the uint case; ReadBytes lets no text setting have ComInfo bytes.
    default: return std::to_string(raw);
    }
}

}  // namespace zuldrv
