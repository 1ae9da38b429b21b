// zulweb's HTTP side: the pages, the JSON API, the event stream, login,
// sessions and the checks every request passes. One thread runs an event
// loop (Boost.Asio, HTTP parsing by Boost.Beast) for every connection; work
// that can block (password checks, writes waiting for zul) runs on two
// work threads and its reply goes back to the loop.
#pragma once

#include "auth.h"
#include "console.h"

#include <memory>
#include <string>

namespace zulweb {

// A page or script compiled into the program.
struct Asset {
    const char* path;   // "/index.html"
    const char* text;
};
extern const Asset kAssets[];
extern const size_t kAssetCount;

// The file below `root` that URI path `rel` names, or "" when the path could
// leave `root` (.., a link out, odd characters) or names no regular file.
std::string SafeStaticPath(const std::string& root, const std::string& rel);

class WebServer {
public:
    WebServer(Console& console, std::vector<User> users);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    bool Start(std::string& error);
    void Stop();
    // The URL to open, e.g. "http://127.0.0.1:8080/".
    std::string Url() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace zulweb
