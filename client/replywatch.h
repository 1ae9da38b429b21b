// Waiting for a reply file without looking at it every millisecond. One
// inotify instance per process (not one per client: a user has only some 128
// of them) watches the port folders its clients wait in; a thread of its own
// reads the events and wakes the one waiting for a name when a file of that
// name is renamed into place (IN_MOVED_TO, zul's whole reply) or closed after
// writing (IN_CLOSE_WRITE, a server that writes its replies in place). A
// waiter still looks at its file now and then (kLookSpacing): a reply that
// comes without an event is taken all the same, only later.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace zulctl {

class ReplyWatch {
public:
    // How long a woken wait goes without looking at its file.
    static constexpr std::chrono::milliseconds kLookSpacing{20};
    // A process that found no inotify instance tries again after this long.
    static constexpr std::chrono::seconds kRetrySpacing{10};

    // The process's watcher; nullptr when it cannot watch (no inotify instance
    // to be had, or a child forked after the watcher started): then poll.
    static ReplyWatch* Shared();

    // Interest in one file name in one folder, for as long as the object lives.
    class Ticket {
    public:
        Ticket(ReplyWatch& watch, const std::string& dir, const std::string& name);
        ~Ticket();
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;

        // False when the folder could not be watched (the caller polls).
        bool watching() const { return registered_; }
        // Waits until an event for the name came since the last call, or until
        // `until`; true when an event ended the wait.
        bool WaitUntil(std::chrono::steady_clock::time_point until);

    private:
        friend class ReplyWatch;
        using Key = std::pair<int, std::string>;   // watch descriptor, name
        ReplyWatch& watch_;
        std::multimap<Key, Ticket*>::iterator at_;
        bool registered_ = false;
        bool fired_ = false;   // guarded by watch_.m_
        std::condition_variable cv_;
    };

    ReplyWatch() = default;
    ~ReplyWatch();
    ReplyWatch(const ReplyWatch&) = delete;
    ReplyWatch& operator=(const ReplyWatch&) = delete;

private:
    bool Start();   // under m_
    void Run();
    void Dispatch(const char* events, std::size_t len);   // under m_
    void Wake(const Ticket::Key& key);                    // under m_
    void WakeWatch(int wd);                               // under m_
    void WakeAll();                                       // under m_

    std::mutex m_;
    int fd_ = -1;     // the inotify instance
    int stop_ = -1;   // eventfd that ends the thread
    pid_t pid_ = 0;   // the process that started it
    std::chrono::steady_clock::time_point lastTry_{};
    bool tried_ = false;
    std::multimap<Ticket::Key, Ticket*> waiters_;
    std::thread thread_;
};

}  // namespace zulctl
