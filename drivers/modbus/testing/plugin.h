// The built plug-in, loaded with dlopen as zul loads it, and the settings
// records the tests give it.
#pragma once

#include <zul/plcdrv.h>

#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace mbtest {

struct ModbusOptions {
    uint16_t tcpPort = 0;
    uint16_t responseTimeoutMs = 0;
    uint16_t frameGapMs = 0;
    uint8_t flags = 0;
    uint8_t slaveWaitMs = 0;
    uint16_t idleTimeoutS = 0;
};

// Options go into reserved2 low byte first, whatever the host's order: tcpPort 1502 (0x05DE)
// becomes 0xDE, 0x05. Bytes 8 to 11 stay zero.
inline ComInfo TcpComInfo(const ModbusOptions& o, uint16_t portNo = 1) {
    ComInfo ci{};
    ci.linkType = 2;
    ci.portNo = portNo;
    const uint8_t ip[4] = {127, 0, 0, 1};
    // For this link type baudRate carries the address; copying bytes keeps the octets in order on
    // any host.
    std::memcpy(&ci.baudRate, ip, 4);  // first octet in byte 16
    ci.reserved2[0] = uint8_t(o.tcpPort);
    ci.reserved2[1] = uint8_t(o.tcpPort >> 8);
    ci.reserved2[2] = uint8_t(o.responseTimeoutMs);
    ci.reserved2[3] = uint8_t(o.responseTimeoutMs >> 8);
    ci.reserved2[4] = uint8_t(o.frameGapMs);
    ci.reserved2[5] = uint8_t(o.frameGapMs >> 8);
    ci.reserved2[6] = o.flags;
    ci.reserved2[7] = o.slaveWaitMs;
    ci.reserved2[12] = uint8_t(o.idleTimeoutS);
    ci.reserved2[13] = uint8_t(o.idleTimeoutS >> 8);
    ci.maxWordPack = 1000;
    ci.maxBitPack = 8000;
    return ci;
}

inline ComInfo RtuComInfo(const ModbusOptions& o, uint16_t portNo) {
    // Starts from the TCP record to share the option bytes; baudRate must then be overwritten, as
    // it holds 127.0.0.1.
    ComInfo ci = TcpComInfo(o, portNo);
    ci.linkType = 0;
    ci.baudRate = 38400;
    ci.dataBits = 8;
    ci.stopBits = 1;
    ci.parity = 0;
    return ci;
}

inline RegRequest Request(uint8_t unit, uint16_t regid, uint8_t widthCode, uint32_t addr, uint16_t width) {
    RegRequest r{};
    r.plcno = unit;
    r.regid = regid;
    r.widthCode = widthCode;
    r.addr = addr;
    r.width = width;
    return r;
}

// The low nibble is the bytes per item, with 0 meaning one byte as well: code 0x22 with width 130
// gives 260, 0x00 with width 6 gives 6.
inline int32_t ByteCount(const RegRequest& r) {
    const int code = r.widthCode & 0x0F;
    return int32_t(r.width) * (code == 0 ? 1 : code);
}

// One instance of the plug-in on one port.
class Plugin {
public:
    // Init receives the address of thiz_ so the plug-in can store its instance there; later
    // commands other than Destroy get the value. A failed load does not throw, so check ok()
    // first: the command methods call cmd_ without testing it.
    explicit Plugin(const ComInfo& ci) : ci_(ci) {
        handle_ = ::dlopen((std::string(ZUL_LIB_DIR) + "/libzulmodbus.so").c_str(), RTLD_NOW);
        if (handle_) cmd_ = reinterpret_cast<PlcDrvCmdFn>(::dlsym(handle_, "PlcDrvCmd"));
        if (cmd_) {
            void* argv[] = {&ci_, nullptr};
            cmd_("Init", &thiz_, argv);
        }
    }
    ~Plugin() {
        if (cmd_ && thiz_) {
            void* argv[] = {&ci_, nullptr};
            cmd_("Destroy", &thiz_, argv);
        }
        // Never closed, as zul never closes it.
    }
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    bool ok() const { return cmd_ && thiz_; }
    int32_t Read(RegRequest r, std::vector<uint8_t>& out) {
        // The filler makes bytes the plug-in did not write stand out from real zeros.
        out.assign(std::size_t(ByteCount(r)), 0xEE);
        return Command("RdOne", r, out);
    }
    // The length passed on is that of values; nothing here compares it with ByteCount(r).
    int32_t Write(RegRequest r, std::vector<uint8_t> values) { return Command("WrOne", r, values); }
    int32_t Loop(UserOper& ops) {
        void* argv[] = {&ci_, &ops, nullptr};
        return cmd_("Loop", thiz_, argv);
    }
    // The descriptor "PollFd" names (-1 with any result but PLCDRV_OK).
    int PollFd() {
        int32_t fd = -1;
        void* argv[] = {&fd, nullptr};
        return cmd_("PollFd", thiz_, argv) == PLCDRV_OK ? fd : -1;
    }
    // The capability flags "Caps" declares for this port.
    uint32_t CapsFlags() {
        PlcDrvCaps caps{};
        caps.size = sizeof caps;
        void* argv[] = {&caps, &ci_, nullptr, nullptr};
        return cmd_("Caps", nullptr, argv) == PLCDRV_OK ? caps.flags : 0;
    }
    ComInfo& comInfo() { return ci_; }

private:
    int32_t Command(const char* name, RegRequest& r, std::vector<uint8_t>& buf) {
        DrvRwArgs a{&r, int32_t(buf.size()), buf.data()};
        UserOper ops{};
        void* argv[] = {&a, &ci_, &ops, nullptr};
        return cmd_(name, thiz_, argv);
    }
    // Read, Write and Loop pass a pointer to this copy, so edits made through comInfo() show in
    // the next call.
    ComInfo ci_;
    void* handle_ = nullptr;
    PlcDrvCmdFn cmd_ = nullptr;
    ZulThiz thiz_ = nullptr;
};

inline std::vector<uint8_t> Words(std::initializer_list<uint16_t> w) {
    std::vector<uint8_t> b;
    for (uint16_t x : w) {
        b.push_back(uint8_t(x));
        b.push_back(uint8_t(x >> 8));
    }
    return b;
}

// Reads bytes 2i and 2i + 1, low byte first and without a bounds check: 0x34, 0x12 give 0x1234,
// undoing Words.
inline uint16_t WordAt(const std::vector<uint8_t>& b, std::size_t i) { return uint16_t(b[2 * i] | b[2 * i + 1] << 8); }

}  // namespace mbtest
