/*
 * Turns TOML text into a WebConfig or an error message. ParseWebConfig parses the text, refuses
 * unknown top-level keys, copies the known ones over the defaults with ReadKey, applies the rules
 * between keys in Check and last has zulmqtt read the tag tables from the same text. The first
 * failure ends the work, and no partly filled configuration gets out. LoadWebConfig only adds the
 * reading of the file.
 */
#include "webconfig.h"

#include <toml++/toml.h>

#include <arpa/inet.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <variant>

namespace zulweb {

namespace {

// One top-level key of zulweb's own, with where its value goes and its bounds.
struct Key {
    const char* name;
    // The pointer's type also decides which TOML type the key must have; lo and hi count only for
    // int targets.
    std::variant<std::string*, int*> target;
    int lo = 0, hi = 0;
};

bool ReadKey(const toml::table& root, const Key& k, const std::string& source, std::string& error) {
    const toml::node* n = root.get(k.name);
    // An absent key is no error: the default stays in place.
    if (!n) return true;
    const std::string at = source + ":" + std::to_string(n->source().begin.line) + ": " + k.name;
    if (auto* s = std::get_if<std::string*>(&k.target)) {
        auto v = n->value_exact<std::string>();
        if (!v) { error = at + " must be a string"; return false; }
        **s = *v;
        return true;
    }
    // value_exact converts nothing, so 50.0 or "50" is refused just like a number out of bounds.
    // The bounds are checked on 64 bits, before the cast to int could cut the value.
    auto v = n->value_exact<int64_t>();
    if (!v || *v < k.lo || *v > k.hi) {
        error = at + " must be a whole number from " + std::to_string(k.lo) + " to " + std::to_string(k.hi);
        return false;
    }
    *std::get<int*>(k.target) = int(*v);
    return true;
}

bool Check(const WebConfig& c, const std::string& source, std::string& error) {
    std::string host;
    int port = 0;
    if (c.dir.empty()) { error = source + ": dir (the port's data folder of zul) is missing"; return false; }
    // Must come before the users rule: Loopback is false for an address that does not parse, so
    // "localhost:8080" would be told to add a users file.
    if (!ParseListen(c.listen, host, port)) {
        error = source + ": listen must be an IPv4 address and a port, e.g. \"127.0.0.1:8080\"";
        return false;
    }
    if (c.tlsCert.empty() != c.tlsKey.empty()) { error = source + ": tlsCert and tlsKey go together"; return false; }
    if (!c.Loopback() && c.users.empty()) {
        error = source + ": listening beyond loopback (" + c.listen + ") needs a users file (users = \"...\")";
        return false;
    }
    // The default of -1 lies outside the 0 to 65535 the key accepts, so a negative segment means
    // it was not set.
    if (!c.srw.empty() && c.segment < 0) { error = source + ": srw needs segment (zul's segment index)"; return false; }
    return true;
}

}  // namespace

bool ParseListen(const std::string& text, std::string& host, int& port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    host = text.substr(0, colon);
    in_addr a{};
    if (inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
    const std::string p = text.substr(colon + 1);
    // Five digits at most keep std::stoi from overflowing; 99999 gets through here and fails the
    // range check below, with host and port already written.
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
    port = std::stoi(p);
    return port >= 1 && port <= 65535;
}

bool WebConfig::Loopback() const {
    std::string host;
    int port = 0;
    return ParseListen(listen, host, port) && host.rfind("127.", 0) == 0;
}

std::optional<WebConfig> ParseWebConfig(std::string_view text, const std::string& source, std::string& error) {
    toml::table root;
    try {
        root = toml::parse(text, source);
    } catch (const toml::parse_error& e) {
        error = source + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description());
        return std::nullopt;
    }
    WebConfig c;
    std::string fifo = "lnk";
    // The targets point into c and fifo, so both must stay in place until the ReadKey loop is
    // done. A new key needs a row here, or the next loop calls it unknown.
    const Key keys[] = {
        {"dir", &c.dir},
        {"fifo", &fifo},
        {"listen", &c.listen},
        {"users", &c.users},
        {"tlsCert", &c.tlsCert},
        {"tlsKey", &c.tlsKey},
        {"srw", &c.srw},
        {"log", &c.log},
        {"javascript", &c.javascript},
        {"pollMs", &c.pollMs, 1, 10000},
        {"writeTimeoutMs", &c.writeTimeoutMs, 100, 600000},
        {"maxLogOns", &c.maxLogOns, 1, zulmqtt::kMaxLogOns},
        {"trendPoints", &c.trendPoints, 2, 100000},
        {"trendEveryMs", &c.trendEveryMs, 0, 3600000},
        {"eventMs", &c.eventMs, 0, 10000},
        {"segment", &c.segment, 0, 65535},
        {"threads", &c.threads, 4, 1000},
        {"maxStreams", &c.maxStreams, 1, 1000},
        {"sessionMinutes", &c.sessionMinutes, 1, 60 * 24 * 30},
    };
    for (const auto& [name, value] : root) {
        bool known = name.str() == "tag";
        for (const Key& k : keys) known = known || name.str() == k.name;
        if (!known) {
            error = source + ":" + std::to_string(value.source().begin.line) + ": unknown key \"" + std::string(name.str()) + "\"";
            return std::nullopt;
        }
    }
    for (const Key& k : keys)
        if (!ReadKey(root, k, source, error)) return std::nullopt;
    if (fifo != "lnk" && fifo != "gui") { error = source + ": fifo must be \"lnk\" or \"gui\""; return std::nullopt; }
    c.fifo = fifo == "gui" ? zulctl::Client::Fifo::gui : zulctl::Client::Fifo::lnk;
    if (!Check(c, source, error)) return std::nullopt;
    // Parses the text a second time, and only after the ReadKey loop, because it takes the final
    // maxLogOns.
    auto tags = zulmqtt::ParseTagTables(text, source, c.maxLogOns, error);
    if (!tags) return std::nullopt;
    c.tags = std::move(*tags);
    return c;
}

std::optional<WebConfig> LoadWebConfig(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) { error = path + ": cannot open"; return std::nullopt; }
    std::ostringstream text;
    // An empty file gives empty text, which then fails in Check for want of dir.
    text << in.rdbuf();
    return ParseWebConfig(text.str(), path, error);
}

}  // namespace zulweb
