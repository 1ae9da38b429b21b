#include "link.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace zulmodbus {

namespace {

void SetTimeout(modbus_t* ctx, int (*set)(modbus_t*, uint32_t, uint32_t), milliseconds t) {
    const auto ms = uint32_t(t.count());
    set(ctx, ms / 1000, (ms % 1000) * 1000);
}

// Replaces the file at `path` with `text`, written beside it and renamed, so
// that a reader sees the old or the new text whole. The folder may be shared
// with the clients' group while this runs as root: the folder must be a real
// folder of this user or root, nothing at the temporary name is followed (it
// is removed and the file made exclusively), and the rename replaces
// whatever entry stands at the name.
void ReplaceFileSafely(const std::string& path, const std::string& text) {
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    const std::string tmp = name + ".tmp";
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) return;
    struct stat st{};
    if (::fstat(dirFd, &st) != 0 || (st.st_uid != ::geteuid() && st.st_uid != 0)) {
        ::close(dirFd);
        return;
    }
    if (::unlinkat(dirFd, tmp.c_str(), 0) != 0 && errno != ENOENT) {
        ::close(dirFd);
        return;
    }
    const int fd = ::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd >= 0) {
        std::size_t at = 0;
        while (at < text.size()) {
            const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            at += std::size_t(n);
        }
        ::close(fd);
        if (at != text.size() || ::renameat(dirFd, tmp.c_str(), dirFd, name.c_str()) != 0)
            ::unlinkat(dirFd, tmp.c_str(), 0);
    }
    ::close(dirFd);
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
    if (!standalonePath_.empty()) ReplaceFileSafely(standalonePath_, text);
}

}  // namespace zulmodbus
