#include "comm.h"

#include "arch.h"
#include "drvedge.h"
#include "localreg.h"
#include "zulpaths.h"

#include <dlfcn.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace zul {

namespace {

using CallLock = std::lock_guard<std::recursive_mutex>;

unsigned long AsHex(const void* p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); }
long AsDec(const void* p) { return static_cast<long>(reinterpret_cast<intptr_t>(p)); }
void* AsPtr(PlcDrvCmdFn fn) { return reinterpret_cast<void*>(fn); }

bool HasDriver(Zul& z) {
    CallLock lock(z.drv.callMutex);
    return z.drv._cmd != nullptr;
}

// Sends "Init" with the settings and, from version 2 on, the host context.
// Caller holds callMutex and has a plug-in.
void SendInit(Zul& z) {
    void* argv[] = {&z.settings.comInfo, z.drv.version >= 2 ? HostContext(z) : nullptr, nullptr};
    z.drv._cmd("Init", &z.drv._thiz, argv);
}

// Sends "Init" when there is no instance. Caller holds callMutex and has a plug-in.
void EnsureInstance(Zul& z) {
    if (z.drv._thiz) return;
    SendInit(z);
    ZulLog("*ZUL*PlcDrvThiz:: Init PLC drv thiz=%lx\r\n", AsHex(z.drv._thiz));
}

// One "RdOne" / "WrOne". The plug-in gets its own copy of the request, so
// whatever it does to it cannot change a retry or what the caller is told.
int32_t SendRegCmd(Zul& z, const char* cmd, const RegRequest& req, int32_t byteCount, uint8_t* buf) {
    CallLock lock(z.drv.callMutex);
    EnsureInstance(z);
    RegRequest copy = req;
    DrvRwArgs args{&copy, byteCount, buf};
    void* argv[] = {&args, &z.settings.comInfo, const_cast<UserOper*>(&kUserOper), nullptr};
    const int32_t r = z.drv._cmd(cmd, z.drv._thiz, argv);
    const int folded = FoldDriverResult(r);
    auto& counter = folded == kResDone      ? z.counters.deviceDone
                    : folded == kResTimeout ? z.counters.deviceTimeouts
                                            : z.counters.deviceFailures;
    counter.fetch_add(1, std::memory_order_relaxed);
    return r;
}

void ZeroFill(const RegRequest& req, uint8_t* buf) {
    std::memset(buf, 0, std::size_t(req.width) * std::size_t(ElemBytes(req)));
}

// What PlcOper needs of the settings, read under the lock that guards a reload.
struct PackSettings {
    uint32_t pack;
    int32_t pause;
};

PackSettings ReadPackSettings(Zul& z, const RegRequest& req, int mode) {
    CallLock lock(z.drv.callMutex);
    const ComInfo& ci = z.settings.comInfo;
    const uint32_t pack = WidthCodeOf(req) ? ci.maxWordPack : ci.maxBitPack;
    return {DriverPackLimit(z, req, mode == kOperWrite, pack), ci.comIntervals};
}

// One chunk of PlcOper. Sets `giveUp` when modes 1 and 2 failed three sends.
int OperChunk(Zul& z, const RegRequest& chunk, uint8_t* buf, int mode, int32_t pause, bool& giveUp) {
    const bool write = mode == kOperWrite;
    if (!write && IsNoRead(chunk)) {
        ZeroFill(chunk, buf);
        return kResDone;
    }
    const int sends = mode == kOperRead ? 1 : 3;
    int32_t r = 0;
    for (int i = 0; i < sends; ++i) {
        r = SendRegCmd(z, write ? "WrOne" : "RdOne", chunk, DrvByteCount(chunk, chunk.width), buf);
        if (r == PLCDRV_OK) return kResDone;
        if (mode == kOperRead) return FoldDriverResult(r);
        TaskSleep(pause);
    }
    ZulLog("*ZUL*ERROR timeout! mode:%d error:%d\r\n", mode, 3);
    giveUp = true;
    return FoldDriverResult(r);
}

// The flag files follow runs of failures: 3 time-outs or 5 failures in a row
// raise them, the next success clears both. The counters fold back to 10 so
// a flag is raised at most once per run.
void CountResult(Zul& z, int result) {
    Driver& d = z.drv;
    if (result == kResDone) {
        if (d.GlobeTimeout != 0) {
            ClrTimeout(z);
            d.GlobeTimeout = 0;
        }
        if (d.GlobeComError != 0) {
            ClrComError(z);
            d.GlobeComError = 0;
        }
    } else if (result == kResTimeout) {
        if (++d.GlobeTimeout == 3) SetTimeout(z);
        if (d.GlobeTimeout > 1000) d.GlobeTimeout = 10;
    } else if (result == kResDevFail) {
        if (++d.GlobeComError == 5) SetComError(z);
        if (d.GlobeComError > 1000) d.GlobeComError = 10;
    }
}

}  // namespace

std::string PlcDrvFileName(const std::string& drvDir, const ComInfo& ci) {
    const bool serial = ci.linkType == 0;
    const bool ethernet = ci.linkType == 2;
    // Always inside the driver folder: a name glued onto the folder's own name
    // would be a file beside it.
    std::string sub = "/";
    if (ci.masterSlaveMode == 0)
        sub = serial ? "/Serial/" : ethernet ? "/Ethernet/" : "/";
    else if (ci.masterSlaveMode == 1)
        sub = serial ? "/Service/Serial/" : ethernet ? "/Service/Ethernet/" : "/";
    std::string dir = drvDir;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir + sub + "drv_" + std::to_string(ci.portNo);
}

namespace {

// Whether anyone but root and zul's user may change the entry `st`: a write
// bit for others, or for a group other than root's.
bool WritableByOthers(const struct stat& st) {
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return true;
    return (st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != 0);
}

}  // namespace

std::string PlugInRefusal(const std::string& drvDir, const std::string& library) {
    std::string dir = drvDir;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    struct stat st{};
    // The driver folder and every folder below it on the way to the library.
    for (std::size_t at = dir.size(); at != std::string::npos; at = library.find('/', at + 1)) {
        const std::string folder = library.substr(0, at);
        if (::lstat(folder.c_str(), &st) != 0) return {};   // missing: dlopen reports it
        if (!S_ISDIR(st.st_mode)) return folder + " is not a folder";
        if (WritableByOthers(st)) return folder + " is writable by others than root and zul's user";
    }
    if (::lstat(library.c_str(), &st) != 0) return {};   // missing: dlopen reports it
    // A symlink may lead to an installed plug-in: the file it resolves to and
    // that file's folder must be as safe as the driver folder.
    char resolved[PATH_MAX];
    if (!::realpath(library.c_str(), resolved)) return library + " does not resolve to a file";
    const std::string file = resolved;
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return file + " is not a regular file";
    if (WritableByOthers(st)) return file + " is writable by others than root and zul's user";
    const std::string folder = file.substr(0, std::max<std::size_t>(file.rfind('/'), 1));
    if (::stat(folder.c_str(), &st) != 0 || WritableByOthers(st))
        return folder + " is writable by others than root and zul's user";
    return {};
}

void* loadDll(const std::string& nameWithoutSo, std::string* error) {
    const std::string file = nameWithoutSo + ".so";
    void* handle = dlopen(file.c_str(), RTLD_NOW);
    if (!handle) {
        const char* err = dlerror();
        ZulLog("*ZUL*dlopen(%s) error(%s)\r\n", nameWithoutSo.c_str(), err ? err : "");
        if (error) *error = err ? err : "dlopen failed";
    }
    return handle;
}

void* getDllApi(void* handle, const char* symbol, std::string* error) {
    dlerror();  // clear a stale error: a symbol may legitimately be null
    void* addr = dlsym(handle, symbol);
    if (const char* err = dlerror()) {
        ZulLog("*ZUL*dlsym(%s) error(%s)\r\n", symbol, err);
        if (error) *error = err;
        return nullptr;
    }
    return addr;
}

namespace {

// Said once, here: every read and write of the port then answers kResNoDriver.
void NoDriver(Zul& z, const std::string& library, const std::string& why) {
    struct stat st{};
    if (::lstat(library.c_str(), &st) != 0 && errno == ENOENT)
        z.drv.noDriverReason = "missing: " + library;
    else
        z.drv.noDriverReason = library + " " + (why.empty() ? "not usable" : why);
    ZulLog("*ZUL*no driver (%s): reads and writes answer result %d\r\n", z.drv.noDriverReason.c_str(),
           kResNoDriver);
}

}  // namespace

void PlcDrvSet(Zul& z) {
    CallLock lock(z.drv.callMutex);
    if (z.drv._cmd) return;
    const std::string name = PlcDrvFileName(z.paths.PlcDrvDir, z.settings.comInfo);
    // zul runs as root: a library that others could change is never loaded.
    const std::string refusal = PlugInRefusal(z.paths.PlcDrvDir, name + ".so");
    std::string why;
    if (!refusal.empty()) {
        ZulLog("*ZUL*plug-in %s.so refused: %s\r\n", name.c_str(), refusal.c_str());
        why = "refused: " + refusal;
    } else {
        z.drv.dllHandle = loadDll(name, &why);
    }
    if (z.drv.dllHandle) {
        // A driver built for a later interface than this zul's would be
        // misunderstood: it is not used at all.
        if (const std::string version = VersionRefusal(z.drv.dllHandle, z.drv.version); !version.empty()) {
            ZulLog("*ZUL*plug-in %s.so refused: %s\r\n", name.c_str(), version.c_str());
            dlclose(z.drv.dllHandle);
            z.drv.dllHandle = nullptr;
            why = "refused: " + version;
        }
    }
    if (z.drv.dllHandle)
        z.drv._cmd = reinterpret_cast<PlcDrvCmdFn>(getDllApi(z.drv.dllHandle, "PlcDrvCmd", &why));
    if (z.drv._cmd) {
        PrepareHostContext(z);
        if (const std::string caps = QueryCaps(z); !caps.empty()) {
            ZulLog("*ZUL*plug-in %s.so refused: %s\r\n", name.c_str(), caps.c_str());
            z.drv._cmd = nullptr;
            why = "refused: " + caps;
        }
    }
    ZulLog("*ZUL*drv:%s, dllHand:%p, _cmd:%p\r\n", name.c_str(), z.drv.dllHandle, AsPtr(z.drv._cmd));
    if (!z.drv._cmd) NoDriver(z, name + ".so", why);
}

void PlcDrvInit(Zul& z) {
    CallLock lock(z.drv.callMutex);
    ZulLog("*ZUL*--==>PLC init!_cmd=%lx thiz=%ld\r\n", AsHex(AsPtr(z.drv._cmd)), AsDec(z.drv._thiz));
    if (z.drv._thiz || !z.drv._cmd) return;
    SendInit(z);
    ZulLog("*ZUL*Init PLC drv thiz=%lx\r\n", AsHex(z.drv._thiz));
}

void PlcDestroy(Zul& z) {
    CallLock lock(z.drv.callMutex);
    ZulLog("*ZUL*PLC destroy!_cmd=%lx thiz=%ld\r\n", AsHex(AsPtr(z.drv._cmd)), AsDec(z.drv._thiz));
    if (!z.drv._thiz || !z.drv._cmd) return;
    void* argv[] = {&z.settings.comInfo, nullptr};
    z.drv._cmd("Destroy", &z.drv._thiz, argv);
    // Kept: _thiz is not cleared here (and logged as it is); ReloadComInfo clears it before a new "Init".
    ZulLog("*ZUL*Destroy PLC drv=%lx\r\n", AsHex(z.drv._thiz));
}

void ReloadComInfo(Zul& z, uint32_t ipAddress) {
    // One critical section: a command of the main thread either finished
    // before the old instance goes or starts on the new one.
    CallLock lock(z.drv.callMutex);
    static_assert(offsetof(ComInfo, baudRate) == 16);
    z.settings.comInfo.baudRate = ipAddress;
    PlcDestroy(z);
    z.drv._thiz = nullptr;
    PlcDrvInit(z);
}

int PlcDrvRead(Zul& z, RegRequest req, uint8_t* buf) {
    if (!HasDriver(z)) return kResNoDriver;
    if (IsNoRead(req)) {
        ZeroFill(req, buf);
        return kResDone;
    }
    return FoldDriverResult(SendRegCmd(z, "RdOne", req, DrvByteCount(req, req.width), buf));
}

int PlcDrvWrite(Zul& z, RegRequest req, uint8_t* buf) {
    if (!HasDriver(z)) return kResNoDriver;
    return FoldDriverResult(SendRegCmd(z, "WrOne", req, DrvByteCount(req, req.width), buf));
}

int PlcDrvLoop(Zul& z) {
    CallLock lock(z.drv.callMutex);
    if (!z.drv._cmd) return 0;
    EnsureInstance(z);
    void* argv[] = {&z.settings.comInfo, const_cast<UserOper*>(&kUserOper), nullptr};
    return z.drv._cmd("Loop", z.drv._thiz, argv);
}

bool PlcDrvWaitLoop(Zul& z, int32_t ms) {
    int32_t fd = -1;
    {
        CallLock lock(z.drv.callMutex);
        if (!z.drv._cmd) return false;
        fd = SlavePollFd(z);
    }
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    // Woken early by the driver's work; an error of the descriptor is the
    // driver's to find in its next "Loop".
    if (::poll(&p, 1, ms) < 0 && errno != EINTR) TaskSleep(ms);
    return true;
}

int PlcOper(Zul& z, RegRequest req, uint8_t* buf, int mode, const WrittenChunkFn& written) {
    const PackSettings ps = ReadPackSettings(z, req, mode);
    if (req.width == 0 || ps.pack == 0 || mode < kOperRead || mode > kOperReadRetry) {
        // Nothing can be sent; the device's health is unknown, so the
        // failure counters and flag files stay as they are.
        static std::atomic<bool> reported{false};  // once: the passes would repeat it every cycle
        if (!reported.exchange(true))
            ZulLog("*ZUL*PlcOper refused: count=%u pack=%u mode=%d\r\n", unsigned(req.width), unsigned(ps.pack), mode);
        return kResDevFail;
    }
    // Nothing reaches a device, so nothing is done; the flag files already
    // say why and are left alone.
    if (!HasDriver(z)) return kResNoDriver;
    const int code = WidthCodeOf(req);
    const uint32_t addrStep = code ? uint32_t(code) * ps.pack / uint32_t(UnitBytes(req)) : ps.pack;
    const std::size_t bufStep = code ? std::size_t(code) * ps.pack : ps.pack;

    int result = kResDone;
    RegRequest chunk = req;
    std::size_t offset = 0;
    bool giveUp = false;
    for (uint32_t left = req.width; left > 0 && !giveUp;) {
        const uint32_t n = std::min(left, ps.pack);
        chunk.width = static_cast<uint16_t>(n);
        result = OperChunk(z, chunk, buf + offset, mode, ps.pause, giveUp);
        if (result == kResDone && mode == kOperWrite && written)
            written(chunk, DrvByteCount(chunk, chunk.width), buf + offset);
        left -= n;
        chunk.addr += addrStep;
        offset += bufStep;
    }
    CountResult(z, result);
    return result;
}

RegRequest LocalOperRequest(const char* name, uint32_t addr, uint32_t count, uint32_t flags) {
    RegRequest r{};
    r.reqFlags = (flags & 1) ? 0x8006u : 6u;
    r.portNo = 255;
    r.plcno = 0;
    r.widthCode = 0x22;
    r.regid = kRegLW;
    const std::string_view kind = name ? name : "";
    if (kind == "LB") {
        r.widthCode = 0;
        r.regid = kRegLB;
    } else if (kind == "RW") {
        r.regid = kRegRW;
    } else if (kind == "SRW") {
        r.regid = kRegSRW;
    }
    r.width = static_cast<uint16_t>(count);
    r.addr = addr;
    r.areaNo = 0xFFFF;
    r.subNo = 0xFFFF;
    return r;
}

namespace {
// A count that the 16-bit width cannot carry is refused, not truncated.
bool LocalArgsUsable(uint32_t count, const void* buf) { return g_zul && buf && count <= 0xFFFF; }
}  // namespace

extern "C" int32_t LocalOperRead(const char* name, uint32_t addr, uint32_t count, void* buf, uint32_t flags) {
    if (!LocalArgsUsable(count, buf)) return ZUL_LOCAL_RANGE;
    return ReadLocal(*g_zul, LocalOperRequest(name, addr, count, flags), static_cast<uint8_t*>(buf));
}

extern "C" int32_t LocalOperWrite(const char* name, uint32_t addr, uint32_t count, void* buf, uint32_t flags) {
    if (!LocalArgsUsable(count, buf)) return ZUL_LOCAL_RANGE;
    return WriteLocal(*g_zul, LocalOperRequest(name, addr, count, flags), static_cast<const uint8_t*>(buf));
}

const UserOper kUserOper = {&LocalOperRead, &LocalOperWrite, nullptr};

}  // namespace zul
