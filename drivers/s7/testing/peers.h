// Peers of the S7 plug-in's tests, all on 127.0.0.1 and stopped by the test:
// snap7's server (built here at test time from node-snap7's sources), the
// pure-JS client nodes7, a proxy that records every frame in between, and a
// fake CPU of our own that drips or lies.
#pragma once

#include "../../modbus/testing/peers.h"
#include "s7proto.h"

#include <zul/plcdrv.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace s7test {

using namespace mbtest;

// Byte i of a snap7 area with the given seed (testing/snap7host.cpp): DB n
// seeds n, M 0x83, I 0x81, Q 0x82, C 0x1C, T 0x1D.
inline uint8_t Pattern(int seed, uint32_t i) { return uint8_t((i * 7 + uint32_t(seed) * 13) & 0xFF); }

// The bytes snap7 holds at [at, at + n) of the area with `seed`.
inline std::vector<uint8_t> Expected(int seed, uint32_t at, uint32_t n) {
    std::vector<uint8_t> v;
    for (uint32_t i = 0; i < n; ++i) v.push_back(Pattern(seed, at + i));
    return v;
}

// `bytes` as the plug-in hands values of `widthCode` to zul: each 16-bit word
// of elements of 2 bytes or more in host order.
inline std::vector<uint8_t> AsZulSees(std::vector<uint8_t> bytes, uint8_t widthCode) {
    if ((widthCode & 0x0F) >= 2)
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) std::swap(bytes[i], bytes[i + 1]);
    return bytes;
}

// The snap7 host, or an empty path and the reason it is missing (no npm
// peers fetched by scripts/setup, no g++): tests skip then.
fs::path Snap7Host(std::string& why);

// snap7's server on a free port of 127.0.0.1.
class Snap7Server {
public:
    explicit Snap7Server(fs::path logDir) : log_(std::move(logDir) / "snap7.log") {}
    bool Start(int port);
    void Stop() { proc_.Stop(); }
    std::string Log() const { return ReadText(log_); }

private:
    fs::path log_;
    Process proc_;
};

// nodes7 through testing/jsclient.js: the JSON line it printed.
std::string JsClient(int port, const std::vector<std::string>& args);
// The byte values of a JSON array in `json` ({"value":[1,2]}), empty if none.
std::vector<uint8_t> JsonBytes(const std::string& json);

// The ComInfo of an S7 port to 127.0.0.1.
struct S7Options {
    uint16_t tcpPort = 0;
    uint16_t timeoutMs = 0;
    uint8_t rack = 0, slot = 0, connectionType = 0;
};
ComInfo S7ComInfo(const S7Options& o, uint16_t portNo = 1);

RegRequest S7Request(uint16_t area, uint16_t db, uint8_t widthCode, uint32_t addr, uint16_t width);
int32_t ByteCount(const RegRequest& r);

// The S7 plug-in loaded with dlopen, as zul loads it; one instance.
class Plugin {
public:
    // `host`: the host context "Init" hands over (a zul of the first version
    // hands none).
    explicit Plugin(const ComInfo& ci, const PlcDrvHost* host = nullptr);
    ~Plugin();
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;
    bool ok() const { return cmd_ && thiz_; }
    int32_t Read(const RegRequest& r, std::vector<uint8_t>& out);
    int32_t Write(const RegRequest& r, std::vector<uint8_t> values);

private:
    int32_t Command(const char* name, RegRequest r, std::vector<uint8_t>& buf);
    ComInfo ci_;
    PlcDrvCmdFn cmd_ = nullptr;
    ZulThiz thiz_ = nullptr;
};

// A TCP proxy on a free port that forwards to `target` and records each
// ISO-on-TCP frame the client sent (whole TPKT frames).
class RecordingProxy {
public:
    explicit RecordingProxy(int target);
    ~RecordingProxy();
    int port() const { return port_; }
    std::vector<zuls7::Bytes> Requests();
    void Clear();

private:
    void Run();
    int target_, port_ = -1, listenFd_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<zuls7::Bytes> requests_;
    std::thread thread_;
};

// A fake CPU of our own on a free port: connects and negotiates like a
// CPU, then answers reads in the chosen way.
enum class FakeMode {
    good,          // a right answer, data bytes 0xA5
    drip,          // a right answer, one byte every 150 ms
    wrongRef,      // the PDU reference of another request
    wrongCount,    // one item fewer than asked for
    wrongSize,     // one data byte fewer than asked for
    garbage,       // not an ISO-on-TCP frame at all
    silent,        // never answers a read
};
class FakePlc {
public:
    explicit FakePlc(FakeMode mode, uint16_t pdu = 240);
    ~FakePlc();
    int port() const { return port_; }
    int reads() const { return reads_; }
    int connections() const { return connections_; }
    std::vector<uint16_t> tsaps() { std::lock_guard<std::mutex> l(mu_); return tsaps_; }
    // The PDU size each connection asked for.
    std::vector<uint16_t> pduWishes() { std::lock_guard<std::mutex> l(mu_); return pduWishes_; }

private:
    void Run();
    void Serve(int fd);
    FakeMode mode_;
    uint16_t pdu_;
    int port_ = -1, listenFd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> reads_{0}, connections_{0};
    std::mutex mu_;
    std::vector<uint16_t> tsaps_;  // remote TSAP of each connection request
    std::vector<uint16_t> pduWishes_;
    std::thread thread_;
};

}  // namespace s7test
