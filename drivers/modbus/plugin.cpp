/*
 * The Modbus plug-in of zul (libzulmodbus.so): Modbus TCP and RTU, master
 * and slave, on libmodbus. Installed as a port's drv_N.so; the mapping of
 * zul's requests and every setting are described in drivers/modbus/README.md.
 */
#include "master.h"
#include "slave.h"

#include <zul/plcdrv.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <variant>

PLCDRV_DECLARE_VERSION;

namespace {

using namespace zulmodbus;

// What "Init" stores in zul's handle.
struct Instance {
    std::variant<std::unique_ptr<Master>, std::unique_ptr<Slave>> mode;
};

// The largest request of each Modbus table, in bytes of zul's buffer: 125
// registers or 2000 coils a read, 123 registers or 1968 coils a write.
constexpr PlcDrvAreaLimit kAreaLimits[] = {
    {0, 0, 2000, 1968},   // coils
    {1, 0, 2000, 0},      // discrete inputs (never written)
    {3, 0, 250, 0},       // input registers (never written)
    {4, 0, 250, 246},     // holding registers
};

int32_t CmdCaps(void** argv) {
    auto* caps = argv ? static_cast<PlcDrvCaps*>(argv[0]) : nullptr;
    if (!caps || caps->size < sizeof(PlcDrvCaps)) return PLCDRV_UNKNOWN_COMMAND;
    // In slave mode zul may wait on the line between two "Loop"s.
    const auto* ci = argv[1] ? static_cast<const ComInfo*>(argv[1]) : nullptr;
    caps->flags = PLCDRV_CAP_SLAVE | (!ci || ci->masterSlaveMode == 1 ? PLCDRV_CAP_POLLFD : 0u);
    caps->name = "modbus";
    caps->areaCount = uint32_t(std::size(kAreaLimits));
    caps->areas = kAreaLimits;
    return PLCDRV_OK;
}

// The port's named settings over ComInfo's: the serial device ("device");
// ZUL_MODBUS_DEVICE_<n> still wins, as the tests' own choice.
void TakeNamedSettings(Settings& s, const PlcDrvHost* host) {
    const char* device = PlcDrvSettingValue(host, "device");
    if (device && *device && !std::getenv(("ZUL_MODBUS_DEVICE_" + std::to_string(s.portNo)).c_str()))
        s.device = device;
}

int32_t CmdInit(void* arg, void** argv) {
    if (!arg || !argv || !argv[0]) return PLCDRV_DEVFAIL;
    // argv[1]: the host context (null from a host of the first version).
    const auto* host = static_cast<const PlcDrvHost*>(argv[1]);
    Settings s = ReadSettings(*static_cast<const ComInfo*>(argv[0]));
    TakeNamedSettings(s, host);
    const HostLink link(host);
    auto inst = std::make_unique<Instance>();
    if (s.slave)
        inst->mode = std::make_unique<Slave>(s, link);
    else
        inst->mode = std::make_unique<Master>(s, link);
    *static_cast<ZulThiz*>(arg) = inst.release();
    return PLCDRV_OK;
}

int32_t CmdDestroy(void* arg) {
    if (!arg) return PLCDRV_DEVFAIL;
    ZulThiz* handle = static_cast<ZulThiz*>(arg);
    std::unique_ptr<Instance> inst(static_cast<Instance*>(*handle));
    *handle = nullptr;
    return PLCDRV_OK;
}

int32_t CmdReadWrite(void* thiz, void** argv, bool write) {
    auto* inst = static_cast<Instance*>(thiz);
    if (!inst || !argv || !argv[0]) return PLCDRV_DEVFAIL;
    auto* master = std::get_if<std::unique_ptr<Master>>(&inst->mode);
    if (!master) return PLCDRV_DEVFAIL;  // a slave polls nothing
    const auto* a = static_cast<const DrvRwArgs*>(argv[0]);
    if (!a->req) return PLCDRV_DEVFAIL;
    return (*master)->Transfer(*a->req, a->buf, a->byteCount, write);
}

int32_t CmdLoop(void* thiz, void** argv) {
    auto* inst = static_cast<Instance*>(thiz);
    if (!inst || !argv || !argv[0] || !argv[1]) return PLCDRV_DEVFAIL;
    auto* slave = std::get_if<std::unique_ptr<Slave>>(&inst->mode);
    if (!slave) return PLCDRV_DEVFAIL;
    return (*slave)->Loop(*static_cast<const ComInfo*>(argv[0]), *static_cast<const UserOper*>(argv[1]));
}

int32_t CmdPollFd(void* thiz, void** argv) {
    auto* out = argv ? static_cast<int32_t*>(argv[0]) : nullptr;
    if (!out) return PLCDRV_DEVFAIL;
    *out = -1;
    auto* inst = static_cast<Instance*>(thiz);
    auto* slave = inst ? std::get_if<std::unique_ptr<Slave>>(&inst->mode) : nullptr;
    if (!slave) return PLCDRV_DEVFAIL;  // a master has nothing to wait on
    *out = (*slave)->PollFd();
    return PLCDRV_OK;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t PlcDrvCmd(const char* cmd, void* arg, void** argv) {
    if (!cmd) return PLCDRV_UNKNOWN_COMMAND;
    if (std::strcmp(cmd, "RdOne") == 0) return CmdReadWrite(arg, argv, false);
    if (std::strcmp(cmd, "WrOne") == 0) return CmdReadWrite(arg, argv, true);
    if (std::strcmp(cmd, "Loop") == 0) return CmdLoop(arg, argv);
    if (std::strcmp(cmd, "Init") == 0) return CmdInit(arg, argv);
    if (std::strcmp(cmd, "Destroy") == 0) return CmdDestroy(arg);
    if (std::strcmp(cmd, "Caps") == 0) return CmdCaps(argv);
    if (std::strcmp(cmd, "PollFd") == 0) return CmdPollFd(arg, argv);
    return PLCDRV_UNKNOWN_COMMAND;
}
