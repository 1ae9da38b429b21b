// A libmodbus context that is freed with its owner, and the counters file.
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

// Where the counters file goes: ZUL_MODBUS_STATS when set; else, inside a
// zul process (zul PROJECT SEGMENT DRIVERS VOLATILE RETENTIVE), the port
// folder VOLATILE/com_N/ or VOLATILE/tcp_N/ with the file name "modbus";
// else nowhere (empty).
std::string StatsPath(const Settings& s);

// Replaces the file at `path` with `text` (written beside it, then renamed,
// so that a reader sees the old or the new text whole).
void WriteTextFile(const std::string& path, const std::string& text);

}  // namespace zulmodbus
