// The messages for the service manager, received on a real datagram socket
// as systemd would receive them.
#include "notify.h"

#include "portfolder_testutil.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace zul {
namespace {

using namespace std::chrono_literals;

// A bound AF_UNIX datagram socket standing for systemd's notify socket.
class NotifySocket {
public:
    // Binds the socket before a notifier sends to it. The result goes to bound_, because a
    // constructor cannot use ASSERT_TRUE; the tests check it first.
    explicit NotifySocket(const std::string& name) : name_(name) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, name.data(), name.size());
        if (name[0] == '@') addr.sun_path[0] = '\0';
        // The length must be worked out as in ServiceNotifier::Send, or the abstract name bound
        // here would differ from the one addressed there.
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), socklen_t(offsetof(sockaddr_un, sun_path) + name.size())) == 0;
    }
    ~NotifySocket() { ::close(fd_); }
    bool bound() const { return bound_; }
    // The datagrams waiting now (none arrives later: sends are synchronous).
    std::vector<std::string> Received() {
        std::vector<std::string> out;
        pollfd p{fd_, POLLIN, 0};
        // A timeout of 0 makes poll return at once, so the loop ends when the queue is empty
        // instead of hanging the test.
        while (::poll(&p, 1, 0) == 1) {
            // A datagram longer than 512 bytes would be cut here without an error, so test
            // messages have to stay shorter.
            char buf[512];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n < 0) break;
            out.emplace_back(buf, std::size_t(n));
        }
        return out;
    }

private:
    std::string name_;
    int fd_ = -1;
    bool bound_ = false;
};

TEST(ServiceNotifier, StatesArriveAsOneDatagramEachOnPathAndAbstractSockets) {
    testing::TempDir dir;
    // Abstract names belong to no folder, so the pid keeps test processes running side by side
    // from binding the same one.
    const std::string names[] = {dir.path + "/notify", "@zul-notify-test-" + std::to_string(::getpid())};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        NotifySocket socket(name);
        ASSERT_TRUE(socket.bound());
        // A zero period turns off the pings alone; the state messages are still sent.
        ServiceNotifier n(name, 0us);
        n.Ready("serving /v/com_1/, 3 registers");
        n.Status("no driver (missing: /d/drv_1.so)");
        n.Stopping("stopping on signal 15");
        EXPECT_EQ(socket.Received(), (std::vector<std::string>{"READY=1\nSTATUS=serving /v/com_1/, 3 registers",
                                                                 "STATUS=no driver (missing: /d/drv_1.so)",
                                                                 "STOPPING=1\nSTATUS=stopping on signal 15"}));
    }
}

TEST(ServiceNotifier, WatchdogPingsAtHalfThePeriodAndOnlyWhenAsked) {
    testing::TempDir dir;
    const std::string name = dir.path + "/notify";
    NotifySocket socket(name);
    ASSERT_TRUE(socket.bound());
    // An hour past the epoch, because KeepAlive reads a last ping at the epoch itself as "none
    // sent yet".
    const auto t0 = ServiceNotifier::Clock::time_point{} + 1h;
    {
        ServiceNotifier n(name, 10s);
        // With a period of 10 s a ping is due every 5 s. The one at t0 goes out as the first, 4 s
        // is too early, 5 s is due, 9 s is only 4 s after that one, and 10 s is due again: three
        // in all.
        n.KeepAlive(t0);
        n.KeepAlive(t0 + 4s);
        n.KeepAlive(t0 + 5s);
        n.KeepAlive(t0 + 9s);
        n.KeepAlive(t0 + 10s);
        EXPECT_EQ(socket.Received(), (std::vector<std::string>{"WATCHDOG=1", "WATCHDOG=1", "WATCHDOG=1"}));
    }
    // Uses the same socket, which Received has emptied above, so a datagram found now could only
    // come from this notifier.
    ServiceNotifier none(name, 0us);
    none.KeepAlive(t0);
    EXPECT_TRUE(socket.Received().empty()) << "no WatchdogSec=: no pings";
}

TEST(ServiceNotifier, EnvironmentDecides) {
    struct Case { const char* socket; const char* usec; bool ownPid; bool active; long long watchdogUs; };
    // The relative path makes the notifier inactive although the variable is set. The fourth row
    // keeps the socket but loses the watchdog, since the two are decided separately.
    const Case cases[] = {
        {nullptr, nullptr, true, false, 0},
        {"/run/systemd/notify", "30000000", true, true, 30000000},
        {"@abstract", nullptr, true, true, 0},
        {"/run/systemd/notify", "30000000", false, true, 0},   // the watchdog is another process's
        {"relative/path", nullptr, true, false, 0},
    };
    for (const Case& c : cases) {
        // Unset where the row has no value, or the setting of the row before would leak into this
        // one.
        if (c.socket) ::setenv("NOTIFY_SOCKET", c.socket, 1); else ::unsetenv("NOTIFY_SOCKET");
        if (c.usec) ::setenv("WATCHDOG_USEC", c.usec, 1); else ::unsetenv("WATCHDOG_USEC");
        ::setenv("WATCHDOG_PID", std::to_string(c.ownPid ? ::getpid() : ::getpid() + 1).c_str(), 1);
        const ServiceNotifier n = ServiceNotifier::FromEnvironment();
        EXPECT_EQ(n.active(), c.active) << (c.socket ? c.socket : "(unset)");
        EXPECT_EQ(n.watchdog().count(), c.watchdogUs);
    }
    // The environment belongs to the whole process, so later tests would otherwise see the last
    // row's values.
    for (const char* v : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) ::unsetenv(v);
}

}  // namespace
}  // namespace zul
