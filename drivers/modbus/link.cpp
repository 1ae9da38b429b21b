#include "link.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

namespace zulmodbus {

namespace {

void SetTimeout(modbus_t* ctx, int (*set)(modbus_t*, uint32_t, uint32_t), milliseconds t) {
    const auto ms = uint32_t(t.count());
    set(ctx, ms / 1000, (ms % 1000) * 1000);
}

// zul's command line, from /proc (the plug-in is told nothing of its folders).
std::vector<std::string> OwnCommandLine() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::string> args;
    std::string::size_type at = 0;
    while (at < all.size()) {
        const auto end = all.find('\0', at);
        args.push_back(all.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return args;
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

std::string StatsPath(const Settings& s) {
    if (const char* env = std::getenv("ZUL_MODBUS_STATS")) return env;
    const std::vector<std::string> args = OwnCommandLine();
    if (args.size() != 6) return {};
    const std::string& prog = args[0];
    const auto slash = prog.rfind('/');
    if (prog.substr(slash == std::string::npos ? 0 : slash + 1) != "zul") return {};
    return args[4] + (s.tcp ? "/tcp_" : "/com_") + std::to_string(s.portNo) + "/modbus";
}

void WriteTextFile(const std::string& path, const std::string& text) {
    if (path.empty()) return;
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return;
        out << text;
        if (!out.flush()) return;
    }
    std::rename(tmp.c_str(), path.c_str());
}

}  // namespace zulmodbus
