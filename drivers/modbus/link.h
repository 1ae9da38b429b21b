// A libmodbus context that is freed with its owner, and the counters file
// and log lines through zul's host context.
#pragma once

#include "modbuscore.h"

#include <modbus/modbus.h>

#include <memory>
#include <string>

namespace zulmodbus {

struct ModbusFree {
    void operator()(modbus_t* ctx) const {
        modbus_close(ctx);
        modbus_free(ctx);
    }
};
using ModbusPtr = std::unique_ptr<modbus_t, ModbusFree>;

struct MappingFree {
    void operator()(modbus_mapping_t* m) const { modbus_mapping_free(m); }
};
using MappingPtr = std::unique_ptr<modbus_mapping_t, MappingFree>;

// A new context for the settings' link (TCP to host:port, or RTU on the
// serial device), time-outs set; not connected. Null when libmodbus refuses
// the settings.
ModbusPtr NewContext(const Settings& s, const char* tcpHost);

// The plug-in's way out to zul: its counters file "modbus" in the port
// folder, replaced whole through the host's safe file functions, and its log
// lines through the host's log. Without a host (an older zul, or a test that
// loads the plug-in alone) the counters go to the file ZUL_MODBUS_STATS
// names, if any, and log lines nowhere.
inline constexpr char kCountersFile[] = "modbus";

class HostLink {
public:
    explicit HostLink(const PlcDrvHost* host = nullptr);
    void WriteCounters(const std::string& text) const;
    template <class... Args>
    void Log(int32_t level, const char* format, Args... args) const {
        if (host_) host_->log(host_->host, level, format, args...);
    }

private:
    const PlcDrvHost* host_ = nullptr;
    std::string standalonePath_;
};

}  // namespace zulmodbus
