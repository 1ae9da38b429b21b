/*
 * Connects a loaded PLC driver plug-in with the port's `Zul` state. PrepareHostContext must run
 * first: it fills `z.drv.host` with the named settings and with plain function pointers for files
 * and log lines, through which the driver later calls back. QueryCaps then hands that context to
 * the driver and keeps its answer in `z.drv.caps` and `z.drv.name`; DriverPackLimit, SlavePollFd
 * and PublishDriverName work from those two. A driver of version 1 is not asked, so its caps stay
 * zero: no byte limits, no flags and no name.
 */
#include "drvedge.h"

#include "arch.h"
#include <zul/results.h>
#include "loglimit.h"
#include "safefile.h"
#include "storage.h"

#include <zul/drvsettings.h>
#include <zul/portfiles.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace zul {

int FoldDriverResult(int32_t r) {
    // The folding below passes these codes through unchanged, which is right only while the
    // plug-in's numbers and zul's are equal; a change on either side stops the build here.
    static_assert(PLCDRV_TIMEOUT == kResTimeout);
    static_assert(PLCDRV_DRIVER_FIRST == kResDriverFirst && PLCDRV_DRIVER_LAST == kResDriverLast);
    if (r == PLCDRV_OK) return kResDone;
    if (r == PLCDRV_FAIL || r == PLCDRV_DEVFAIL) return kResDevFail;
    if (r == PLCDRV_TIMEOUT || (r >= PLCDRV_DRIVER_FIRST && r <= PLCDRV_DRIVER_LAST)) return r;
    // Clients see one byte, and some values are zul's own (0 not read yet,
    // 0x10 pending): a value outside the driver's range would be misread.
    static std::atomic<bool> reported{false};
    // The exchange lets one caller log even when several ports fold a bad result at once. Cut to
    // one byte, 0x182 would have looked like the driver's own 0x82 and 256 like 0.
    if (!reported.exchange(true))
        ZulLog("*ZUL*driver result %d is outside the driver's range (0..3, 0x80..0xff): taken as a device "
               "failure, reported once\r\n",
               int(r));
    return kResDevFail;
}

std::string VersionRefusal(void* handle, uint32_t& version) {
    version = 1;
    // Clears an error left by an earlier dl call, which the check after dlsym would otherwise take
    // for a missing symbol.
    dlerror();
    const auto* symbol = static_cast<const uint32_t*>(dlsym(handle, "PlcDrvVersion"));
    if (dlerror() != nullptr || symbol == nullptr) return {};   // a version-1 driver
    version = *symbol;
    // Version 0 is refused too. `version` keeps the number found even when the library is refused.
    if (version >= 1 && version <= PLCDRV_VERSION) return {};
    return "built for driver interface version " + std::to_string(version) + ", this zul knows versions 1 to " +
           std::to_string(PLCDRV_VERSION);
}

// ---- the host context's functions --------------------------------------------

bool DriverFileNameAllowed(const std::string& name) {
    // The leading letter rules out ".", "..", hidden files and names such as "-x" or "12"; the
    // character set below has no '/', so a name cannot leave the folder. The casts matter because
    // isalpha and isalnum are undefined for negative char values.
    if (name.empty() || name.size() > 48 || !std::isalpha(static_cast<unsigned char>(name[0]))) return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
    // zul's own files, and their temporary names ("org.tmp").
    const std::string_view stem = std::string_view(name).substr(0, name.find('.'));
    // Only the part before the first dot is compared, so "logons.tmp" is refused like "logons",
    // while "logons2" passes this test.
    for (std::string_view own : {std::string_view(kOrgFile), std::string_view(kDataFile),
                                 std::string_view(kIndexFile), std::string_view(kTimeoutFlagFile),
                                 std::string_view(kComErrorFlagFile), std::string_view(kGuiFifoFile),
                                 std::string_view(kLnkFifoFile), std::string_view(kDriverNameFile),
                                 std::string_view(kSlaveNoFile), std::string_view(kLogOnsFile),
                                 std::string_view(kStatsFile)})
        if (stem == own) return false;
    // Request files "rtData<N>", map files "im<hex>_...".
    if (name.starts_with(kRequestFilePrefix)) return false;
    // One hex digit after "im" is enough to refuse: "im1_2_22_0" goes, and so does "image" because
    // 'a' is a hex digit, while "impulse" is allowed.
    return !(name.size() > 2 && name.starts_with("im") && std::isxdigit(static_cast<unsigned char>(name[2])));
}

namespace {

// `host` is the `&z` that PrepareHostContext stored; the driver only carries it back.
Zul& HostOf(void* host) { return *static_cast<Zul*>(host); }

int32_t OpenPortFile(void* host, const char* name, uint32_t how) {
    if (!host || !name || !DriverFileNameAllowed(name) || how > PLCDRV_OPEN_CREATE) return -EINVAL;
    Zul& z = HostOf(host);
    const std::string path = z.paths.DataDir + name;
    const int fd = how == PLCDRV_OPEN_CREATE ? CreateOwnFile(z.folders, path, O_RDWR)
                                             : OpenOwnFile(z.folders, path, how == PLCDRV_OPEN_READ ? O_RDONLY : O_RDWR);
    // EIO stands in when errno is 0, since a result of -0 would read as descriptor 0 instead of a
    // failure.
    return fd >= 0 ? fd : -(errno ? errno : EIO);
}

// Renames `from` over `to`, both in the port folder, never through a path
// that a symlink could redirect when the folder is open.
int RenameInPortFolder(const Zul& z, const std::string& from, const std::string& to) {
    const int dir = z.folders.port;
    if (dir >= 0) return ::renameat(dir, from.c_str(), dir, to.c_str());
    return std::rename((z.paths.DataDir + from).c_str(), (z.paths.DataDir + to).c_str());
}

}  // namespace

// Replaces the port folder's file `name` with `size` bytes: written under
// "<name>.tmp" (made exclusively, never through a symlink), then renamed
// over it, so a reader sees the old or the new contents whole. 0 or -errno.
int32_t ReplaceInPortFolder(Zul& z, const std::string& name, const void* data, std::size_t size) {
    // Before the port folder is named there is nowhere to write (and never the working folder).
    if (z.paths.DataDir.empty()) return -ENOENT;
    const std::string tmp = name + ".tmp";
    const int fd = CreateOwnFile(z.folders, z.paths.DataDir + tmp, O_WRONLY);
    if (fd < 0) return -(errno ? errno : EIO);
    bool ok = ::ftruncate(fd, 0) == 0 && WriteAll(fd, data, size);
    int err = errno;
    // close comes first in the condition so that the descriptor is released even after a failed
    // write; its own failure also keeps the temporary file from replacing the old one.
    ok = ::close(fd) == 0 && ok;
    if (ok && RenameInPortFolder(z, tmp, name) == 0) return 0;
    // Taken before the clean-up below, whose own calls may change errno. The file under `name`
    // still has its old contents here.
    err = errno ? errno : err;
    (void)RemoveOwnEntry(z.folders, z.paths.DataDir + tmp);
    // Counted like a list file's failed write (a full disk is told once).
    if (IsStorageError(err)) StorageFailed(z.storage, z.paths.DataDir + name, err);
    return -(err ? err : EIO);
}

namespace {

int32_t ReplacePortFile(void* host, const char* name, const void* data, uint32_t size) {
    // Null data is accepted with size 0, as there is nothing to read from it.
    if (!host || !name || !DriverFileNameAllowed(name) || (!data && size)) return -EINVAL;
    return ReplaceInPortFolder(HostOf(host), name, data, size);
}

const char* LevelName(int32_t level) {
    switch (level) {
    case PLCDRV_LOG_ERROR: return "error";
    case PLCDRV_LOG_WARNING: return "warning";
    case PLCDRV_LOG_NOTICE: return "notice";
    case PLCDRV_LOG_INFO: return "info";
    case PLCDRV_LOG_DEBUG: return "debug";
    // Unknown levels go to the nearest end of the scale, so a level above debug is labelled
    // "debug", matching HostLog, which also filters it as debug.
    default: return level < PLCDRV_LOG_ERROR ? "error" : "debug";
    }
}

bool DebugWanted() {
    // The environment is read at the first call and the answer kept for the life of the process;
    // only the exact value "1" turns debug lines on.
    static const bool wanted = [] {
        const char* v = std::getenv("ZUL_DRIVER_DEBUG");
        return v && std::strcmp(v, "1") == 0;
    }();
    return wanted;
}

// Lets the compiler check the arguments against the format: parameter 3 is the format, the
// variadic ones start at 4.
void HostLog(void* host, int32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));
void HostLog(void*, int32_t level, const char* format, ...) {
    if (!format || (level >= PLCDRV_LOG_DEBUG && !DebugWanted())) return;
    va_list ap;
    va_start(ap, format);
    std::string text = VFormat(format, ap);
    va_end(ap);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // The driver's format keys the rate limit, as zul's own formats do.
    EmitLogLine(format, std::string("*ZUL*drv ") + LevelName(level) + ": " + text + "\r\n");
}

void LoadSettings(Zul& z) {
    Driver& d = z.drv;
    d.settingText.clear();
    if (z.paths.projectPath.empty()) return;
    const std::string path = DriverSettingsPath(z.paths.projectPath);
    const int fd = OpenRegularInput(path);
    if (fd < 0) {
        // A project without a settings file is normal and stays silent; other errors are logged.
        if (errno != ENOENT) ZulLog("*ZUL*driver settings %s: %s\r\n", path.c_str(), std::strerror(errno));
        return;
    }
    std::string text;
    char buf[8192];
    // Stops once the text has passed the maximum, so an oversized file costs at most about one
    // buffer more than the limit.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0 && text.size() <= kDriverSettingsFileMax;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buf, std::size_t(n));
    }
    ::close(fd);
    std::vector<DriverSetting> all;
    std::string error;
    if (!ParseDriverSettings(text, all, error)) {
        ZulLog("*ZUL*driver settings %s: %s; the driver gets none\r\n", path.c_str(), error.c_str());
        return;
    }
    for (DriverSetting& s : all)
        if (s.segment == z.settings.segIndex) d.settingText.emplace_back(std::move(s.name), std::move(s.value));
}

}  // namespace

void PrepareHostContext(Zul& z) {
    LoadSettings(z);
    Driver& d = z.drv;
    d.settings.clear();
    // These entries point into the strings of `settingText`, and `portDir` below into `DataDir`.
    // Changing either afterwards would leave the driver with dangling pointers, so the list is
    // rebuilt after each load.
    for (const auto& [name, value] : d.settingText) d.settings.push_back({name.c_str(), value.c_str()});
    PlcDrvHost& h = d.host;
    h = PlcDrvHost{};
    h.size = sizeof(PlcDrvHost);
    h.version = PLCDRV_VERSION;
    h.portDirFd = -1;
    h.portDir = z.paths.DataDir.c_str();
    h.openFile = &OpenPortFile;
    h.replaceFile = &ReplacePortFile;
    h.log = &HostLog;
    h.settingCount = uint32_t(d.settings.size());
    h.settings = d.settings.empty() ? nullptr : d.settings.data();
    h.host = &z;
}

PlcDrvHost* HostContext(Zul& z) {
    // The descriptor is set at each hand-over because PrepareHostContext leaves it at -1.
    z.drv.host.portDirFd = z.folders.port;
    return &z.drv.host;
}

namespace {

// The driver's name as a file name's part: letters, digits, '_', '-'.
std::string CheckedName(const char* name) {
    if (!name) return {};
    // Looking at 33 characters is enough to tell a name of 32 from one that is too long, without
    // running on through an unterminated string.
    const std::string text(name, strnlen(name, 33));
    if (text.empty() || text.size() > 32) return {};
    for (char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return {};
    return text;
}

}  // namespace

std::string QueryCaps(Zul& z) {
    Driver& d = z.drv;
    // Cleared before the version check, so a port whose driver is replaced keeps nothing of the
    // previous one.
    d.caps = PlcDrvCaps{};
    d.name.clear();
    if (d.version < 2 || !d._cmd) return {};
    PlcDrvCaps caps{};
    // Tells the driver how large the structure is on zul's side; set again after the call in case
    // the driver overwrote it.
    caps.size = sizeof caps;
    void* argv[] = {&caps, &z.settings.comInfo, HostContext(z), nullptr};
    const int32_t r = d._cmd("Caps", nullptr, argv);
    if (r == PLCDRV_OK) {
        caps.size = sizeof caps;
        // An area per regid at most: a larger count is no table of areas.
        if (!caps.areas || caps.areaCount > 0x10000) caps.areaCount = 0;
        // A shallow copy: `areas` still points at the driver's table, which DriverPackLimit reads
        // on later requests, so it must stay valid as long as these caps are used. The name is
        // copied into a string.
        d.caps = caps;
        d.name = CheckedName(caps.name);
        if (caps.name && d.name.empty()) ZulLog("*ZUL*driver name refused: letters, digits, '_' and '-' only\r\n");
    }
    ZulLog("*ZUL*drv version %u name %s flags 0x%x read/write limit %u/%u bytes, %u areas\r\n", unsigned(d.version),
           d.name.empty() ? "-" : d.name.c_str(), unsigned(d.caps.flags), unsigned(d.caps.maxReadBytes),
           unsigned(d.caps.maxWriteBytes), unsigned(d.caps.areaCount));
    // A failed "Caps" leaves the flags at zero, so a slave port then refuses the driver as well.
    if (z.settings.comInfo.masterSlaveMode == 1 && !(d.caps.flags & PLCDRV_CAP_SLAVE)) return "no slave mode";
    return {};
}

uint32_t DriverPackLimit(const Zul& z, const RegRequest& req, bool write, uint32_t pack) {
    const PlcDrvCaps& c = z.drv.caps;
    uint32_t bytes = write ? c.maxWriteBytes : c.maxReadBytes;
    for (uint32_t i = 0; i < c.areaCount; ++i) {
        const PlcDrvAreaLimit& a = c.areas[i];
        // An area's entry replaces the general limit even when it is 0, which lifts the limit for
        // that area. If a regid is listed twice, the last entry counts.
        if (a.regid == req.regid) bytes = write ? a.maxWriteBytes : a.maxReadBytes;
    }
    if (bytes == 0) return pack;
    const uint32_t perElement = uint32_t(ElemBytes(req));
    // With 6 bytes and 2-byte words, a pack of 100 becomes 3 and a pack of 2 stays 2. A limit
    // smaller than one element still gives 1, since a request for 0 elements would never get
    // through the data.
    return std::min(pack, std::max<uint32_t>(1, bytes / perElement));
}

int32_t SlavePollFd(Zul& z) {
    Driver& d = z.drv;
    if (d.version < 2 || !(d.caps.flags & PLCDRV_CAP_POLLFD) || !d._cmd || !d._thiz) return -1;
    int32_t fd = -1;
    void* argv[] = {&fd, nullptr};
    // `fd` starts at -1, so a driver that answers OK without filling it in counts as naming no
    // descriptor.
    if (d._cmd("PollFd", d._thiz, argv) != PLCDRV_OK) return -1;
    return fd >= 0 ? fd : -1;
}

void PublishDriverName(Zul& z) {
    if (z.paths.DataDir.empty()) return;
    const std::string path = z.paths.DataDir + kDriverNameFile;
    // An empty name also covers version-1 drivers and refused names, so clients do not find the
    // description of a driver that was here before.
    if (z.drv.name.empty()) {
        if (EntryExists(z.folders, path)) ::unlink(path.c_str());
        return;
    }
    const std::string line = z.drv.name + "\n";
    if (const int32_t err = ReplaceInPortFolder(z, kDriverNameFile, line.data(), line.size()); err != 0)
        ZulLog("*ZUL*could not write %s: %s\r\n", path.c_str(), std::strerror(-err));
}

}  // namespace zul
