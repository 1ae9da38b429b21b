#pragma once
// One worker thread that runs downloads one after another; toolkit-free, so
// that the Qt dialog and the Win32 dialog queue their downloads alike.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace qmtools {

// Runs posted jobs one at a time, in the order posted, on a thread of its own.
// There is one USB panel, so a second download queues behind the running one
// instead of opening a second link to the same device.
class CDownloadQueue {
public:
    using Job = std::function<void()>;

    CDownloadQueue();
    // Drops the jobs that have not started and waits for the running one.
    ~CDownloadQueue();
    CDownloadQueue(const CDownloadQueue&) = delete;
    CDownloadQueue& operator=(const CDownloadQueue&) = delete;

    void Post(Job job);
    // Jobs waiting plus the one running.
    std::size_t Outstanding() const;

private:
    void Run();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool running_ = false;
    bool stopping_ = false;
    std::thread thread_;  // last: starts once everything above exists
};

}  // namespace qmtools
