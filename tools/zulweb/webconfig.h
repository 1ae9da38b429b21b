// zulweb's configuration: the zul port folder, the tags (the [[tag]] tables
// zulmqtt takes) and the web server's own keys, read from a TOML file.
#pragma once

#include "values.h"   // zulmqtt's tags and their JSON values

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zulweb {

using zulmqtt::TagConfig;

struct WebConfig {
    std::string dir;                                   // the port's data folder
    zulctl::Client::Fifo fifo = zulctl::Client::Fifo::lnk;
    std::string listen = "127.0.0.1:8080";             // IPv4 address:port
    int pollMs = 40;                                   // how often the data file is read
    int writeTimeoutMs = 5000;                         // wait for zul's answer to a write
    int maxLogOns = 1000;                              // registers logged on at most
    int trendPoints = 120;                             // samples kept per tag for the trend
    int trendEveryMs = 1000;                           // one sample per tag this often (its newest change)
    int eventMs = 100;                                 // the event streams get changes at most this often
    std::string users;                                 // users file; login needed when set
    std::string tlsCert, tlsKey;                       // PEM files: HTTPS when both are set
    std::string srw;                                   // SRW register file holding zul's watchdog counter
    int segment = -1;                                  // zul's segment index, locates the counter
    std::string log;                                   // zul's log file, shown on the health page
    std::string javascript = "/usr/share/javascript";  // Debian's libjs-* packages
    int threads = 240;                                 // read and ignored: once HTTP workers, kept so older configs load
    int maxStreams = 32;                               // event streams open at once
    int sessionMinutes = 480;
    std::vector<TagConfig> tags;                       // empty: every register of the port's project

    // The listen address is on the loopback network.
    bool Loopback() const;
    bool Tls() const { return !tlsCert.empty(); }
};

std::optional<WebConfig> ParseWebConfig(std::string_view text, const std::string& source, std::string& error);
std::optional<WebConfig> LoadWebConfig(const std::string& path, std::string& error);

// Splits "a.b.c.d:port"; false when it is not one.
bool ParseListen(const std::string& text, std::string& host, int& port);

}  // namespace zulweb
