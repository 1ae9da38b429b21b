/*
 * Turns TOML text into a checked BridgeConfig, or into one line saying why it was refused.
 * LoadConfig reads the file and hands the text to ParseConfig, which runs ParseToml, then
 * ParseRoot for the top-level keys and ParseTagList for the tags; ParseTagTables takes the same
 * path without ParseRoot. The order matters, because ParseRoot reads and checks the maxLogOns that
 * ParseTagList then enforces. The first failure ends the work: helpers return false with `error`
 * filled, and the half-filled result is dropped.
 */
#include "config.h"

#include <toml++/toml.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace zulmqtt {

// Depends on FormatFits having passed the tag: for float on 2-byte elements the width is then
// even, so 4 words give 2 numbers and the halving loses nothing.
size_t TagConfig::Count() const {
    const int n = zul::ElemBytes(reg);
    switch (format) {
    // With a zero low nibble in the width code, the width is already a number of bits, so
    // "1:1:bit:0:8" counts 8. Otherwise each element adds 8 bits per byte: 3 elements of 2 bytes
    // give 48.
    case TagFormat::bits: return (reg.widthCode & 0x0F) == 0 ? reg.width : size_t(reg.width) * size_t(n) * 8;
    case TagFormat::floating: return n == 2 ? reg.width / 2u : reg.width;
    default: return reg.width;
    }
}

bool ValidTagName(std::string_view name, std::string& why) {
    if (name.empty()) { why = "is empty"; return false; }
    size_t start = 0;
    std::string_view last;
    // Walks the name level by level. In "a//b" the second round starts at 2, finds the next slash
    // at 2 and gets an empty level. A trailing slash ends the same way, since substr at the very
    // end yields an empty view.
    for (;;) {
        const size_t end = name.find('/', start);
        last = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (last.empty()) { why = "has an empty topic level"; return false; }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
    // would stop before it and a NUL in a name would pass.
    if (name.find_first_of(std::string_view("+#\0", 3)) != std::string_view::npos) {
        why = "holds a wildcard or a NUL";
        return false;
    }
    // Just the last level counts: "a/set" would collide with the write topic of a tag "a", while
    // "set/level" is fine.
    if (last == "set" || last == "result") { why = "ends in \"" + std::string(last) + "\", a topic the bridge answers"; return false; }
    // Compares the whole name, so "pump/status" is allowed.
    if (name == "status") { why = "is the bridge's own status topic"; return false; }
    return true;
}

namespace {

std::string Where(const std::string& source, const toml::node& node) {
    return source + ":" + std::to_string(node.source().begin.line) + ": ";
}

// Reads one typed key; a missing key keeps the default, a wrong type fails.
template <class T>
bool Get(const toml::table& t, const char* key, T& out, const std::string& source, std::string& error) {
    // An absent key is a success that leaves `out` untouched, so callers put the default there
    // first and check required keys themselves.
    const toml::node* n = t.get(key);
    if (!n) return true;
    if constexpr (std::is_same_v<T, bool>) {
        if (auto v = n->value_exact<bool>()) { out = *v; return true; }
        error = Where(source, *n) + key + " must be true or false";
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (auto v = n->value_exact<std::string>()) { out = *v; return true; }
        error = Where(source, *n) + key + " must be a string";
    } else if constexpr (std::is_same_v<T, double>) {
        // value, unlike value_exact, also takes a TOML integer, so `offset = -5` reads as -5.0.
        // TOML can spell inf and nan; both are refused here, which lets later checks use plain
        // comparisons.
        if (auto v = n->value<double>(); v && std::isfinite(*v)) { out = *v; return true; }
        error = Where(source, *n) + key + " must be a finite number";
    } else {
        // The 32-bit range is checked on the int64_t before the cast, so a large number is refused
        // instead of wrapping into a valid-looking one.
        if (auto v = n->value_exact<int64_t>(); v && *v >= INT32_MIN && *v <= INT32_MAX) { out = T(*v); return true; }
        error = Where(source, *n) + key + " must be a whole number";
    }
    return false;
}

// Both bounds are included. The message carries no line number, because the value may be a default
// that no line of the file holds; ParseTag puts the tag's position in front itself.
bool InRange(int v, int lo, int hi, const char* key, std::string& error) {
    if (v >= lo && v <= hi) return true;
    error = std::string(key) + " must be from " + std::to_string(lo) + " to " + std::to_string(hi);
    return false;
}

// Accepts "host", "host:port", "[v6]" and "[v6]:port". Without a port c.port keeps its default. An
// IPv6 address needs the brackets, since otherwise its last colon is taken as the start of the
// port.
bool ParseBroker(const std::string& text, BridgeConfig& c, std::string& error) {
    std::string host = text, port;
    if (!text.empty() && text[0] == '[') {   // [IPv6]:port
        const size_t close = text.find(']');
        if (close == std::string::npos) { error = "broker \"" + text + "\": missing ]"; return false; }
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') { error = "broker \"" + text + "\": expected :port after ]"; return false; }
            port = text.substr(close + 2);
        }
    } else if (const size_t colon = text.rfind(':'); colon != std::string::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (host.empty()) { error = "broker \"" + text + "\": no host"; return false; }
    c.host = host;
    if (port.empty()) return true;
    int p = 0;
    // Testing p before each multiplication keeps it below 655360, so a digit string of any length
    // cannot overflow the int. "99999" leaves the loop as 99999 and is refused by the range check
    // below, as is the -1 set for a non-digit.
    for (char ch : port) {
        if (ch < '0' || ch > '9' || p > 65535) { p = -1; break; }
        p = p * 10 + (ch - '0');
    }
    if (p < 1 || p > 65535) { error = "broker \"" + text + "\": port must be 1-65535"; return false; }
    c.port = p;
    return true;
}

bool ParseFormat(const std::string& name, TagFormat& f) {
    static const std::pair<const char*, TagFormat> kNames[] = {{"signed", TagFormat::signedInt},
                                                              {"unsigned", TagFormat::unsignedInt},
                                                              {"hex", TagFormat::hex},
                                                              {"float", TagFormat::floating},
                                                              {"bits", TagFormat::bits}};
    for (const auto& [n, v] : kNames)
        if (name == n) { f = v; return true; }
    return false;
}

// What the register's width code allows for the format.
bool FormatFits(const TagConfig& t, std::string& why) {
    // Needs t.reg and t.format to be set already, which is why ParseTag calls this after parsing
    // both.
    const int n = zul::ElemBytes(t.reg);
    switch (t.format) {
    case TagFormat::floating:
        if (n != 2 && n != 4 && n != 8) { why = "float needs 2-, 4- or 8-byte elements"; return false; }
        // Two words make one float, so a width of 3 would leave half a number over.
        if (n == 2 && t.reg.width % 2) { why = "float on 2-byte elements needs an even width"; return false; }
        break;
    case TagFormat::signedInt:
    case TagFormat::unsignedInt:
        if (n > 8) { why = "numbers need elements of at most 8 bytes"; return false; }
        break;
    case TagFormat::hex:
        // Hex can show elements of any size, but a writable tag is held to the 8-byte limit that
        // the number formats have.
        if (t.writable && n > 8) { why = "only elements of at most 8 bytes can be written"; return false; }
        break;
    case TagFormat::bits:
        break;
    }
    // Scaled looks at the values, not at whether the keys were written: an explicit `scale = 1` on
    // a hex tag passes.
    if ((t.format == TagFormat::hex || t.format == TagFormat::bits) && t.Scaled()) {
        why = "scale and offset apply to signed, unsigned and float only";
        return false;
    }
    // The fuzz target aborts on an accepted tag whose scale is 0, so this check must stay in step
    // with it.
    if (t.scale == 0) { why = "scale must not be 0"; return false; }
    if (t.deadband < 0) { why = "deadband must not be negative"; return false; }
    if (size_t(zul::GetRegBuffLen(t.reg)) > 4096) { why = "a tag's register holds at most 4096 bytes"; return false; }
    return true;
}

// Checks run from the general to the particular: unknown keys, types, then the name, register,
// format and interval. The name is read before `at` is built, so the later messages can quote it.
bool ParseTag(const toml::node& node, const std::string& source, TagConfig& t, std::string& error) {
    const toml::table* tab = node.as_table();
    if (!tab) { error = Where(source, node) + "each [[tag]] must be a table"; return false; }
    static const std::set<std::string> kKeys{"name", "register", "format", "scale", "offset",
                                             "writable", "deadband", "minIntervalMs"};
    // A misspelt key is an error, because ignoring it would leave the default in force without a
    // word.
    for (const auto& [key, value] : *tab)
        if (!kKeys.count(std::string(key.str()))) {
            error = Where(source, value) + "unknown tag key \"" + std::string(key.str()) + "\"";
            return false;
        }
    std::string reg, format = "signed";
    // The || chain stops at the first failing key, so `error` keeps that key's message. A missing
    // register stays empty and is caught below.
    if (!Get(*tab, "name", t.name, source, error) || !Get(*tab, "register", reg, source, error) ||
        !Get(*tab, "format", format, source, error) || !Get(*tab, "scale", t.scale, source, error) ||
        !Get(*tab, "offset", t.offset, source, error) || !Get(*tab, "writable", t.writable, source, error) ||
        !Get(*tab, "deadband", t.deadband, source, error) || !Get(*tab, "minIntervalMs", t.minIntervalMs, source, error))
        return false;
    const std::string at = Where(source, node) + "tag \"" + t.name + "\": ";
    std::string why;
    if (!ValidTagName(t.name, why)) { error = at + "name " + why; return false; }
    if (reg.empty()) { error = at + "needs a register"; return false; }
    auto r = zulctl::ParseRegister(reg, why);
    if (!r) { error = at + why; return false; }
    t.reg = *r;
    if (!ParseFormat(format, t.format)) { error = at + "format must be signed, unsigned, hex, float or bits"; return false; }
    if (!FormatFits(t, why)) { error = at + why; return false; }
    if (!InRange(t.minIntervalMs, 0, 3600000, "minIntervalMs", why)) { error = at + why; return false; }
    return true;
}

// An absent prefix is caught here too, as it stays empty. Topics are PREFIX/NAME, so a prefix "p/"
// would give "p//t" with an empty level in the middle.
bool ValidPrefix(const std::string& p, std::string& error) {
    if (p.empty() || p.back() == '/' || p.find_first_of(std::string_view("+#\0", 3)) != std::string::npos) {
        error = "prefix must be a topic without wildcards and without a trailing /";
        return false;
    }
    return true;
}

// The key set here must list each key read below: one that is read but not listed would be refused
// as unknown. "tag" is listed although ParseTagList reads it.
bool ParseRoot(const toml::table& root, const std::string& source, BridgeConfig& c, std::string& error) {
    static const std::set<std::string> kKeys{"broker", "clientId", "prefix", "username", "password", "cafile",
                                             "certfile", "keyfile", "qos", "keepalive", "dir", "fifo", "pollMs",
                                             "writeTimeoutMs", "maxQueued", "maxLogOns", "metricsIntervalS", "tag"};
    for (const auto& [key, value] : root)
        if (!kKeys.count(std::string(key.str()))) {
            error = Where(source, value) + "unknown key \"" + std::string(key.str()) + "\"";
            return false;
        }
    std::string broker, fifo = "lnk";
    // The key "password" goes into passwordFile: it names a file and is not the password itself.
    if (!Get(root, "broker", broker, source, error) || !Get(root, "clientId", c.clientId, source, error) ||
        !Get(root, "prefix", c.prefix, source, error) || !Get(root, "username", c.username, source, error) ||
        !Get(root, "password", c.passwordFile, source, error) || !Get(root, "cafile", c.cafile, source, error) ||
        !Get(root, "certfile", c.certfile, source, error) || !Get(root, "keyfile", c.keyfile, source, error) ||
        !Get(root, "qos", c.qos, source, error) || !Get(root, "keepalive", c.keepalive, source, error) ||
        !Get(root, "dir", c.dir, source, error) || !Get(root, "fifo", fifo, source, error) ||
        !Get(root, "pollMs", c.pollMs, source, error) || !Get(root, "writeTimeoutMs", c.writeTimeoutMs, source, error) ||
        !Get(root, "maxQueued", c.maxQueued, source, error) || !Get(root, "maxLogOns", c.maxLogOns, source, error) ||
        !Get(root, "metricsIntervalS", c.metricsIntervalS, source, error))
        return false;
    if (broker.empty()) { error = source + ": broker = \"host:port\" is missing"; return false; }
    if (!ParseBroker(broker, c, error) || !ValidPrefix(c.prefix, error)) return false;
    if (c.dir.empty()) { error = source + ": dir (the port's data folder of zul) is missing"; return false; }
    if (fifo != "lnk" && fifo != "gui") { error = source + ": fifo must be \"lnk\" or \"gui\""; return false; }
    c.fifo = fifo == "gui" ? zulctl::Client::Fifo::gui : zulctl::Client::Fifo::lnk;
    // MQTT strings carry a two-byte length, so 65535 bytes is the longest a client id can be.
    if (c.clientId.size() > 65535) { error = "clientId is too long"; return false; }
    // cafile alone is accepted, and so are all three together; a certificate without its key, a
    // key without its certificate, or the pair without cafile is refused.
    if ((!c.certfile.empty() || !c.keyfile.empty()) && (c.certfile.empty() || c.keyfile.empty() || c.cafile.empty())) {
        error = "certfile and keyfile go together, and need cafile";
        return false;
    }
    if (!InRange(c.qos, 0, 1, "qos", error) || !InRange(c.keepalive, 5, 65535, "keepalive", error) ||
        !InRange(c.pollMs, 1, 10000, "pollMs", error) || !InRange(c.writeTimeoutMs, 100, 600000, "writeTimeoutMs", error) ||
        !InRange(c.maxQueued, 10, 1000000, "maxQueued", error) || !InRange(c.maxLogOns, 1, kMaxLogOns, "maxLogOns", error) ||
        !InRange(c.metricsIntervalS, 0, 86400, "metricsIntervalS", error))
        return false;
    return true;
}

// Byte order of the whole struct, with no numeric meaning. It serves to find equal registers in a
// std::set, not to sort them.
struct RegLess {
    bool operator()(const RegRequest& a, const RegRequest& b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
};

}  // namespace

namespace {

// toml++ reports bad syntax by throwing; the exception is turned into the "source:line: reason"
// form used by Where and goes no further.
std::optional<toml::table> ParseToml(std::string_view text, const std::string& source, std::string& error) {
    try {
        return toml::parse(text, source);
    } catch (const toml::parse_error& e) {
        error = source + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description());
        return std::nullopt;
    }
}

// No "tag" key at all is a success with an empty list; ParseConfig refuses that afterwards,
// ParseTagTables does not. On failure `out` may already hold earlier tags.
bool ParseTagList(const toml::table& root, const std::string& source, int maxLogOns, std::vector<TagConfig>& out,
                  std::string& error) {
    const toml::node* tags = root.get("tag");
    if (!tags) return true;
    const toml::array* list = tags->as_array();
    if (!list) { error = Where(source, *tags) + "tags are written [[tag]]"; return false; }
    std::set<std::string> names;
    std::set<RegRequest, RegLess> regs;
    for (const toml::node& n : *list) {
        TagConfig t;
        if (!ParseTag(n, source, t, error)) return false;
        if (!names.insert(t.name).second) {
            error = Where(source, n) + "tag \"" + t.name + "\" is named twice";
            return false;
        }
        // Two tags on the same register take one place, as the limit is on distinct registers.
        // With maxLogOns = 1, tags on 1:3:word:0 and 1:3:word:1 fail at the second. Checking
        // inside the loop lets the message point at the tag that went over.
        regs.insert(t.reg);
        if (int(regs.size()) > maxLogOns) {
            error = Where(source, n) + "more than maxLogOns = " + std::to_string(maxLogOns) + " registers";
            return false;
        }
        out.push_back(std::move(t));
    }
    return true;
}

}  // namespace

std::optional<BridgeConfig> ParseConfig(std::string_view text, const std::string& source, std::string& error) {
    auto root = ParseToml(text, source, error);
    if (!root) return std::nullopt;
    BridgeConfig c;
    if (!ParseRoot(*root, source, c, error) || !ParseTagList(*root, source, c.maxLogOns, c.tags, error)) return std::nullopt;
    if (c.tags.empty()) { error = source + ": no [[tag]]"; return std::nullopt; }
    // Done after ParseRoot has checked the prefix: "p" gives "zulmqtt-p". A broker drops the older
    // of two connections with the same id, so bridges with different prefixes must not share one.
    if (c.clientId.empty()) c.clientId = "zulmqtt-" + c.prefix;
    return c;
}

// Keys outside the tag tables are not looked at, so the caller supplies maxLogOns itself. An empty
// list is a valid answer, distinct from nullopt.
std::optional<std::vector<TagConfig>> ParseTagTables(std::string_view text, const std::string& source, int maxLogOns,
                                                     std::string& error) {
    auto root = ParseToml(text, source, error);
    std::vector<TagConfig> tags;
    if (!root || !ParseTagList(*root, source, maxLogOns, tags, error)) return std::nullopt;
    return tags;
}

// The path doubles as the source name, so messages start with it. An empty file parses as an empty
// table and is then refused for its missing broker.
std::optional<BridgeConfig> LoadConfig(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) { error = path + ": cannot open"; return std::nullopt; }
    std::ostringstream text;
    text << in.rdbuf();
    return ParseConfig(text.str(), path, error);
}

}  // namespace zulmqtt
