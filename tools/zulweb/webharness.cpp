/*
 * Runs a real zulweb process for tests and talks to it over plain sockets. WebProcess writes a
 * configuration into its own temporary folder, starts the program and waits for the log line that
 * says it is serving. Http uses one connection per request and returns the collected reply, while
 * EventStream keeps its connection open and hands out the data of one event at a time. Both share
 * the helpers that build and send a request, parse the head and read against a deadline.
 */
#include "webharness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <thread>

namespace zulweb::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {


bool SendAll(int fd, const std::string& s) {
    // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a closed peer into a
    // plain false instead of a SIGPIPE that would end the test program.
    for (size_t at = 0; at < s.size();) {
        const ssize_t n = ::send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += size_t(n);
    }
    return true;
}

// Appends what arrives within the time left; false on end of stream or time-out.
bool ReadSome(int fd, std::string& buf, Clock::time_point deadline) {
    // The deadline is a point in time, so repeated calls share one budget however many pieces the
    // reply arrives in.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    // A negative time-out would make poll wait without end, so spent time returns first.
    if (left <= 0 || ::poll(&p, 1, int(left)) != 1) return false;
    char tmp[16384];
    const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, size_t(n));
    return true;
}

std::string Request(const std::string& method, const std::string& path, const std::string& body, const Headers& headers,
                    int port, bool close) {
    std::string req = method + " " + path + " HTTP/1.1\r\n";
    // A Host or Content-Length from the caller replaces the default, so a test can send a wrong
    // one. The names are compared exactly and must be spelled as here.
    bool length = false, host = false;
    for (const auto& [k, v] : headers) {
        req += k + ": " + v + "\r\n";
        length = length || k == "Content-Length";
        host = host || k == "Host";
    }
    if (!host) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (!body.empty() && !length) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (close) req += "Connection: close\r\n";
    return req + "\r\n" + body;
}

// Splits the head; false until it is all there.
bool ParseHead(const std::string& buf, HttpReply& r, size_t& bodyAt) {
    const size_t end = buf.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    bodyAt = end + 4;
    const size_t sp = buf.find(' ');
    r.status = sp < end ? std::atoi(buf.c_str() + sp + 1) : 0;
    // Starts behind the status line. The last header's line break is the first half of the blank
    // line found at end, so at becomes end + 2 and the loop stops.
    for (size_t at = buf.find("\r\n") + 2; at < end;) {
        const size_t eol = buf.find("\r\n", at);
        const std::string line = buf.substr(at, eol - at);
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string k = line.substr(0, colon);
            std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return char(std::tolower(c)); });
            std::string v = line.substr(colon + 1);
            // For a value of nothing but blanks find_first_not_of gives npos, and erase then
            // empties it.
            v.erase(0, v.find_first_not_of(' '));
            r.headers[k] = v;
        }
        at = eol + 2;
    }
    return true;
}

}  // namespace

std::string HttpReply::Header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
}

HttpReply Http(int port, const std::string& method, const std::string& path, const std::string& body, const Headers& headers,
               std::chrono::milliseconds limit) {
    HttpReply r;
    const int fd = zulmqtt::testing::ConnectLocal(port);
    if (fd < 0) return r;
    const auto deadline = Clock::now() + limit;
    std::string buf;
    size_t bodyAt = 0;
    bool head = false;
    if (SendAll(fd, Request(method, path, body, headers, port, true))) {
        while (ReadSome(fd, buf, deadline)) {
            if (!head) head = ParseHead(buf, r, bodyAt);
            // With a Content-Length the reply is complete once that many bytes follow the head;
            // without one, reading goes on until the server closes, which the request asks for, or
            // until the deadline.
            if (head && !r.Header("content-length").empty() &&
                buf.size() - bodyAt >= size_t(std::stoull(r.Header("content-length"))))
                break;
        }
        if (!head) head = ParseHead(buf, r, bodyAt);
    }
    ::close(fd);
    // A failed send or an unfinished head gives a default HttpReply. A body cut short by the
    // deadline is still returned, as far as it came.
    if (!head) return HttpReply{};
    r.body = buf.substr(bodyAt);
    if (!r.Header("content-length").empty()) r.body.resize(std::min(r.body.size(), size_t(std::stoull(r.Header("content-length")))));
    return r;
}

// ---- zulweb ----------------------------------------------------------------------

WebProcess::WebProcess(std::string binDir) : binDir_(std::move(binDir)), dir_(zulmqtt::testing::TempDir("zulweb")) {}

WebProcess::~WebProcess() {
    // The process goes first, since it could still write into the folder that is removed next.
    proc_.Kill(SIGKILL);
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
}

bool WebProcess::Start(const std::string& configText, std::string& error, const std::string& listenHost) {
    for (int attempt = 0; attempt < 5; ++attempt) {   // another program may take the free port first
        port_ = zulmqtt::testing::FreePort();
        // listen is written first so that it stays a top-level key when configText holds [[tag]]
        // tables. configText must not set it again: TOML refuses a key given twice.
        std::ofstream(dir_ / "zulweb.toml", std::ios::trunc)
            << "listen = \"" << listenHost << ":" << port_ << "\"\n" << configText;
        if (!proc_.Spawn({binDir_ + "/zulweb", (dir_ / "zulweb.toml").string()}, dir_ / "zulweb.log")) break;
        const auto deadline = Clock::now() + 10s;
        // Checking Alive ends the wait as soon as the process exits, so a failed start does not
        // cost ten seconds before the next port is tried.
        while (Clock::now() < deadline && proc_.Alive() && LogTail().find("zulweb: serving") == std::string::npos)
            std::this_thread::sleep_for(10ms);
        if (proc_.Alive() && LogTail().find("zulweb: serving") != std::string::npos) return true;
        proc_.Kill(SIGKILL);
    }
    error = "zulweb does not start: " + LogTail();
    return false;
}

std::string WebProcess::LogTail() const { return zulmqtt::testing::Tail(dir_ / "zulweb.log"); }

// ---- event stream ----------------------------------------------------------------

EventStream::~EventStream() {
    if (fd_ >= 0) ::close(fd_);
}

bool EventStream::Open(int port, const Headers& headers, const std::string& path) {
    fd_ = zulmqtt::testing::ConnectLocal(port);
    if (fd_ < 0 || !SendAll(fd_, Request("GET", path, {}, headers, port, false))) return false;
    const auto deadline = Clock::now() + 10s;
    HttpReply r;
    size_t bodyAt = 0;
    while (!ParseHead(buf_, r, bodyAt))
        if (!ReadSome(fd_, buf_, deadline)) return false;
    status_ = r.status;
    // Bytes behind the head may already be the first events, so only the head is dropped.
    buf_.erase(0, bodyAt);
    return status_ == 200;
}

std::optional<std::string> EventStream::Next(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // Events end with a blank line; only "data:" lines are kept.
        for (size_t end; (end = buf_.find("\n\n")) != std::string::npos;) {
            const std::string event = buf_.substr(0, end);
            buf_.erase(0, end + 2);
            std::string data;
            for (size_t at = 0; at < event.size();) {
                size_t eol = event.find('\n', at);
                if (eol == std::string::npos) eol = event.size();
                // For an event of the lines "id: 3" and "data: 5", the second starts at 6 and ends
                // at 13, so one character is taken from position 12, "5".
                if (event.compare(at, 6, "data: ") == 0) data += event.substr(at + 6, eol - at - 6);
                at = eol + 1;
            }
            // An event without data does not count as a result; the search goes on with what is
            // left in buf_.
            if (!data.empty()) return data;
        }
        // On a time-out an unfinished event stays in buf_, and a later call can complete it.
        if (!ReadSome(fd_, buf_, deadline)) return std::nullopt;
    }
}

}  // namespace zulweb::testing
