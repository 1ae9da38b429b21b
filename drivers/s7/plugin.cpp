/*
 * The Siemens S7 plug-in of zul (libzuls7.so): S7 communication over
 * ISO-on-TCP (RFC 1006) to S7-300/400/1200/1500 and S7-200 SMART CPUs, as
 * master. Installed as a port's drv_N.so; the mapping of zul's requests and
 * every setting are described in drivers/s7/README.md and settings.toml.
 */
#include "station.h"

#include <zul/plcdrv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

PLCDRV_DECLARE_VERSION;

namespace {

using namespace zuls7;

// The counters file of the port folder, as the description names it.
constexpr char kCountersFile[] = "s7";

// Where the counters go: through the host into the port folder; without a
// host (an older zul, or a test that loads the plug-in alone) into the file
// ZUL_S7_STATS names, if any. Log lines go through the host's rate limit.
class HostLink {
public:
    explicit HostLink(const PlcDrvHost* host) {
        if (host && host->size >= sizeof(PlcDrvHost) && host->replaceFile && host->log) {
            host_ = host;
        } else if (const char* env = std::getenv("ZUL_S7_STATS"); env && *env) {
            path_ = env;
        }
    }
    void WriteCounters(const std::string& text) const {
        if (host_) {
            host_->replaceFile(host_->host, kCountersFile, text.data(), uint32_t(text.size()));
        } else if (!path_.empty()) {
            // Written beside it, then renamed: a reader sees a whole file.
            const std::string tmp = path_ + ".tmp";
            {
                std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
                if (!out || !(out << text).flush()) return;
            }
            std::rename(tmp.c_str(), path_.c_str());
        }
    }
    void Log(bool up, const std::string& text) const {
        if (!host_) return;
        if (up)
            host_->log(host_->host, PLCDRV_LOG_NOTICE, "S7 link up: %s", text.c_str());
        else
            host_->log(host_->host, PLCDRV_LOG_WARNING, "S7 link down: %s", text.c_str());
    }

private:
    const PlcDrvHost* host_ = nullptr;
    std::string path_;
};

int32_t CmdCaps(void** argv) {
    auto* caps = argv ? static_cast<PlcDrvCaps*>(argv[0]) : nullptr;
    if (!caps || caps->size < sizeof(PlcDrvCaps)) return PLCDRV_UNKNOWN_COMMAND;
    // Master only; requests of any size are split by the PDU size here.
    caps->flags = 0;
    caps->name = "s7";
    return PLCDRV_OK;
}

int32_t CmdInit(void* arg, void** argv) {
    if (!arg || !argv || !argv[0]) return PLCDRV_DEVFAIL;
    // argv[1]: the host context (null from a host of the first version).
    const auto* host = static_cast<const PlcDrvHost*>(argv[1]);
    Settings s = ReadSettings(*static_cast<const ComInfo*>(argv[0]));
    const HostLink link(host);
    if (host && host->size >= sizeof(PlcDrvHost)) {
        for (uint32_t i = 0; i < host->settingCount; ++i) {
            std::string error;
            if (!ApplyNamedSetting(s, host->settings[i].name, host->settings[i].value, error) && host->log)
                host->log(host->host, PLCDRV_LOG_ERROR, "S7 setting ignored: %s", error.c_str());
        }
    }
    auto station = std::make_unique<Station>(
        s, [link](const std::string& text) { link.WriteCounters(text); },
        [link](bool up, const std::string& text) { link.Log(up, text); });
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
    if (!cmd) return PLCDRV_UNKNOWN_COMMAND;
    if (std::strcmp(cmd, "RdOne") == 0) return CmdReadWrite(arg, argv, false);
    if (std::strcmp(cmd, "WrOne") == 0) return CmdReadWrite(arg, argv, true);
    if (std::strcmp(cmd, "Init") == 0) return CmdInit(arg, argv);
    if (std::strcmp(cmd, "Destroy") == 0) return CmdDestroy(arg);
    if (std::strcmp(cmd, "Caps") == 0) return CmdCaps(argv);
    return PLCDRV_UNKNOWN_COMMAND;  // "Loop" and "PollFd" too: S7 has no slave mode here
}
