// Real processes and a plain HTTP client for zulweb's tests and benchmark:
// the zulweb program on a free 127.0.0.1 port with a generated configuration,
// one-shot requests, and an event-stream reader.
#pragma once

#include "mqttharness.h"   // Child, FreePort, TempDir

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zulweb::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
    int status = 0;                              // 0: no complete answer in time
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string Header(const std::string& lowerName) const;
};

// One request on its own connection; the answer is read until the peer closes
// or Content-Length is reached, for `limit` at most.
HttpReply Http(int port, const std::string& method, const std::string& path, const std::string& body = {},
               const Headers& headers = {}, std::chrono::milliseconds limit = std::chrono::seconds(10));

// zulweb on a free port; killed by the destructor.
class WebProcess {
public:
    explicit WebProcess(std::string binDir);
    ~WebProcess();
    WebProcess(const WebProcess&) = delete;
    WebProcess& operator=(const WebProcess&) = delete;

    // Writes `configText` with a `listen` key in front and starts zulweb;
    // true once it accepts connections.
    bool Start(const std::string& configText, std::string& error, const std::string& listenHost = "127.0.0.1");
    int Stop(int sig = SIGTERM) { return proc_.Kill(sig); }
    bool Alive() { return proc_.Alive(); }
    int port() const { return port_; }
    pid_t pid() const { return proc_.pid(); }
    const std::filesystem::path& dir() const { return dir_; }
    std::string LogTail() const;

private:
    std::string binDir_;
    std::filesystem::path dir_;
    zulmqtt::testing::Child proc_;
    int port_ = 0;
};

// A GET /api/events reader: one data line per event.
class EventStream {
public:
    ~EventStream();
    bool Open(int port, const Headers& headers = {}, const std::string& path = "/api/events");
    // The next event's data, or nullopt when none came within `limit`.
    std::optional<std::string> Next(std::chrono::milliseconds limit);
    int status() const { return status_; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    int status_ = 0;
    std::string buf_;
};

}  // namespace zulweb::testing
