#include "link.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace zulmodbus {

namespace {

void SetTimeout(modbus_t* ctx, int (*set)(modbus_t*, uint32_t, uint32_t), milliseconds t) {
    const auto ms = uint32_t(t.count());
    set(ctx, ms / 1000, (ms % 1000) * 1000);
}

}  // namespace

ModbusPtr NewContext(const Settings& s, const char* tcpHost) {
    ModbusPtr ctx(s.tcp ? modbus_new_tcp(tcpHost, s.tcpPort)
                        : modbus_new_rtu(s.device.c_str(), int(s.baudRate), s.parity, s.dataBits, s.stopBits));
    if (!ctx) return ctx;
    SetTimeout(ctx.get(), modbus_set_response_timeout, s.responseTimeout);
    if (s.frameGap.count() > 0) SetTimeout(ctx.get(), modbus_set_byte_timeout, s.frameGap);
    modbus_set_error_recovery(ctx.get(), MODBUS_ERROR_RECOVERY_NONE);
    return ctx;
}

HostLink::HostLink(const PlcDrvHost* host) {
    // Only a host that knows the whole context is used.
    if (host && host->size >= sizeof(PlcDrvHost) && host->replaceFile && host->log) {
        host_ = host;
    } else if (const char* env = std::getenv("ZUL_MODBUS_STATS")) {
        standalonePath_ = env;
    }
}

void HostLink::WriteCounters(const std::string& text) const {
    if (host_) {
        host_->replaceFile(host_->host, kCountersFile, text.data(), uint32_t(text.size()));
        return;
    }
    if (standalonePath_.empty()) return;
    // Written beside it, then renamed, so that a reader sees the old or the
    // new text whole.
    const std::string tmp = standalonePath_ + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return;
        out << text;
        if (!out.flush()) return;
    }
    std::rename(tmp.c_str(), standalonePath_.c_str());
}

}  // namespace zulmodbus
