/*
 * Sends service state messages as datagrams to a Unix socket whose name comes from the
 * environment. An unusable name is stored as an empty path, which turns Send and KeepAlive into
 * no-ops. The socket is opened by the first Send and kept for later ones, and KeepAlive spaces its
 * pings by the time of the last one that was sent.
 */
#include "notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace zul {

ServiceNotifier ServiceNotifier::FromEnvironment() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    std::chrono::microseconds watchdog{0};
    if (const char* usec = std::getenv("WATCHDOG_USEC")) {
        const char* pid = std::getenv("WATCHDOG_PID");
        // Without WATCHDOG_PID the period is taken as meant for this process.
        if (!pid || std::strtol(pid, nullptr, 10) == long(::getpid()))
            watchdog = std::chrono::microseconds(std::strtoll(usec, nullptr, 10));
    }
    return ServiceNotifier(socket ? socket : "", watchdog.count() > 0 ? watchdog : std::chrono::microseconds{0});
}

ServiceNotifier::ServiceNotifier(std::string socketPath, std::chrono::microseconds watchdog)
    : path_(std::move(socketPath)), watchdog_(watchdog) {
    // Only a path or an abstract name fits the address; anything else is ignored.
    if (path_.empty() || (path_[0] != '/' && path_[0] != '@') || path_.size() >= sizeof(sockaddr_un::sun_path))
        path_.clear();
}

ServiceNotifier::ServiceNotifier(ServiceNotifier&& other) noexcept
    : path_(std::move(other.path_)), watchdog_(other.watchdog_), lastPing_(other.lastPing_), fd_(other.fd_) {
    // Two objects with the same descriptor would both close it, the second time perhaps after the
    // number went to another file.
    other.fd_ = -1;
    other.path_.clear();
}

ServiceNotifier::~ServiceNotifier() {
    if (fd_ >= 0) ::close(fd_);
}

bool ServiceNotifier::Send(std::string_view state) {
    if (path_.empty()) return false;
    if (fd_ < 0) fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
    // Counts just the bytes of the name: in an abstract name trailing zeros are significant, so
    // passing the full structure size would address a different socket.
    const auto len = socklen_t(offsetof(sockaddr_un, sun_path) + path_.size());
    const ssize_t sent = ::sendto(fd_, state.data(), state.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&addr), len);
    return sent == ssize_t(state.size());
}

void ServiceNotifier::KeepAlive(Clock::time_point now) {
    if (watchdog_.count() == 0 || path_.empty()) return;
    if (lastPing_ != Clock::time_point{} && now - lastPing_ < watchdog_ / 2) return;
    // A failed ping leaves the time alone, so the next call tries again instead of waiting another
    // half period.
    if (Send("WATCHDOG=1")) lastPing_ = now;
}

}  // namespace zul
