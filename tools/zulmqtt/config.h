// The bridge's configuration: broker, topic prefix, the zul port folder and
// one tag per published value, read from a TOML file.
#pragma once

#include "zulclient.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zulmqtt {

// How a tag's register bytes become JSON numbers and back.
enum class TagFormat { signedInt, unsignedInt, hex, floating, bits };

struct TagConfig {
    std::string name;          // topic below the prefix, e.g. "tank1/level"
    RegRequest reg{};
    TagFormat format = TagFormat::signedInt;
    double scale = 1, offset = 0;
    bool writable = false;
    double deadband = 0;       // a value change smaller than this is not published
    int minIntervalMs = 0;     // at most one message per interval; the newest wins

    // Numbers per value: elements, float pairs of 2-byte words, or bits.
    size_t Count() const;
    bool Scaled() const { return scale != 1 || offset != 0; }
};

struct BridgeConfig {
    std::string host = "127.0.0.1";
    int port = 1883;
    std::string clientId;
    std::string prefix;
    std::string username;
    std::string passwordFile;
    std::string cafile, certfile, keyfile;
    int qos = 1;
    int keepalive = 30;
    std::string dir;                      // the port's data folder
    zulctl::Client::Fifo fifo = zulctl::Client::Fifo::lnk;
    int pollMs = 10;                      // how often the data file is read
    int writeTimeoutMs = 5000;            // wait for zul's answer to a write
    int maxQueued = 1000;                 // messages handed to the broker but not yet sent
    int maxLogOns = 1000;                 // distinct registers logged on
    int metricsIntervalS = 0;             // PREFIX/$metrics every this many seconds; 0: never
    std::vector<TagConfig> tags;
};

// Fast-list entries of zul shared by all its clients; the bridge never asks for more.
inline constexpr int kMaxLogOns = 2047;

std::optional<BridgeConfig> ParseConfig(std::string_view text, const std::string& source, std::string& error);
std::optional<BridgeConfig> LoadConfig(const std::string& path, std::string& error);
// Only the [[tag]] tables of a TOML document, checked as the bridge checks
// them (other keys are left to the caller): for other clients showing tags.
std::optional<std::vector<TagConfig>> ParseTagTables(std::string_view text, const std::string& source, int maxLogOns,
                                                     std::string& error);

// Topic rules shared with the message handler: a tag name is one or more
// non-empty levels without wildcards whose last level is not "set" or "result".
bool ValidTagName(std::string_view name, std::string& why);

}  // namespace zulmqtt
