// Tells systemd how zul is doing (a Type=notify unit): "READY=1" once the
// port folder and its FIFOs are made, "STATUS=..." with a short state,
// "WATCHDOG=1" from the main loop (a hung loop is then restarted after
// WatchdogSec=) and "STOPPING=1" on a stop signal. The protocol of
// sd_notify(3): one datagram per message to the AF_UNIX socket named by
// NOTIFY_SOCKET ("@name" is in the abstract namespace). Without NOTIFY_SOCKET
// (started by hand, by a test) nothing is sent.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

namespace zul {

class ServiceNotifier {
public:
    using Clock = std::chrono::steady_clock;

    // From NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID (a watchdog meant
    // for another process is not kept).
    static ServiceNotifier FromEnvironment();
    // `socketPath` empty: sends nothing; `watchdog` zero: no WATCHDOG=1.
    ServiceNotifier(std::string socketPath, std::chrono::microseconds watchdog);
    ~ServiceNotifier();
    ServiceNotifier(ServiceNotifier&& other) noexcept;
    ServiceNotifier(const ServiceNotifier&) = delete;
    ServiceNotifier& operator=(const ServiceNotifier&) = delete;
    ServiceNotifier& operator=(ServiceNotifier&&) = delete;

    // One datagram of newline-separated assignments; false when not sent.
    bool Send(std::string_view state);
    void Ready(std::string_view status) { Send("READY=1\nSTATUS=" + std::string(status)); }
    void Status(std::string_view status) { Send("STATUS=" + std::string(status)); }
    void Stopping(std::string_view status) { Send("STOPPING=1\nSTATUS=" + std::string(status)); }
    // WATCHDOG=1 when half the watchdog period has passed since the last one
    // (as sd_watchdog_enabled(3) advises), so every loop cycle may call it.
    void KeepAlive(Clock::time_point now = Clock::now());

    bool active() const { return !path_.empty(); }
    std::chrono::microseconds watchdog() const { return watchdog_; }

private:
    std::string path_;
    std::chrono::microseconds watchdog_{0};
    Clock::time_point lastPing_{};
    int fd_ = -1;
};

}  // namespace zul
