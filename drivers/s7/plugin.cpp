/*
 * The Siemens S7 plug-in of zul (libzuls7.so): S7 communication over
 * ISO-on-TCP (RFC 1006) to S7-300/400/1200/1500 and S7-200 SMART CPUs, as
 * master. Installed as a port's drv_N.so; the mapping of zul's requests and
 * every setting are described in drivers/s7/README.md.
 */
#include "station.h"

#include <zul/plcdrv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

namespace {

using namespace zuls7;

// Replaces the file at `path` with `text` (written beside it, then renamed,
// so that a reader sees the old or the new text whole).
void WriteTextFile(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return;
        out << text;
        if (!out.flush()) return;
    }
    std::rename(tmp.c_str(), path.c_str());
}

std::function<void(const std::string&)> CountersSink() {
    const char* path = std::getenv("ZUL_S7_STATS");
    if (!path || !*path) return {};
    return [file = std::string(path)](const std::string& text) { WriteTextFile(file, text); };
}

int32_t CmdInit(void* arg, void** argv) {
    if (!arg || !argv || !argv[0]) return PLCDRV_DEVFAIL;
    const Settings s = ReadSettings(*static_cast<const ComInfo*>(argv[0]));
    auto station = std::make_unique<Station>(s, CountersSink());
    *static_cast<ZulThiz*>(arg) = station.release();
    return PLCDRV_OK;
}

int32_t CmdDestroy(void* arg) {
    if (!arg) return PLCDRV_DEVFAIL;
    ZulThiz* handle = static_cast<ZulThiz*>(arg);
    std::unique_ptr<Station> station(static_cast<Station*>(*handle));
    *handle = nullptr;
    return PLCDRV_OK;
}

int32_t CmdReadWrite(void* thiz, void** argv, bool write) {
    auto* station = static_cast<Station*>(thiz);
    if (!station || !argv || !argv[0]) return PLCDRV_DEVFAIL;
    const auto* a = static_cast<const DrvRwArgs*>(argv[0]);
    if (!a->req) return PLCDRV_DEVFAIL;
    return station->Transfer(*a->req, a->buf, a->byteCount, write);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t PlcDrvCmd(const char* cmd, void* arg, void** argv) {
    if (!cmd) return PLCDRV_DEVFAIL;
    if (std::strcmp(cmd, "RdOne") == 0) return CmdReadWrite(arg, argv, false);
    if (std::strcmp(cmd, "WrOne") == 0) return CmdReadWrite(arg, argv, true);
    if (std::strcmp(cmd, "Init") == 0) return CmdInit(arg, argv);
    if (std::strcmp(cmd, "Destroy") == 0) return CmdDestroy(arg);
    return PLCDRV_DEVFAIL;  // "Loop": S7 has no slave mode here
}
