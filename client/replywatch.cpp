#include "replywatch.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace zulctl {

namespace {

// A child forked after the watcher started has the instance but not the thread
// that reads it: it polls.
std::atomic<bool> g_forked{false};

void MarkForked() { g_forked = true; }

constexpr uint32_t kReplyEvents = IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR;

}  // namespace

ReplyWatch* ReplyWatch::Shared() {
    if (g_forked) return nullptr;
    static ReplyWatch watch;
    std::lock_guard lock(watch.m_);
    return watch.fd_ >= 0 || watch.Start() ? &watch : nullptr;
}

bool ReplyWatch::Start() {
    const auto now = std::chrono::steady_clock::now();
    if (tried_ && now - lastTry_ < kRetrySpacing) return false;
    tried_ = true;
    lastTry_ = now;
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return false;   // EMFILE: the user's instances are all taken
    const int stop = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (stop < 0) {
        ::close(fd);
        return false;
    }
    static const bool forkHandler = ::pthread_atfork(nullptr, nullptr, MarkForked) == 0;
    (void)forkHandler;
    fd_ = fd;
    stop_ = stop;
    try {
        thread_ = std::thread(&ReplyWatch::Run, this);
    } catch (const std::system_error&) {
        ::close(fd_);
        ::close(stop_);
        fd_ = stop_ = -1;
        return false;
    }
    return true;
}

ReplyWatch::~ReplyWatch() {
    if (!thread_.joinable()) return;
    if (g_forked) {
        thread_.detach();   // not this process's thread
        return;
    }
    const uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(fd_);
    ::close(stop_);
}

void ReplyWatch::Run() {
    // Room for many events per read: under load one read takes a batch.
    alignas(inotify_event) char buf[16384];
    pollfd p[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
    for (;;) {
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;   // waiters go on looking at their files
        }
        if (p[1].revents) return;
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) continue;
        std::lock_guard lock(m_);
        Dispatch(buf, std::size_t(n));
    }
}

void ReplyWatch::Dispatch(const char* events, std::size_t len) {
    for (std::size_t at = 0; at + sizeof(inotify_event) <= len;) {
        inotify_event ev;
        std::memcpy(&ev, events + at, sizeof ev);
        const std::size_t next = at + sizeof ev + ev.len;
        if (next > len) break;
        if (ev.mask & IN_Q_OVERFLOW) {
            WakeAll();   // events were lost: every waiter looks
        } else if (ev.mask & IN_IGNORED) {
            WakeWatch(ev.wd);   // the folder is gone
        } else if (ev.len != 0) {
            const char* name = events + at + sizeof ev;
            Wake({ev.wd, std::string(name, ::strnlen(name, ev.len))});
        }
        at = next;
    }
}

void ReplyWatch::Wake(const Ticket::Key& key) {
    const auto [from, to] = waiters_.equal_range(key);
    for (auto it = from; it != to; ++it) {
        it->second->fired_ = true;
        it->second->cv_.notify_one();
    }
}

void ReplyWatch::WakeWatch(int wd) {
    for (auto it = waiters_.lower_bound({wd, std::string()}); it != waiters_.end() && it->first.first == wd; ++it) {
        it->second->fired_ = true;
        it->second->cv_.notify_one();
    }
}

void ReplyWatch::WakeAll() {
    for (auto& [key, ticket] : waiters_) {
        ticket->fired_ = true;
        ticket->cv_.notify_one();
    }
}

ReplyWatch::Ticket::Ticket(ReplyWatch& watch, const std::string& dir, const std::string& name) : watch_(watch) {
    // Asked each time: a port folder made anew (zul started again) is another
    // folder with a watch of its own; for a folder watched already the same
    // watch comes back.
    const int wd = ::inotify_add_watch(watch.fd_, dir.c_str(), kReplyEvents);
    if (wd < 0) return;   // ENOSPC: the user's watches are all taken
    std::lock_guard lock(watch_.m_);
    at_ = watch_.waiters_.emplace(Key{wd, name}, this);
    registered_ = true;
}

ReplyWatch::Ticket::~Ticket() {
    if (!registered_) return;
    std::lock_guard lock(watch_.m_);
    watch_.waiters_.erase(at_);
}

bool ReplyWatch::Ticket::WaitUntil(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(watch_.m_);
    const bool woken = cv_.wait_until(lock, until, [this] { return fired_; });
    fired_ = false;
    return woken;
}

}  // namespace zulctl
